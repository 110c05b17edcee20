// "总览": the data service and each source at a glance.
import { Manager } from "../runtime";
import { indexState, sourceName, syncStageText, type Tone } from "../ui/texts";
import { formatRelative } from "../ui/format";
import { Badge, Button, Card, ErrorBox, Notice, ProgressBar, ProgressText, Row } from "../ui/widgets";
import { PartialSyncNotice, RunLine, SourceProblem } from "./common";
import { EMPTY_SOURCES_TEXT, isPartiallySynced, useRun, type Overview, type OverviewSource, type ServiceState } from "./state";
import type { PageId } from "./Setup";

const grouped = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 0 });

export function sourceBadge(source: OverviewSource): { tone: Tone; text: string } {
  const stage = source.status?.stage ?? "";
  const partial = isPartiallySynced(source);
  if (stage === "failed" || source.error) return { tone: "bad", text: syncStageText(stage) };
  if (partial) return { tone: "warn", text: "部分同步，存在隔离会话" };
  return { tone: stage === "succeeded" || stage === "ready" ? "ok" : "warn", text: syncStageText(stage) };
}

export function DashboardPage(props: { overview: Overview; state: ServiceState; refresh: () => unknown; go: (page: PageId) => void }) {
  const { overview: ov, state, refresh, go } = props;
  const [run, runJob, clearRun] = useRun(refresh);
  const busy = run.pending !== "";
  const ready = !!ov.dataInitialized && !!ov.catalogRegistered;
  const running = !!ov.service?.running;
  const syncFound = ov.syncBinaryFound !== false;
  const modelMissing = !ov.model?.available;
  const ocrMissing = !ov.ocr?.ready;
  const sources = ov.sources ?? [];
  return (
    <div className="page dashboard-page">
      <h1>总览</h1>
      <RunLine run={run} onClose={clearRun} />
      {!ready && (
        <Notice kind="warn">
          数据目录尚未完成初始化。 <Button onClick={() => go("setup")}>前往首次设置</Button>
        </Notice>
      )}
      <Card title="后台服务" actions={<Badge tone={state.tone}>{state.text}</Badge>}>
        <p className="muted">“运行中”只表示进程和控制通道可达，不代表各来源数据已就绪；请看下方各来源阶段。</p>
        {state.detail && <p>{state.detail}</p>}
        {ov.service?.error && <ErrorBox error={ov.service.error} />}
        <div className="actions">
          <Button
            kind="primary"
            disabled={busy || running || !ready || !syncFound}
            onClick={() => runJob(() => Manager.ServiceAction("start"), { pending: "正在启动后台服务…", note: "启动命令已执行，状态以下方实时显示为准。" })}
          >
            启动
          </Button>
          <Button
            disabled={busy || !running}
            onClick={() =>
              runJob(() => Manager.ServiceAction("restart"), { pending: "正在重启后台服务（需先等待旧进程释放数据库锁）…", note: "重启命令已执行。" })
            }
          >
            重启
          </Button>
          <Button
            kind="danger"
            disabled={busy || !running}
            onClick={() => runJob(() => Manager.ServiceAction("stop"), { pending: "正在停止后台服务…", note: "停止命令已执行。" })}
          >
            停止
          </Button>
        </div>
      </Card>
      {!syncFound && <Notice kind="warn">找不到 quornell-sync。请把本程序与 quornell-sync、quornell-mcp 放在同一目录，或设置环境变量 QUORNELL_SYNC。</Notice>}
      {ready && (modelMissing || ocrMissing) && (
        <Notice>
          {(modelMissing ? "语义模型未安装，语义/混合检索暂不可用。" : "") +
            (modelMissing && ocrMissing ? " " : "") +
            (ocrMissing ? (ov.ocr?.installed ? "图片 OCR 运行时异常，图片文字暂不可搜。" : "图片 OCR 未安装，图片文字暂不可搜。") : "")}
          <button type="button" className="linklike" onClick={() => go("index")}>
            {" 前往索引与模型查看"}
          </button>
        </Notice>
      )}
      <h2>消息来源</h2>
      {sources.length === 0 && <p className="muted">{EMPTY_SOURCES_TEXT[state.phase]}</p>}
      {sources.map((src) => {
        const st = src.status ?? {};
        const badge = sourceBadge(src);
        const v = st.vector;
        return (
          <Card key={src.sourceId} title={sourceName(src.sourceId)} actions={<Badge tone={badge.tone}>{badge.text}</Badge>}>
            <PartialSyncNotice source={src} />
            <Row label="已导入消息">{grouped.format(st.importedMessages ?? 0)}</Row>
            {st.progress && (st.progress.total ?? 0) > 0 && (
              <>
                <ProgressBar done={st.progress.completed ?? 0} total={st.progress.total ?? 0} />
                <ProgressText label={st.progress.detail || syncStageText(st.stage ?? "")} done={st.progress.completed ?? 0} total={st.progress.total ?? 0} />
              </>
            )}
            <Row label="最近完整同步">{formatRelative(st.completion?.lastSyncedAt)}</Row>
            <Row label="语义索引">
              {v ? indexState(v.state ?? "").label + ((v.lag ?? 0) > 0 ? `（落后 ${v.lag}）` : "") : "—"}
            </Row>
            <SourceProblem source={src} />
            <Button onClick={() => go("sources")}>管理</Button>
          </Card>
        );
      })}
    </div>
  );
}
