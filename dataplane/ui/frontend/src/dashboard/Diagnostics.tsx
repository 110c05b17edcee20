// "诊断": component states and the tail of the data service's log.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Manager } from "../runtime";
import { errorText } from "../ui/format";
import { useHost } from "../host";
import { Button, Card, Notice, Row } from "../ui/widgets";
import type { Overview } from "./state";
import { DataErrorBox } from "./common";

export function DiagnosticsPage(props: { overview: Overview }) {
  const ov = props.overview;
  const { managed } = useHost();
  const [log, setLog] = useState("");
  const [error, setError] = useState("");
  const [copied, setCopied] = useState(false);
  const view = useRef<HTMLPreElement | null>(null);
  const read = useCallback(async () => {
    try {
      const text = await Manager.Logs();
      setLog(typeof text === "string" ? text : "");
      setError("");
    } catch (err) {
      setError(errorText(err));
    }
  }, []);
  useEffect(() => {
    void read();
  }, [read]);
  useLayoutEffect(() => {
    if (view.current) view.current.scrollTop = view.current.scrollHeight;
  }, [log]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  const ocr = ov.ocr ?? {};
  return (
    // Under the host it stands inside 状态与维护, as a section of that page.
    <div className={managed ? "diagnostics-section" : "page diagnostics-page"}>
      {!managed && <h1>诊断</h1>}
      <Card title="组件状态">
        <Row label="运行平台">{ov.platform === "darwin" ? "macOS" : ov.platform ?? "—"}</Row>
        <Row label="消息同步组件">{ov.syncBinaryFound ? "已就绪" : "未就绪"}</Row>
        <Row label="本地检索组件">{ov.mcpBinaryFound ? "已就绪" : "未就绪"}</Row>
        <Row label="本地消息库">{ov.dataInitialized ? "已初始化" : "未初始化"}</Row>
        <Row label="后台同步服务">{ov.service?.running ? "运行中" : "未运行"}</Row>
        <Row label="智能搜索组件">{ov.model?.available ? "已安装" : "未安装"}</Row>
        <Row label="本地图片识别">{ocr.ready ? "已就绪" : ocr.installed ? "异常" : "未安装"}</Row>
      </Card>
      <Card
        title="后台服务日志（末尾）"
        actions={
          <>
            <Button onClick={read}>刷新</Button>
            <Button
              onClick={async () => {
                try {
                  await navigator.clipboard.writeText(log);
                  setCopied(true);
                } catch (err) {
                  setError(errorText(err));
                }
              }}
            >
              {copied ? "已复制" : "复制"}
            </Button>
          </>
        }
      >
        <Notice>日志仅包含运行诊断；不会展示聊天正文。分享前仍请自行检查。</Notice>
        {error && <DataErrorBox error={error} onClose={() => setError("")} />}
        <pre className="log-view" ref={view}>
          {log || "尚无后台服务日志。"}
        </pre>
      </Card>
    </div>
  );
}
