import { useState } from "react";
import { Manager } from "../runtime";
import { restartHint, useHost } from "../host";
import { formatRelative, errorText } from "./format";
import { IncompatibleVersionBox } from "./versionBox";
import type { SyncFailure } from "../records/sync";
import { Button } from "./widgets";
import type { ExplainedError } from "./errorDetail";

// What a failed sync means to the user, and what to do about it.

export type { SyncFailure } from "../records/sync";

type Fill = { product: string; hint: string };
type Entry = readonly [title: string, action: (f: Fill) => string];

const GUIDE: Readonly<Record<string, Entry>> = Object.freeze({
  needs_login: ["需要先完成微信登录取钥", () => "请先在上方的「微信登录取钥」卡片中完成一次扫码登录，完成后点击「重试」或「立即同步」即可开始同步。"],
  snapshot_changed: ["来源数据库在复制过程中被修改", () => "微信正在写入消息库，属于临时冲突，无需处理；服务会自动重试。若长期反复出现，可先退出对应聊天软件再点“立即同步”。"],
  source_not_found: ["找不到来源数据目录", () => "确认对应聊天软件已安装并登录过；换了账号或路径时，请到“消息来源”页重新检测。"],
  source_access_denied: [
    "macOS 没有允许 Quornell 读取微信数据",
    ({ product, hint }) =>
      "这不是版本问题：系统的隐私保护拦住了读取，而且不会弹窗询问。请在“系统设置 › 隐私与安全性 › 完全磁盘访问权限”中打开 " +
      product + "，退出并重新打开 " + product + "；若后台仍不可用，可" + hint + "。服务会自动重试，授权生效后会自己恢复，不用再点“重试”。",
  ],
  source_unsafe: ["来源文件不符合只读安全要求", () => "来源文件被替换或权限异常，Quornell 为保护数据不会继续；请确认来源目录未被移动或软链接。"],
  locator_invalid: ["来源位置无法识别", () => "来源目录结构与预期不一致（可能是软件升级）；请到“诊断”页导出信息并反馈，暂勿手动修改来源文件。"],
  locator_unsafe: ["来源位置不安全", () => "来源路径含软链接或越界，已拒绝读取；请使用软件默认数据目录。"],
  application_restarted: ["上一次同步被中断", () => "应用重启导致，会自动重新同步，无需处理。"],
  control_request_timeout: ["同步服务响应超时", ({ hint }) => "服务可能繁忙；稍后刷新，仍无响应时可" + hint + "。"],
  status_unavailable: ["暂时读不到同步状态", ({ hint }) => "稍后刷新；持续出现请" + hint + "。"],
  state_revision_conflict: ["状态已被其他操作更新", () => "本页已读取最新状态，请核对后再重试刚才的操作。"],
  checkpoint_conflict: ["同步进度冲突", () => "刷新后重试；仍失败请到“诊断”页导出信息。"],
  catalog_initialization_required: ["数据目录尚未初始化", () => "请先在“首次设置”中完成初始化。"],
  catalog_incompatible: ["数据目录版本不兼容", () => "数据目录来自旧版或未知版本，不会被自动迁移；请使用新的数据目录。"],
  schema_incompatible: ["数据库版本不兼容", () => "数据库来自旧版或未知版本，不会被自动迁移；请使用新的数据目录。"],
  storage_profile_incompatible: ["存储配置不兼容", () => "请使用新的数据目录，原数据不会被改动。"],
  storage_root_unsafe: ["数据目录不安全", () => "数据目录含软链接或权限异常；请改用普通的本地目录。"],
  storage_route_unavailable: ["数据库路由不可用", ({ hint }) => "到“诊断”页检查数据目录；必要时可" + hint + "。"],
  cleanup_unsafe: ["临时文件清理被拒绝", () => "清理目标越出 Quornell 数据目录，已安全停止；请检查数据目录内是否有软链接。"],
});

const INCOMPATIBLE = /unsupported|invalid encrypted database/i;

/** True when an error's text reads as a chat app version this build cannot read. */
export function readsIncompatible(text: string | undefined): boolean {
  return !!text && INCOMPATIBLE.test(text);
}

export interface FailureGuideText {
  title: string;
  retryLine: string;
  action: string;
  privacyButton: boolean;
  versionBox: boolean;
  details: string;
}

/** The guide's texts for a failure, in the managed window or the dashboard. */
export function syncFailureGuide(
  failure: SyncFailure,
  host: { managed: boolean; product: string },
  now: Date | number = Date.now(),
): FailureGuideText {
  const code = failure.code ?? "";
  const fill = { product: host.product, hint: restartHint(host.managed) };
  const entry = Object.hasOwn(GUIDE, code) ? GUIDE[code] : undefined;
  let title: string;
  let action: string;
  if (entry) {
    title = entry[0];
    action = entry[1](fill);
  } else {
    title = "同步失败";
    action = failure.retryable
      ? "服务会自动重试；若长期未恢复，请到“诊断”页导出信息。"
      : "这个错误不会自动恢复；请到“诊断”页导出信息，处理后在“消息来源”页点“重试”。";
  }
  if (host.managed) {
    action = action.replaceAll("“消息来源”", "“微信同步”").replaceAll("“首次设置”", "“微信同步”").replaceAll("“诊断”", "“状态与维护”");
  }
  let retryLine: string;
  if (failure.retryable && failure.retryAt !== undefined && failure.retryAt !== null && failure.retryAt !== "") {
    retryLine = "将自动重试：" + formatRelative(failure.retryAt, now);
  } else {
    retryLine = failure.retryable ? "将自动重试" : "不会自动重试";
  }
  const raw = failure.rawError ?? "";
  const cause = failure.cause ?? "";
  const details = [code, raw, cause !== raw ? cause : "", failure.path ?? ""].filter(Boolean).join("\n");
  return {
    title,
    retryLine,
    action,
    privacyButton: code === "source_access_denied",
    versionBox: [raw, cause, code].some(readsIncompatible),
    details,
  };
}

// A refused request's error begins with the data service's code, often followed by what it saw
// ("state_revision_conflict: expected revision 3, have 4").
const LEADING_CODE = /^[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?=$|[\s:：,(（])/;

/** The code at the start of a refused request's error (or a one-word error), "" when it has none. */
export function refusedCode(message: string): string {
  const text = message.trim();
  if (/^[A-Za-z][A-Za-z0-9_]*$/.test(text)) return text;
  return LEADING_CODE.exec(text)?.[0] ?? "";
}

/**
 * What a control request the data service refused says: its error code ("请求未被接受" when it gave none)
 * with the guide's title and action for that code, or for a code the guide does not know the generic text;
 * the service's own words stay behind the detail when they say more than the code.
 */
export function refusedRequestText(message: string, host: { managed: boolean; product: string }): ExplainedError {
  const raw = message.trim();
  if (!raw) return { text: "请求未被接受" };
  const code = refusedCode(raw);
  const detail = raw !== code ? { detail: raw } : {};
  if (code && Object.hasOwn(GUIDE, code)) {
    const guide = syncFailureGuide({ code }, host);
    return { text: code + "：" + guide.title + "。" + guide.action, ...detail };
  }
  const generic = "操作没有完成，后台服务报告了错误。请稍后重试；仍失败时可" + restartHint(host.managed) + "，或在「技术详情」中查看原因。";
  return { text: (code || "请求未被接受") + "：" + generic, ...detail };
}

/** The guide for a failure; `also` is a further raw text about it (the source's own error), kept with the details. */
export function SyncFailureGuide(props: { failure: SyncFailure; source?: string; also?: string }) {
  const host = useHost();
  const guide = syncFailureGuide(props.failure, host);
  const also = props.also && !guide.details.split("\n").includes(props.also) ? props.also : "";
  const details = [guide.details, also].filter(Boolean).join("\n");
  const [privacyError, setPrivacyError] = useState("");
  const openPrivacy = async () => {
    setPrivacyError("");
    try {
      await Manager.OpenPrivacySettings();
    } catch (err) {
      setPrivacyError(errorText(err));
    }
  };
  return (
    <div className="failure-guide">
      <strong className="failure-title">{guide.title}</strong>
      <div className="muted">{guide.retryLine}</div>
      <p>{guide.action}</p>
      {guide.privacyButton && (
        <div>
          <Button kind="primary" onClick={openPrivacy}>
            打开隐私设置
          </Button>
          {privacyError && <div className="error-text">{privacyError}</div>}
        </div>
      )}
      {guide.versionBox && <IncompatibleVersionBox failure={props.failure} source={props.source} />}
      {details && (
        <details>
          <summary>技术详情</summary>
          <pre>{details}</pre>
        </details>
      )}
    </div>
  );
}
