// What the dashboard pages read from the data-service overview: the service state in both modes, partial
// sync, the coverage state, the version comparison and the automatic steps after a WeChat login.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../ui/format";
import { explained, type ExplainedError } from "../ui/errorDetail";
import { hostInfo, restartHint } from "../host";
import type { Tone } from "../ui/texts";
import { refusedRequestText, syncFailureGuide, type SyncFailure } from "../ui/failureGuide";
import { progressText } from "../ui/format";
import { syncStageText } from "../ui/texts";

// The records below are the manager's (its views of the data service's status reply): the keys it writes,
// each read as it may be absent. A key the manager does not write is caught by the page tests' shape guard.

/** An account candidate of the data service. */
export interface SyncCandidate {
  candidateId?: string;
  uid?: string;
  sourcePath?: string;
  error?: string;
  sourceBytes?: number;
  sourceModifiedAt?: string;
  accountName?: string;
  accountOrg?: string;
}

/** The message count of one sync scope. */
export interface SyncScopeCount {
  scope?: string;
  lowerBound?: string;
  upperBound?: string;
  count?: number;
}

export interface SourceStatus {
  stage?: string;
  revision?: number;
  rootPaths?: string[];
  progress?: { completed?: number; total?: number; detail?: string } | null;
  importedMessages?: number;
  completion?: {
    lastSyncedAt?: string;
    coveredThrough?: string;
    messageCommit?: number;
    indexedThrough?: number;
    nextCheckAt?: string;
    activeCoveredThrough?: string;
  } | null;
  vector?: {
    state?: string;
    lag?: number;
    totalItems?: number;
    processedItems?: number;
    progressPhase?: string;
    error?: string;
  } | null;
  attachments?: {
    state?: string;
    refs?: number;
    ready?: number;
    missingLocal?: number;
    incomplete?: number;
    incompleteFileTasks?: number;
    assetsFailed?: number;
    error?: string;
  } | null;
  failure?: SyncFailure | null;
  selected?: SyncCandidate | null;
  selectedScope?: string;
  candidates?: SyncCandidate[];
  counts?: SyncScopeCount[];
  decision?: { decisionId?: string; hoursSinceLastSync?: number; checkpointMessageCount?: number; recent7DaysMessageCount?: number } | null;
  generationCoverage?: {
    version?: number;
    instanceId?: string;
    revision?: number;
    state?: string;
    verifiedThrough?: string;
    messageCommit?: number;
    indexedThrough?: number;
    blockedConversationIds?: string[];
    reason?: string;
  } | null;
  partitionRecovery?: { state?: string; conversationCount?: number; partitionCount?: number } | null;
}

export interface OverviewSource {
  sourceId: string;
  storeId?: string;
  error?: string;
  status?: SourceStatus | null;
  readiness?: unknown;
}

export interface Overview {
  root: string;
  platform?: string;
  rootExists?: boolean;
  dataInitialized?: boolean;
  catalogRegistered?: boolean;
  initializedSources?: string[];
  wechatKeysPresent?: boolean;
  syncBinaryFound?: boolean;
  mcpBinaryFound?: boolean;
  service?: { running?: boolean; error?: string };
  sources?: OverviewSource[];
  model?: { available?: boolean; path?: string; bundled?: boolean };
  ocr?: { installed?: boolean; ready?: boolean; backend?: string; error?: string };
  daemon?: { version?: string; buildDate?: string; commit?: string } | null;
}

export type ServicePhase = "uninitialized" | "unknown" | "unavailable" | "stopped" | "starting" | "running";

export interface ServiceState {
  phase: ServicePhase;
  text: string;
  tone: Tone;
  detail?: string;
}

export interface HostStatusFacts {
  dataPhase?: string;
  dataService?: string;
  dataStartedAgo?: number;
}

const PHASE: Record<ServicePhase, [string, Tone]> = {
  uninitialized: ["未初始化", "idle"],
  unknown: ["后台服务状态无法确认", "warn"],
  unavailable: ["后台服务状态不可用", "warn"],
  stopped: ["后台服务已停止", "idle"],
  starting: ["后台服务正在启动", "warn"],
  running: ["运行中", "ok"],
};

const state = (phase: ServicePhase, detail?: string): ServiceState => ({ phase, text: PHASE[phase][0], tone: PHASE[phase][1], detail });

function standaloneState(ov: Overview): ServiceState {
  const running = !!ov.service?.running;
  const error = !!ov.service?.error;
  if (running) return error ? { phase: "running", text: "运行中（有告警）", tone: "warn" } : state("running");
  return state(error ? "unavailable" : "stopped");
}

/** The data service's state as the pages show it. */
export function serviceState(ov: Overview, managed: boolean, host?: HostStatusFacts | null): ServiceState {
  if (ov.rootExists === false || !ov.dataInitialized) return state("uninitialized");
  if (!managed) return standaloneState(ov);
  const running = !!ov.service?.running;
  const owner = host?.dataService;
  switch (host?.dataPhase) {
    case "starting": {
      if (running || owner !== "owned") return state("unknown");
      let detail = "正在校验本地数据，启动完成后将显示同步状态。";
      const ago = host.dataStartedAgo;
      if (typeof ago === "number" && Number.isFinite(ago) && ago >= 0) detail += `（已启动 ${Math.floor(ago)} 秒）`;
      return state("starting", detail);
    }
    case "reachable":
      return running && (owner === "owned" || owner === "borrowed") ? standaloneState(ov) : state("unknown");
    case "unavailable":
      return running || owner !== "owned" ? state("unknown") : state("unavailable");
    case "stopped":
      return running || ov.service?.error || owner !== "stopped" ? state("unknown") : state("stopped");
    default:
      return state("unknown");
  }
}

export const EMPTY_SOURCES_TEXT: Record<ServicePhase, string> = {
  starting: "后台服务正在启动，启动完成后将显示同步状态。",
  stopped: "后台服务已停止，启动后可读取来源状态。",
  uninitialized: "数据目录尚未初始化，完成首次设置后可读取来源状态。",
  unknown: "后台服务状态无法确认，暂时无法读取来源状态。",
  unavailable: "后台服务状态不可用，暂时无法读取来源状态。",
  running: "暂无来源状态。",
};

export function isPartiallySynced(source: OverviewSource | undefined | null): boolean {
  const st = source?.status;
  if (!st) return false;
  return st.stage === "partial" || st.generationCoverage?.state === "partial" || st.partitionRecovery?.state === "active";
}

const RUNNING_STAGES = ["preparing", "counting", "syncing", "indexing"];
const ASKS_USER: Readonly<Record<string, string>> = {
  select_account: "请在「微信同步」中选择要同步的账号。",
  select_scope: "请在「微信同步」中选择同步范围。",
  checkpoint_decision: "请在「微信同步」中决定同步方式。",
  confirm: "请在「微信同步」中确认同步。",
  no_candidates: "未找到可读取的账号数据。请在「微信同步」中完成微信登录后重新发现账号。",
};

/**
 * The detail of the host's WeChat data step in the managed window while that step is not ready: what the
 * source's stage asks of the user, how far its sync is, or why it failed, in place of the host's general
 * advice. The host's own text stays for a ready step and where the source's stage says nothing more.
 */
export function dataStepDetail(hostDetail: string, level: string | undefined, source: OverviewSource | undefined): string {
  const st = source?.status;
  if (level === "ok") return hostDetail;
  if (!st?.stage) return inManagedWindow(hostDetail);
  const stage = st.stage;
  if (RUNNING_STAGES.includes(stage)) {
    const done = st.progress?.completed ?? 0;
    const total = st.progress?.total ?? 0;
    const label = st.progress?.detail || syncStageText(stage);
    return (total > 0 ? progressText(label, done, total) : label + "…") + "。同步完成后即可生成草稿。";
  }
  if (stage === "discovering" || stage === "checking") return syncStageText(stage) + "，请稍候。";
  if (Object.hasOwn(ASKS_USER, stage)) return ASKS_USER[stage];
  if (stage === "failed") {
    if (!st.failure) return "同步失败，请在「微信同步」中查看原因。";
    const guide = syncFailureGuide(st.failure, { managed: true, product: hostInfo().product });
    return "同步失败：" + guide.title + "。" + guide.retryLine + "，详见「微信同步」。";
  }
  return inManagedWindow(hostDetail);
}

/** The host's advice as the managed window gives it: the steps of the WeChat source are on 微信同步, not below. */
function inManagedWindow(hostDetail: string): string {
  return hostDetail.replace("请按本页下方的步骤", "请在「微信同步」中");
}

const safeCount = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;

/** "unknown" unless the coverage record is complete and consistent. */
export function coverageState(source: OverviewSource): "unknown" | "failed" | "syncing" | "ready" | "partial" {
  const cov = source.status?.generationCoverage;
  if (!source.storeId || source.error || !cov) return "unknown";
  if (cov.version !== 1 || typeof cov.instanceId !== "string" || cov.instanceId === "" || !safeCount(cov.revision)) return "unknown";
  const st = cov.state;
  if (st === "failed" || st === "syncing") return st;
  if (st !== "ready" && st !== "partial") return "unknown";
  if (typeof cov.verifiedThrough !== "string" || Number.isNaN(Date.parse(cov.verifiedThrough))) return "unknown";
  if (!safeCount(cov.messageCommit) || !safeCount(cov.indexedThrough) || cov.indexedThrough < cov.messageCommit) return "unknown";
  const blocked = cov.blockedConversationIds;
  if (!Array.isArray(blocked) || !blocked.every((id) => typeof id === "string" && id !== "")) return "unknown";
  return (blocked.length === 0) === (st === "ready") ? st : "unknown";
}

export function versionComparison(
  app: { version?: string; buildDate?: string } | null,
  ov: Overview | null,
): "n/a" | "same" | "different" | "unknown" {
  if (!app || !app.version || app.version === "dev" || !ov?.service?.running) return "n/a";
  const d = ov.daemon;
  if (!d || !d.version) return "unknown";
  return d.version === app.version && d.buildDate === app.buildDate ? "same" : "different";
}

/** The background service's line where its version is not compared: whether it runs, and why not compared. */
export function uncomparedService(appVersion: string | undefined, running: boolean): string {
  if (!running) return "未运行";
  return appVersion === "dev" ? "正在运行（开发版，不比较版本）" : "正在运行（无法读取本包版本，不比较）";
}

/** The step after a managed login, for a stage and failure code not seen before; null sends nothing. */
export function managedLoginStep(
  status: SourceStatus,
): { request: { command: string; [key: string]: unknown } | null; disarm: boolean } {
  const stage = status.stage ?? "";
  if (stage === "select_account") {
    const candidates = status.candidates ?? [];
    if (candidates.length === 1) return { request: { command: "select_candidate", candidateId: candidates[0].candidateId }, disarm: false };
    return { request: null, disarm: false };
  }
  if (stage === "select_scope") return { request: { command: "confirm_scope", scope: "14d" }, disarm: true };
  if (stage === "failed" && status.failure?.code === "needs_login") return { request: { command: "retry" }, disarm: false };
  if (["preparing", "counting", "syncing", "indexing", "succeeded"].includes(stage)) return { request: null, disarm: true };
  return { request: null, disarm: false };
}

export function stepKey(status: SourceStatus | null | undefined): string {
  return (status?.stage ?? "") + ":" + (status?.failure?.code ?? "");
}

/** A control request the data service refused, with its error code ("" when it gave none). */
export class ControlRefused extends Error {
  constructor(readonly code: string) {
    super(code || "请求未被接受");
  }
}

/** A refused control answer fails with its error, or "请求未被接受" when it gives none. */
export function checkControlAnswer(answer: unknown): unknown {
  if (answer && typeof answer === "object" && (answer as { ok?: unknown }).ok === false) {
    const error = (answer as { error?: unknown }).error;
    throw new ControlRefused(typeof error === "string" ? error : "");
  }
  return answer;
}

const HAS_CHINESE = /[\u4e00-\u9fff]/;

/**
 * A failed data-service or management call as the pages show it: a Chinese text that says what happened and
 * what to do, the program's own text behind it. Texts the program already gives in Chinese stand as they are.
 */
export function dataErrorText(error: unknown): ExplainedError {
  const raw = errorText(error);
  const hint = restartHint();
  if (raw.includes("Quornell sync daemon is not running")) {
    return explained("后台同步服务没有运行，这次操作没有执行。服务启动后再试；长时间未启动时可" + hint + "。", error);
  }
  if (raw.includes("unknown Quornell sync control command") || raw.includes("unsupported UI control command")) {
    return explained("后台同步服务不认识这个操作：它可能是旧版本，请" + hint + "后再试。", error);
  }
  if (/timeout|deadline|timed out/i.test(raw)) {
    return explained("后台同步服务响应超时。服务可能繁忙，请稍后再试；仍无响应时可" + hint + "。", error);
  }
  if (raw && HAS_CHINESE.test(raw)) return { text: raw };
  return explained("操作没有完成，后台服务报告了错误。请稍后重试；仍失败时可" + hint + "，或在「技术详情」中查看原因。", error);
}

/** The error a source's status carries, as the pages show it: what it means for the sync, the raw text behind. */
export function sourceErrorText(error: unknown): ExplainedError {
  const raw = errorText(error);
  if (raw && HAS_CHINESE.test(raw)) return { text: raw };
  return explained("该来源报告了错误，同步可能没有进行。请稍后刷新；仍出现时可" + restartHint() + "，或在「技术详情」中查看原因。", error);
}

// The run routine of a page: one job at a time, its pending text, then its note or error, then a refresh.

export interface RunView {
  pending: string;
  error: string;
  note: string;
  /** The program's own text behind `error`, when it says more. */
  detail?: string;
}

export type RunJob = (job: () => Promise<unknown>, options?: { pending?: string; note?: string }) => Promise<void>;

export function useRun(refresh?: () => unknown): [RunView, RunJob, () => void] {
  const [view, setView] = useState<RunView>({ pending: "", error: "", note: "" });
  const mounted = useRef(true);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const set = (v: RunView) => mounted.current && setView(v);
  const run = useCallback<RunJob>(async (job, options = {}) => {
    set({ pending: options.pending ?? "正在处理，请稍候…", error: "", note: "" });
    let next: RunView;
    try {
      await job();
      next = { pending: "", error: "", note: options.note ?? "" };
    } catch (err) {
      const shown: ExplainedError = err instanceof ControlRefused ? refusedRequestText(err.code, hostInfo()) : dataErrorText(err);
      next = { pending: "", error: shown.text, detail: shown.detail, note: "" };
    }
    set(next);
    try {
      await refreshRef.current?.();
    } catch {
      // A failed refresh keeps the last overview.
    }
  }, []);
  const clear = useCallback(() => set({ pending: "", error: "", note: "" }), []);
  return [view, run, clear];
}
