import { dataErrorText, isPartiallySynced, sourceErrorText, type OverviewSource, type RunView } from "./state";
import { Notice, RunStatus } from "../ui/widgets";
import { ErrorDetail, type ExplainedError } from "../ui/errorDetail";
import { SyncFailureGuide } from "../ui/failureGuide";
import { errorText } from "../ui/format";

/** The notice of a source that syncs only part of its conversations. */
export function PartialSyncNotice(props: { source: OverviewSource }) {
  if (!isPartiallySynced(props.source)) return null;
  const count = props.source.status?.partitionRecovery?.conversationCount;
  return (
    <Notice kind="warn">
      <strong>
        部分同步，存在隔离会话
        {Number.isSafeInteger(count) && (count as number) > 0 ? `（${count} 个会话）` : ""}。
      </strong>
      <p>保留已有历史和缺失分区的原检查点，仅恢复其他正常会话的同步。受影响会话不生成草稿、不展示可采纳草稿，也不能插入。</p>
      <p>正常会话的同步进展见“正常会话覆盖至”。全局完整同步时间保留原值，不代表正常会话停止更新。</p>
    </Notice>
  );
}

export function RunLine(props: { run: RunView; onClose: () => void }) {
  const { run } = props;
  if (run.pending === "" && run.error) return <ExplainedBox error={{ text: run.error, detail: run.detail }} onClose={props.onClose} />;
  return (
    <RunStatus
      state={{ running: run.pending !== "", runningText: run.pending, error: run.error || undefined, note: run.note || undefined }}
      onClose={props.onClose}
    />
  );
}

/** A failed call in a closable box: its Chinese text, the program's own text behind a disclosure. */
export function DataErrorBox(props: { error: unknown; onClose?: () => void }) {
  return <ExplainedBox error={dataErrorText(props.error)} onClose={props.onClose} />;
}

function ExplainedBox(props: { error: ExplainedError; onClose?: () => void }) {
  return (
    <div className="error-box" role="alert">
      <div className="error-body">
        <ErrorDetail error={props.error} />
      </div>
      {props.onClose && (
        <button type="button" className="btn btn-ghost" onClick={props.onClose}>
          关闭
        </button>
      )}
    </div>
  );
}

/** The error of a source's status, in a line of its own. */
export function SourceErrorLine(props: { error: unknown }) {
  return (
    <div className="error-text">
      <ErrorDetail error={sourceErrorText(props.error)} />
    </div>
  );
}

/**
 * What went wrong with a source: the failure guide when its status carries a failure record (the source's
 * own error then says the same and goes into the guide's technical details), else its error in a line.
 */
export function SourceProblem(props: { source: OverviewSource }) {
  const { source } = props;
  const failure = source.status?.failure;
  if (failure) return <SyncFailureGuide failure={failure} source={source.sourceId} also={source.error ? errorText(source.error) : ""} />;
  return source.error ? <SourceErrorLine error={source.error} /> : null;
}
