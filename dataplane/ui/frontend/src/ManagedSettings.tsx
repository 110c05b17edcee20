import "./managed.css";
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Assistant } from "./replyApi";
import { Manager } from "./runtime";
import { themeStore, useTheme, type Theme } from "./theme";
import { Button, Card, Notice, Row } from "./ui/widgets";
import HostSetup from "./HostSetup";
import HostRestart from "./HostRestart";
import HostMark from "./HostMark";
import { SourcesPage } from "./dashboard/Sources";
import { SettingsPage } from "./dashboard/SettingsPage";
import { IndexPage } from "./dashboard/IndexPage";
import { DiagnosticsPage } from "./dashboard/Diagnostics";
import { PageBoundary } from "./ui/pageBoundary";
import { serviceState, type Overview } from "./dashboard/state";
import { usePolling } from "./managed/PollingResource";
import { settingsCall } from "./managed/settingsCall";
import {
  MAINTENANCE_PAGES,
  MAIN_PAGES,
  NavigationReceiver,
  UnsavedChangesRegistry,
  editPlaces,
  normalisePage,
  openWithoutLogin,
  type EditPlace,
  type PageId,
} from "./managed/navigation";
import {
  TRANSIENT_GRACE_MS,
  effectiveSummary,
  healthEntry,
  summaryShown,
  versionText,
  waitsBeforeShown,
  assistantSilence,
  wechatSource,
} from "./managed/summary";
import { AssistantSilent, DataFolderCard, LogCard, ReadinessBanner, ReadinessCard, StatusDot, UnsavedDialog, type UnsavedAnswer } from "./managed/shellParts";
import InputMethodPage from "./managed/InputMethodPage";
import SetupGuide, { type SetupSnapshot } from "./managed/SetupGuide";
import { GenerationHistoryPage } from "./managed/GenerationHistory";
import { AccountPanel, type AssistantStatus } from "./reply/ModelsSources";
import type { AssistantView, HostStatus } from "./managed/hostStatus";
import { settledFlags } from "./managed/reportPhase";
import { statePaused } from "./AssistantStatusCard";
import { START_PHASE, awaitingSummary, nextPhase } from "./managed/reportPhase";
import { accountSaid } from "./records/assistant";

// The settings window the host opens: the sidebar, one page at a time, the readiness banner, the setup guide
// and the account page; the user's navigation and the page requests the host forwards.

export interface AssistantState {
  present?: boolean;
  compatible?: boolean;
  status?: AssistantStatus & { configUsable?: boolean; [k: string]: unknown };
  [k: string]: unknown;
}


const ReplyAssistantPage = lazy(() => import("./ReplyAssistant"));

const PAGE_ICONS: Readonly<Record<string, ReactNode>> = {
  "generation-history": <path d="M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13zM8 4v4l2.5 1.5" />,
  assistant: <path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z" />,
  wechat: <path d="M13 6.5A5 5 0 0 0 3.5 5M3 9.5A5 5 0 0 0 12.5 11M3.5 2v3h3M12.5 14v-3h-3" />,
  "input-method": <path d="M1.5 4.5h13v7h-13zM4 7h1M7 7h1M10 7h1M5 9.5h6" />,
  diagnostics: <path d="M1 8h3l2-4 3 8 2-4h4" />,
  general: <path d="M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 0 0 0-13zM8 7v4.5M8 4.5v.5" />,
  login: <path d="M9 2.5h4.5v11H9M1.5 8h8M7 5.5 9.5 8 7 10.5" />,
};

function Icon(props: { name: string }) {
  return (
    <svg className="nav-icon" viewBox="0 0 16 16" width="16" height="16" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      {PAGE_ICONS[props.name]}
    </svg>
  );
}

const THEMES: ReadonlyArray<{ value: Theme; label: string }> = [
  { value: "system", label: "自动" },
  { value: "light", label: "浅色" },
  { value: "dark", label: "深色" },
];

function ThemeSwitcher() {
  const theme = useTheme();
  const [saving, setSaving] = useState(false);
  const choose = async (value: Theme) => {
    if (value === theme || saving) return;
    setSaving(true);
    try {
      await themeStore.update(value);
    } catch {
      // The store keeps what the program last confirmed.
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="theme-switcher" role="group" aria-label="外观">
      {THEMES.map((t) => (
        <button key={t.value} type="button" aria-pressed={t.value === theme} disabled={saving} onClick={() => choose(t.value)}>
          {t.label}
        </button>
      ))}
    </div>
  );
}

interface NavigationView {
  page?: string;
  instanceId?: string;
  intent?: { seq: number; page: string; remainingMillis: number } | null;
}

export default function ManagedSettings() {
  const registry = useMemo(() => new UnsavedChangesRegistry(), []);
  const receiver = useRef(new NavigationReceiver());
  const [page, setPageState] = useState<PageId>("assistant");
  const pageRef = useRef<PageId>("assistant");
  const [guideOpen, setGuideOpen] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const [navWarning, setNavWarning] = useState("");
  // A note of the setup guide that outlives it: shown over the page it left for, until the next page change.
  const [guideNote, setGuideNote] = useState("");
  const [question, setQuestion] = useState<((a: UnsavedAnswer) => void) | null>(null);
  // Where the edits the question is about are.
  const [asked, setAsked] = useState<EditPlace[]>([]);
  // The host status the restart card last read: the WeChat sources view takes its data-service state.
  const [hostStatus, setHostStatus] = useState<HostStatus | null>(null);
  const [version, setVersion] = useState<string | undefined>(undefined);
  const navigating = useRef(false);
  const contentRef = useRef<HTMLElement>(null);

  const state = usePolling<AssistantState>(useCallback(() => Assistant.state() as Promise<AssistantState>, []));
  // The account is what the assistant last said of it: an assistant that does not answer (ended, on its way
  // back, given up, or late) logs nobody out, and the pages and what was typed on them stay. Meanwhile the
  // pages keep the state of its last answer.
  const said = accountSaid(state.value);
  const lastSaid = useRef<{ account?: "in" | "out"; state?: AssistantState }>({});
  if (said) lastSaid.current = { account: said, state: state.value };
  const known = lastSaid.current.account;
  const loggedIn = known === "in";
  const silent = said === undefined && (state.failed || state.value !== undefined || known !== undefined);
  const shownState = said ? state.value : lastSaid.current.state;
  // A window that has not yet heard the assistant name an account still offers 状态与维护, where the
  // components are restarted.
  const upkeep = loggedIn || (known === undefined && silent);
  const holdsEdits = useSyncExternalStore(registry.subscribe, () => registry.any());
  // The host's status as the silent assistant's notice reads it: whether the host has given the assistant up.
  const [silentHost, setSilentHost] = useState<HostStatus | null>(null);
  // An assistant of another version answers, but not with a status.
  const mismatch = state.value?.present === true && state.value?.compatible === false;
  const silence = silent ? assistantSilence(silentHost, mismatch) : undefined;
  const paused = silent ? undefined : statePaused(state.value?.status as Parameters<typeof statePaused>[0]);
  const readiness = usePolling(useCallback(() => settingsCall("SettingsReadiness"), []));
  const account = usePolling<{ email?: string }>(useCallback(() => Assistant.accountStatus() as Promise<{ email?: string }>, []), { enabled: loggedIn });
  const overview = usePolling<Record<string, unknown>>(useCallback(() => Manager.Overview<Record<string, unknown>>(), []), { enabled: loggedIn });
  const setup = usePolling<SetupSnapshot>(useCallback(() => settingsCall<SetupSnapshot>("SettingsSetup"), []));

  useEffect(() => {
    Manager.AppInfo<{ version?: string }>().then((info) => setVersion(info?.version), () => undefined);
  }, []);

  // The guide opens by itself on the first snapshot that asks for it. The content says once that snapshot
  // has been read (data-setup-read), in the same render that opens the guide.
  const sawSnapshot = useRef(false);
  const [setupRead, setSetupRead] = useState(false);
  useEffect(() => {
    if (!setup.value || sawSnapshot.current) return;
    sawSnapshot.current = true;
    setSetupRead(true);
    if (setup.value.autoPrompt === true) setGuideOpen(true);
  }, [setup.value]);

  useEffect(() => {
    if (!loggedIn) setAccountOpen(false);
  }, [loggedIn]);

  // The guide covers the content from its top: the page under it is scrolled there first.
  useEffect(() => {
    if (guideOpen) contentRef.current?.scrollTo?.({ top: 0 });
  }, [guideOpen]);

  // A page with unsaved edits refuses to be unloaded.
  useEffect(() => {
    const refuse = (ev: BeforeUnloadEvent) => {
      if (!registry.any()) return;
      ev.preventDefault();
      ev.returnValue = "";
    };
    window.addEventListener("beforeunload", refuse);
    return () => window.removeEventListener("beforeunload", refuse);
  }, [registry]);

  const ask = useCallback(
    (current: PageId): Promise<UnsavedAnswer> => {
      if (!registry.has(current)) return Promise.resolve("leave");
      setAsked(editPlaces(registry, current));
      return new Promise((resolve) => {
        setQuestion(() => (answer: UnsavedAnswer) => {
          setQuestion(null);
          resolve(answer);
        });
      });
    },
    [registry],
  );

  const answerQuestion = (answer: UnsavedAnswer, discard: boolean) => {
    if (discard) registry.discard(pageRef.current);
    // Staying brings the edits into view.
    if (answer === "stay") asked[0]?.show?.();
    question?.(answer);
  };

  const switchTo = useCallback((p: PageId) => {
    pageRef.current = p;
    setGuideNote("");
    setPageState(p);
    setGuideOpen(false);
    setAccountOpen(false);
    contentRef.current?.scrollTo?.({ top: 0 });
  }, []);

  const navigate = useCallback(
    async (name: string) => {
      const target = normalisePage(name);
      if (navigating.current) return;
      if (target === pageRef.current) {
        setGuideOpen(false);
        setAccountOpen(false);
        contentRef.current?.scrollTo?.({ top: 0 });
        return;
      }
      receiver.current.bump();
      navigating.current = true;
      try {
        if ((await ask(pageRef.current)) === "stay") return;
        try {
          await settingsCall("SettingsNavigate", target, true);
          setNavWarning("");
        } catch {
          setNavWarning("页面已打开，但无法保存导航位置；定向导航暂不可确认。");
        }
        switchTo(target);
      } finally {
        navigating.current = false;
      }
    },
    [ask, switchTo],
  );

  // Page requests forwarded by the host, polled every 500 ms.
  useEffect(() => {
    let alive = true;
    let first = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const rx = receiver.current;
    const tick = async () => {
      if (!alive) return;
      if (navigating.current) {
        timer = setTimeout(tick, 500);
        return;
      }
      const generation = rx.generation;
      const started = Date.now();
      try {
        const view = await settingsCall<NavigationView>("SettingsNavigation");
        const elapsed = Date.now() - started;
        if (!alive) return;
        const intent = view.intent ?? null;
        const instance = view.instanceId ?? "";
        if (first) {
          first = false;
          if (rx.generation === 0 && !intent && view.page) switchTo(normalisePage(view.page));
        }
        if (!intent) {
          if (instance) rx.adopt(instance);
        } else {
          const decision = rx.receive(instance, intent.seq, generation, intent.remainingMillis, elapsed);
          if (decision !== "ignore") {
            let result: "applied" | "declined" = "declined";
            if (decision === "apply" && !navigating.current) {
              navigating.current = true;
              try {
                const target = normalisePage(intent.page);
                const answer = target === pageRef.current ? "leave" : await ask(pageRef.current);
                if (answer !== "stay" && alive && rx.generation === generation && Date.now() - started < intent.remainingMillis) {
                  switchTo(target);
                  result = "applied";
                  try {
                    await settingsCall("SettingsNavigate", target, false);
                    setNavWarning("");
                  } catch {
                    setNavWarning("页面已打开，但无法保存导航位置。");
                  }
                }
              } finally {
                navigating.current = false;
              }
            }
            settingsCall("SettingsNavigationAck", intent.seq, result, instance).catch(() => undefined);
          }
        }
      } catch {
        // A failed poll is tried again on the next round.
      }
      if (alive) timer = setTimeout(tick, 500);
    };
    void tick();
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [ask, switchTo]);

  // The readiness summary as shown.
  const source = loggedIn ? wechatSource(overview.value) : undefined;
  // Worked out as each answer is rendered, so that no frame shows a partial report as the state.
  const phase = useRef({ of: undefined as unknown, phase: START_PHASE });
  if (phase.current.of !== readiness.value) phase.current = { of: readiness.value, phase: nextPhase(phase.current.phase, readiness.value, Date.now()) };
  const assistantKnown = !silent && phase.current.phase.known;
  const { summary, storeSwitch } = effectiveSummary(assistantKnown ? readiness.value : awaitingSummary(silent), loggedIn, source);
  // What the host's steps are read against: the assistant's own status, once the window has a full report.
  const assistantView: AssistantView = silent ? "down" : assistantKnown ? (settledFlags(state.value?.status, summary) ?? "connecting") : "connecting";
  const everObserved = useRef(false);
  if (readiness.value !== undefined) everObserved.current = true;
  const pendingInitial = !everObserved.current && !readiness.failed && !storeSwitch;
  const waits = waitsBeforeShown(summary);
  const [expired, setExpired] = useState(false);
  useEffect(() => {
    if (!waits) {
      setExpired(false);
      return;
    }
    const t = setTimeout(() => setExpired(true), TRANSIENT_GRACE_MS);
    return () => clearTimeout(t);
  }, [waits]);
  const shown = summaryShown(summary, pendingInitial, expired);
  const health = healthEntry(upkeep, summary, shown, { silence, paused });

  const refreshAll = useCallback(async () => {
    await state.waitForIdle();
    await Promise.all([state.refresh(), account.refresh(), readiness.refresh()]);
  }, [state, account, readiness]);
  const guideRefresh = useCallback(async () => {
    await Promise.all([setup.refresh(), state.refresh(), account.refresh(), readiness.refresh()]);
  }, [setup, state, account, readiness]);
  const accountChanged = useCallback(async () => {
    await Promise.all([state.refresh(), account.refresh(), readiness.refresh()]);
    await setup.refresh();
  }, [state, account, readiness, setup]);

  // Until the assistant has said whether anyone is logged in, neither the guide nor the pages that need an
  // account show: the notice of the assistant that does not answer stands in their place.
  const guideInPlace = known === "out" && !openWithoutLogin(page);
  const silentInPlace = known === undefined && !openWithoutLogin(page) && !(upkeep && page === "diagnostics");
  const guideShown = known !== undefined && (guideOpen || guideInPlace);
  const closeGuide = () => {
    const inPlace = !guideOpen && guideInPlace;
    setGuideOpen(false);
    if (inPlace || (known === "out" && !openWithoutLogin(pageRef.current))) void navigate("input-method");
  };
  const onLogin = async () => {
    await guideRefresh();
    setGuideOpen(true);
  };

  const snap = setup.value;
  const progress = snap?.progress;
  const setupBanner =
    loggedIn && !guideShown && !accountOpen && (!snap || !(progress?.legacyCompleted || (progress?.inputCompleted && progress?.assistantCompleted)));
  const bannerShown = loggedIn && !silent && !guideShown && !accountOpen && page !== "diagnostics" && shown;
  const v = versionText(version);
  const entries = loggedIn ? MAIN_PAGES : MAIN_PAGES.filter((p) => p.id === "input-method");
  const maintenance = upkeep ? MAINTENANCE_PAGES : MAINTENANCE_PAGES.filter((p) => p.id === "general");
  const marked = (id: PageId) => id === page && !guideShown && !accountOpen;
  const ov = overview.value as { dataInitialized?: boolean; catalogRegistered?: boolean } | undefined;

  return (
    <div className="window managed-window">
      <aside className="sidebar">
        <div className="sidebar-brand">
          <HostMark className="brand-mark" size={22} />
          <span className="sidebar-product">Quornell</span>
        </div>
        <nav className="page-list" aria-label="页面">
          {known === "out" && (
            <button type="button" className={guideShown || !openWithoutLogin(page) ? "nav-entry current" : "nav-entry"} onClick={() => setGuideOpen(true)}>
              <Icon name="login" />
              登录 Quornell
            </button>
          )}
          {entries.map((p) => (
            <button key={p.id} type="button" className={marked(p.id) ? "nav-entry current" : "nav-entry"} aria-current={marked(p.id) ? "page" : undefined} onClick={() => navigate(p.id)}>
              <Icon name={p.id} />
              {p.label}
            </button>
          ))}
          <hr className="nav-divider" />
          {maintenance.map((p) => (
            <button key={p.id} type="button" className={marked(p.id) ? "nav-entry current" : "nav-entry"} aria-current={marked(p.id) ? "page" : undefined} onClick={() => navigate(p.id)}>
              <Icon name={p.id} />
              {p.label}
            </button>
          ))}
        </nav>
        <div className="sidebar-foot">
          {loggedIn && (
            <button type="button" className="account-entry" title={account.value?.email} onClick={() => setAccountOpen(true)}>
              <StatusDot tone="ok" />
              <span className="entry-label">{account.value?.email || "已登录账号"}</span>
            </button>
          )}
          <button type="button" className="health-entry" title={health.tooltip} onClick={() => navigate(health.target)}>
            <StatusDot tone={health.tone} />
            <span className="entry-label">{health.label}</span>
          </button>
          <ThemeSwitcher />
          <div className="version" title={v.tooltip}>{v.text}</div>
        </div>
      </aside>
      <main className="content" ref={contentRef} data-setup-read={setupRead ? "" : undefined}>
        {navWarning && <p className="nav-warning" role="status">{navWarning}</p>}
        {guideNote && !guideShown && <p className="message-line guide-note" role="status">{guideNote}</p>}
        {setupBanner && (
          <div className="setup-banner">
            {progress?.assistantDeferred ? "回复助手已选择稍后配置。" : "完成初始设置后，即可在微信中使用回复草稿。"}
            <Button kind="primary" onClick={() => setGuideOpen(true)}>继续设置</Button>
          </div>
        )}
        {silent && (
          <AssistantSilent
            host={silentHost}
            onHost={setSilentHost}
            mismatch={mismatch}
            keepsEdits={holdsEdits}
            restartBelow={page === "diagnostics" && upkeep}
          />
        )}
        {bannerShown && <ReadinessBanner summary={summary} onAction={navigate} />}
        {silentInPlace && !silent && <div className="page-loading">正在连接回复助手…</div>}
        {guideShown && (
          <div className={guideOpen ? "guide-overlay" : "guide-in-place"}>
            <PageBoundary resetKey={page} name="设置引导">
            <SetupGuide
              snapshot={snap}
              source={source}
              loggedIn={loggedIn}
              email={account.value?.email}
              accountSupported={shownState?.status?.accountSupported === true}
              assistant={assistantView}
              refresh={guideRefresh}
              navigate={navigate}
              close={closeGuide}
              onLogin={onLogin}
              announce={setGuideNote}
            />
            </PageBoundary>
          </div>
        )}
        {accountOpen && loggedIn && (
          <div className="page account-page">
            <header className="page-header">
              <h1>我的账号</h1>
              <Button onClick={() => setAccountOpen(false)}>返回</Button>
            </header>
            <p className="page-lead">查看当前登录的 Quornell 账号、服务状态，或退出登录。</p>
            <PageBoundary resetKey={page} name="我的账号">
              <AccountPanel supported={shownState?.status?.accountSupported === true} onChange={accountChanged} />
            </PageBoundary>
          </div>
        )}
        <div className="pages" hidden={accountOpen || guideInPlace || silentInPlace}>
          {loggedIn && (
            <div hidden={page !== "assistant"}>
              <PageBoundary resetKey={page} name="回复助手">
                <Suspense fallback={<div className="page-loading">正在打开设置…</div>}>
                  <ReplyAssistantPage state={shownState ?? null} refresh={refreshAll} registry={registry} tabs />
                </Suspense>
              </PageBoundary>
            </div>
          )}
          {loggedIn && page === "generation-history" && (
            <PageBoundary resetKey={page} name="生成记录">
              <GenerationHistoryPage onOpenMaintenance={() => void navigate("diagnostics")} />
            </PageBoundary>
          )}
          <div hidden={page !== "input-method"}>
            <PageBoundary resetKey={page} name="输入法">
              <InputMethodPage registry={registry} hidden={page !== "input-method"} />
            </PageBoundary>
          </div>
          {loggedIn && page === "wechat" && (
            <PageBoundary resetKey={page} name="微信同步">
            <div className="page wechat-page">
              <header className="page-header">
                <h1>微信同步</h1>
              </header>
              <p className="page-lead">从本机微信只读同步聊天记录，原始数据不会被修改。</p>
              {ov ? (
                <>
                  <DataFolderCard overview={ov} onRefresh={overview.refresh} />
                  {storeSwitch && <Notice kind="warn">聊天记录目录正在切换或来源无法确认，请等待状态一致。</Notice>}
                  <SourcesPage
                    overview={overview.value as unknown as Overview}
                    state={serviceState(overview.value as unknown as Overview, true, hostStatus)}
                    refresh={overview.refresh}
                  />
                  <details className="disclosure managed-advanced">
                    <summary>高级：数据目录、本地检索模型与索引</summary>
                    <SettingsPage overview={overview.value as unknown as Overview} refresh={overview.refresh} section="data" />
                    <IndexPage overview={overview.value as unknown as Overview} refresh={overview.refresh} />
                  </details>
                </>
              ) : (
                <Notice kind="warn">
                  无法读取微信与数据目录状态，请刷新或前往「状态与维护」检查后台组件。 <Button onClick={overview.refresh}>刷新</Button>
                </Notice>
              )}
            </div>
            </PageBoundary>
          )}
          {upkeep && (
            <div className="page diagnostics-page" hidden={page !== "diagnostics"}>
              <PageBoundary resetKey={page} name="状态与维护">
              <header className="page-header">
                <h1>状态与维护</h1>
                <div className="header-actions">
                  <Button onClick={() => Promise.all([readiness.refresh(), setup.refresh()])}>重新检查</Button>
                  <Button onClick={() => setGuideOpen(true)}>设置引导</Button>
                </div>
              </header>
              <ReadinessCard summary={summary} shown={shown} />
              {paused && (
                <Notice kind="warn">
                  <span className="state-paused">{paused.text}</span>
                </Notice>
              )}
              <HostSetup onNavigate={navigate} source={source} assistant={assistantView} givenUpNotice={false} />
              <LogCard />
              <Card title="恢复后台组件">
                <HostRestart onStatus={setHostStatus} givenUpNotice={!silence?.givenUp} />
              </Card>
              {page === "diagnostics" && overview.value && (
                <details className="disclosure managed-advanced">
                  <summary>组件环境与后台日志</summary>
                  <DiagnosticsPage overview={overview.value as unknown as Overview} />
                </details>
              )}
              </PageBoundary>
            </div>
          )}
          {page === "general" && (
            <PageBoundary resetKey={page} name="关于">
            <div className="page general-page">
              <header className="page-header">
                <h1>关于</h1>
              </header>
              {overview.value ? (
                <SettingsPage overview={overview.value as unknown as Overview} refresh={overview.refresh} section="about" />
              ) : (
                <Card title="Quornell">
                  <Row label="版本">{version ?? "无法读取"}</Row>
                </Card>
              )}
            </div>
            </PageBoundary>
          )}
        </div>
      </main>
      {question && <UnsavedDialog places={asked.map((p) => p.name)} onAnswer={answerQuestion} />}
    </div>
  );
}
