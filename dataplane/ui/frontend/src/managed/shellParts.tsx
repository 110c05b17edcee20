import { useEffect, useRef, useState } from "react";
import { Assistant } from "../replyApi";
import { Manager } from "../runtime";
import { Badge, Button, Card, ConfirmDialog, Dialog, Segmented, Switch } from "../ui/widgets";
import { ErrorDetail, explained } from "../ui/errorDetail";
import { dataErrorText } from "../dashboard/state";
import HostRestart from "../HostRestart";
import type { HostStatus } from "./hostStatus";
import { assistantSilence, checkStateText, checkTone, reasonText, stateTone, type ReadinessSummary } from "./summary";

// Pieces of the managed window: the readiness banner and card, the unsaved-changes question, the data-folder
// card of the WeChat page and the diagnostics log card.

export function StatusDot(props: { tone: string }) {
  return <span className={`status-dot tone-${props.tone}`} aria-hidden="true" />;
}

export function ReadinessBanner(props: { summary: ReadinessSummary; onAction: (page: string) => void }) {
  const s = props.summary;
  return (
    <div className={`readiness-banner tone-${stateTone(s.state)}`} role="status">
      <StatusDot tone={stateTone(s.state)} />
      <div className="banner-text">
        <strong>{s.title}</strong>
        <span>{s.detail}</span>
      </div>
      {s.state !== "ready" && s.actionPage !== "" && (
        <Button kind="primary" onClick={() => props.onAction(s.actionPage)}>
          查看处理
        </Button>
      )}
    </div>
  );
}

/**
 * The assistant does not answer: on its way back, or given up by the host with the restart at hand. The
 * restart control reads the host's status all along (to `onHost`) and shows once the host has given up.
 */
export function AssistantSilent(props: {
  host: HostStatus | null;
  onHost: (status: HostStatus | null) => void;
  mismatch: boolean;
  keepsEdits?: boolean;
  /** The page holds the restart control below: the notice points at it and shows no second one. */
  restartBelow?: boolean;
}) {
  const silence = assistantSilence(props.host, props.mismatch, props.restartBelow);
  return (
    <div className={`readiness-banner assistant-silent tone-${silence.tone}`} role="status">
      <StatusDot tone={silence.tone} />
      <div className="banner-text">
        <strong>{silence.title}</strong>
        <span>{silence.text}</span>
        {props.keepsEdits && <span className="hint">页面上已输入、尚未保存的内容会保留，回复助手恢复后可以继续保存。</span>}
        <div className="silent-restart" hidden={!silence.givenUp || props.restartBelow}>
          <HostRestart onStatus={props.onHost} givenUpNotice={false} />
        </div>
      </div>
    </div>
  );
}

export function ReadinessCard(props: { summary: ReadinessSummary; shown: boolean }) {
  const s = props.summary;
  const reasons = [...new Set(s.reasons)];
  return (
    <div className="readiness-detail">
      {props.shown && (
        <div className={`readiness-banner tone-${stateTone(s.state)}`}>
          <StatusDot tone={stateTone(s.state)} />
          <div className="banner-text">
            <strong>{s.title}</strong>
            <span>{s.detail}</span>
          </div>
        </div>
      )}
      <details open={reasons.length > 0} className="disclosure">
        <summary>查看各项就绪明细</summary>
        <Card title="可用性检查">
          {s.checks.length === 0 ? (
            <p className="hint">当前没有可确认的检查结果。</p>
          ) : (
            s.checks.map((c) => (
              <div className="row" key={c.id}>
                <span className="row-label">{c.title}</span>
                <span className="row-value">
                  <Badge tone={checkTone(c.state)}>{checkStateText(c.state)}</Badge>
                </span>
              </div>
            ))
          )}
          {reasons.length > 0 && (
            <ul className="reason-list">
              {reasons.map((r) => (
                <li key={r}>{reasonText(r)}</li>
              ))}
            </ul>
          )}
        </Card>
      </details>
    </div>
  );
}

export type UnsavedAnswer = "stay" | "leave";

/** The unsaved-changes question, naming where the edits are (`places`, as the sidebar and tabs name them). */
export function UnsavedDialog(props: { places: readonly string[]; onAnswer: (answer: UnsavedAnswer, discard: boolean) => void }) {
  return (
    <Dialog
      title="当前修改尚未保存"
      onClose={() => props.onAnswer("stay", false)}
      footer={
        <>
          <Button onClick={() => props.onAnswer("stay", false)}>继续编辑</Button>
          <Button kind="danger" onClick={() => props.onAnswer("leave", true)}>放弃修改</Button>
          <Button kind="primary" onClick={() => props.onAnswer("leave", false)}>暂存并离开</Button>
        </>
      }
    >
      <p>{"「" + props.places.join("」、「") + "」还有尚未保存的修改。你可以继续编辑并保存，放弃修改，或暂存当前输入稍后回来继续。"}</p>
    </Dialog>
  );
}

interface OverviewFlags {
  dataInitialized?: boolean;
  catalogRegistered?: boolean;
  syncBinaryFound?: boolean;
}

/** Prepares a fresh data folder: once by itself per mount, and on the user's confirmed request. */
export function DataFolderCard(props: { overview: OverviewFlags; onRefresh: () => unknown }) {
  const needed = props.overview.dataInitialized !== true || props.overview.catalogRegistered !== true;
  const [auto, setAuto] = useState<"idle" | "running" | "failed" | "done">("idle");
  const [confirm, setConfirm] = useState(false);
  const [result, setResult] = useState("");
  // Why the last initialisation failed, as the program said it.
  const [cause, setCause] = useState<unknown>(null);
  const tried = useRef(false);
  const refresh = useRef(props.onRefresh);
  refresh.current = props.onRefresh;
  useEffect(() => {
    if (!needed || tried.current) return;
    tried.current = true;
    setAuto("running");
    Manager.InitializeData().then(
      () => setAuto("done"),
      (err) => {
        setAuto("failed");
        setCause(err);
      },
    ).finally(() => void refresh.current());
  }, [needed]);
  if (!needed) return null;
  // Without the data service's program nothing can be initialised: that, not the folder, is the cause.
  const missingSync = props.overview.syncBinaryFound === false;
  const initialise = async () => {
    try {
      await Manager.InitializeData();
      setResult("初始化命令已完成，请等待状态更新。");
      setCause(null);
    } catch (err) {
      setResult("初始化未完成，请检查数据目录；原数据不会被覆盖。");
      setCause(err);
    } finally {
      void props.onRefresh();
    }
  };
  return (
    <Card title="准备聊天记录目录">
      {auto === "running" && <p className="hint">正在自动准备本地数据目录，请稍候…</p>}
      {auto === "failed" && !missingSync && <p className="field-error">无法自动初始化数据目录，请确认目录为空或手动点击初始化。</p>}
      <p>请先初始化全新的数据目录。已有非空目录不会被覆盖，微信源文件保持只读。</p>
      <Button kind="primary" disabled={auto === "running"} onClick={() => setConfirm(true)}>初始化数据目录…</Button>
      {result && <p className="message-line">{result}</p>}
      {missingSync ? (
        <div className="field-error">
          <ErrorDetail error={explained("找不到同步组件 quornell-sync，数据目录无法初始化。请重新安装 Quornell；在「状态与维护」的「组件环境与后台日志」中可查看各组件的状态。", cause ?? "")} />
        </div>
      ) : (
        cause !== null && (
          <div className="field-error">
            <ErrorDetail error={dataErrorText(cause)} />
          </div>
        )
      )}
      {confirm && (
        <ConfirmDialog title="初始化数据目录" confirmText="初始化" onConfirm={initialise} onClose={() => setConfirm(false)}>
          <p>将在当前选择的全新数据目录创建微信消息库，不会读取或修改微信源文件。</p>
        </ConfirmDialog>
      )}
    </Card>
  );
}

type Level = "warn" | "info" | "debug";

/** The switch and level a configuration's `logging` shows ("error" shown, and saved back, as "warn"). */
function loggingOf(cfg: unknown): { enabled: boolean; level: Level } {
  const l = (cfg as { logging?: { enabled?: boolean; level?: string } } | null)?.logging ?? {};
  const level: Level = l.level === "error" || l.level === "warn" ? "warn" : l.level === "debug" ? "debug" : "info";
  return { enabled: l.enabled !== false, level };
}

/** The diagnostics log switch and level. */
export function LogCard() {
  const [logging, setLogging] = useState<{ enabled: boolean; level: Level } | null>(null);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState("");
  useEffect(() => {
    let alive = true;
    Assistant.config().then(
      (cfg) => alive && setLogging(loggingOf(cfg)),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  // The one control changed, over the configuration as stored now: another window's change of the other stays.
  const save = async (change: { enabled: boolean } | { level: Level }) => {
    setSaving(true);
    try {
      const next = { ...loggingOf(await Assistant.config()), ...change };
      await Assistant.saveConfig({ logging: next });
      setLogging(next);
      setMessage("日志设置已保存并立即生效。");
    } catch {
      setMessage("保存日志设置失败，请稍后重试。");
    } finally {
      setSaving(false);
    }
  };
  const off = !logging || saving;
  return (
    <Card title="诊断日志">
      <Switch
        checked={logging?.enabled ?? true}
        disabled={off}
        label={<>记录运行诊断日志 <span className="hint">{logging?.enabled !== false ? "已开启" : "已关闭"}</span></>}
        onChange={(on) => logging && save({ enabled: on })}
      />
      <p className="hint">仅记录运行状态与错误码，绝不记录聊天内容、联系人名称或按键。</p>
      {logging?.enabled !== false && (
        <div className="field">
          <span>日志记录级别</span>
          <Segmented
            value={logging?.level ?? "info"}
            disabled={off}
            options={[
              { value: "warn", label: "精简" },
              { value: "info", label: "标准" },
              { value: "debug", label: "详细" },
            ]}
            onChange={(level) => logging && save({ level })}
          />
          <p className="hint">日常使用保持「标准」即可定位问题；排查疑难故障时可临时切为「详细」。</p>
        </div>
      )}
      {message && <p className="message-line" role="status">{message}</p>}
    </Card>
  );
}
