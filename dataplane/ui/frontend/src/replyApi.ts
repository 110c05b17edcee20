import { callReply } from "./runtime";
import { hostInfo, restartHint } from "./host";
import { errorText } from "./ui/format";
import { explained, type ExplainedError } from "./ui/errorDetail";

// Wrappers of the reply-assistant calls the pages make, and the user texts of their failures.

type Call = <T = unknown>(method: string, ...args: unknown[]) => Promise<T>;

export interface HostGate {
  status<T = unknown>(): Promise<T>;
  action<T = unknown>(method: string): Promise<T>;
}

/**
 * Host status requests are shared: a caller that arrives while one is in flight gets the same answer.
 * Host actions run one at a time across the page; a second one fails at once with "busy". A status request
 * waits for a running action to end first, and an action waits for a status request in flight.
 */
export function createHostGate(invoke: Call): HostGate {
  let status: Promise<unknown> | null = null;
  let action: Promise<unknown> | null = null;
  const settle = (p: Promise<unknown> | null) => (p ? p.then(() => undefined, () => undefined) : undefined);

  return {
    status<T>() {
      if (!status) {
        const running = action;
        const request = (async () => {
          await settle(running);
          return invoke("HostStatus");
        })();
        status = request;
        request.then(
          () => { if (status === request) status = null; },
          () => { if (status === request) status = null; },
        );
      }
      return status as Promise<T>;
    },

    action<T>(method: string) {
      if (action) return Promise.reject(new Error("busy"));
      const pending = status;
      const run = (async () => {
        await settle(pending);
        return invoke(method);
      })();
      action = run;
      run.then(
        () => { if (action === run) action = null; },
        () => { if (action === run) action = null; },
      );
      return run as Promise<T>;
    },
  };
}

const hostGate = createHostGate(callReply);

export const Assistant = {
  state: () => callReply("State"),
  config: () => callReply("Config"),
  saveConfig: (patch: unknown) => callReply("SaveConfig", patch),
  testProvider: (provider: unknown) => callReply("TestProvider", provider),
  listProviderModels: (provider: unknown) => callReply("ListProviderModels", provider),
  testVoiceRecognition: (settings: unknown) => callReply("TestVoiceRecognition", settings),
  extMcpTest: (server: unknown) => callReply("ExtMCPTest", server),
  extMcpTools: (server: unknown) => callReply("ExtMCPTools", server),
  mediaConfig: () => callReply("MediaConfig"),
  saveMediaConfig: (change: unknown) => callReply("SaveMediaConfig", change),
  setOutbound: (enabled: boolean) => callReply("SetOutbound", enabled),
  historyList: (query: unknown) => callReply("HistoryList", query),
  historyChanges: (since: number, limit = 50) => callReply("HistoryChanges", since, limit),
  historyDelete: (id: string) => callReply("HistoryDelete", id),
  historyClear: (through: number) => callReply("HistoryClear", through),
  historyHealthGet: () => callReply("HistoryHealthGet"),
  historyHealthCheck: () => callReply("HistoryHealthCheck"),
  listDirectConversations: (sourceId: string) => callReply("ListDirectConversations", sourceId),
  listGroupConversations: (sourceId: string) => callReply("ListGroupConversations", sourceId),
  conversationNames: (sourceId: string, ids: readonly string[]) => callReply("ConversationNames", sourceId, ids),
  listGroupSenders: (sourceId: string, conversationId: string) =>
    callReply("ListGroupSenders", sourceId, conversationId),
  runGroupNow: (conversation: string, mode: string, scheduleId = "") =>
    callReply("RunGroupNow", conversation, mode, scheduleId),
  testGroupRule: (rule: unknown, mode: string, scheduleId = "") => callReply("TestGroupRule", rule, mode, scheduleId),
  openSystemSettings: (pane: string) => callReply("OpenSystemSettings", pane),
  hostStatus: <T = unknown>() => hostGate.status<T>(),
  hostInstallInputMethod: () => hostGate.action("HostInstallInputMethod"),
  hostRestartBackground: () => hostGate.action("HostRestartBackground"),
  hostRecheckScreenPermission: () => hostGate.action("HostRecheckScreenPermission"),
  accountStatus: () => callReply("AccountStatus"),
  accountRegister: (input: unknown) => callReply("AccountRegister", input),
  accountLogin: (input: unknown) => callReply("AccountLogin", input),
  accountRefresh: (forceRotate = false) => callReply("AccountRefresh", forceRotate),
  accountActivateOfficial: () => callReply("AccountActivateOfficial"),
  accountLogout: () => callReply("AccountLogout"),
};

const ASSISTANT_ERROR_TEXT: ReadonlyArray<readonly [string, (hint: string) => string]> = [
  // The agent runner's own failures name the step of the run that stopped it.
  ["agentrun: isolation check failed", () => "智能检索的运行环境安全检查未通过，这次没有生成内容。"],
  ["agentrun: version mismatch", () => "智能检索组件版本不匹配，这次没有生成内容。请更新到同一套安装包。"],
  ["agentrun: profile mismatch", () => "智能检索配置校验未通过，这次没有生成内容。"],
  ["agentrun: unavailable", () => "智能检索当前不可用，这次没有生成内容。"],
  ["config_unusable", () => "回复助手的配置文件不可用（权限不是 0600、属主不对或内容损坏）。请先修复配置文件，回复助手在此之前不会生成草稿。"],
  ["invalid_request", (hint) => "Quornell 后台服务不认识这个请求：它可能是旧版本，请" + hint + "。"],
  ["conversation_index_building", () => "会话名索引还在建立，暂时不能查找。这不代表没有这个会话，请稍后再试。"],
  ["conversation_index_unavailable", () => "会话名索引暂时不可用，请稍后再试。"],
  ["conversation_resolve_unsupported", () => "这个来源不支持按会话名查找。"],
  ["unknown_source", () => "Quornell 里没有这个消息来源。"],
  ["invalid_credentials", () => "邮箱或密码不正确，请检查后重试。"],
  ["invalid_invite_code", () => "邀请码无效、已过期或已用完。"],
  ["email_exists", () => "该邮箱已注册，请直接切换到“登录”。"],
  ["account_banned", () => "该账号已被停用，虚拟密钥已失效，请联系管理员。"],
  ["session_expired", () => "账号登录已过期，请重新登录以继续使用官方 AI 服务。"],
  ["not_logged_in", () => "尚未登录 Quornell 账号。"],
  ["rate_limited", () => "操作过于频繁，请稍后再试。"],
  ["ai_gateway_unavailable", () => "模型推理网关暂时不可用，请稍后点击刷新重试。"],
  ["invalid_server_url", () => "账号服务地址无效（仅支持 https:// 或本机 http://127.0.0.1）。"],
  ["no_wechat_title", () => "暂时没有读到微信会话标题：请先在微信中点开目标聊天窗口的输入框，再切回点击读取。"],
  ["outbound_disabled", () => "外发总开关已关闭，请先开启外发后再生成草稿。"],
  ["invalid verdict", () => "模型返回格式异常，请稍后再试。"],
  ["truncated", () => "模型输出内容过长被截断，请精简生成指令或缩小范围后重试。"],
  ["bad_response", () => "模型返回格式异常，请稍后再试。"],
  ["output rejected", () => "模型返回格式异常，请稍后再试。"],
  ["upstream error", () => "模型服务暂时异常，请稍后再试。"],
  ["tool call rounds exceeded", () => "外部工具调用轮次过多，请简化指令后重试。"],
  ["network_error", () => "无法连接到 Quornell 账号服务，请检查网络或服务地址。"],
  ["account_unavailable", () => "当前回复助手版本不支持账号功能，请更新或重启后台组件。"],
];

const REJECTED_TEXT = "内容不符合要求（例如取值越界，或把遮盖后的密钥原样写回）。配置没有改变。";

/** A refusal of a configuration change: the code "rejected" as the assistant answers it, or "[rejected]". */
function isRejected(text: string): boolean {
  return text.includes("[rejected]") || /rejected the request: rejected\b/.test(text);
}

/** Whether a failed call says the assistant was not there to answer it. */
export function assistantGone(error: unknown): boolean {
  return errorText(error).includes("not running");
}

/** The user text for a failed reply-assistant call. */
export function assistantError(error: unknown, managed: boolean = hostInfo().managed, what = ""): string {
  const text = errorText(error);
  for (const [code, message] of ASSISTANT_ERROR_TEXT) {
    if (text.includes(code)) return message(restartHint(managed));
  }
  if (isRejected(text)) return (what ? "回复助手拒绝了对「" + what + "」的修改：" : "回复助手拒绝了这次修改：") + REJECTED_TEXT;
  if (assistantGone(error)) return "Quornell 后台服务没有运行，或回复助手已退出。";
  return "无法完成回复助手操作，请检查配置或前往" + (managed ? "「状态与维护」" : "“诊断”页") + "查看。";
}

/** The user text of a failed call, with the raw text of the failure kept as its detail. */
export function assistantFailure(error: unknown, what = "", managed: boolean = hostInfo().managed): ExplainedError {
  return explained(assistantError(error, managed, what), error);
}

/** Texts of the agent runtime check's reasons. "tool_violation" depends on the mode: see agentReasonText. */
export const AGENT_REASON_TEXT: Readonly<Record<string, string>> = Object.freeze({
  not_checked: "尚未检查",
  checking: "正在检查运行环境…",
  not_configured: "智能检索运行组件未配置完整。",
  config_unusable: "助手配置不可用，请先修复配置。",
  provider_unavailable: "请先配置可用的模型服务。",
  version_mismatch: "智能检索组件版本不匹配，请更新到同一套安装包。",
  profile_mismatch: "智能检索配置校验未通过，已暂停运行。",
  isolation_failed: "运行环境安全检查未通过，已暂停运行。",
  tool_violation: "检测到受限操作，智能检索已停用。修复后须重启后台组件。",
  timeout: "运行环境检查超时。",
  canceled: "运行环境检查已取消。",
  check_failed: "运行环境检查未通过，请确认应用安装完整。",
  closed: "智能检索服务已停止。",
});

/** The reason's text, with the restart hint in the managed window; undefined for an unknown reason. */
export function agentReasonText(reason: string, managed: boolean = hostInfo().managed): string | undefined {
  if (reason === "tool_violation") {
    return "检测到受限操作，智能检索已停用。修复后须重启后台组件" + (managed ? "，可" + restartHint(true) : "") + "。";
  }
  return Object.hasOwn(AGENT_REASON_TEXT, reason) ? AGENT_REASON_TEXT[reason] : undefined;
}
