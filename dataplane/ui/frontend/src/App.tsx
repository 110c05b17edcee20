import "./dashboard/pages.css";
import { lazy, Suspense, useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useHost } from "./host";
import { Manager, callReply, on, onSessionLost, sessionLost } from "./runtime";
import HostMark from "./HostMark";
import { PageBoundary } from "./ui/pageBoundary";
import { restartHint } from "./host";
import { readBuildInfo, type BuildInfo } from "./ui/versionBox";
import { Badge } from "./ui/widgets";
import { serviceState, versionComparison, type Overview } from "./dashboard/state";
import { DashboardPage } from "./dashboard/Dashboard";
import { SetupPage, type PageId } from "./dashboard/Setup";
import { SourcesPage } from "./dashboard/Sources";
import { McpPage } from "./dashboard/McpPage";
import { IndexPage } from "./dashboard/IndexPage";
import { DiagnosticsPage } from "./dashboard/Diagnostics";
import { SettingsPage } from "./dashboard/SettingsPage";

const ManagedSettings = lazy(() => import("./ManagedSettings"));
const ReplyAssistant = lazy(() => import("./ReplyAssistant"));

const PAGES: ReadonlyArray<{ id: PageId; label: string }> = [
  { id: "dashboard", label: "总览" },
  { id: "setup", label: "首次设置" },
  { id: "sources", label: "消息来源" },
  { id: "clients", label: "MCP服务" },
  { id: "index", label: "索引与模型" },
  { id: "assistant", label: "回复助手" },
  { id: "diagnostics", label: "诊断" },
  { id: "settings", label: "设置" },
];

export const ASSISTANT_POLL_MS = 3000;

/** The sidebar's entries: the assistant's only while it is present. */
export function dashboardPages(assistantPresent: boolean): ReadonlyArray<{ id: PageId; label: string }> {
  return PAGES.filter((p) => p.id !== "assistant" || assistantPresent);
}

interface AssistantState {
  present?: boolean;
  [key: string]: unknown;
}

function Dashboard() {
  const [overview, setOverview] = useState<Overview | null>(null);
  const [page, setPage] = useState<PageId>("dashboard");
  const [info, setInfo] = useState<BuildInfo | null>(null);
  const [assistant, setAssistant] = useState<AssistantState | null>(null);
  const first = useRef(true);

  const accept = useCallback((next: unknown) => {
    if (!next || typeof next !== "object") return;
    const ov = next as Overview;
    setOverview(ov);
    if (first.current) {
      first.current = false;
      if (!ov.dataInitialized || !ov.catalogRegistered) setPage("setup");
    }
  }, []);

  const refresh = useCallback(async () => {
    try {
      accept(await Manager.Overview());
    } catch {
      // The last overview stays.
    }
  }, [accept]);

  const readAssistant = useCallback(async () => {
    try {
      const state = (await callReply("State")) as AssistantState | null;
      setAssistant(state ?? null);
    } catch {
      // Unknown for now; the next round reads again.
    }
  }, []);

  useEffect(() => {
    let alive = true;
    void refresh();
    void readBuildInfo().then((i) => alive && setInfo(i));
    const off = on("overview", accept);
    void readAssistant();
    const timer = setInterval(readAssistant, ASSISTANT_POLL_MS);
    return () => {
      alive = false;
      off();
      clearInterval(timer);
    };
  }, [refresh, accept, readAssistant]);

  const present = assistant?.present === true;
  useEffect(() => {
    if (!present && page === "assistant") setPage("dashboard");
  }, [present, page]);

  if (!overview) {
    return (
      <div className="window dashboard">
        <aside className="sidebar">
          <div className="sidebar-product">Quornell</div>
        </aside>
        <main className="content">
          <div className="page-loading">正在读取状态…</div>
        </main>
      </div>
    );
  }
  const state = serviceState(overview, false);
  const comparison = versionComparison(info, overview);
  const version = info?.version;

  return (
    <div className="window dashboard">
      <aside className="sidebar">
        <div className="sidebar-product">Quornell</div>
        <Badge tone={state.tone}>{state.text}</Badge>
        <nav className="sidebar-nav">
          {dashboardPages(present).map((p) => (
            <button
              key={p.id}
              type="button"
              className={"nav-item" + (p.id === page ? " active" : "")}
              aria-current={p.id === page ? "page" : undefined}
              onClick={() => setPage(p.id)}
            >
              {p.label}
            </button>
          ))}
        </nav>
        <div className="sidebar-version" title={info?.commit ? "提交 " + info.commit : undefined}>
          {version ? (version === "dev" ? "开发版" : "v" + version) : ""}
        </div>
        {(comparison === "different" || comparison === "unknown") && (
          <p className="sidebar-warning">{"后台服务不是本包版本，请" + restartHint(false) + "。"}</p>
        )}
      </aside>
      <main className="content">
        <PageBoundary resetKey={page} name={PAGES.find((p) => p.id === page)?.label ?? ""}>
        <div hidden={page !== "dashboard"}>
          <DashboardPage overview={overview} state={state} refresh={refresh} go={setPage} />
        </div>
        {page === "setup" && <SetupPage overview={overview} refresh={refresh} go={setPage} />}
        {page === "sources" && <SourcesPage overview={overview} state={state} refresh={refresh} />}
        {page === "clients" && <McpPage overview={overview} />}
        {page === "index" && <IndexPage overview={overview} refresh={refresh} />}
        {page === "assistant" && present && (
          <Suspense fallback={<div className="page-loading">正在读取…</div>}>
            <ReplyAssistant state={assistant} refresh={readAssistant} />
          </Suspense>
        )}
        {page === "diagnostics" && <DiagnosticsPage overview={overview} />}
        {page === "settings" && <SettingsPage overview={overview} refresh={refresh} />}
        </PageBoundary>
      </main>
    </div>
  );
}

/** In place of the window once the program refused the page's token: the one thing the user can do. */
function SessionEnded(props: { product: string }) {
  return (
    <div className="session-ended" role="alert">
      <HostMark size={48} />
      <h1>会话已失效</h1>
      <p>会话已失效，请从 {props.product} 重新打开设置。</p>
      <p className="muted">设置窗口的会话只在本次打开时有效，刷新页面后不能继续使用；已保存的设置不受影响。</p>
    </div>
  );
}

/** The managed settings window when the host runs this app, else the standalone dashboard. */
export default function App() {
  const host = useHost();
  const lost = useSyncExternalStore(onSessionLost, sessionLost, sessionLost);
  if (lost) return <SessionEnded product={host.product} />;
  if (!host.managed) return <Dashboard />;
  return (
    <Suspense fallback={<div className="page-loading">正在打开设置…</div>}>
      <ManagedSettings />
    </Suspense>
  );
}
