// Form pieces the contact and group pages share: the schedule interval, the bookkeeping of fields whose
// typed text cannot be saved, the name warning, the registration of unsaved edits and the list re-read.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Dialog, Notice } from "../ui/widgets";
import { INTERVAL_DEFAULT, intervalValue } from "./rules";
import type { NameRisk } from "./models";
import type { UnsavedRegistry } from "./shared";
import { assistantError } from "../replyApi";
import { errorText } from "../ui/format";
import { explained, type ExplainedError } from "../ui/errorDetail";

/**
 * "间隔分钟（15–1440）": the text is the user's while typing. A whole number within the range is taken as
 * typed; empty or 0 is taken as 120, which leaving the field shows with a note saying so. Any other text is
 * not taken: the range shows beside the field and `onInvalid` holds the page's save, as in the other number
 * fields.
 */
export function IntervalField(props: {
  value: number | undefined;
  disabled?: boolean;
  onChange: (minutes: number) => void;
  onInvalid?: (invalid: boolean) => void;
}) {
  const { value, onChange, onInvalid } = props;
  const [text, setText] = useState(value === undefined ? "" : String(value));
  const [defaulted, setDefaulted] = useState(false);
  const committed = useRef(value);
  // A value set from outside (a reset, another schedule's form) replaces the text.
  useEffect(() => {
    if (value !== committed.current) {
      committed.current = value;
      setText(value === undefined ? "" : String(value));
    }
  }, [value]);
  const { value: taken, error } = intervalValue(text);
  useEffect(() => onInvalid?.(taken === null), [taken, onInvalid]);
  useEffect(() => () => onInvalid?.(false), [onInvalid]);
  const commit = (n: number | null) => {
    if (n === null || n === committed.current) return;
    committed.current = n;
    onChange(n);
  };
  return (
    <label className="field">
      间隔分钟（15–1440）
      <input
        inputMode="numeric"
        value={text}
        disabled={props.disabled}
        aria-invalid={error !== "" || undefined}
        onChange={(e) => {
          setText(e.target.value);
          setDefaulted(false);
          commit(intervalValue(e.target.value).value);
        }}
        onBlur={() => {
          if (taken === null) return;
          const raw = text.trim();
          if (raw !== String(taken)) setText(String(taken));
          if (raw === "" || Number(raw) === 0) setDefaulted(true);
          commit(taken);
        }}
      />
      {error && <span className="field-error">{error}</span>}
      {defaulted && <span className="muted">{"留空或 0 按 " + INTERVAL_DEFAULT + " 分钟保存。"}</span>}
    </label>
  );
}

/** Keys of the fields that hold text a save cannot take; `invalid` is true while any does. */
export function useInvalidFields(): { invalid: boolean; report: (key: string) => (bad: boolean) => void } {
  const [bad, setBad] = useState<ReadonlySet<string>>(new Set());
  const reporters = useRef(new Map<string, (b: boolean) => void>());
  const report = useCallback((key: string) => {
    let r = reporters.current.get(key);
    if (!r) {
      r = (b: boolean) =>
        setBad((cur) => {
          if (cur.has(key) === b) return cur;
          const next = new Set(cur);
          if (b) next.add(key);
          else next.delete(key);
          return next;
        });
      reporters.current.set(key, r);
    }
    return r;
  }, []);
  return { invalid: bad.size > 0, report };
}

/**
 * The unsaved-changes question of a detail view left with "← 返回". The form lives only in the detail, so
 * there is nothing to keep it in: the question offers staying and discarding.
 */
export function LeaveDetailDialog(props: { onStay: () => void; onLeave: () => void }) {
  return (
    <Dialog
      title="当前修改尚未保存"
      onClose={props.onStay}
      footer={
        <>
          <Button onClick={props.onStay}>继续编辑</Button>
          <Button kind="danger" onClick={props.onLeave}>放弃修改</Button>
        </>
      }
    >
      <p>当前页面还有尚未保存的修改。你可以继续留在本页保存，或放弃修改后返回列表。</p>
    </Dialog>
  );
}

/** Why a conversation list could not be read, in the page's words, the raw text as its detail. */
export function listLoadError(err: unknown, what: string): ExplainedError {
  const raw = errorText(err);
  if (/sync daemon is not running/i.test(raw)) {
    return explained("微信同步服务还没有运行，暂时读不到" + what + "。同步服务启动后，点「刷新" + what + "」即可。", err);
  }
  return explained(assistantError(err), err);
}

/** Why the group's members could not be read for a sender picker, in the page's words. */
export function membersLoadError(err: unknown): ExplainedError {
  const raw = errorText(err);
  let why: string;
  if (/sync daemon is not running/i.test(raw)) why = "微信同步服务还没有运行。同步服务启动后，点「重新读取」即可。";
  else if (/unknown .*command|unsupported .*command/i.test(raw)) {
    why = "这个版本的微信同步服务不支持读取群成员，所以列不出可选的成员。已添加的关注人照常生效。";
  } else why = assistantError(err);
  return explained("读不到该群的成员：" + why, err);
}

/** Why a test or tool read of an external source failed, in the page's words. */
export function sourceError(prefix: string, err: unknown): ExplainedError {
  const raw = errorText(err);
  let text: string;
  if (/must use https/i.test(raw)) text = "服务连接地址必须以 https:// 开头（仅本机地址可用 http://127.0.0.1）。";
  else if (/userinfo/i.test(raw)) text = "服务连接地址里不能带用户名和密码，请改用认证方式。";
  else if (/\b(401|403)\b|unauthori[sz]ed|forbidden/i.test(raw)) text = "远端服务拒绝了认证，请检查认证方式与密钥。";
  else if (/connect|timed? ?out|request failed|resolve/i.test(raw)) text = "无法连接到这个地址，请检查连接地址与网络，并确认资料源服务正在运行。";
  else text = assistantError(err);
  return explained(prefix + text, err);
}

/** Why a conversation's name may not be read from the screen, above its detail; nothing for a name that reads well. */
export function NameRiskNotice(props: { risk: NameRisk }) {
  const { risk } = props;
  if (risk.level === "ok") return null;
  return (
    <Notice kind="warn">
      {"⚠ " + risk.label + "。"}
      {risk.advice}
    </Notice>
  );
}

/** Keeps `key` registered on `page` while `dirty` holds, with `discard` as its discard action; removed when clean or gone. */
export function useUnsavedEntry(registry: UnsavedRegistry | undefined, page: string, key: string, dirty: boolean, discard: () => void) {
  const discardRef = useRef(discard);
  discardRef.current = discard;
  useEffect(() => {
    if (!registry) return;
    if (dirty) registry.set(page, key, () => discardRef.current());
    else registry.remove(page, key);
  }, [registry, page, key, dirty]);
  useEffect(() => () => registry?.remove(page, key), [registry, page, key]);
}

/**
 * Reads a conversation list again when the data service comes up (`up` turns true) after a read that did not
 * get the whole list (`incomplete`): a list read while the data service was still starting is not kept.
 */
export function useReadWhenUp(up: boolean, incomplete: boolean, read: () => unknown) {
  const was = useRef(up);
  useEffect(() => {
    const cameUp = up && !was.current;
    was.current = up;
    if (cameUp && incomplete) void read();
  }, [up, incomplete, read]);
}
