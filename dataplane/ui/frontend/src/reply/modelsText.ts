// Texts of the model, voice and media results, and what is wrong with a typed address.
import { HTTPS_ADDRESS, validVoiceAddress } from "./models";

export const MODEL_REASON_TEXT: Readonly<Record<string, string>> = {
  auth_failed: "API 密钥无效或无权限",
  not_found: "接口地址或模型名不正确",
  rate_limited: "账户余额不足或请求过于频繁",
  network_error: "无法连接到接口地址，请检查网络或地址",
  missing_key: "请先填写 API 密钥",
  invalid_response: "接口返回的模型列表格式无法识别，可手动填写模型名",
};

function httpPart(status: unknown): string {
  return typeof status === "number" && status > 0 ? `（HTTP ${status}）` : "";
}

export function testResultText(r: { ok?: boolean; latencyMs?: number; httpStatus?: number; reason?: string }): string {
  if (r.ok) return `连接成功（耗时 ${r.latencyMs ?? 0} ms），模型响应正常。`;
  const reason = r.reason && Object.hasOwn(MODEL_REASON_TEXT, r.reason) ? MODEL_REASON_TEXT[r.reason] : "请求未通过";
  return "连接失败：" + reason + httpPart(r.httpStatus) + "。";
}

export function modelListText(
  r: { ok?: boolean; models?: string[]; httpStatus?: number; reason?: string },
  recommended?: string,
): string {
  if (r.ok && r.models && r.models.length > 0) {
    return recommended
      ? `已获取 ${r.models.length} 个可用模型，已自动推荐 ${recommended}（可下拉切换）。`
      : `已获取 ${r.models.length} 个可用模型。`;
  }
  if (r.ok) return "接口未返回模型列表，可手动输入模型名。";
  const reason = r.reason ? (Object.hasOwn(MODEL_REASON_TEXT, r.reason) ? MODEL_REASON_TEXT[r.reason] : r.reason) : "获取失败";
  return "获取模型列表失败：" + reason + httpPart(r.httpStatus) + "。";
}

export function voiceTestText(r: { ok?: boolean; httpStatus?: number; reason?: string }): string {
  if (r.ok) return "连接成功，语音识别服务响应正常。";
  const s = r.httpStatus;
  switch (r.reason) {
    case "missing_key":
      return "请先填写语音识别 API 密钥。";
    case "auth_failed":
      return `密钥鉴权失败（HTTP ${s ?? 401}），请检查 API 密钥。`;
    case "not_found":
      return `接口地址或模型名不存在（HTTP ${s ?? 404}）。`;
    case "rate_limited":
      return `余额不足或触发限流（HTTP ${s ?? 429}），语音将自动回退本地转写。`;
    case "network_error":
      return "无法连接到语音识别接口，请检查网络与接口地址。";
    case "http_error":
      return `接口返回错误（HTTP ${s ?? ""}）。`;
    default:
      return `连接测试失败（${r.reason || "未知原因"}）。`;
  }
}

export function mediaErrorText(text: string): string {
  if (text.includes("unsupported_capability")) return "当前助手版本不支持此设置，请更新到同一套安装包。";
  if (text.includes("config_conflict")) return "配置已变化，请重新尝试切换。";
  if (text.includes("save_result_unknown")) return "保存结果未确认，请刷新查看最新状态。";
  if (text.includes("config_unusable")) return "助手配置当前不可用，请检查配置后重试。";
  return "无法读取或保存媒体理解设置，请稍后重试。";
}

const HTTPS_ONLY = "必须以 https:// 开头（仅本机地址可用 http://127.0.0.1）";
const LOOPBACK_HTTP = /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d*)?([/?#]\S*)?$/i;
// The address's authority (between "//" and the first "/", "?" or "#"), as the assistant's check splits it.
const AUTHORITY = /^[a-z][a-z0-9+.-]*:\/\/([^/?#]*)/i;
// The characters the assistant takes in a host name besides letters, digits and non-ASCII ones.
const HOST_MARKS = "-._~!$&'()*+,;=%";
// The beginnings every valid address has one of: a text that is still the start of one can become valid.
const ADDRESS_STARTS = ["https://", "http://127.0.0.1", "http://localhost", "http://[::1]"];

/** "host[:port]" or "[v6][:port]" split; `port` null when none is written, `open` for a "[" never closed. */
function hostAndPort(hostport: string): { host: string; port: string | null; v6: boolean; open: boolean } {
  if (hostport.startsWith("[")) {
    const close = hostport.indexOf("]");
    if (close < 0) return { host: hostport.slice(1), port: null, v6: true, open: true };
    const rest = hostport.slice(close + 1);
    return { host: hostport.slice(1, close), port: rest.startsWith(":") ? rest.slice(1) : rest === "" ? null : rest, v6: true, open: false };
  }
  const colon = hostport.lastIndexOf(":");
  return colon < 0
    ? { host: hostport, port: null, v6: false, open: false }
    : { host: hostport.slice(0, colon), port: hostport.slice(colon + 1), v6: false, open: false };
}

const hostMark = (c: string) => !/^[A-Za-z0-9]$/.test(c) && c.charCodeAt(0) < 0x80 && !HOST_MARKS.includes(c);

/** What is wrong with the host and port of an address's authority without user info ("" when nothing). */
function authorityError(authority: string): string {
  const { host, port, v6, open } = hostAndPort(authority);
  if (open) return "IPv6 地址缺少“]”，例如 http://[::1]:8080/mcp。";
  if (host.trim() === "") return "地址里缺少主机名，例如 https://mcp.example.com/mcp。";
  if (/\s/.test(host)) return "主机名里不能有空格（“" + host + "”）。请删去空格，例如 https://cal.example.com/mcp。";
  const mark = v6 ? undefined : [...host].find(hostMark);
  if (mark !== undefined) return "主机名里不能有“" + mark + "”（“" + host + "”）。";
  if (port === null || port === "") return "";
  if (!/^\d+$/.test(port)) return "端口号只能是数字（“:" + port + "”）。";
  const n = Number(port);
  return n >= 1 && n <= 65535 ? "" : "端口号 " + port + " 超出范围：端口须在 1–65535 之间。";
}

/**
 * Why an address may not carry a user name or password before its host ("" when it carries none), split as
 * the assistant's check splits it; `credentialsField` names the field below where the credentials belong.
 * The assistant saves and tests no address that carries one.
 */
function userInfoError(url: string, credentialsField: string): string {
  const authority = AUTHORITY.exec(url.trim())?.[1];
  if (!authority?.includes("@")) return "";
  return `地址里不能带用户名或密码（“用户名:密码@”）。请删去它们，把凭据填到下方的「${credentialsField}」里。`;
}

/** What is wrong with a model service's address ("" when nothing): https, without a user name or password. */
export function modelAddressError(url: string): string {
  return userInfoError(url, "API 密钥") || (HTTPS_ADDRESS.test(url.trim()) ? "" : "必须以 https:// 开头");
}

/** What is wrong with a voice service's address ("" when nothing), as for a model service's address. */
export function voiceAddressError(url: string): string {
  return userInfoError(url, "API 密钥") || (validVoiceAddress(url) ? "" : "必须以 https:// 开头");
}

/**
 * What is wrong with a source's address by the assistant's own check of it ("" when nothing): no user name
 * or password in it, a host without spaces, a port from 1 to 65535, and https or plain http only to this
 * machine; and no space anywhere. The assistant refuses such an address without saying why, so the field
 * says it.
 */
export function sourceAddressError(url: string): string {
  const u = url.trim();
  const authority = AUTHORITY.exec(u)?.[1];
  const userInfo = userInfoError(u, "认证方式");
  if (userInfo) return userInfo;
  const wrong = authority === undefined ? "" : authorityError(authority);
  if (wrong !== "") return wrong;
  if (/\s/.test(u)) return "地址里不能有空格。请删去空格（路径里的空格写作 %20）。";
  return /^https:\/\/\S+$/i.test(u) || LOOPBACK_HTTP.test(u) ? "" : HTTPS_ONLY;
}

/**
 * The address rule's message as the field shows it: nothing while the text is empty, or is still the start of
 * a valid address and the user is typing in the field; once the text can no longer become valid, or the
 * field was left (`left`), what is wrong.
 */
export function shownAddressError(url: string, left: boolean): string {
  const u = url.trim();
  if (u === "") return "";
  const error = sourceAddressError(u);
  if (error === "" || left) return error;
  return ADDRESS_STARTS.some((start) => start.startsWith(u.toLowerCase())) ? "" : error;
}
