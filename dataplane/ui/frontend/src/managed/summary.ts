import type { Tone } from "../ui/texts";
import { isPartiallySynced, type OverviewSource } from "../dashboard/state";
import { givenUpRetryText, type HostStatus } from "./hostStatus";

// The readiness summary as the window shows it: the fallback when nothing fresh is held, the partial-sync and
// store-switch overrides, and the rules that keep short-lived states off the screen.

export interface ReadinessCheck {
  id: string;
  title: string;
  state: string;
}

export interface ReadinessSummary {
  state: string;
  title: string;
  detail: string;
  actionPage: string;
  reasons: string[];
  checks: ReadinessCheck[];
  storeId?: string;
}

export const FALLBACK_SUMMARY: ReadinessSummary = Object.freeze({
  state: "unknown",
  title: "暂时无法确认回复助手状态",
  detail: "请检查本机组件是否可用，或在「状态与维护」中重新检查。",
  actionPage: "diagnostics",
  reasons: [],
  checks: [],
}) as ReadinessSummary;

/** The WeChat source of the data overview, as the dashboard pages read it. */
export type WechatSourceView = OverviewSource;

export function wechatSource(overview: unknown): WechatSourceView | undefined {
  const sources = (overview as { sources?: unknown } | undefined)?.sources;
  if (!Array.isArray(sources)) return undefined;
  return sources.find((s) => s && (s as WechatSourceView).sourceId === "wechat") as WechatSourceView | undefined;
}

export function asSummary(raw: unknown): ReadinessSummary | undefined {
  if (!raw || typeof raw !== "object") return undefined;
  const r = raw as Partial<ReadinessSummary>;
  if (typeof r.state !== "string") return undefined;
  return {
    state: r.state,
    title: typeof r.title === "string" ? r.title : "",
    detail: typeof r.detail === "string" ? r.detail : "",
    actionPage: typeof r.actionPage === "string" ? r.actionPage : "diagnostics",
    reasons: Array.isArray(r.reasons) ? r.reasons.filter((x): x is string => typeof x === "string") : [],
    checks: Array.isArray(r.checks) ? (r.checks as ReadinessCheck[]) : [],
    storeId: typeof r.storeId === "string" ? r.storeId : undefined,
  };
}

export interface EffectiveSummary {
  summary: ReadinessSummary;
  storeSwitch: boolean;
}

export function effectiveSummary(fresh: unknown, loggedIn: boolean, source: WechatSourceView | undefined): EffectiveSummary {
  const held = asSummary(fresh);
  const base = held ?? FALLBACK_SUMMARY;
  if (held?.storeId && source?.storeId && held.storeId !== source.storeId) {
    return {
      storeSwitch: true,
      summary: {
        ...FALLBACK_SUMMARY,
        title: "正在切换聊天记录目录",
        detail: "助手与微信页观察到的数据目录不同，请等待一致的最新状态。",
        actionPage: "wechat",
      },
    };
  }
  if (loggedIn && base.state === "ready" && isPartiallySynced(source)) {
    return {
      storeSwitch: false,
      summary: {
        ...base,
        state: "limited",
        title: "部分同步，存在隔离会话",
        detail: "保留已有历史和缺失分区的原检查点，仅恢复其他正常会话的同步。受影响会话不生成草稿、不展示可采纳草稿，也不能插入。",
        actionPage: "wechat",
      },
    };
  }
  return { summary: base, storeSwitch: false };
}

const SETTLED_CHECK = new Set(["ready", "configured", "granted", "usable", "passed"]);
const WARMING_CHECK = new Set(["directory", "fts", "hybrid"]);

export function isWarming(s: ReadinessSummary): boolean {
  if (s.state === "starting") return true;
  if (s.state !== "limited") return false;
  let preparing = false;
  for (const check of s.checks) {
    if (WARMING_CHECK.has(check.id) && check.state === "preparing") preparing = true;
    else if (!SETTLED_CHECK.has(check.state)) return false;
  }
  return preparing;
}

export function isTransient(s: ReadinessSummary): boolean {
  return isWarming(s) || (s.state === "unknown" && s.reasons.length > 0 && s.reasons.every((r) => r === "state_changed"));
}

/** Transient but not warming: the state that waits 8 s before it is shown. */
export function waitsBeforeShown(s: ReadinessSummary): boolean {
  return isTransient(s) && !isWarming(s);
}

export const TRANSIENT_GRACE_MS = 8000;

export function summaryShown(s: ReadinessSummary, pendingInitial: boolean, expired: boolean): boolean {
  if (pendingInitial || s.state === "ready" || isWarming(s)) return false;
  return !isTransient(s) || expired;
}

export function stateTone(state: string): Tone {
  if (state === "ready") return "ok";
  if (state === "blocked") return "bad";
  if (state === "limited" || state === "configure") return "warn";
  return "idle";
}

export function checkTone(state: string): Tone {
  return SETTLED_CHECK.has(state) ? "ok" : "idle";
}

const CHECK_STATE_TEXT: Readonly<Record<string, string>> = {
  ready: "已就绪",
  configured: "已配置",
  granted: "已授权",
  usable: "可用",
  passed: "通过",
  unavailable: "不可用",
  unknown: "无法确认",
  partial: "部分可用，隔离会话禁用",
  failed: "同步失败",
  syncing: "正在同步",
  preparing: "准备中",
  waiting: "等待中",
  missing: "未配置",
  disabled: "已关闭",
  denied: "未授权",
};

export function checkStateText(state: string): string {
  return Object.hasOwn(CHECK_STATE_TEXT, state) ? CHECK_STATE_TEXT[state] : "需要检查";
}

const REASON_TEXT: Readonly<Record<string, string>> = {
  sync_failed: "微信消息同步失败，暂时无法生成",
  sync_pending: "正在同步最近消息，请稍后再试",
  source_partition_isolated: "部分会话数据不完整，受影响会话暂时无法生成",
  context_incomplete: "聊天上下文不完整，暂时无法生成",
  model_failed: "AI 请求失败，请稍后重试",
  config_unusable: "助手配置不可读或格式不受支持",
  provider_missing: "回复模型配置尚不完整",
  provider_invalid: "回复模型配置不受支持",
  scope_disabled: "没有启用回复的会话范围",
  tier_unsupported: "当前模型档位尚不支持",
  events_waiting: "正在等待新消息接入",
  events_unavailable: "新消息接入暂不可用",
  mcp_unavailable: "内部聊天记录连接不可用",
  ime_offline: "输入法尚未连接回复助手",
  screen_offline: "屏幕组件尚未连接",
  screen_denied: "屏幕录制权限未授权",
  screen_unknown: "无法确认屏幕录制权限",
  agent_unavailable: "信息补查环境不可用",
  state_changed: "配置或连接正在变化",
  check_failed: "部分检查未能完成",
  store_unavailable: "聊天记录库不可用",
  store_changed: "聊天记录目录正在切换",
  schema_unavailable: "消息库结构无法确认",
  directory_catching_up: "会话目录正在追赶最新消息",
  directory_unavailable: "会话目录不可用",
  fts_unavailable: "全文检索不可用",
  vector_catching_up: "语义索引正在追赶最新消息",
  vector_unavailable: "语义检索不可用",
  local_model_missing: "本地检索模型未安装",
};

export function reasonText(reason: string): string {
  return Object.hasOwn(REASON_TEXT, reason) ? REASON_TEXT[reason] : "其他状态无法确认，请检查对应组件。";
}

export interface HealthEntry {
  tone: Tone;
  label: string;
  tooltip: string;
  target: string;
}

/** An assistant whose answers say nothing of the account, as the window says it: one of another version
 * (`mismatch`), one the host has given up, else one on its way back. */
export function assistantSilence(
  host: HostStatus | null | undefined,
  mismatch = false,
  restartBelow = false,
): { tone: Tone; title: string; text: string; givenUp: boolean } {
  if (mismatch) {
    return { tone: "bad", title: "回复助手版本不匹配", text: "已安装的回复助手与本界面不匹配，请更新到同一套安装包。", givenUp: false };
  }
  if (host?.givenUp?.includes("assistant")) {
    return {
      tone: "bad",
      title: "回复助手已停止",
      text: "回复助手反复退出，Quornell 已暂停自动重启它。" + givenUpRetryText(host) + (restartBelow ? "也可以点击下方的“重启后台组件…”立即恢复。" : "也可以点击“重启后台组件…”立即恢复。"),
      givenUp: true,
    };
  }
  return { tone: "warn", title: "回复助手没有响应", text: "回复助手暂时没有响应，正在重新连接，请稍候。", givenUp: false };
}

/** What the assistant itself says besides the readiness summary: silent (not answering) or paused (its own
 * state unusable), either one a problem the health entry names before the summary. */
export interface AssistantHealth {
  silence?: { tone: Tone; title: string; text: string };
  paused?: { title: string; text: string };
}

export function healthEntry(loggedIn: boolean, s: ReadinessSummary, shown: boolean, assistant: AssistantHealth = {}): HealthEntry {
  const { silence, paused } = assistant;
  if (silence) return { tone: silence.tone, label: silence.title, tooltip: silence.text, target: loggedIn ? "diagnostics" : "input-method" };
  if (!loggedIn) return { tone: "idle", label: "输入法模式", tooltip: "输入法可独立使用", target: "input-method" };
  if (paused) return { tone: "warn", label: paused.title, tooltip: paused.text, target: "diagnostics" };
  if (shown) return { tone: stateTone(s.state), label: s.title, tooltip: s.detail || s.title, target: s.actionPage || "diagnostics" };
  return { tone: "ok", label: "运行正常", tooltip: "运行正常", target: "diagnostics" };
}

export function versionText(version: string | undefined): { text: string; tooltip?: string } {
  if (!version) return { text: "本机设置" };
  if (version === "dev") return { text: "开发版" };
  return { text: "v" + version.split("+")[0], tooltip: "v" + version };
}
