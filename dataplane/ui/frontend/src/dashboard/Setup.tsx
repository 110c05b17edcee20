// "首次设置": the numbered checklist from an empty data root to a synced service with registered agents.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Manager } from "../runtime";
import { errorText, formatDateTime } from "../ui/format";
import { restartHint, useHost } from "../host";
import { syncStageText, sourceName, type Tone } from "../ui/texts";
import { Badge, Button, Card, ConfirmDialog, ErrorBox, Notice } from "../ui/widgets";
import { HolderCheck, type McpHolder } from "../ui/holderCheck";
import { LoginCard } from "./LoginCard";
import { isPartiallySynced, type Overview } from "./state";
import { PartialSyncNotice } from "./common";

export type PageId = "dashboard" | "setup" | "sources" | "clients" | "index" | "assistant" | "diagnostics" | "settings";

export interface AgentProduct {
  id: string;
  name: string;
  path?: string;
  hint?: string;
  registered?: boolean;
  disabled?: boolean;
  unrecorded?: boolean;
  error?: string;
}

const SYNCED_STAGES = new Set(["succeeded", "ready", "syncing", "indexing", "partial"]);
const CHOICE_STAGES = new Set(["select_account", "select_scope", "checkpoint_decision", "no_candidates", "failed"]);

export interface SetupSummary {
  ready: boolean;
  wechatAttached: boolean;
  keys: boolean;
  running: boolean;
  synced: boolean;
  partial: boolean;
  choiceNeeded: boolean;
  registered: AgentProduct[];
  syncFound: boolean;
}

export function setupSummary(ov: Overview, agents: readonly AgentProduct[]): SetupSummary {
  const sources = ov.sources ?? [];
  return {
    ready: !!ov.dataInitialized && !!ov.catalogRegistered,
    wechatAttached: (ov.initializedSources ?? []).includes("wechat"),
    keys: !!ov.wechatKeysPresent,
    running: !!ov.service?.running,
    synced: sources.length > 0 && sources.every((s) => SYNCED_STAGES.has(s.status?.stage ?? "")),
    partial: sources.some(isPartiallySynced),
    choiceNeeded: sources.some((s) => CHOICE_STAGES.has(s.status?.stage ?? "")),
    registered: agents.filter((a) => a.registered),
    syncFound: ov.syncBinaryFound !== false,
  };
}

export type NextStep =
  | { kind: "init"; text: string }
  | { kind: "keys"; text: string }
  | { kind: "start"; text: string }
  | { kind: "choose"; text: string }
  | { kind: "partial"; text: string }
  | { kind: "done"; text: string }
  | { kind: "register"; text: string };

/** The "下一步：" box, the first case that applies; null for no box. */
export function nextStep(s: SetupSummary): NextStep | null {
  if (!s.ready) return { kind: "init", text: "先初始化数据目录（第 1 步）。" };
  if (s.wechatAttached && !s.keys) return { kind: "keys", text: "微信库已创建，还需要登录微信取钥（第 3 步），之后才能同步微信。" };
  if (!s.running) {
    return { kind: "start", text: "先点这里启动后台服务；启动后再到“消息来源”页选择账号和同步范围（服务不运行时来源页是空的）。" };
  }
  if (s.choiceNeeded) return { kind: "choose", text: "服务已运行。请到“消息来源”页为各来源选择账号和同步范围。" };
  if (s.synced && s.partial) {
    return { kind: "partial", text: "部分同步已可用，但存在隔离会话；受影响会话不能生成，不表示全部消息已追平。" };
  }
  if (s.synced && s.registered.length > 0) {
    return { kind: "done", text: "全部就绪：已有 " + s.registered.length + " 个客户端注册了 quornell。可在“MCP服务”页继续增删。" };
  }
  if (s.synced) return { kind: "register", text: "同步已在进行或完成。最后到“MCP服务”页注册 quornell，让你的 Agent 能查询。" };
  return null;
}

type StepId = "data" | "model" | "ocr" | "sources" | "start" | "sync" | "clients";

export const SETUP_STEPS: ReadonlyArray<{ id: StepId; title: string; optional: boolean }> = [
  { id: "data", title: "数据目录", optional: false },
  { id: "model", title: "语义模型（可选）", optional: true },
  { id: "ocr", title: "图片 OCR（可选）", optional: true },
  { id: "sources", title: "接入微信（可选）", optional: true },
  { id: "start", title: "启动后台服务", optional: false },
  { id: "sync", title: "选择账号与同步范围", optional: false },
  { id: "clients", title: "连接你的 Agent 客户端", optional: true },
];

export function stepsDone(ov: Overview, s: SetupSummary, skippedModel: boolean): Record<StepId, boolean> {
  return {
    data: s.ready,
    model: !!ov.model?.available || skippedModel,
    ocr: !!ov.ocr?.ready,
    sources: s.wechatAttached && s.keys,
    start: s.running,
    sync: s.synced,
    clients: s.registered.length > 0,
  };
}

/** The first step that is neither done nor optional. */
export function currentStep(done: Record<StepId, boolean>): StepId | null {
  return SETUP_STEPS.find((st) => !done[st.id] && !st.optional)?.id ?? null;
}

interface FoundRoot {
  path: string;
  name?: string;
  catalogRegistered?: boolean;
  modifiedAt?: string;
  serviceEndpoint?: boolean | string;
}

type StepMessage = { error?: string; note?: string };

export function SetupPage(props: { overview: Overview; refresh: () => unknown; go: (page: PageId) => void }) {
  const { overview: ov, refresh, go } = props;
  const { managed } = useHost();
  const [messages, setMessages] = useState<Partial<Record<StepId, StepMessage>>>({});
  const [skipModel, setSkipModel] = useState(false);
  const [roots, setRoots] = useState<FoundRoot[]>([]);
  const [agents, setAgents] = useState<AgentProduct[]>([]);
  const [dialog, setDialog] = useState<null | { kind: "init" } | { kind: "switch"; path: string } | { kind: "attach" }>(null);

  useEffect(() => {
    let alive = true;
    Manager.DiscoverRoots().then((r) => alive && setRoots((r as FoundRoot[]) ?? []), () => {});
    Manager.Agents().then((a) => alive && setAgents((a as AgentProduct[]) ?? []), () => {});
    return () => {
      alive = false;
    };
  }, [ov.root]);

  const step = async (id: StepId, action: () => Promise<unknown>, note: string) => {
    setMessages((m) => ({ ...m, [id]: undefined }));
    try {
      await action();
      setMessages((m) => ({ ...m, [id]: { note } }));
    } catch (err) {
      setMessages((m) => ({ ...m, [id]: { error: errorText(err) } }));
    }
    try {
      await refresh();
    } catch {
      // The last overview stays.
    }
  };
  const message = (id: StepId) => {
    const m = messages[id];
    if (!m) return null;
    if (m.error) return <ErrorBox error={m.error} onClose={() => setMessages((all) => ({ ...all, [id]: undefined }))} />;
    return m.note ? <p className="note">{m.note}</p> : null;
  };

  const s = setupSummary(ov, agents);
  const next = nextStep(s);
  const done = stepsDone(ov, s, skipModel);
  const current = currentStep(done);
  const startService = () => step("start", () => Manager.ServiceAction("start"), "服务已启动。");

  const body: Record<StepId, ReactNode> = {
    data: (
      <>
        <p>数据目录：{ov.root}</p>
        {!ov.dataInitialized && roots.length > 0 && (
          <Notice kind="warn">
            <strong>发现已有数据目录，建议不要新建：</strong>
            <ul>
              {roots.map((r) => (
                <li key={r.path}>
                  {r.path} {r.catalogRegistered ? "已有 catalog" : "无 catalog"}
                  {r.modifiedAt ? " · 最近修改 " + formatDateTime(r.modifiedAt) : ""}
                  {r.serviceEndpoint ? " · 检测到服务端点" : ""}{" "}
                  <Button onClick={() => setDialog({ kind: "switch", path: r.path })}>改为管理此目录…</Button>
                </li>
              ))}
            </ul>
            <p>本程序不会自动读取或迁移旧品牌目录；若该目录不是当前合同，服务会明确拒绝。</p>
          </Notice>
        )}
        {!ov.dataInitialized && <p>将创建数据目录并初始化微信消息库。不会读取或修改微信的任何文件。</p>}
        {message("data")}
        <div className="actions">
          <Button kind="primary" disabled={!s.syncFound || s.ready} onClick={() => setDialog({ kind: "init" })}>
            {s.ready ? "已初始化" : "初始化数据目录"}
          </Button>
          <Button
            onClick={async () => {
              const chosen = await Manager.PickDirectory("选择 Quornell 数据目录（建议新建空目录）").catch(() => null);
              if (typeof chosen === "string" && chosen) await step("data", () => Manager.SetDataRoot(chosen), "已切换数据目录。");
            }}
          >
            更换目录…
          </Button>
        </div>
      </>
    ),
    model: ov.model?.available ? (
      <p>
        状态：已就绪　位置：{ov.model.path}
      </p>
    ) : (
      <>
        <p>
          {(ov.model?.bundled
            ? "本安装包已附带约 454 MiB 的固定 E5 模型，可离线安装以启用语义检索"
            : "从本机已有的模型目录导入约 454 MiB 的固定 E5 模型以启用语义检索（不联网下载）") + "，也可稍后安装；跳过时仍可用关键词搜索。"}
        </p>
        <div className="actions">
          <Button onClick={() => go("index")}>前往安装</Button>
          <Button onClick={() => setSkipModel(true)}>先跳过</Button>
        </div>
      </>
    ),
    ocr: (
      <>
        <p>识别聊天图片中的文字，在本机处理、不联网。未安装不影响同步和图片保存，只是图片文字暂不可搜。</p>
        <p>
          状态：
          {ov.ocr?.ready ? <Badge tone="ok">已就绪</Badge> : ov.ocr?.installed ? <Badge tone="bad">异常</Badge> : <Badge tone="warn">未安装</Badge>}
        </p>
        {ov.ocr?.error && <p className="error-text">{ov.ocr.error}</p>}
        {!ov.ocr?.ready && (
          <p>{"OCR 运行时已随安装包提供，可在“索引与模型”页一键校验并安装（不联网）；安装后若仍不可用，可" + restartHint(managed) + "。"}</p>
        )}
        <Button onClick={() => go("index")}>{ov.ocr?.ready ? "前往索引与模型查看" : "前往安装"}</Button>
      </>
    ),
    sources: (
      <>
        <p>微信消息库随数据目录一并初始化，接入后还需登录取钥。</p>
        {!s.ready && <Notice kind="warn">请先完成第 1 步。</Notice>}
        <div className="row">
          <span className="row-label">微信</span>
          <span className="row-value">
            {s.wechatAttached ? <Badge tone="ok">已接入</Badge> : <Badge>未接入</Badge>}{" "}
            {s.wechatAttached && (s.keys ? <Badge tone="ok">已取得密钥</Badge> : <Badge tone="warn">待登录取钥</Badge>)}
            {!s.wechatAttached && (
              <Button disabled={!s.ready} onClick={() => setDialog({ kind: "attach" })}>
                接入微信
              </Button>
            )}
          </span>
        </div>
        {message("sources")}
        {s.wechatAttached && (
          <>
            <h3>微信登录取钥</h3>
            <p>在隔离副本里扫码登录一次即可取得密钥；服务运行与否都可以做，完成后会自动处理服务的短暂停止。</p>
            <LoginCard serviceRunning={s.running} onDone={refresh} onStart={startService} onSources={() => go("sources")} />
          </>
        )}
      </>
    ),
    start: (
      <>
        <p>服务在后台持续同步与建立索引；关闭本界面不会停止它。</p>
        {message("start")}
        <Button kind="primary" disabled={!s.ready || s.running || !s.syncFound} onClick={startService}>
          启动服务
        </Button>
      </>
    ),
    sync: (
      <>
        {(ov.sources ?? []).length === 0 && <p>启动服务后在此查看各来源阶段。</p>}
        {(ov.sources ?? []).map((src) => {
          const stage = src.status?.stage ?? "";
          const partial = isPartiallySynced(src);
          const tone: Tone = stage === "failed" ? "bad" : (stage === "succeeded" || stage === "ready") && !partial ? "ok" : "warn";
          return (
            <div key={src.sourceId}>
              <p>
                {sourceName(src.sourceId)}：<Badge tone={tone}>{syncStageText(stage)}</Badge>
              </p>
              {partial && <PartialSyncNotice source={src} />}
            </div>
          );
        })}
        <Button kind="primary" disabled={(ov.sources ?? []).length === 0} onClick={() => go("sources")}>
          前往消息来源页处理
        </Button>
      </>
    ),
    clients: (
      <>
        {s.registered.length > 0 && (
          <p>
            {"已注册 " + s.registered.length + " 个："}
            {s.registered.map((a) => (
              <span key={a.id} className="agent-name">
                {a.name}
                {a.disabled && <Badge tone="warn">客户端内已禁用</Badge>}{" "}
              </span>
            ))}
          </p>
        )}
        <p>把只读 MCP 注册到 Claude Code、Claude 桌面版、Hermes、WorkBuddy 或 DeepSeek Harness，之后用它们搜索聊天记录。</p>
        <Button kind="primary" onClick={() => go("clients")}>
          {s.registered.length > 0 ? "前往MCP服务管理" : "前往MCP服务处理"}
        </Button>
      </>
    ),
  };

  const nextButton: Partial<Record<NextStep["kind"], ReactNode>> = {
    start: (
      <Button kind="primary" disabled={!s.syncFound} onClick={startService}>
        启动服务
      </Button>
    ),
    choose: (
      <Button kind="primary" onClick={() => go("sources")}>
        前往消息来源页处理
      </Button>
    ),
    partial: <Button onClick={() => go("sources")}>查看隔离恢复状态</Button>,
    register: (
      <Button kind="primary" onClick={() => go("clients")}>
        前往MCP服务处理
      </Button>
    ),
  };

  return (
    <div className="page setup-page">
      <h1>首次设置</h1>
      {!s.syncFound && <Notice kind="warn">找不到 quornell-sync。请把本程序与 quornell-sync、quornell-mcp 放在同一目录。</Notice>}
      {next && (
        <div className="next-step">
          <strong>下一步：</strong>
          <span>{next.text}</span>
          {nextButton[next.kind]}
        </div>
      )}
      {SETUP_STEPS.map((st, i) => {
        const partialSync = st.id === "sync" && s.partial;
        const mark = partialSync ? "" : done[st.id] ? "done" : current === st.id ? "current" : "";
        const badge = partialSync ? (
          <Badge tone="warn">部分同步，存在隔离会话</Badge>
        ) : done[st.id] ? (
          <Badge tone="ok">已完成</Badge>
        ) : current === st.id ? (
          <Badge tone="warn">当前步骤</Badge>
        ) : (
          <Badge>待办</Badge>
        );
        return (
          <Card key={st.id} title={`${i + 1}. ${st.title}`} actions={badge} className={["setup-step", mark && `step-${mark}`].filter(Boolean).join(" ")}>
            {body[st.id]}
          </Card>
        );
      })}
      {dialog?.kind === "init" && (
        <ConfirmDialog
          title="初始化数据目录"
          confirmText="确认"
          onClose={() => setDialog(null)}
          onConfirm={() => step("data", () => Manager.InitializeData(), "数据目录已就绪，可以继续下一步。")}
        >
          <p>目录：{ov.root}</p>
          <p>已有的非空目录会被拒绝，不会覆盖或迁移；失败时会原样显示原因。</p>
        </ConfirmDialog>
      )}
      {dialog?.kind === "switch" && (
        <ConfirmDialog
          title="改为管理此目录"
          confirmText="切换"
          onClose={() => setDialog(null)}
          onConfirm={() => step("data", () => Manager.SetDataRoot(dialog.path), "已切换；若启动时被拒绝，请按提示处理。")}
        >
          <p>{dialog.path}</p>
          <p>只切换本界面管理的目录，不修改任何数据。启动服务时如果该目录不是当前合同，会失败关闭并给出原因，不会被改写。</p>
        </ConfirmDialog>
      )}
      {dialog?.kind === "attach" && (
        <AttachDialog
          running={s.running}
          onClose={() => setDialog(null)}
          onConfirm={() =>
            step(
              "sources",
              () => Manager.SourceAction("init", "wechat"),
              "微信库已创建。下一步：在下方“微信登录取钥”里扫码登录，然后启动服务。",
            )
          }
        />
      )}
    </div>
  );
}

interface HolderData {
  checking: boolean;
  holders: McpHolder[] | null;
  registered: string[];
  error?: string;
}

/** Adding a source needs the database lock: the dialog checks for MCP servers holding it first. */
function AttachDialog(props: { running: boolean; onClose: () => void; onConfirm: () => Promise<unknown> }) {
  const label = sourceName("wechat");
  const [data, setData] = useState<HolderData>({ checking: true, holders: null, registered: [] });
  const reading = useRef(0);
  const check = useCallback(async () => {
    const mine = ++reading.current;
    setData((d) => ({ ...d, checking: true, error: undefined }));
    let holders: McpHolder[] | null = null;
    let error: string | undefined;
    try {
      holders = ((await Manager.McpHolders()) as McpHolder[] | null) ?? [];
    } catch (err) {
      error = errorText(err);
    }
    let registered: string[] = [];
    try {
      const agents = ((await Manager.Agents()) as AgentProduct[] | null) ?? [];
      registered = agents.filter((a) => a.registered || a.unrecorded).map((a) => a.name);
    } catch {
      registered = [];
    }
    if (mine === reading.current) setData({ checking: false, holders, registered, error });
  }, []);
  useEffect(() => {
    void check();
    return () => {
      reading.current++;
    };
  }, [check]);
  const blocked = data.checking || (data.holders?.length ?? 0) > 0;
  return (
    <ConfirmDialog
      title={"接入" + label}
      confirmText={props.running ? "停止服务并接入" : "接入"}
      danger={props.running}
      disabled={blocked}
      onClose={props.onClose}
      onConfirm={props.onConfirm}
    >
      <p>
        {"将为" + label + "新建独立消息库并登记到路由目录，现有来源的消息库和历史不受影响。"}
        {!props.running && "后台服务当前未运行，不受影响。"}
      </p>
      {props.running ? (
        <Notice kind="warn">登记需要独占数据库锁：后台服务正在运行，会先被停止；AI 客户端的 MCP 进程也会占锁，必须先退出。</Notice>
      ) : (
        <Notice>后台服务已停止，无需再停。登记只需要 AI 客户端的 MCP 进程没有占着数据库锁，下面会检测。</Notice>
      )}
      <HolderCheck registered={data.registered} checking={data.checking} error={data.error} holders={data.holders} onRecheck={check} />
    </ConfirmDialog>
  );
}
