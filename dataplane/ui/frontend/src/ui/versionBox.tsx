import { useEffect, useState } from "react";
import { Manager } from "../runtime";
import type { SyncFailure } from "../records/sync";
import { sourceName } from "./texts";
import { Button } from "./widgets";

declare const __DEVELOPER_EMAIL__: string;

/** Where users write when the chat program's version is not supported (a build setting). */
export const DEVELOPER_EMAIL: string = typeof __DEVELOPER_EMAIL__ === "string" ? __DEVELOPER_EMAIL__ : "";

export interface BuildInfo {
  version?: string;
  commit?: string;
  buildDate?: string;
}

let buildInfo: Promise<BuildInfo | null> | null = null;

/** `AppInfo`, read once for the page. */
export function readBuildInfo(): Promise<BuildInfo | null> {
  if (!buildInfo) {
    buildInfo = Manager.AppInfo<BuildInfo>().then(
      (info) => (info && typeof info === "object" ? info : null),
      () => null,
    );
  }
  return buildInfo;
}

export function resetBuildInfo(): void {
  buildInfo = null;
}

/** "Quornell 1.0.51+abc123"; the commit is added only when the version does not carry it already. */
export function versionLine(info: BuildInfo | null): string {
  if (!info?.version) return "";
  const commit = info.commit ?? "";
  const carries = commit !== "" && info.version.endsWith("+" + commit);
  return "Quornell " + info.version + (commit && !carries ? "+" + commit : "");
}

export function incompatibleReport(info: BuildInfo | null, failure: SyncFailure, source?: string): string {
  const raw = failure.rawError ?? "";
  const cause = failure.cause ?? "";
  return [
    versionLine(info),
    source ? "来源：" + sourceName(source) : "",
    failure.stage ? "阶段：" + failure.stage : "",
    failure.code ? "错误码：" + failure.code : "",
    raw ? "错误：" + raw : "",
    cause && cause !== raw ? "原因：" + cause : "",
  ]
    .filter(Boolean)
    .join("\n");
}

export const EMAIL_SUBJECT = "Quornell：聊天软件版本不兼容";

export function IncompatibleVersionBox(props: { failure: SyncFailure; source?: string }) {
  const [info, setInfo] = useState<BuildInfo | null>(null);
  const [note, setNote] = useState("");
  useEffect(() => {
    let live = true;
    readBuildInfo().then((value) => live && setInfo(value));
    return () => {
      live = false;
    };
  }, []);
  const report = incompatibleReport(info, props.failure, props.source);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(report);
      setNote("已复制，可粘贴到邮件或聊天里发给开发者。");
    } catch {
      setNote("无法自动复制，请手动选中上面的文字复制。");
    }
  };
  const mail = async () => {
    try {
      await Manager.ComposeDeveloperEmail(EMAIL_SUBJECT, report + "\n\n（请在此补充你的聊天软件版本和系统版本）");
      setNote("已打开邮件程序，请检查内容后自行发送。");
    } catch {
      setNote("无法打开邮件程序，请复制上面的信息发送到 " + DEVELOPER_EMAIL + "。");
    }
  };
  return (
    <div className="version-box">
      <p>
        <strong>聊天软件的版本可能与 Quornell 不兼容。请联系开发者处理：</strong>
        {DEVELOPER_EMAIL}（请附上“技术详情”里的错误信息）。
      </p>
      <pre className="version-report">{report}</pre>
      <div className="actions">
        <Button onClick={copy}>复制错误信息</Button>
        <Button kind="primary" onClick={mail}>
          发邮件给开发者
        </Button>
      </div>
      {note && (
        <div className="note" role="status">
          {note}
        </div>
      )}
    </div>
  );
}
