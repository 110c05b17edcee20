// "索引与模型": the local search model and its install, the OCR runtime, and each source's indexes.
import { useEffect, useRef, useState } from "react";
import { Manager, on } from "../runtime";
import { controlRequest } from "../ui/control";
import { restartHint, useHost } from "../host";
import { indexStageText, indexState, sourceName } from "../ui/texts";
import { Badge, Button, Card, ConfirmDialog, Notice, ProgressBar, ProgressText, Row, Spinner } from "../ui/widgets";
import { DataErrorBox, PartialSyncNotice, RunLine } from "./common";
import { checkControlAnswer, useRun, type Overview, type OverviewSource } from "./state";

export interface ModelInstallView {
  running: boolean;
  done: boolean;
  error: string;
  progress?: { file?: string; fileNumber?: number; fileCount?: number; doneMiB?: number; totalMiB?: number } | null;
}

/** "model.safetensors 230.0 MiB / 454.0 MiB（51%）"; without a total only the MiB done. */
export function installProgressLine(p: NonNullable<ModelInstallView["progress"]>): string {
  const done = p.doneMiB ?? 0;
  let text = (p.file ? p.file + " " : "") + done.toFixed(1) + " MiB";
  const total = p.totalMiB ?? 0;
  if (total > 0) text += " / " + total.toFixed(1) + " MiB（" + Math.min(100, Math.round((done / total) * 100)) + "%）";
  return text;
}

export function IndexPage(props: { overview: Overview; refresh: () => unknown }) {
  const { overview: ov, refresh } = props;
  const { managed, product } = useHost();
  const [install, setInstall] = useState<ModelInstallView>({ running: false, done: false, error: "" });
  const [startError, setStartError] = useState("");
  const [dialog, setDialog] = useState<null | { kind: "install" } | { kind: "reindex"; source: OverviewSource }>(null);
  const [run, runJob, clearRun] = useRun(refresh);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;

  useEffect(() => {
    let alive = true;
    Manager.ModelInstallState().then((v) => alive && v && setInstall(v as ModelInstallView), () => {});
    const off = on("model-install", (data) => {
      if (!alive || !data) return;
      const view = data as ModelInstallView;
      setInstall(view);
      if (!view.running) void refreshRef.current();
    });
    return () => {
      alive = false;
      off();
    };
  }, []);

  const busy = run.pending !== "" || install.running;
  const model = ov.model ?? {};
  const ocr = ov.ocr ?? {};
  const startInstall = async (source: string) => {
    setStartError("");
    try {
      await Manager.StartModelInstall(source);
    } catch (err) {
      setStartError(err instanceof Error ? err.message : String(err));
    }
  };
  const importFolder = async () => {
    let chosen: unknown = null;
    try {
      chosen = await Manager.PickDirectory("选择已有的本地 E5 模型目录");
    } catch (err) {
      setStartError(err instanceof Error ? err.message : String(err));
      return;
    }
    if (typeof chosen === "string" && chosen) await startInstall(chosen);
  };
  const p = install.progress;

  return (
    <div className="page index-page">
      {!managed && <h1>索引与模型</h1>}
      <RunLine run={run} onClose={clearRun} />
      <Card title="本地智能搜索组件" actions={model.available ? <Badge tone="ok">已就绪</Badge> : <Badge tone="warn">未安装</Badge>}>
        <p>
          用于按语义查找相关历史聊天；未安装时仍可正常同步和按关键词搜索。
          {model.bundled ? "已随安装包提供，离线安装不联网。" : "程序不会联网下载，请从本机已有目录导入。"}
        </p>
        {!managed && <Row label="位置">{model.path}</Row>}
        <div className="actions">
          {model.bundled && (
            <Button kind="primary" disabled={busy || !!model.available} onClick={() => setDialog({ kind: "install" })}>
              安装离线搜索组件…
            </Button>
          )}
          <Button disabled={busy || !!model.available} onClick={importFolder}>
            导入本地组件目录…
          </Button>
        </div>
        {startError && <DataErrorBox error={startError} onClose={() => setStartError("")} />}
        {install.running && (
          <div className="install-progress">
            <Notice>
              <Spinner /> 正在安装模型
              {p && p.fileCount ? `：第 ${p.fileNumber ?? 0} / ${p.fileCount} 个文件` : "，正在连接…"}
            </Notice>
            {p && (
              <>
                <ProgressBar done={p.doneMiB ?? 0} total={p.totalMiB ?? 0} />
                <p className="install-line">{installProgressLine(p)}</p>
              </>
            )}
            <Button kind="danger" onClick={() => Manager.CancelModelInstall().catch((err) => setStartError(String(err?.message ?? err)))}>
              取消
            </Button>
          </div>
        )}
        {!install.running && install.error && <DataErrorBox error={install.error} />}
        {!install.running && !install.error && install.done && (
          <p className="note">{"模型已安装并校验完成。若仍不可用，可" + restartHint(managed) + "。"}</p>
        )}
      </Card>
      {!managed && (
        <Card
          title="本地图片 OCR"
          actions={ocr.ready ? <Badge tone="ok">已就绪</Badge> : ocr.installed ? <Badge tone="bad">异常</Badge> : <Badge tone="warn">未安装</Badge>}
        >
          <p>用于识别聊天图片中的文字，在本机处理，不联网。未安装不影响同步和图片保存，只是图片内容暂不可搜索。</p>
          <Row label="识别引擎">{ocr.backend === "apple-vision" ? "系统本地识别引擎" : ocr.backend}</Row>
          {ocr.error && <p className="error-text">{ocr.error}</p>}
          {!ocr.ready && (
            <>
              <p>{"OCR 运行时已随安装包提供，点下面的按钮校验并安装到数据目录（不联网）；安装后若仍不可用，可" + restartHint(managed) + "。"}</p>
              <Button
                kind="primary"
                disabled={busy}
                onClick={() =>
                  runJob(() => Manager.InstallOCR(), {
                    pending: "正在校验并安装 OCR 运行时…",
                    note: "OCR 运行时已安装。若仍不可用，可" + restartHint(managed) + "。",
                  })
                }
              >
                {ocr.installed ? "重新安装 OCR 运行时" : "安装 OCR 运行时"}
              </Button>
            </>
          )}
        </Card>
      )}
      <h2>微信索引状态</h2>
      {(ov.sources ?? []).length === 0 && <p className="muted">服务未运行或暂无来源状态。</p>}
      {(ov.sources ?? []).map((src) => (
        <SourceIndexCard
          key={src.sourceId}
          source={src}
          modelAvailable={!!model.available}
          busy={busy}
          onRebuild={() => setDialog({ kind: "reindex", source: src })}
        />
      ))}
      {dialog?.kind === "install" && (
        <ConfirmDialog title="安装离线搜索组件" confirmText="开始安装" onClose={() => setDialog(null)} onConfirm={() => startInstall("")}>
          <p>将校验并安装随包提供的本地搜索组件，全程离线不联网。本页会显示实时进度，期间可以取消。</p>
          <p>{"安装期间请不要退出 " + product + "，否则会中断。"}</p>
        </ConfirmDialog>
      )}
      {dialog?.kind === "reindex" && (
        <ConfirmDialog
          title={"重建" + sourceName(dialog.source.sourceId) + "语义索引"}
          confirmText="开始重建"
          onClose={() => setDialog(null)}
          onConfirm={() =>
            runJob(
              async () => checkControlAnswer(await Manager.Control(controlRequest("reindex", {}, dialog.source))),
              { pending: "正在提交重建请求…", note: "重建请求已受理，请在本页观察进度。" },
            )
          }
        >
          <p>将重新计算该来源全部消息的语义向量，历史消息较多时可能需要较长时间，期间 CPU 占用会升高。</p>
          <p>消息内容和关键词搜索不受影响；重建完成前语义/混合检索可能暂不可用或结果不全。</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

function SourceIndexCard(props: { source: OverviewSource; modelAvailable: boolean; busy: boolean; onRebuild: () => void }) {
  const { source } = props;
  const st = source.status ?? {};
  const v = st.vector;
  const a = st.attachments;
  const notLocal = (a?.missingLocal ?? 0) + (a?.incomplete ?? 0);
  return (
    <Card title={sourceName(source.sourceId)}>
      <PartialSyncNotice source={source} />
      {v ? (
        <>
          <Row label="语义索引">
            <Badge tone={indexState(v.state ?? "").tone}>{indexState(v.state ?? "").label}</Badge>
          </Row>
          <Row label="索引进度">{(v.lag ?? 0) > 0 ? `落后 ${v.lag} 次提交，追赶中` : "已追平已导入消息"}</Row>
          {v.state !== "ready" && (v.totalItems ?? 0) > 0 && (
            <>
              <ProgressBar done={v.processedItems ?? 0} total={v.totalItems ?? 0} />
              <ProgressText label={indexStageText(v.progressPhase ?? "")} done={v.processedItems ?? 0} total={v.totalItems ?? 0} />
            </>
          )}
          {v.state === "unavailable" && !props.modelAvailable && <p>需先安装上方的语义模型。</p>}
          {v.error && <p className="error-text">{v.error}</p>}
        </>
      ) : (
        <p className="muted">暂无语义索引信息。</p>
      )}
      {a && (a.refs ?? 0) > 0 && (
        <>
          <h3>附件内容索引</h3>
          <Row label="消息中的附件">{a.refs}</Row>
          <Row label="本机已有，已可搜索">{a.ready ?? 0}</Row>
          <Row label="尚未下载到本机">{notLocal}</Row>
          {(a.assetsFailed ?? 0) > 0 && <Row label="处理失败">{a.assetsFailed}</Row>}
          <p>
            {(a.incompleteFileTasks ?? 0) > 0 ? `正在处理 ${a.incompleteFileTasks} 个本机已有的文件…` : "本机已有的附件已全部处理完。"}
            {notLocal > 0 && "未下载的文件不会被自动下载：在聊天软件里点开它，下载后这里会自动更新。"}
          </p>
          {(a.assetsFailed ?? 0) > 0 && <p className="muted">失败项多为不支持的格式或损坏文件，不影响其他内容；详情见“消息来源”页的文件列表。</p>}
          {a.error && <p className="error-text">{a.error}</p>}
        </>
      )}
      {st.stage && (
        <Button disabled={props.busy} title="重新建立搜索索引（耗时较长），提交后可在此查看进度" onClick={props.onRebuild}>
          重建搜索索引
        </Button>
      )}
    </Card>
  );
}
