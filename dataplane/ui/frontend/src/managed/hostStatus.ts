import { useCallback, useEffect, useRef, useState } from "react";
import { Assistant } from "../replyApi";
import { errorText } from "../ui/format";
import type { Tone } from "../ui/texts";

// The host's status as the host pages read it: polling in request cycles, the screen step view and the error
// texts of its requests.

export interface HostStep {
  id: string;
  title: string;
  level: string;
  detail: string;
  action: string;
}

export interface HostStatus {
  steps?: HostStep[];
  givenUp?: string[];
  /** Seconds until a given-up component is tried again by itself; 0 while that try is due or under way. */
  givenUpRetryIn?: number;
  /** Who runs the data service ("owned", "borrowed", "stopped") and how it is doing, as the host sees it. */
  dataService?: string;
  dataPhase?: string;
  dataStartedAgo?: number;
  restart?: { state?: string; error?: string; includesInputMethod?: boolean };
  restartSupported?: boolean;
  screenRecovery?: { state?: string; error?: string };
  screenRecoverySupported?: boolean;
}

export type RequestState = "none" | "sending" | "accepted";

/** The level of a step the host worked out from an assistant status the window cannot vouch for. */
export const UNKNOWN_UNTIL_BACK = "unknown_until_back";
export const AFTER_ASSISTANT = "回复助手恢复后再检查。";
export const CATCHING_UP = "正在确认最新状态…";

/** The flags of the assistant's own status that the host's steps are worked out from. */
export interface AssistantFlags {
  outboundEnabled?: unknown;
  imeOnline?: unknown;
  dataplaneReady?: unknown;
  [k: string]: unknown;
}

/** Steps whose level and text the host takes from the assistant's status: the input method's connection
 * (once it is installed and current), WeChat's data (once initialised, with the data service running and
 * past its start) and the outbound switch. */
function fromAssistant(step: HostStep, status: HostStatus | null | undefined): boolean {
  if (step.id === "outbound") return true;
  if (step.id === "ime") return step.action !== "install_ime";
  if (step.id === "data") return step.level === "ok" || (step.level === "warn" && status?.dataService !== "stopped");
  return false;
}

/** Whether the host's step says what the assistant's status says (the host reads it on its own passes); a
 * flag that is no boolean agrees with nothing. */
function agrees(step: HostStep, assistant: AssistantFlags): boolean {
  const flag = step.id === "outbound" ? assistant.outboundEnabled : step.id === "ime" ? assistant.imeOnline : assistant.dataplaneReady;
  if (typeof flag !== "boolean") return false;
  return (step.id === "outbound" ? step.detail.includes("是开的") : step.level === "ok") === flag;
}

/** What the window holds of the assistant: its status with a full report, or why it has none ("down": it
 * does not answer; "connecting": it answers but has not reported in full yet). */
export type AssistantView = AssistantFlags | "down" | "connecting";

const UNKNOWN_TEXT = { down: AFTER_ASSISTANT, connecting: "正在连接回复助手…" } as const;

/**
 * `step` of `status` as the pages can vouch for it, given what the window holds of the assistant (undefined:
 * not given, the host's step stands). A step that depends on the assistant is not known yet without its full
 * report, and while the host's step and the assistant's status disagree (the host has not read the assistant
 * since); then it offers no action.
 */
export function stepAsKnown(step: HostStep, assistant: AssistantView | undefined, status?: HostStatus | null): HostStep {
  if (assistant === undefined || !fromAssistant(step, status)) return step;
  if (typeof assistant === "object" && agrees(step, assistant)) return step;
  const detail = typeof assistant === "object" ? CATCHING_UP : UNKNOWN_TEXT[assistant];
  return { ...step, level: UNKNOWN_UNTIL_BACK, detail, action: "" };
}

/** When the host tries its given-up components again, as a sentence to follow a given-up notice; "" when
 * the host does not say (an older host). */
export function givenUpRetryText(status: HostStatus | null | undefined): string {
  const left = status?.givenUpRetryIn;
  if (typeof left !== "number" || !Number.isFinite(left)) return "";
  if (left <= 0) return "Quornell 正在自动重新尝试启动。";
  return `Quornell 会在约 ${Math.max(1, Math.ceil(left / 60))} 分钟后自动重新尝试。`;
}

export function findStep(status: HostStatus | null | undefined, id: string): HostStep | undefined {
  return status?.steps?.find((s) => s.id === id);
}

export function stepLevel(level: string | undefined): { label: string; tone: Tone } {
  if (level === "ok") return { label: "正常", tone: "ok" };
  if (level === "warn") return { label: "待处理", tone: "warn" };
  if (level === "bad") return { label: "未通过", tone: "bad" };
  return { label: "未知", tone: "idle" };
}

const RECOVERY_ERRORS: ReadonlyArray<readonly [string, string]> = [
  ["screen_recheck_in_progress", "正在检查屏幕权限，请等待本次检查结束。"],
  ["restart_in_progress", "后台组件正在重启，请等待重启结束后再检查权限。"],
  ["host_stopping", "主应用正在退出，请重新打开 Quornell 后再检查权限。"],
  ["screen_disabled", "屏幕组件已停用，暂时不能检查权限。"],
  ["assistant_unavailable", "暂时无法连接回复助手，请检查后台组件状态后再试。"],
  ["assistant_changed", "检查期间回复助手发生变化，请稍后重新检查。"],
  ["stop_timeout", "屏幕组件未能确认退出，请检查后台组件状态后再试。"],
  ["disconnect_timeout", "尚未确认旧屏幕连接断开，请稍后重新检查。"],
  ["start_failed", "屏幕组件启动失败，请检查安装是否完整后再试。"],
  ["permission_denied", "仍未获得屏幕录制权限，请在系统设置中允许 Quornell 录屏，再重新检查。"],
  ["permission_unknown", "暂时无法确认屏幕录制权限，请检查系统设置后重试。"],
  ["startup_timeout", "等待屏幕组件连接或报告权限超时，请稍后重新检查。"],
];

export const NO_RECHECK_SUPPORT = "主应用版本不支持重新检查权限，请更新主应用。";

function firstContained(text: string, table: ReadonlyArray<readonly [string, string]>): string | undefined {
  return table.find(([code]) => text.includes(code))?.[1];
}

export function recoveryErrorText(error: string | undefined): string | undefined {
  return error ? firstContained(error, RECOVERY_ERRORS) : undefined;
}

export function recheckRequestError(error: unknown): string {
  const text = errorText(error);
  return (
    firstContained(text, RECOVERY_ERRORS) ??
    (text.includes("does not offer the capabilities") ? NO_RECHECK_SUPPORT : "未能确认检查请求是否受理，请等待状态刷新后再试。")
  );
}

const RESTART_ERRORS: ReadonlyArray<readonly [string, string]> = [
  ["stop_timeout", "旧组件未能确认退出，重启未完成。请检查上方的运行环境状态。"],
  ["startup_timeout", "等待后台组件恢复超时，主程序仍会继续尝试恢复。请检查上方的运行环境状态。"],
  ["component_failed", "有后台组件反复退出，重启未完成。请检查运行环境后再试。"],
  ["input_method_identity_failed", "无法确认已安装的输入法或运行状态，未继续重启。请检查输入法安装。"],
  ["input_method_stop_failed", "无法确认旧输入法已退出，未继续重启其余后台组件。请稍后重试。"],
  ["input_method_start_failed", "输入法重新启动未完成，其余后台组件会继续恢复。请检查输入法状态后重试。"],
  ["host_stopping", "主程序正在退出，重启未完成。"],
  ["data_service_borrowed", "后台数据服务正由其他程序运行，不能在此重启。请先停止外部服务后再试。"],
];

export const BORROWED_TEXT = RESTART_ERRORS[7][1];

export function restartErrorText(error: string | undefined): string {
  return (error && firstContained(error, RESTART_ERRORS)) || "后台组件重启未完成，请检查上方的运行环境状态。";
}

/** Whether `status` reads normal for what its failed restart reported: nothing given up, and the input
 * method's step (for an input-method error), the data service (for a borrowed one) or every checked step
 * (for the others) at "ok". */
export function restartFailureOver(status: HostStatus): boolean {
  if ((status.givenUp?.length ?? 0) > 0) return false;
  const error = status.restart?.error ?? "";
  if (error.includes("data_service_borrowed")) return status.dataService !== "borrowed";
  const steps = (status.steps ?? []).filter((s) => (error.includes("input_method_") ? s.id === "ime" : s.id !== "outbound"));
  return steps.length > 0 && steps.every((s) => s.level === "ok");
}

export function restartRequestError(error: unknown): string {
  const text = errorText(error);
  return (
    firstContained(text, [
      ["data_service_borrowed", BORROWED_TEXT],
      ["host_stopping", "主应用正在退出，未受理重启。请重新打开主应用后再试。"],
      ["screen_recheck_in_progress", "正在检查屏幕权限，请等待检查结束后再重启后台组件。"],
      ["input_method_install_in_progress", "正在安装或更新输入法，请等待完成后再重启。"],
      ["does not offer the capabilities", "主应用版本不支持重启后台组件，请更新主应用。"],
    ]) ?? "重启请求结果无法确认，请等待状态刷新。"
  );
}

export interface ScreenView {
  checking: boolean;
  restarting: boolean;
  supported: boolean;
  level: string;
  detail: string;
  message: string;
  recheckDisabled: boolean;
}

export function screenView(status: HostStatus | null | undefined, request: RequestState): ScreenView {
  const recovery = status?.screenRecovery?.state;
  const checking = request !== "none" || recovery === "checking";
  const restarting = status?.restart?.state === "restarting";
  const supported = status?.screenRecoverySupported === true;
  const stepLevelValue = findStep(status, "screen")?.level ?? "unknown";
  const level = checking || restarting ? "unknown" : stepLevelValue;
  const detail =
    level === "ok"
      ? "屏幕组件报告已授权；可再次检查，已授权时不会重启屏幕组件。"
      : level === "bad"
        ? "屏幕组件报告没有屏幕录制权限。"
        : "尚未确认屏幕组件在线且已获得屏幕录制权限。";
  let message = "";
  if (checking) message = "正在检查权限…";
  else if (restarting) message = "后台组件正在重启，请等待重启结束后再检查权限。";
  else if (!status) message = "无法确认屏幕录制权限，正在查询主应用状态。";
  else if (!supported) message = NO_RECHECK_SUPPORT;
  else if (recovery === "failed" && stepLevelValue !== "ok")
    message = recoveryErrorText(status.screenRecovery?.error) ?? "屏幕权限检查未完成，请检查系统设置后重试。";
  else if (recovery === "succeeded" && stepLevelValue === "ok") message = "检查完成，屏幕组件报告已授权。";
  else if (recovery === "succeeded") message = "屏幕权限状态已变化，请检查系统设置后重新检查。";
  return { checking, restarting, supported, level, detail, message, recheckDisabled: checking || restarting || !supported };
}

export const SCREEN_INSTRUCTION =
  "请在「系统设置 › 隐私与安全性 › 屏幕录制」中勾选 Quornell（若列表里没有，点左下角“+”从“应用程序”添加），开启后点右侧“重新检查权限”。";

/**
 * Polls `HostStatus` every 2 s in request cycles: `begin` starts a new cycle (older answers are dropped and
 * polling pauses until `end`), and a failed poll clears the status.
 */
export function useHostStatusPoll(onStatus?: (s: HostStatus | null) => void, period = 2000) {
  const [status, setStatus] = useState<HostStatus | null>(null);
  const [failed, setFailed] = useState(false);
  const cycle = useRef(0);
  const sending = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const sink = useRef(onStatus);
  sink.current = onStatus;
  const mounted = useRef(true);

  const poll = useCallback(() => {
    clearTimeout(timer.current);
    if (!mounted.current || sending.current) return;
    const mine = cycle.current;
    Assistant.hostStatus<HostStatus>().then(
      (s) => {
        if (!mounted.current || mine !== cycle.current || sending.current) return;
        setStatus(s);
        setFailed(false);
        sink.current?.(s);
      },
      () => {
        if (!mounted.current || mine !== cycle.current || sending.current) return;
        setStatus(null);
        setFailed(true);
        sink.current?.(null);
      },
    ).finally(() => {
      if (!mounted.current || mine !== cycle.current || sending.current) return;
      timer.current = setTimeout(poll, period);
    });
  }, [period]);

  useEffect(() => {
    mounted.current = true;
    poll();
    return () => {
      mounted.current = false;
      cycle.current++;
      clearTimeout(timer.current);
      sink.current?.(null);
    };
  }, [poll]);

  /** A request of this module starts: a new cycle, no status, no polls until `end`. */
  const begin = useCallback(() => {
    cycle.current++;
    sending.current = true;
    clearTimeout(timer.current);
    setStatus(null);
    setFailed(false);
    sink.current?.(null);
  }, []);
  const end = useCallback(() => {
    sending.current = false;
    cycle.current++;
    poll();
  }, [poll]);

  return { status, failed, begin, end, pollNow: () => { cycle.current++; poll(); } };
}

export const INSTALL_SUCCESS_SETUP = "输入法已安装。请在“系统设置 › 键盘 › 输入法”里添加“Quornell输入法”；列表里没有的话，注销后重新登录一次。";
export const INSTALL_SUCCESS_PAGE = "输入法已安装。请点击“打开键盘设置”添加“Quornell输入法”并切换一次；列表里没有的话，注销后重新登录一次。";

export function installErrorText(error: unknown): string {
  return errorText(error).includes("restart_in_progress")
    ? "正在重启输入法与后台组件，请等待重启结束后再安装。"
    : "输入法安装未完成，请检查安装位置和当前输入源后再试。";
}
