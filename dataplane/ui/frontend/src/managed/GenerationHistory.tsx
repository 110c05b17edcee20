// The live window over the assistant's generation history: a bounded, ordered set of records kept in step
// with the store through list pages and change pages, with recovery from store resets that keeps the reading
// position, and the watcher of the store's save health.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import "../dashboard/pages.css";
import { Assistant } from "../replyApi";
import { Badge, Button, ConfirmDialog, Notice, Row } from "../ui/widgets";
import { SearchInput } from "../ui/searchInput";
import type { Tone } from "../ui/texts";
import { errorText, formatRelative } from "../ui/format";
import { nameRecognitionRisk, type NameRisk } from "../reply/models";
import type { HistoryCandidate, HistoryHealth, HistoryPage, HistoryRecord } from "../records/history";

export type { HistoryAttempt, HistoryCandidate, HistoryHealth, HistoryPage, HistoryRecord } from "../records/history";

export type StateFilter = "all" | "running" | "generated" | "adopted" | "no_draft" | "failed";

export interface HistoryQuery {
  conversation: string;
  state: StateFilter;
}

export interface HistoryView {
  records: HistoryRecord[];
  loaded: boolean;
  online: boolean;
  error: string;
  incomplete: boolean;
  before: number;
  hasMore: boolean;
  highWater: number;
  since: number;
  newCount: number;
  clipped: boolean;
  syncing: boolean;
}

export interface HistoryApi {
  list(query: { before: number; limit: number; conversation: string; state: string }): Promise<HistoryPage>;
  changes(since: number, limit: number): Promise<HistoryPage>;
  remove(id: string): Promise<unknown>;
  clear(through: number): Promise<unknown>;
}

export const LIST_PAGE = 25;
export const CHANGE_PAGE = 50;
export const WINDOW_LIMIT = 200;
export const UNSEEN_LIMIT = 2000;
const MAX_ORDER = 2 ** 53 - 1;

type ReadKind = "latest" | "earlier" | "recover" | "changes";
type PendingKind = Exclude<ReadKind, "changes">;

interface Recovery {
  before: number;
  oldest: number;
  since: number | null;
  incomplete: boolean;
}

const RUNNING = new Set(["preparing", "generating", "agent"]);

export function isRunning(state: string): boolean {
  return RUNNING.has(state);
}

/** Whether a record belongs to the window under the query (the assistant applies the same to list pages). */
export function matchesQuery(record: HistoryRecord, query: HistoryQuery): boolean {
  const text = query.conversation.trim().toLowerCase();
  if (text && !record.conversationId.toLowerCase().includes(text) && !(record.name ?? "").toLowerCase().includes(text)) {
    return false;
  }
  const candidates = record.candidates ?? [];
  switch (query.state) {
    case "running":
      return isRunning(record.state);
    case "generated":
      return record.state === "reply";
    case "adopted":
      return (record.attempts ?? []).some((a) => a.state === "accepted");
    case "no_draft":
      return !isRunning(record.state) && candidates.length === 0;
    case "failed":
      return record.state === "failed" || record.state === "rejected" || record.state === "interrupted";
    default:
      return true;
  }
}

/** The window's text for a failed read, by the first known code the error carries. */
export function historyErrorText(error: unknown): string {
  const text = errorText(error);
  const codes: Array<[string, string]> = [
    ["unsupported_capability", "当前助手版本不支持生成记录，请更新 Quornell。仍可展开查看外发记录。"],
    ["history_incomplete", "部分记录未保存，当前历史可能不完整。"],
    ["history_conflict", "历史已变化，请等待重新同步后再操作。"],
    ["history_timeout", "操作结果未确认，正在重新读取历史；不会自动重试删除。"],
  ];
  let best: [number, string] | null = null;
  for (const [code, message] of codes) {
    const at = text.indexOf(code);
    if (at >= 0 && (best === null || at < best[0])) best = [at, message];
  }
  return best ? best[1] : "暂时无法读取历史。实时更新已暂停，连接恢复后会继续同步。";
}

export function emptyView(): HistoryView {
  return {
    records: [],
    loaded: false,
    online: true,
    error: "",
    incomplete: false,
    before: 0,
    hasMore: false,
    highWater: 0,
    since: 0,
    newCount: 0,
    clipped: false,
    syncing: true,
  };
}

const byOrder = (a: HistoryRecord, b: HistoryRecord) => a.order - b.order;

export type RemoveTarget = { id: string } | { through: number };

export class HistoryWindow {
  private current: HistoryView = emptyView();
  private query: HistoryQuery = { conversation: "", state: "all" };
  private following = true;
  private active = true;
  private generation = 0;
  private pending: PendingKind | null = null;
  private reading: ReadKind | null = null;
  private recovery: Recovery | null = null;
  private flight: Promise<void> | null = null;
  private writing = false;
  private baseline = 0;
  private unseen = new Set<string>();

  constructor(
    private readonly api: HistoryApi,
    private readonly publish: (view: HistoryView) => void = () => {},
  ) {}

  get view(): HistoryView {
    return this.current;
  }

  get isFollowing(): boolean {
    return this.following;
  }

  /** The scroll position decides: reading the newest records at the top, or reading further down. */
  setFollowing(following: boolean): void {
    this.following = following;
  }

  private update(change: Partial<HistoryView>): void {
    this.current = { ...this.current, ...change };
    this.publish(this.current);
  }

  filter(query: HistoryQuery): void {
    this.query = { conversation: query.conversation, state: query.state };
    this.generation++;
    this.pending = "latest";
    this.recovery = null;
    this.following = true;
    this.baseline = 0;
    this.unseen.clear();
    this.current = emptyView();
    this.publish(this.current);
  }

  latest(): void {
    this.generation++;
    this.pending = "latest";
    this.recovery = null;
    this.following = true;
    this.update({ syncing: true, newCount: 0 });
  }

  /** Asks for the page before the oldest held record. Asked while another read is in flight, it is that
   * read's successor (see `pendingEarlier`); asked twice, it reads one page. */
  earlier(): void {
    if (!this.current.hasMore || this.recovery || this.reading === "earlier" || this.pending) return;
    this.following = false;
    this.pending = "earlier";
  }

  /** Whether an earlier page is asked for and waits for its read. */
  pendingEarlier(): boolean {
    return this.pending === "earlier";
  }

  dispose(): void {
    this.active = false;
    this.generation++;
  }

  /** One read: the pending one, the first page, or the changes since the view's revision. */
  poll(): Promise<void> {
    if (!this.active || this.flight || this.writing) return this.flight ?? Promise.resolve();
    const kind: ReadKind = this.pending ?? (this.current.loaded ? "changes" : "latest");
    this.pending = null;
    this.reading = kind;
    const generation = this.generation;
    const run = this.read(kind, generation).finally(() => {
      if (this.flight === run) {
        this.flight = null;
        this.reading = null;
      }
    });
    this.flight = run;
    return run;
  }

  private async read(kind: ReadKind, generation: number): Promise<void> {
    try {
      let page: HistoryPage;
      if (kind === "changes") {
        page = await this.api.changes(this.current.since, CHANGE_PAGE);
      } else {
        const before = kind === "earlier" ? this.current.before : kind === "recover" ? this.recovery?.before ?? 0 : 0;
        page = await this.api.list({
          before,
          limit: LIST_PAGE,
          conversation: this.query.conversation,
          state: this.query.state,
        });
      }
      if (generation !== this.generation) return;
      this.accept(kind, page);
    } catch (err) {
      if (generation !== this.generation) return;
      if (kind !== "changes") this.pending = kind;
      this.update({ online: false, error: historyErrorText(err), syncing: false });
    }
  }

  private accept(kind: ReadKind, page: HistoryPage): void {
    const records = page.records ?? [];
    if (page.reset) {
      const held = this.current.records;
      if (!this.following && held.length > 0) {
        const newest = held[held.length - 1].order;
        this.recovery = {
          before: newest >= MAX_ORDER ? 0 : newest + 1,
          oldest: held[0].order,
          since: null,
          incomplete: false,
        };
        this.pending = "recover";
      } else {
        this.recovery = null;
        this.pending = "latest";
      }
      this.update({ syncing: true, online: true, error: "" });
      return;
    }
    if (kind === "recover" && this.recovery) return this.acceptRecovery(this.recovery, page, records);
    if (kind === "latest") {
      this.baseline = page.highWater;
      this.unseen.clear();
      this.update({
        records: [...records].sort(byOrder),
        loaded: true,
        online: true,
        error: "",
        incomplete: !!page.incomplete,
        before: page.nextBefore,
        hasMore: page.hasMore,
        highWater: page.highWater,
        since: page.revision,
        newCount: 0,
        clipped: false,
        syncing: false,
      });
      return;
    }
    this.merge(kind === "earlier", page, records);
  }

  private acceptRecovery(recovery: Recovery, page: HistoryPage, records: HistoryRecord[]): void {
    const bound = page.hasMore ? page.nextBefore : 0;
    if (page.hasMore && (bound === 0 || bound >= recovery.before)) {
      // The store gave no page below the last one: fail and re-read the same span next time.
      throw new Error("history_unavailable");
    }
    const kept = this.current.records.filter((r) => r.order < bound || r.order >= recovery.before);
    const merged = [...kept, ...records.filter((r) => r.order >= recovery.oldest)].sort(byOrder);
    const cut = merged.length > WINDOW_LIMIT;
    const next = cut ? merged.slice(0, WINDOW_LIMIT) : merged;
    if (recovery.since === null) recovery.since = page.revision;
    recovery.incomplete ||= !!page.incomplete;
    const done = !page.hasMore || bound <= recovery.oldest;
    recovery.before = page.nextBefore;
    const newest = next.length ? next[next.length - 1].order : 0;
    const change: Partial<HistoryView> = {
      records: next,
      loaded: true,
      online: true,
      error: "",
      incomplete: recovery.incomplete,
      highWater: page.highWater,
    };
    if (cut || page.highWater > newest) change.clipped = true;
    if (done) {
      const oldestKept = next.length ? next[0].order : 0;
      change.since = recovery.since ?? page.revision;
      change.before = oldestKept;
      change.hasMore = page.hasMore || records.some((r) => r.order < oldestKept);
      change.syncing = false;
      this.recovery = null;
      this.pending = null;
    } else {
      this.pending = "recover";
    }
    this.update(change);
  }

  private merge(earlier: boolean, page: HistoryPage, records: HistoryRecord[]): void {
    const changeRead = !earlier;
    const held = new Map(this.current.records.map((r) => [r.id, r]));
    for (const id of page.deleted ?? []) {
      held.delete(id);
      this.unseen.delete(id);
    }
    let oldest = -Infinity;
    if (held.size > 0) oldest = Infinity;
    for (const r of held.values()) oldest = Math.min(oldest, r.order);
    let clipped = this.current.clipped;
    for (const record of records) {
      const mine = held.get(record.id);
      if (mine && mine.revision >= record.revision) continue;
      if (!matchesQuery(record, this.query)) {
        held.delete(record.id);
        continue;
      }
      if (changeRead && !mine && record.order < oldest) continue;
      if (changeRead && record.order > this.baseline && this.unseen.size < UNSEEN_LIMIT) this.unseen.add(record.id);
      if (changeRead && !mine && !this.following && held.size >= WINDOW_LIMIT) {
        clipped = true;
        continue;
      }
      held.set(record.id, record);
    }
    let next = [...held.values()].sort(byOrder);
    let cutWhileFollowing = false;
    if (next.length > WINDOW_LIMIT) {
      clipped = true;
      if (earlier || !this.following) {
        next = next.slice(0, WINDOW_LIMIT);
      } else {
        next = next.slice(next.length - WINDOW_LIMIT);
        cutWhileFollowing = true;
      }
    }
    if (this.following) {
      this.unseen.clear();
      this.baseline = page.highWater;
    }
    this.update({
      records: next,
      online: true,
      error: "",
      incomplete: !!page.incomplete,
      before: earlier ? page.nextBefore : cutWhileFollowing ? next[0].order : this.current.before,
      hasMore: earlier ? page.hasMore : cutWhileFollowing ? true : this.current.hasMore,
      highWater: Math.max(this.current.highWater, page.highWater),
      since: earlier ? this.current.since : page.nextSince,
      newCount: this.unseen.size,
      clipped,
      syncing: false,
    });
  }

  /** Deletes one record or clears through an order; never retried, and the view is read again after. */
  async remove(target: RemoveTarget): Promise<void> {
    if (this.writing || !this.active) return;
    const inFlight = this.reading && this.reading !== "changes" ? (this.reading as PendingKind) : null;
    const keep: PendingKind | null = this.pending ?? inFlight ?? (this.current.loaded ? null : "latest");
    this.writing = true;
    this.generation++;
    const flight = this.flight;
    if (flight) await flight.catch(() => {});
    try {
      if ("id" in target) await this.api.remove(target.id);
      else await this.api.clear(target.through);
      const records =
        "id" in target
          ? this.current.records.filter((r) => r.id !== target.id)
          : this.current.records.filter((r) => r.order > target.through);
      this.update({ records, error: "" });
    } catch (err) {
      this.update({ error: "删除结果未确认。" + historyErrorText(err), online: false });
    } finally {
      this.writing = false;
      this.pending = keep;
    }
    await this.poll();
  }
}

// Save health of the history store.


export interface HealthView {
  health: HistoryHealth | null;
  supported: "unknown" | "yes" | "no";
  online: boolean;
  busy: boolean;
  error: string;
  actionError: string;
}

export interface HealthApi {
  get(): Promise<HistoryHealth>;
  check(): Promise<HistoryHealth>;
}

export const GAP_REASON_TEXT: Readonly<Record<string, string>> = Object.freeze({
  legacy_gap: "旧版本留下的历史缺口",
  invalid_event: "有记录事件未通过校验",
  queue_full: "记录队列已满",
  storage_write: "记录存储写入失败",
  store_unavailable: "记录存储不可用",
  record_expired: "事件对应的记录已过期",
  record_limit: "记录达到存储限制",
  scope_unknown: "记录来源范围无法确认",
  active_recovery: "活动候选恢复时发现历史缺口",
});

export function gapReasonText(reason: string | undefined): string {
  return reason && Object.hasOwn(GAP_REASON_TEXT, reason) ? GAP_REASON_TEXT[reason] : "存储写入异常";
}

function checkErrorText(error: unknown): string {
  const text = errorText(error);
  if (text.includes("history_conflict")) return "缺口代次或当前保存状态已变化，请查看最新状态；本次未确认新的缺口。";
  if (text.includes("unsupported_capability")) return "当前助手版本不支持保存诊断，请更新 Quornell 后再检查。";
  return "上次保存检查未通过或结果未确认。请检查本机存储，恢复后重新检查保存。";
}

export class HistoryHealthMonitor {
  private current: HealthView = { health: null, supported: "unknown", online: true, busy: false, error: "", actionError: "" };
  private active = true;
  private visible = true;
  private generation = 0;
  private flight: Promise<void> | null = null;
  private checking = false;

  constructor(
    private readonly api: HealthApi,
    private readonly publish: (view: HealthView) => void = () => {},
  ) {}

  get view(): HealthView {
    return this.current;
  }

  get isVisible(): boolean {
    return this.visible;
  }

  private update(change: Partial<HealthView>): void {
    this.current = { ...this.current, ...change };
    this.publish(this.current);
  }

  setVisible(visible: boolean): void {
    if (this.visible === visible) return;
    this.visible = visible;
    if (!visible) {
      this.generation++;
      this.update({ online: false });
    }
  }

  dispose(): void {
    this.active = false;
    this.generation++;
  }

  poll(): Promise<void> {
    if (!this.active || !this.visible || this.flight || this.checking) return Promise.resolve();
    const generation = this.generation;
    const run = (async () => {
      try {
        const health = await this.api.get();
        if (generation !== this.generation) return;
        this.update({ health, supported: "yes", online: true, error: "" });
      } catch (err) {
        if (generation !== this.generation) return;
        this.update({
          online: false,
          supported: errorText(err).includes("unsupported_capability") ? "no" : "unknown",
          error: "无法读取保存诊断，当前保存状态未知。连接恢复后会继续检查状态。",
        });
      }
    })().finally(() => {
      if (this.flight === run) this.flight = null;
    });
    this.flight = run;
    return run;
  }

  async check(): Promise<void> {
    if (!this.active || !this.visible || this.checking || this.current.supported === "no") return;
    this.checking = true;
    this.update({ busy: true });
    try {
      if (this.flight) await this.flight;
      if (!this.active || !this.visible) return;
      const generation = this.generation;
      try {
        const health = await this.api.check();
        if (generation !== this.generation) return;
        this.update({ health, supported: "yes", online: true, error: "", actionError: "" });
      } catch (err) {
        if (generation !== this.generation) return;
        this.update({ online: false, actionError: checkErrorText(err) });
        this.checking = false;
        await this.poll();
      }
    } finally {
      this.checking = false;
      this.update({ busy: false });
    }
  }

  /** The banner's reason text, or null when no banner is due. */
  bannerReason(): string | null {
    const v = this.current;
    const state = v.health?.state;
    if (v.actionError || (v.online && this.visible && (state === "degraded" || state === "unavailable"))) {
      return gapReasonText(v.health?.reason);
    }
    return null;
  }
}

// Timing and times of a record.

const ZERO_YEAR = /^0001-/;

/** Milliseconds of an RFC 3339 text; null when absent, zero ("0001-…") or unreadable. */
export function timeOf(text: string | undefined | null): number | null {
  if (!text || ZERO_YEAR.test(text)) return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

export interface RecordTiming {
  endToEnd: boolean;
  total: number | null;
  process: number | null;
  wait: number | null;
  preparation: number | null;
  model: number | null;
}

export function recordTiming(record: HistoryRecord): RecordTiming {
  const start = timeOf(record.startedAt);
  const generating = timeOf(record.generatingAt);
  const finish = timeOf(record.finishedAt);
  const message = timeOf(record.messageAt);
  const process = start !== null && finish !== null ? Math.max(0, finish - start) : null;
  const preparation = start !== null && generating !== null && generating >= start ? generating - start : null;
  const model = generating !== null && finish !== null && finish >= generating ? finish - generating : null;
  const endToEnd = record.triggerSource === "new_message" && message !== null && finish !== null && finish >= message;
  if (endToEnd) {
    const wait = start !== null && start >= message! ? start - message! : null;
    return { endToEnd, total: Math.max(0, finish! - message!), process, wait, preparation, model };
  }
  return { endToEnd: false, total: process, process, wait: null, preparation, model };
}

/** "—" when absent; "4.2s" below a minute; "3m" or "3m 12s" from a minute on. */
export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return "—";
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)}s`;
  let minutes = Math.floor(ms / 60_000);
  let seconds = Math.round((ms - minutes * 60_000) / 1000);
  if (seconds === 60) {
    minutes++;
    seconds = 0;
  }
  return seconds === 0 ? `${minutes}m` : `${minutes}m ${seconds}s`;
}

export function timingBreakdown(timing: RecordTiming): string {
  const parts: string[] = [];
  if (timing.wait !== null) parts.push("同步与等待 " + formatDuration(timing.wait));
  if (timing.preparation !== null) parts.push("准备上下文 " + formatDuration(timing.preparation));
  if (timing.model !== null) parts.push("模型生成 " + formatDuration(timing.model));
  return parts.join(" → ");
}

const two = (n: number) => String(n).padStart(2, "0");

/** The list's time: "09:05" today, "昨天 09:05", "3/7 09:05" this year, else "2025/3/7 09:05". */
export function formatListTime(ms: number, now: number = Date.now()): string {
  const d = new Date(ms);
  const ref = new Date(now);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const dayStart = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((dayStart(ref) - dayStart(d)) / 86_400_000);
  if (days === 0) return hm;
  if (days === 1) return "昨天 " + hm;
  if (d.getFullYear() === ref.getFullYear()) return `${d.getMonth() + 1}/${d.getDate()} ${hm}`;
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ${hm}`;
}

// Labels.

export const RECORD_STATE_TEXT: Readonly<Record<string, string>> = Object.freeze({
  preparing: "准备中",
  generating: "生成中",
  agent: "正在补充信息",
  reply: "已生成",
  no_reply: "模型判断无需回复",
  rule_skip: "规则判断无需回复",
  needs_user: "建议人工回复",
  rejected: "草稿格式不合格",
  failed: "生成失败",
  denied: "外发未获允许",
  canceled: "已取消或被新请求取代",
  interrupted: "已中断，结果未确认",
});

export function stateLabel(state: string, online: boolean): { label: string; tone: Tone } {
  if (isRunning(state) && !online) return { label: "暂停更新", tone: "idle" };
  const label = Object.hasOwn(RECORD_STATE_TEXT, state) ? RECORD_STATE_TEXT[state] : "结果未知";
  const warn = state === "failed" || state === "rejected" || state === "interrupted";
  return { label, tone: warn ? "warn" : "idle" };
}

const TRIGGER_TEXT: Readonly<Record<string, readonly [string, string]>> = Object.freeze({
  sweep: ["后台补查", "后台补查"],
  ensure: ["切入补查", "切入补查"],
  new_message: ["新消息触发", "新消息"],
  manual: ["手动触发", "手动"],
  mention_me: ["群聊 @我", "@我"],
  mention_all: ["群聊 @所有人", "@所有人"],
  reply_to_me: ["群聊引用我", "引用我"],
  keyword: ["群聊关键词", "关键词"],
  vip_sender: ["群聊关注人", "关注人"],
  scheduled_summary: ["群聊定时总结", "定时总结"],
  scheduled_plan: ["定时计划", "定时计划"],
});

export function triggerLabel(record: HistoryRecord): { long: string; short: string } {
  const source = record.triggerSource ?? "";
  if (Object.hasOwn(TRIGGER_TEXT, source)) {
    const [long, short] = TRIGGER_TEXT[source];
    return { long, short };
  }
  if (record.trigger === "manual") return { long: "手动触发", short: "手动" };
  if (record.trigger === "auto") return { long: "自动触发", short: "自动" };
  return { long: "触发来源未知", short: "未知" };
}

const FAILURE_TEXT: Readonly<Record<string, string>> = Object.freeze({
  sync_failed: "聊天同步失败",
  sync_pending: "聊天同步尚未完成",
  source_partition_isolated: "该会话所在分区已隔离",
  context_incomplete: "上下文或媒体尚未就绪",
  no_messages: "该会话在已同步范围内暂无可用于起草的消息",
  model_failed: "模型调用失败",
  agent_unavailable: "智能检索不可用",
  extmcp_unavailable: "已绑定的外部工具服务不可用",
});

export function failureText(reason: string | undefined): string {
  return reason && Object.hasOwn(FAILURE_TEXT, reason) ? FAILURE_TEXT[reason] : "";
}

const INVALID_TEXT: Readonly<Record<string, string>> = Object.freeze({
  expired: "已过期",
  restart: "重启后不可用",
  replaced: "已被新草稿取代",
  evicted: "已移出候选",
  invalidated: "已失效",
});

export function candidateInvalidText(candidate: HistoryCandidate, now: number = Date.now()): string {
  if (candidate.invalidReason) {
    return Object.hasOwn(INVALID_TEXT, candidate.invalidReason) ? INVALID_TEXT[candidate.invalidReason] : "已失效";
  }
  const expires = timeOf(candidate.expiresAt);
  return expires !== null && expires <= now ? "已过期" : "";
}

const ATTEMPT_TEXT: Readonly<Record<string, string>> = Object.freeze({
  pending: "插入结果待确认",
  accepted: "已采纳",
  failed: "插入失败",
  unknown: "插入结果未确认",
});

export function attemptText(state: string): string {
  return Object.hasOwn(ATTEMPT_TEXT, state) ? ATTEMPT_TEXT[state] : "插入结果未知";
}

const TRAILING_HANDLE = /\s*[(（][A-Za-z0-9_.@-]+[)）]\s*$/;

/** The name without a trailing handle in parentheses; "名称暂不可用" when nothing is left. */
export function displayName(name: string | undefined): string {
  const raw = (name ?? "").trim();
  const stripped = raw.replace(TRAILING_HANDLE, "").trim();
  return stripped || raw || "名称暂不可用";
}

/** The name check of a record, or null when screen reading can match the name. */
export function nameMarker(name: string | undefined): { risk: NameRisk; tooltip: string } | null {
  const risk = nameRecognitionRisk(name ?? "");
  if (risk.level === "ok") return null;
  return { risk, tooltip: [displayName(name), risk.label, risk.advice].filter(Boolean).join("\n") };
}

// The display list: kind filter, hidden canceled records and the sort.

export type KindFilter = "all" | "direct" | "group";
export type SortKey = "generated" | "message";

const GROUP_SOURCES = new Set(["mention_me", "mention_all", "reply_to_me", "keyword", "vip_sender", "scheduled_summary"]);

export function isGroupRecord(record: HistoryRecord): boolean {
  if (record.conversationKind === "group") return true;
  if (record.conversationKind === "direct") return false;
  return GROUP_SOURCES.has(record.triggerSource ?? "") || (record.name ?? "").includes("@chatroom");
}

export function displayList(
  records: readonly HistoryRecord[],
  options: { kind: KindFilter; hideCanceled: boolean; sort: SortKey },
): { rows: HistoryRecord[]; hidden: number } {
  let hidden = 0;
  const rows = records.filter((r) => {
    if (options.kind === "group" && !isGroupRecord(r)) return false;
    if (options.kind === "direct" && isGroupRecord(r)) return false;
    if (options.hideCanceled && r.state === "canceled") {
      hidden++;
      return false;
    }
    return true;
  });
  if (options.sort === "message") {
    const at = (r: HistoryRecord) => timeOf(r.messageAt) ?? timeOf(r.startedAt);
    rows.sort((a, b) => {
      const x = at(a);
      const y = at(b);
      if (x !== null && y !== null && x !== y) return y - x;
      if (x !== null && y === null) return -1;
      if (x === null && y !== null) return 1;
      return b.order - a.order;
    });
  } else {
    rows.sort((a, b) => b.order - a.order);
  }
  return { rows, hidden };
}

// Local preferences.

export const SORT_KEY = "quornell.history.sort";
export const HIDE_CANCELED_KEY = "quornell.history.hideCanceled";

function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A page without storage keeps the defaults next time.
  }
}

export function storedSort(): SortKey {
  return readStored(SORT_KEY) === "message" ? "message" : "generated";
}

export function storedHideCanceled(): boolean {
  return readStored(HIDE_CANCELED_KEY) !== "0";
}

// The page.

const historyApi: HistoryApi = {
  list: (query) => Assistant.historyList(query) as Promise<HistoryPage>,
  changes: (since, limit) => Assistant.historyChanges(since, limit) as Promise<HistoryPage>,
  remove: (id) => Assistant.historyDelete(id),
  clear: (through) => Assistant.historyClear(through),
};

const healthApi: HealthApi = {
  get: () => Assistant.historyHealthGet() as Promise<HistoryHealth>,
  check: () => Assistant.historyHealthCheck() as Promise<HistoryHealth>,
};

const STATE_OPTIONS: ReadonlyArray<{ value: StateFilter; label: string }> = [
  { value: "all", label: "全部" },
  { value: "running", label: "进行中" },
  { value: "generated", label: "已生成" },
  { value: "adopted", label: "已采纳" },
  { value: "no_draft", label: "未生成草稿" },
  { value: "failed", label: "失败" },
];

const KIND_OPTIONS: ReadonlyArray<{ value: KindFilter; label: string }> = [
  { value: "all", label: "全部" },
  { value: "direct", label: "私聊" },
  { value: "group", label: "群聊" },
];

const FOLLOW_DISTANCE = 64;

const documentVisible = () => typeof document === "undefined" || document.visibilityState !== "hidden";

export interface GenerationHistoryProps {
  api?: HistoryApi;
  health?: HealthApi;
  /** Opens the status and maintenance page of the window. */
  onOpenMaintenance?: () => void;
}

export function GenerationHistoryPage(props: GenerationHistoryProps) {
  const [view, setView] = useState<HistoryView>(emptyView);
  const [health, setHealth] = useState<HealthView | null>(null);
  const [visible, setVisible] = useState(documentVisible);
  const [conversation, setConversation] = useState("");
  const [stateFilter, setStateFilter] = useState<StateFilter>("all");
  const [kind, setKind] = useState<KindFilter>("all");
  const [sort, setSort] = useState<SortKey>(storedSort);
  const [hideCanceled, setHideCanceled] = useState<boolean>(storedHideCanceled);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<RemoveTarget | null>(null);

  const scroller = useRef<HTMLDivElement | null>(null);
  const anchor = useRef<{ id: string; offset: number } | null>(null);
  const windowRef = useRef<HistoryWindow | null>(null);
  const monitorRef = useRef<HistoryHealthMonitor | null>(null);
  const refilter = useRef<ReturnType<typeof setTimeout> | null>(null);

  // Before each publish: remember the first visible row and its offset while reading further down.
  const capture = useCallback(() => {
    const box = scroller.current;
    const win = windowRef.current;
    if (!box || !win || win.isFollowing) {
      anchor.current = null;
      return;
    }
    const top = box.getBoundingClientRect().top;
    for (const row of box.querySelectorAll<HTMLElement>("tr[data-id]")) {
      const rect = row.getBoundingClientRect();
      if (rect.bottom > top) {
        anchor.current = { id: row.dataset.id!, offset: rect.top - top };
        return;
      }
    }
    anchor.current = null;
  }, []);

  useEffect(() => {
    const win = new HistoryWindow(props.api ?? historyApi, (next) => {
      capture();
      setView(next);
    });
    const monitor = new HistoryHealthMonitor(props.health ?? healthApi, setHealth);
    windowRef.current = win;
    monitorRef.current = monitor;
    let stopped = false;
    const round = () => {
      if (stopped || !documentVisible()) return;
      void win.poll();
      void monitor.poll();
    };
    const onVisibility = () => {
      const shown = documentVisible();
      setVisible(shown);
      monitor.setVisible(shown);
      if (shown) round();
    };
    monitor.setVisible(documentVisible());
    round();
    const timer = setInterval(round, 1000);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      stopped = true;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisibility);
      if (refilter.current) clearTimeout(refilter.current);
      win.dispose();
      monitor.dispose();
    };
  }, [props.api, props.health, capture]);

  // After rendering: keep the anchored row at its offset, or stay at the top while following.
  useLayoutEffect(() => {
    const box = scroller.current;
    const win = windowRef.current;
    if (!box || !win) return;
    if (win.isFollowing) {
      box.scrollTop = 0;
      return;
    }
    const a = anchor.current;
    if (!a) return;
    const row = box.querySelector<HTMLElement>(`tr[data-id="${CSS.escape(a.id)}"]`);
    if (!row) return;
    const delta = row.getBoundingClientRect().top - box.getBoundingClientRect().top - a.offset;
    box.scrollTop += delta;
  }, [view]);

  const onScroll = () => {
    const box = scroller.current;
    const win = windowRef.current;
    if (!box || !win) return;
    win.setFollowing(box.scrollTop <= FOLLOW_DISTANCE && (!view.clipped || win.isFollowing));
  };

  const applyFilter = (text: string, state: StateFilter) => {
    const win = windowRef.current;
    if (!win) return;
    win.filter({ conversation: text, state });
    if (refilter.current) clearTimeout(refilter.current);
    refilter.current = setTimeout(() => {
      refilter.current = null;
      win.filter({ conversation: text, state });
      if (documentVisible()) void win.poll();
    }, 250);
  };

  const toLatest = () => {
    const win = windowRef.current;
    if (!win) return;
    win.latest();
    if (documentVisible()) void win.poll();
  };

  const loadEarlier = () => {
    const win = windowRef.current;
    if (!win) return;
    win.earlier();
    // A click during a background read is carried out as soon as that read ends.
    if (!documentVisible()) return;
    void win.poll().then(() => {
      if (win.pendingEarlier()) void win.poll();
    });
  };

  const { rows, hidden } = displayList(view.records, { kind, hideCanceled, sort });
  const monitor = monitorRef.current;
  const reason = health && monitor ? monitor.bannerReason() : null;
  const live = visible && view.online;
  const liveText = view.syncing && view.loaded
    ? "正在重新同步当前窗口…"
    : !view.loaded
      ? view.error
        ? "历史暂不可读"
        : "正在读取历史…"
      : view.online
        ? "实时更新"
        : "实时更新已暂停";
  const filtered = conversation.trim() !== "" || stateFilter !== "all" || kind !== "all";

  let empty: [string, string] | null = null;
  if (rows.length === 0 && !view.syncing) {
    if (!view.loaded && view.error) empty = ["暂时无法读取历史", "连接恢复后自动重试；外发记录可单独查看。"];
    else if (view.loaded && hidden > 0) empty = ["当前窗口仅有已取消记录", "取消勾选“隐藏已取消”可查看这些记录。"];
    else if (view.loaded && filtered) empty = ["当前筛选无结果", "试试其他名称或状态。不同会话的记录会分别显示。"];
    else if (view.loaded) empty = ["尚无生成记录", "助手开始处理新的回复时，记录会出现在这里。"];
  }

  const toggleSort = () => {
    const next: SortKey = sort === "generated" ? "message" : "generated";
    setSort(next);
    writeStored(SORT_KEY, next);
  };

  return (
    <div className="history-page">
      <header className="page-header">
        <h1>生成记录</h1>
        <Button
          kind="danger"
          disabled={!(view.loaded && view.online && view.highWater > 0)}
          onClick={() => setConfirm({ through: view.highWater })}
        >
          清空生成记录…
        </Button>
      </header>
      <p className="muted">回看为谁准备了回复、草稿内容与采纳结果。本机保留 30 天。</p>
      <div className="history-toolbar">
        <label>
          聊天对象
          <SearchInput
            value={conversation}
            maxLength={512}
            placeholder="搜索联系人或群聊名称…"
            onSearch={(text) => {
              setConversation(text);
              applyFilter(text, stateFilter);
            }}
          />
        </label>
        <label>
          类型
          <select value={kind} onChange={(e) => setKind(e.target.value as KindFilter)}>
            {KIND_OPTIONS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        <label>
          状态
          <select
            value={stateFilter}
            onChange={(e) => {
              const next = e.target.value as StateFilter;
              setStateFilter(next);
              applyFilter(conversation, next);
            }}
          >
            {STATE_OPTIONS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        <label className="history-hide">
          <input
            type="checkbox"
            checked={hideCanceled}
            onChange={(e) => {
              setHideCanceled(e.target.checked);
              writeStored(HIDE_CANCELED_KEY, e.target.checked ? "1" : "0");
            }}
          />
          隐藏已取消{hideCanceled && hidden > 0 ? `（${hidden}）` : ""}
        </label>
      </div>
      <div className="history-live">
        <span className={`dot ${live ? "tone-ok" : "tone-idle"}`} aria-hidden="true" />
        <span className="history-live-text">{liveText}</span>
        <span className="muted">
          {sort === "generated" ? "按生成时间排序（点击时间列可切换）" : "按消息接收时间排序（点击时间列可切换）"}
        </span>
      </div>
      {view.error && view.loaded && <Notice kind="warn">{view.error}</Notice>}
      {reason !== null && health && (
        <HealthBanner
          reason={reason}
          view={health}
          visible={visible}
          onCheck={() => monitorRef.current?.check()}
          onOpenMaintenance={props.onOpenMaintenance}
        />
      )}
      {(view.newCount > 0 || view.clipped) && (
        <div className="history-newbar" role="status">
          <span>{view.newCount > 0 ? `有 ${view.newCount} 条新记录` : "当前最多显示 200 条，保留你的阅读位置。"}</span>
          <Button onClick={toLatest}>回到最新</Button>
        </div>
      )}
      <div className="history-scroll" ref={scroller} onScroll={onScroll}>
        {empty ? (
          <div className="empty-state">
            <strong>{empty[0]}</strong>
            <p className="muted">{empty[1]}</p>
          </div>
        ) : (
          <table className="history-table">
            <thead>
              <tr>
                <th>聊天对象</th>
                <th>草稿</th>
                <th>
                  <button type="button" className="linklike" onClick={toggleSort}>
                    {sort === "generated" ? "生成时间" : "消息接收时间"} ⇅
                  </button>
                </th>
                <th>耗时</th>
                <th>生成方式</th>
                <th>状态</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((record) => (
                <HistoryRow
                  key={record.id}
                  record={record}
                  sort={sort}
                  online={view.online}
                  open={expanded === record.id}
                  onToggle={() => setExpanded(expanded === record.id ? null : record.id)}
                  onDelete={() => setConfirm({ id: record.id })}
                />
              ))}
            </tbody>
          </table>
        )}
        {view.hasMore && view.loaded && (
          <div className="history-more">
            <Button onClick={loadEarlier}>加载更早记录</Button>
          </div>
        )}
      </div>
      {confirm && (
        <ConfirmDialog
          danger
          title={"id" in confirm ? "删除这条生成记录" : "清空生成记录"}
          confirmText={"id" in confirm ? "删除" : "确认清空"}
          onClose={() => setConfirm(null)}
          onConfirm={() => windowRef.current?.remove(confirm)}
        >
          <p>
            {"id" in confirm
              ? "将删除这条记录的名称、草稿与采纳状态。"
              : "将清空目前已有的全部历史生成记录（含筛选隐藏与未加载的记录），之后新生成的记录仍会正常保存。"}
          </p>
          <p>不会影响正在进行的生成或微信中已准备好的可用草稿。</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function HealthBanner(props: {
  reason: string;
  view: HealthView;
  visible: boolean;
  onCheck: () => unknown;
  onOpenMaintenance?: () => void;
}) {
  const { view } = props;
  return (
    <div className="notice notice-warn history-health" role="alert">
      <strong>{"生成记录保存异常（" + props.reason + "）"}</strong>
      <p>不影响正常打字与回复草稿。可点击重新检查，或前往「状态与维护」重启后台组件。</p>
      {view.actionError && <p className="error-text">{view.actionError}</p>}
      <div className="history-health-actions">
        {view.supported !== "no" && (
          <Button disabled={!props.visible || view.busy} onClick={props.onCheck}>
            {view.busy ? "正在检查…" : "重新检查"}
          </Button>
        )}
        <Button onClick={props.onOpenMaintenance}>前往状态与维护</Button>
      </div>
    </div>
  );
}

function HistoryRow(props: {
  record: HistoryRecord;
  sort: SortKey;
  online: boolean;
  open: boolean;
  onToggle: () => void;
  onDelete: () => void;
}) {
  const { record, sort, online, open } = props;
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(null), 1500);
    return () => clearTimeout(t);
  }, [copied]);

  const timing = recordTiming(record);
  const candidates = record.candidates ?? [];
  const attempts = record.attempts ?? [];
  const adopted = attempts.some((a) => a.state === "accepted");
  const state = stateLabel(record.state, online);
  const trigger = triggerLabel(record);
  const started = timeOf(record.startedAt);
  const message = timeOf(record.messageAt);
  const shownAt = sort === "message" ? message ?? started : started;
  let second = "";
  if (sort === "generated" && message !== null && started !== null) {
    if (Math.abs(started - message) >= 5 * 60_000 || record.triggerSource === "sweep") {
      second = "消息 " + formatListTime(message);
    }
  } else if (sort === "message" && message === null) {
    second = "按生成时间";
  }
  const failure = failureText(record.failureReason);
  const marker = nameMarker(record.name);
  const draft = candidates.length
    ? candidates[0].text + (candidates.length > 1 ? "（共 " + candidates.length + " 条）" : "")
    : failure || "—";
  const totalLabel = timing.endToEnd ? "总耗时" : "处理耗时";
  const breakdown = timingBreakdown(timing);
  const keyDown = (e: KeyboardEvent<HTMLTableRowElement>) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      props.onToggle();
    }
  };
  const copy = async (c: HistoryCandidate) => {
    try {
      await navigator.clipboard.writeText(c.text);
      setCopied(c.id);
    } catch {
      // The clipboard refused; the text stays selectable.
    }
  };

  return (
    <>
      <tr
        data-id={record.id}
        className={["history-row", record.state === "canceled" ? "muted" : "", open ? "open" : ""].filter(Boolean).join(" ")}
        tabIndex={0}
        aria-expanded={open}
        onClick={props.onToggle}
        onKeyDown={keyDown}
      >
        <td>
          {displayName(record.name)}
          {marker && (
            <span className="name-marker" title={marker.tooltip} aria-label={marker.risk.label}>
              !
            </span>
          )}
        </td>
        <td className="history-draft">{draft}</td>
        <td>
          <div title={formatRelative(shownAt ? new Date(shownAt) : null)}>
            {shownAt !== null ? formatListTime(shownAt) : "—"}
          </div>
          {second && <div className="muted">{second}</div>}
        </td>
        <td title={totalLabel + " " + formatDuration(timing.total) + (breakdown ? "（" + breakdown + "）" : "")}>
          {formatDuration(timing.total)}
        </td>
        <td>{trigger.short}</td>
        <td>
          <Badge tone={state.tone}>{state.label}</Badge>
          {adopted && <Badge tone="ok">已采纳</Badge>}
          <span className="expand-mark" aria-hidden="true">
            {open ? "▾" : "▸"}
          </span>
        </td>
      </tr>
      {open && (
        <tr className="history-detail">
          <td colSpan={6}>
            {failure && (
              <p>
                失败原因：{failure}
              </p>
            )}
            {marker && (
              <p>
                名称识别提示：{marker.risk.label}
                {marker.risk.advice ? "；" + marker.risk.advice : ""}
              </p>
            )}
            {candidates.map((c) => {
              const invalid = candidateInvalidText(c);
              const own = attempts.filter((a) => a.candidateId === c.id);
              const inserted = own.filter((a) => a.state === "accepted");
              const others = [...new Set(own.filter((a) => a.state !== "accepted").map((a) => attemptText(a.state)))];
              return (
                <div className="history-candidate" key={c.id}>
                  <div className="history-candidate-badges">
                    {inserted.length > 0 && <Badge tone="ok">已采纳</Badge>}
                    {invalid ? (
                      <Badge>{invalid}</Badge>
                    ) : c.expiresAt && timeOf(c.expiresAt) !== null ? (
                      <Badge>{"有效期至 " + formatRelative(c.expiresAt)}</Badge>
                    ) : null}
                    <Button onClick={() => copy(c)}>{copied === c.id ? "已复制" : "复制草稿"}</Button>
                  </div>
                  <p className="history-candidate-text">{c.text}</p>
                  {inserted.length > 0 && (
                    <p className="muted">
                      {"已插入微信输入框，发送由你手动完成（" +
                        inserted.map((a) => formatRelative(a.at)).join("；") +
                        "）。"}
                    </p>
                  )}
                  {others.length > 0 && <p className="muted">{others.join("、")}</p>}
                </div>
              );
            })}
            <Row label="聊天对象">
              {record.name?.trim() ? record.name : "名称暂不可用（" + record.conversationId + "）"}
            </Row>
            <Row label="生成方式">{trigger.long}</Row>
            <Row label={totalLabel}>
              {formatDuration(timing.total)}
              {breakdown ? "（" + breakdown + "）" : ""}
            </Row>
            <Row label="消息时间">{formatRelative(message !== null ? new Date(message) : null)}</Row>
            <Row label="生成时间">
              {formatRelative(started !== null ? new Date(started) : null)} →{" "}
              {formatRelative(timeOf(record.finishedAt) !== null ? new Date(timeOf(record.finishedAt)!) : null)}
            </Row>
            {attempts.length > 0 && (
              <Row label="插入记录">
                {attempts.map((a) => (
                  <div key={a.id}>
                    {formatRelative(a.at)} {attemptText(a.state)}
                  </div>
                ))}
              </Row>
            )}
            <Button kind="danger" disabled={!online} onClick={props.onDelete}>
              删除这条记录…
            </Button>
          </td>
        </tr>
      )}
    </>
  );
}
