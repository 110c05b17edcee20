// "消息来源": the WeChat source's stage, the choices it waits for, its actions and the wider scopes.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Manager } from "../runtime";
import { controlRequest } from "../ui/control";
import { formatRelative } from "../ui/format";
import { useHost } from "../host";
import { scopeLabel, sourceName, syncStageText, widerScopes } from "../ui/texts";
import { Badge, Button, Card, ConfirmDialog, Notice, ProgressBar, ProgressText, Row } from "../ui/widgets";
import { readsIncompatible } from "../ui/failureGuide";
import { IncompatibleVersionBox } from "../ui/versionBox";
import { LoginCard } from "./LoginCard";
import { PartialSyncNotice, RunLine, SourceProblem } from "./common";
import {
  EMPTY_SOURCES_TEXT,
  checkControlAnswer,
  coverageState,
  isPartiallySynced,
  managedLoginStep,
  stepKey,
  useRun,
  type Overview,
  type RunJob,
  type OverviewSource,
  type ServiceState,
  type SourceStatus,
  type SyncCandidate,
  type SyncScopeCount,
} from "./state";

const grouped = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 0 });

/** "N B", KiB and MiB with one decimal, GiB with two. */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${(bytes / 1024).toFixed(1)} KiB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MiB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GiB`;
}

/** An account's name with its organisation, else its uid, else a short form of its candidate id. */
export function accountLabel(a: SyncCandidate): string {
  if (a.accountName) return a.accountName + (a.accountOrg ? "（" + a.accountOrg + "）" : "");
  if (a.uid) return a.uid;
  const id = a.candidateId ?? "";
  const last = id.split("_").pop() ?? "";
  return last.length > 12 ? "账号目录 " + last.slice(0, 8) : id;
}

/** "消息库 " and the store's size and "最近更新 " and its time, each when known, joined by "　·　". */
export function candidateFacts(c: SyncCandidate): string {
  const size = Number.isSafeInteger(c.sourceBytes) && (c.sourceBytes ?? -1) >= 0 ? "消息库 " + formatBytes(c.sourceBytes!) : "";
  const updated = c.sourceModifiedAt ? "最近更新 " + formatRelative(c.sourceModifiedAt) : "";
  return [size, updated].filter(Boolean).join("　·　");
}

/** "约 N 条消息", N with grouped digits (the manager writes 0 for a count the data service left out). */
export function scopeCountText(c: SyncScopeCount): string {
  return "约 " + grouped.format(Number.isSafeInteger(c.count) ? c.count! : 0) + " 条消息";
}

const RUNNING_STAGES = new Set(["preparing", "counting", "syncing", "indexing"]);

export function SourcesPage(props: { overview: Overview; state: ServiceState; refresh: () => unknown }) {
  const { overview: ov, state, refresh } = props;
  const { managed } = useHost();
  const [run, runJob, clearRun] = useRun(refresh);
  // Where the job's outcome shows: beside the action that started it ("" for the top of the page).
  const [at, setAt] = useState("");
  const jobAt = (where: string): RunJob => (job, options) => {
    setAt(where);
    return runJob(job, options);
  };
  const source = (ov.sources ?? []).find((s) => s.sourceId === "wechat");

  return (
    <div className="page sources-page">
      {!managed && (
        <>
          <h1>消息来源</h1>
          <div className="source-tabs">
            <button type="button" className="segment selected">
              微信
            </button>
          </div>
        </>
      )}
      {at === "" && <RunLine run={run} onClose={clearRun} />}
      {state.phase !== "running" && (
        <Notice kind="warn">
          {state.text + "：" + "账号和同步范围会在服务可达后显示。"}
          {managed ? (
            "后台服务由 Quornell 管理，可在「状态与维护」查看启动与重启状态。"
          ) : (
            <Button
              kind="primary"
              disabled={run.pending !== ""}
              onClick={() =>
                jobAt("")(() => Manager.ServiceAction("start"), { pending: "正在启动后台服务…", note: "启动命令已执行，状态以实时显示为准。" })
              }
            >
              启动服务
            </Button>
          )}
        </Notice>
      )}
      {!source ? (
        <Card title="微信">
          <p className="muted">{EMPTY_SOURCES_TEXT[state.phase]}</p>
        </Card>
      ) : (
        <SourceDetail
          source={source}
          running={!!ov.service?.running}
          busy={run.pending !== ""}
          jobAt={jobAt}
          outcome={(where) => at === where && <RunLine run={run} onClose={clearRun} />}
          refresh={refresh}
        />
      )}
    </div>
  );
}

function SourceDetail(props: {
  source: OverviewSource;
  running: boolean;
  busy: boolean;
  /** Runs a job whose outcome shows where `outcome(where)` is placed. */
  jobAt: (where: string) => RunJob;
  outcome: (where: string) => ReactNode;
  refresh: () => unknown;
}) {
  const { source, busy, jobAt, outcome, refresh } = props;
  const { managed } = useHost();
  const st: SourceStatus = source.status ?? {};
  const stage = st.stage ?? "";
  const partial = isPartiallySynced(source);
  const label = sourceName(source.sourceId);
  const [dialog, setDialog] = useState<null | { kind: "reextract" } | { kind: "expand"; scope: string } | { kind: "pause" }>(null);
  const armed = useRef(false);
  const lastKey = useRef<string | null>(null);

  const control = (where: string, command: string, fields: Record<string, unknown> = {}) =>
    jobAt(where)(async () => checkControlAnswer(await Manager.Control(controlRequest(command, fields, source))), {
      pending: "正在向后台服务提交操作…",
      note: "操作已受理，实际结果以下方状态为准。",
    });

  // After a login completed on this page (managed), walk the source to a 14-day sync by itself.
  useEffect(() => {
    if (!managed || !armed.current || busy) return;
    const key = stepKey(st);
    if (key === lastKey.current) return;
    lastKey.current = key;
    const step = managedLoginStep(st);
    if (step.disarm) armed.current = false;
    if (step.request) {
      const { command, ...fields } = step.request;
      void control("stage", command, fields);
    }
  });

  const loginDone = () => {
    if (managed) {
      armed.current = true;
      lastKey.current = null;
    }
    return refresh();
  };

  const failureCode = st.failure?.code ?? "";
  const firstStep =
    managed &&
    (failureCode === "needs_login" ||
      stage === "no_candidates" ||
      (!st.completion && !st.selectedScope && (stage === "select_account" || stage === "select_scope")));
  const coverage = coverageState(source);
  const wider = widerScopes(st.selectedScope ?? "");
  const canWiden = stage === "succeeded" || stage === "ready";
  const stageTone = stage === "failed" ? "bad" : stage === "succeeded" && !partial ? "ok" : "warn";
  const candidates = [...(st.candidates ?? [])].sort(
    (a, b) => Number(!!a.error) - Number(!!b.error) || (b.sourceBytes ?? 0) - (a.sourceBytes ?? 0),
  );
  // Only the first step's card arms the automatic steps; a login done later for maintenance does not.
  const loginCard = (first: boolean) => (
    <LoginCard serviceRunning={props.running} onDone={first ? loginDone : refresh} onSources={() => {}} />
  );

  const widerCard = wider.length > 0 && (
    <Card title="补齐更早的历史">
      <p>
        {managed
          ? "当前范围：" + scopeLabel(st.selectedScope ?? "") + "。可扩大到更早的历史（扩大后无法缩小）。" + (canWiden ? "" : "待当前同步完成后可扩大范围。")
          : "当前同步范围：" +
            scopeLabel(st.selectedScope ?? "") +
            "。可以扩大到更早的历史，之后无法缩小。 已同步的消息和历史版本都会保留，只会补充更早的消息。" +
            (canWiden ? "" : "当前阶段为“" + syncStageText(stage) + "”，待同步完成后才能扩大范围。")}
      </p>
      <div className="actions">
        {wider.map((w) => (
          <Button
            key={w.value}
            disabled={!canWiden || busy}
            title={canWiden ? undefined : "同步进行中或需要先处理当前阶段，完成后才能扩大范围"}
            onClick={() => setDialog({ kind: "expand", scope: w.value })}
          >
            {"扩大到" + w.label + "…"}
          </Button>
        ))}
      </div>
      {outcome("wider")}
    </Card>
  );

  return (
    <>
      {firstStep && (
        <Card title="第 1 步 · 连接本机微信">
          <p>首次同步前，需扫码验证一次以建立本机只读同步连接；完成后会自动同步最近 14 天聊天记录。原版微信与数据不会被修改。</p>
          {loginCard(true)}
        </Card>
      )}
      <Card title="微信 · 同步阶段" actions={<Badge tone={stageTone}>{syncStageText(stage)}</Badge>}>
        <PartialSyncNotice source={source} />
        {RUNNING_STAGES.has(stage) && (coverage === "ready" || coverage === "partial") && (
          <p>正在后台检查最近消息，仍可使用上次校验通过的数据；发现消息变化后会先更新数据再生成草稿。</p>
        )}
        <Row label="账号">{st.selected ? accountLabel(st.selected) : "—"}</Row>
        {!managed && <Row label="账号目录">{st.selected?.sourcePath ?? "—"}</Row>}
        <Row label="同步范围">{st.selectedScope ? scopeLabel(st.selectedScope) : "—"}</Row>
        {st.progress && (st.progress.total ?? 0) > 0 && (
          <>
            <ProgressBar done={st.progress.completed ?? 0} total={st.progress.total ?? 0} />
            <ProgressText label={st.progress.detail || syncStageText(stage)} done={st.progress.completed ?? 0} total={st.progress.total ?? 0} />
          </>
        )}
        {partial && (
          <Row label="正常会话覆盖至">
            {st.completion?.activeCoveredThrough && !Number.isNaN(Date.parse(st.completion.activeCoveredThrough))
              ? formatRelative(st.completion.activeCoveredThrough)
              : "尚未确认"}
          </Row>
        )}
        {st.completion && (
          <>
            <Row label="最近同步">{formatRelative(st.completion.lastSyncedAt)}</Row>
            <Row label="消息同步至">{formatRelative(st.completion.coveredThrough)}</Row>
            <Row label="下次检查">{formatRelative(st.completion.nextCheckAt)}</Row>
          </>
        )}
        <Row label="已导入消息">{grouped.format(st.importedMessages ?? 0)}</Row>
        {outcome("stage")}
        <SourceProblem source={source} />
      </Card>
      {stage === "select_account" && (
        <Card title="选择要同步的账号">
          <p>每一项是本机一个账号目录（可能是不同账号或不同组织）。通常选“消息库最大、最近有活动”的那个；不可选的会写明原因。</p>
          {candidates.map((c) => (
            <div className="candidate" key={c.candidateId}>
              <strong>{accountLabel(c)}</strong>{" "}
              <span className="muted">
                {candidateFacts(c)}
              </span>
              <div className="muted">{c.sourcePath}</div>
              {c.error && (
                <p className="error-text">
                  不可选：
                  {c.error.includes("unsafe source or owned path")
                    ? "该目录未通过路径安全检查（可能是符号链接或与 Quornell 数据目录重叠），已拒绝。"
                    : "检查未通过，详见下方原文。"}{" "}
                  <code>{c.error}</code>
                </p>
              )}
              <Button kind="primary" disabled={busy || !!c.error} onClick={() => control("candidates", "select_candidate", { candidateId: c.candidateId })}>
                选择
              </Button>
            </div>
          ))}
          {outcome("candidates")}
          {candidates.some((c) => readsIncompatible(c.error)) && (
            <IncompatibleVersionBox
              source={sourceName(source.sourceId)}
              failure={{
                rawError: candidates
                  .filter((c) => readsIncompatible(c.error))
                  .map((c) => accountLabel(c) + "：" + c.error)
                  .join("\n"),
              }}
            />
          )}
        </Card>
      )}
      {stage === "select_scope" && (
        <Card title="选择同步范围">
          <p>范围越大首次同步越久。确认后仍可在本页“补齐更早的历史”中扩大范围（只能扩大，不能缩小）。</p>
          {(st.counts ?? []).map((c, i) => (
            <div className="row" key={c.scope ?? i}>
              <span className="row-label">{scopeLabel(c.scope ?? "")}</span>
              <span className="row-value">
                {scopeCountText(c)}{" "}
                <Button disabled={busy} onClick={() => control("scopes", "confirm_scope", { scope: c.scope })}>
                  按此范围同步
                </Button>
              </span>
            </div>
          ))}
          {outcome("scopes")}
        </Card>
      )}
      {stage === "checkpoint_decision" && st.decision && (
        <Card title={"距上次同步已 " + (st.decision.hoursSinceLastSync ?? 0) + " 小时"}>
          <p>
            {"从原进度继续将处理 " + (st.decision.checkpointMessageCount ?? 0) + " 条；只同步最近 7 天约 " + (st.decision.recent7DaysMessageCount ?? 0) + " 条。"}
          </p>
          <Button disabled={busy} onClick={() => control("decision", "resolve_decision", { choice: "checkpoint" })}>
            从原进度继续
          </Button>
          <Button disabled={busy} onClick={() => control("decision", "resolve_decision", { choice: "recent_7d" })}>
            只同步最近 7 天
          </Button>
          {outcome("decision")}
        </Card>
      )}
      {stage === "no_candidates" && <Notice kind="warn">未找到可读取的账号数据。请确认已在该平台客户端登录（微信需先完成隔离副本登录），然后重新发现。</Notice>}
      <div className="actions">
        <Button kind={managed ? "primary" : "ghost"} disabled={busy} title="立即增量读取来源里的新消息，不必等待下次定时检查" onClick={() => control("actions", "sync_now")}>
          立即同步
        </Button>
        <Button disabled={busy} title="手动增量同步公众号和服务号消息（日常自动同步会跳过以节省能耗）" onClick={() => control("actions", "sync_biz")}>
          同步公众号
        </Button>
        {(!managed || stage === "failed") && (
          <Button disabled={busy || stage !== "failed"} title="仅在同步失败后可用：重新执行失败的阶段" onClick={() => control("actions", "retry")}>
            重试
          </Button>
        )}
        {!managed && (
          <>
            <Button disabled={busy} title="重新扫描本机上的账号数据，换号或重新登录后使用" onClick={() => control("actions", "rediscover")}>
              重新发现账号
            </Button>
            <Button disabled={busy} title="重新提取历史消息的内容（耗时）" onClick={() => setDialog({ kind: "reextract" })}>
              重提取历史
            </Button>
          </>
        )}
      </div>
      {outcome("actions")}
      {managed ? (
        <details className="disclosure" open={stage === "no_candidates"}>
          <summary>账号维护、扩容与重新取钥</summary>
          {!firstStep && (
            <Card title="微信登录取钥">
              <p>首次使用或换号/密钥失效时，在隔离副本中扫码以取得只读密钥。</p>
              {loginCard(false)}
            </Card>
          )}
          {widerCard}
          <Card title="低频维护">
            <p>换号或怀疑历史消息提取异常时使用，日常同步无需手动触发。</p>
            <Button disabled={busy} onClick={() => control("maintenance", "rediscover")}>
              重新发现账号
            </Button>
            <Button disabled={busy} onClick={() => setDialog({ kind: "reextract" })}>
              重提取历史…
            </Button>
            {outcome("maintenance")}
          </Card>
        </details>
      ) : (
        <>
          {widerCard}
          <Card title="微信登录取钥">
            <p>首次使用需在隔离副本中登录以取得密钥：副本由本程序启动，你只需在弹出的窗口里扫码。</p>
            {loginCard(false)}
          </Card>
          <Card title="文件与附件">
            <p>微信来源目前只同步文字消息，暂不导入文件和图片附件，因此没有文件统计。</p>
          </Card>
          <Card title="来源调度">
            <p>暂停只停止新同步，历史数据仍可查询。操作会停止服务，之后需手动启动。</p>
            <Button kind="danger" disabled={busy} onClick={() => setDialog({ kind: "pause" })}>
              暂停此来源
            </Button>
            <Button
              disabled={busy}
              onClick={() => jobAt("schedule")(() => Manager.SourceAction("enable", "wechat"), { pending: "正在恢复来源…", note: "已恢复调度，请启动服务。" })}
            >
              恢复此来源
            </Button>
            {outcome("schedule")}
          </Card>
        </>
      )}
      {dialog?.kind === "reextract" && (
        <ConfirmDialog title={"重提取" + label + "历史内容"} confirmText="开始重提取" onClose={() => setDialog(null)} onConfirm={() => control(managed ? "maintenance" : "actions", "reextract_history")}>
          <p>将用当前的提取规则重新处理该来源已同步的历史消息内容。</p>
          <ul>
            <li>历史消息较多时可能持续较长时间，期间磁盘和 CPU 占用会升高；过程中可以关闭界面，服务会继续运行。</li>
            <li>只读取来源数据；已有消息、历史版本和进度都保留，不会删除。</li>
            <li>通常只在升级后提取规则变化、或怀疑历史内容缺失时才需要。日常新消息会自动同步，无需手动重提取。</li>
          </ul>
        </ConfirmDialog>
      )}
      {dialog?.kind === "expand" && (
        <ConfirmDialog
          title={"扩大到" + scopeLabel(dialog.scope)}
          confirmText="开始补齐"
          onClose={() => setDialog(null)}
          onConfirm={() => control("wider", "expand_scope", { scope: dialog.scope })}
        >
          <p>{"将从" + label + "的本地数据中补充" + scopeLabel(dialog.scope) + "范围内更早的消息。"}</p>
          <ul>
            <li>只读取来源数据，不会修改微信的任何文件。</li>
            <li>已同步的消息、历史版本和进度都保留，不会重复或覆盖。</li>
            <li>范围越大耗时越久、占用磁盘越多（微信尤其明显）；过程中可以关闭界面，服务会继续运行。</li>
            <li>完成前新范围不会生效；如果中途失败，原范围保持不变，可以重新点一次。</li>
            <li>范围只能扩大，不能缩小。</li>
          </ul>
        </ConfirmDialog>
      )}
      {dialog?.kind === "pause" && (
        <ConfirmDialog
          title={"暂停" + label}
          confirmText="停止服务并暂停"
          danger
          onClose={() => setDialog(null)}
          onConfirm={() =>
            jobAt("schedule")(() => Manager.SourceAction("disable", "wechat"), { pending: "正在暂停来源…", note: "已暂停调度，历史数据仍可查询。" })
          }
        >
          <p>将停止后台服务并暂停该来源的新同步。需要时可在此恢复，并手动启动服务。</p>
        </ConfirmDialog>
      )}
    </>
  );
}
