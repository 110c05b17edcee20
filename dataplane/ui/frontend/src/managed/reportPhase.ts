import { asSummary, type ReadinessSummary } from "./summary";

// Whether the window holds a full report of the assistant. After a gap (the assistant did not answer, or the
// service answered without its report) the assistant has yet to observe its parts again, and its first
// reports call them "unknown", and its peers have yet to connect to it: what they would say is not known yet.
// The window knows again at the first report with every check known and every link ready, or once the
// assistant has had the freshness window to observe them all.

export const CONNECT_WINDOW_MS = 10_000;

export interface ReportPhase {
  known: boolean;
  /** When the first report after the gap came (ms); absent before it. */
  answeredSince?: number;
}

export const START_PHASE: ReportPhase = Object.freeze({ known: false }) as ReportPhase;

/** The service's own summary for a request that brought no report: no checks, only "check_failed". */
export function withoutReport(s: ReadinessSummary): boolean {
  return s.checks.length === 0 && s.reasons.length === 1 && s.reasons[0] === "check_failed";
}

// The checks of the assistant's links to its peers, which connect to a new assistant anew.
const RECONNECTING = new Set(["events", "ime", "screen", "permission"]);

function settled(c: { id: string; state: string }): boolean {
  return c.state !== "unknown" && (!RECONNECTING.has(c.id) || c.state === "ready");
}

export function nextPhase(prev: ReportPhase, raw: unknown, now: number): ReportPhase {
  const s = asSummary(raw);
  if (!s || withoutReport(s)) return START_PHASE;
  if (prev.known || s.checks.every(settled)) return { known: true };
  const since = prev.answeredSince ?? now;
  return now - since >= CONNECT_WINDOW_MS ? { known: true } : { known: false, answeredSince: since };
}

/** What the window shows in place of a summary it does not have: the assistant is down, or reporting anew. */
export function awaitingSummary(assistantDown: boolean): ReadinessSummary {
  return assistantDown
    ? { state: "unknown", title: "回复助手恢复后再检查", detail: "回复助手没有响应，各项状态在它恢复后重新检查。", actionPage: "", reasons: [], checks: [] }
    : { state: "unknown", title: "正在连接回复助手…", detail: "回复助手正在重新检查各项状态，请稍候。", actionPage: "", reasons: [], checks: [] };
}

/** The assistant's status flags as far as its readiness report agrees: the input method's connection, read
 * at another moment than the report, counts only when the report's check says the same. */
export function settledFlags<T extends Record<string, unknown>>(status: T | undefined, summary: ReadinessSummary): T | undefined {
  if (!status) return undefined;
  const check = summary.checks.find((c) => c.id === "ime")?.state;
  if (check === undefined || (check === "ready") === (status.imeOnline === true)) return status;
  return { ...status, imeOnline: undefined };
}
