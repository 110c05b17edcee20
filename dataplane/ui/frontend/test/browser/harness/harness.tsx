// A page built from the shell's own modules for the browser tests: it hands them to the test through
// window.shell and shows the shared widgets, so both palettes can be looked at.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import "../../../src/base.css";
import { Manager, startRuntime } from "../../../src/runtime";
import { themeStore, useTheme } from "../../../src/theme";
import { Assistant, assistantError } from "../../../src/replyApi";
import {
  Badge,
  Button,
  Card,
  ErrorBox,
  HolderCheck,
  Notice,
  ProgressBar,
  ProgressText,
  Row,
  RunStatus,
  Segmented,
  Switch,
  SyncFailureGuide,
  TimeTags,
} from "../../../src/ui";

function Gallery() {
  const theme = useTheme();
  const [error, setError] = useState("");
  const [on, setOn] = useState(true);
  const [times, setTimes] = useState(["09:30", "18:00"]);
  const readConfig = async () => {
    setError("");
    try {
      await Assistant.config();
    } catch (err) {
      setError(assistantError(err));
    }
  };
  return (
    <div className="window">
      <aside className="sidebar">
        <div className="sidebar-product">Quornell</div>
      </aside>
      <main className="content">
        <Card title="外观" actions={<Badge tone="ok">已就绪</Badge>}>
          <Segmented
            value={theme}
            options={[
              { value: "system", label: "跟随系统" },
              { value: "light", label: "浅色" },
              { value: "dark", label: "深色" },
            ]}
            onChange={(v) => void themeStore.update(v).catch(() => undefined)}
          />
          <Row label="状态">
            <Badge tone="ok">正常</Badge> <Badge tone="warn">追赶中</Badge> <Badge tone="bad">出错</Badge>{" "}
            <Badge tone="idle">未运行</Badge>
          </Row>
          <Row label="外发">
            <Switch checked={on} onChange={setOn} label="允许外发" />
          </Row>
          <Row label="时间">
            <TimeTags value={times} onChange={setTimes} />
          </Row>
          <ProgressBar done={4200} total={10000} />
          <ProgressText label="正在同步" done={4200} total={10000} />
        </Card>
        <Card title="回复助手" tone="warn">
          <Button kind="primary" onClick={readConfig}>
            读取配置
          </Button>
          <Button kind="danger">退出登录</Button>
          {error && <ErrorBox error={error} onClose={() => setError("")} />}
          <RunStatus state={{ running: true, runningText: "正在保存…" }} />
          <Notice kind="warn">外发总开关已关闭。</Notice>
        </Card>
        <Card title="同步">
          <SyncFailureGuide failure={{ code: "control_request_timeout", retryable: true, rawError: "deadline" }} />
          <HolderCheck registered={["智能体 A", "编辑器 B"]} checking={false} holders={[{ pid: 41, client: "编辑器 B" }]} onRecheck={() => undefined} />
        </Card>
      </main>
    </div>
  );
}

startRuntime();
void themeStore.init();
Object.assign(window, { shell: { Assistant, Manager, assistantError, themeStore } });
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
