// The reply assistant's own view of its connections and configuration, shown above the assistant's sections
// on the standalone dashboard.
import { useState } from "react";
import { agentReasonText, Assistant, assistantError } from "./replyApi";
import { Badge, Button, Card, Notice, Row } from "./ui/widgets";
import type { Tone } from "./ui/texts";

export interface AssistantStatusRecord {
  imeOnline?: boolean;
  screenOnline?: boolean;
  screenPermission?: string;
  dataplaneReady?: boolean;
  configUsable?: boolean;
  agentSupported?: boolean;
  agent?: { available?: boolean; reason?: string };
  /** Present only while automatic drafting waits because the assistant's own state cannot be used. */
  stateUnavailable?: boolean;
  stateIssue?: { part?: string; path?: string; cause?: string };
  [key: string]: unknown;
}

const STATE_PAUSED = "自动起草私聊回复已暂停，因为回复助手的状态无法使用";
const HISTORY_PAUSED = "生成记录暂不保存，因为回复助手的生成记录无法使用；起草照常进行";
// The history failed after it had opened: the drafts shown could not be kept, so direct drafting waits.
const DRAFTS_PAUSED = "自动起草私聊回复已暂停，因为回复助手的生成记录无法使用";

type PauseKeys = Pick<AssistantStatusRecord, "stateUnavailable" | "stateIssue"> | null | undefined;

/** What the status says while the assistant cannot use its own state: a short title (the sidebar's health
 * entry) and the one line that says what waits, naming the file or folder and what to do by its cause;
 * none while the status carries neither key. */
export function statePaused(s: PauseKeys): { title: string; text: string } | undefined {
  const issue = s?.stateIssue && typeof s.stateIssue === "object" ? s.stateIssue : undefined;
  if (s?.stateUnavailable !== true && !issue) return undefined;
  // Without its history the assistant still drafts; only the records of its drafts wait.
  const history = issue?.part === "history";
  return { title: history ? "生成记录暂不保存" : "自动起草已暂停", text: pausedLine(issue, history) };
}

/** The line of `statePaused` alone. */
export function statePausedText(s: PauseKeys): string | undefined {
  return statePaused(s)?.text;
}

function pausedLine(issue: AssistantStatusRecord["stateIssue"], history: boolean): string {
  const path = typeof issue?.path === "string" && issue.path ? issue.path : "";
  const drafts = issue?.part === "drafts";
  const lead = history ? HISTORY_PAUSED : drafts ? DRAFTS_PAUSED : STATE_PAUSED;
  const what = history || drafts ? "生成记录文件夹" : issue?.part === "progress" ? "消息进度文件" : "状态文件";
  const named = `${what}「${path}」`;
  if (!path) return lead + "。助手会自动重试；若长时间未恢复，请重启后台组件。";
  const resumes = history ? "助手会自动恢复记录" : "助手会自动恢复起草";
  switch (issue?.cause) {
    case "refused":
      return lead + `：${named}已损坏，无法读取。请把它移到别处保存（不要删除），${resumes}。`;
    case "unsafe":
      return lead + `：${named}不是助手能放心读取的文件：它必须是你自己的普通文件、权限为 0600（只有你能读写）、不是链接。请把它移到别处保存（不要删除），${resumes}。`;
    case "held":
      return lead + `：${named}正被另一个回复助手占用。请退出另一个正在运行的回复助手，${resumes}。`;
    case "unwritable":
      return lead + `：无法写入${named}。请释放磁盘空间或修正它所在文件夹的权限，助手会自动重试。`;
    default:
      return lead + `：无法打开${named}。请确认它存在、属于你自己且权限正确（不是链接），助手会自动重试。`;
  }
}

export interface StatusRowView {
  label: string;
  value: string;
  tone: Tone;
  detail?: string;
}

export interface StatusWarning {
  text: string;
  pane?: "input-sources" | "screen-recording";
  action?: string;
}

/** The card's rows and warnings for one status record. */
export function assistantStatusView(s: AssistantStatusRecord): { rows: StatusRowView[]; warnings: StatusWarning[] } {
  const onOff = (label: string, on: boolean | undefined, yes: string, no: string): StatusRowView => ({
    label,
    value: on === true ? yes : no,
    tone: on === true ? "ok" : "bad",
  });
  const screenOnline = s.screenOnline === true;
  const granted = s.screenPermission === "granted";
  const permission: StatusRowView = !screenOnline
    ? { label: "屏幕录制权限", value: "屏幕助手未连接，无法得知", tone: "idle" }
    : { label: "屏幕录制权限", value: granted ? "已授权" : "未授权", tone: granted ? "ok" : "bad" };
  let agent: StatusRowView;
  if (s.agentSupported !== true) {
    agent = { label: "智能检索", value: "当前版本未启用智能检索", tone: "idle" };
  } else if (s.agent?.available === true) {
    agent = { label: "智能检索", value: "可用", tone: "ok" };
  } else {
    const reason = s.agent?.reason ?? "";
    const detail = reason ? (agentReasonText(reason, false) ?? reason) : "智能检索服务暂不可用。";
    agent = { label: "智能检索", value: "不可用", tone: "warn", detail };
  }
  const rows = [
    onOff("输入法（Quornell）", s.imeOnline, "在线", "未连接"),
    onOff("屏幕助手", s.screenOnline, "在线", "未连接"),
    permission,
    onOff("Quornell 新消息事件", s.dataplaneReady, "就绪", "未就绪"),
    onOff("配置文件", s.configUsable, "可用", "不可用"),
    agent,
  ];
  const warnings: StatusWarning[] = [];
  const paused = statePausedText(s);
  if (paused) warnings.push({ text: paused });
  if (s.imeOnline !== true) {
    warnings.push({
      text: "输入法没有连接：请在“系统设置 › 键盘 › 输入法”里添加并切换到 Quornell。",
      pane: "input-sources",
      action: "打开键盘设置",
    });
  }
  if (!screenOnline) warnings.push({ text: "屏幕助手没有连接：请打开 QuornellScreenHelper。" });
  else if (!granted) {
    warnings.push({
      text: "屏幕助手没有屏幕录制权限：请在“系统设置 › 隐私与安全性 › 屏幕录制”里打开 QuornellScreenHelper。",
      pane: "screen-recording",
      action: "打开屏幕录制设置",
    });
  }
  if (s.dataplaneReady !== true) warnings.push({ text: "回复助手还没有从 Quornell 读到新消息事件：请确认后台服务正在运行。" });
  if (s.configUsable === false) warnings.push({ text: assistantError("config_unusable", false) });
  return { rows, warnings };
}

export interface AssistantStateRecord {
  status?: AssistantStatusRecord;
  error?: string;
  [key: string]: unknown;
}

export default function AssistantStatusCard(props: { state: AssistantStateRecord | null }) {
  const [failed, setFailed] = useState("");
  const status = props.state?.status;
  if (!status) {
    return (
      <Card title="状态" className="assistant-status">
        <p>{"暂时读不到回复助手的状态：" + (props.state?.error || "未知原因")}</p>
      </Card>
    );
  }
  const { rows, warnings } = assistantStatusView(status);
  const open = async (pane: string) => {
    setFailed("");
    try {
      await Assistant.openSystemSettings(pane);
    } catch (err) {
      setFailed(assistantError(err, false));
    }
  };
  return (
    <Card title="状态与权限" className="assistant-status">
      {rows.map((r) => (
        <Row key={r.label} label={r.label}>
          <Badge tone={r.tone}>{r.value}</Badge>
          {r.detail && <span className="hint"> {r.detail}</span>}
        </Row>
      ))}
      {warnings.map((w) => (
        <Notice kind="warn" key={w.text}>
          {w.text}
          {w.pane && (
            <>
              {" "}
              <Button onClick={() => open(w.pane!)}>{w.action}</Button>
            </>
          )}
        </Notice>
      ))}
      {failed && <p className="error-text">{failed}</p>}
    </Card>
  );
}
