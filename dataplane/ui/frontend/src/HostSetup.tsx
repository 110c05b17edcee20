import { useState, type ReactNode } from "react";
import { Assistant } from "./replyApi";
import { Badge, Button, Card, Notice } from "./ui/widgets";
import { InstallDialog, useScreenRecheck } from "./managed/hostParts";
import { dataStepDetail, type OverviewSource } from "./dashboard/state";
import {
  INSTALL_SUCCESS_SETUP,
  SCREEN_INSTRUCTION,
  givenUpRetryText,
  installErrorText,
  UNKNOWN_UNTIL_BACK,
  screenView,
  stepAsKnown,
  stepLevel,
  useHostStatusPoll,
  type AssistantView,
  type HostStep,
} from "./managed/hostStatus";

/** The card "Quornell 运行环境": the host's setup steps, their actions and the screen-permission re-check. */
/** `source`: the WeChat source of the data overview, whose stage the data step tells while the store is not synced. */
/** `assistant`: what the window holds of the assistant, against which the steps the host works out
 * from its status are read (absent: the host's steps stand). `givenUpNotice`: false where
 * the page already says that components were given up, next to the restart. */
export default function HostSetup(props: {
  onNavigate?: (page: string) => void;
  source?: OverviewSource;
  assistant?: AssistantView;
  givenUpNotice?: boolean;
}) {
  const poll = useHostStatusPoll();
  const screen = useScreenRecheck(poll);
  const [installing, setInstalling] = useState(false);
  const [installMessage, setInstallMessage] = useState("");
  const [dialog, setDialog] = useState(false);
  const [openError, setOpenError] = useState("");
  const status = poll.status;
  const view = screenView(status, screen.request);

  const install = async () => {
    setInstalling(true);
    setInstallMessage("正在安装输入法…");
    try {
      await Assistant.hostInstallInputMethod();
      setInstallMessage(INSTALL_SUCCESS_SETUP);
    } catch (err) {
      setInstallMessage(installErrorText(err));
    } finally {
      setInstalling(false);
      poll.pollNow();
    }
  };

  const open = async (pane: string, failure: string) => {
    setOpenError("");
    try {
      await Assistant.openSystemSettings(pane);
    } catch {
      setOpenError(failure);
    }
  };

  const steps: HostStep[] = (status?.steps ?? []).map((s) => stepAsKnown(s, props.assistant, status));
  if (status && !steps.some((s) => s.id === "screen")) {
    steps.push({ id: "screen", title: "屏幕录制", level: "unknown", detail: "", action: "" });
  }

  const action = (step: HostStep): ReactNode => {
    if (step.id === "screen") {
      return (
        <>
          <Button onClick={() => open("screen-recording", "无法打开系统设置，请手动前往“隐私与安全性 › 屏幕录制”允许 Quornell 录屏。")}>打开系统设置</Button>
          <Button disabled={view.recheckDisabled} onClick={screen.recheck}>
            {view.checking ? "正在检查权限…" : "重新检查权限"}
          </Button>
        </>
      );
    }
    switch (step.action) {
      case "open_disk":
        return <Button onClick={() => open("full-disk-access", "请手动打开“系统设置 › 隐私与安全性 › 完全磁盘访问权限”。")}>打开系统设置</Button>;
      case "open_keyboard":
        return <Button onClick={() => open("input-sources", "请手动打开“系统设置 › 键盘 › 输入法”。")}>打开键盘设置</Button>;
      case "install_ime":
        return (
          <Button kind={step.level === "bad" ? "primary" : "ghost"} disabled={installing} onClick={() => setDialog(true)}>
            {step.level === "bad" ? "安装输入法" : "更新输入法"}
          </Button>
        );
      case "go_assistant":
        return <Button onClick={() => props.onNavigate?.("assistant")}>前往回复助手</Button>;
      default:
        return null;
    }
  };

  return (
    <Card title="Quornell 运行环境" className="host-setup">
      <p className="hint">
        Quornell 只生成草稿，发送始终由你自己操作。切到 Quornell 输入法会自动启动后台组件；也可从应用程序或 Spotlight 打开 Quornell 进入设置。
      </p>
      {poll.failed && <Notice kind="warn">无法读取主应用状态，正在重试查询；若持续失败，请重新打开 Quornell。</Notice>}
      {installMessage && <Notice>{installMessage}</Notice>}
      {openError && <Notice kind="warn">{openError}</Notice>}
      {props.givenUpNotice !== false && (status?.givenUp?.length ?? 0) > 0 && (
        <Notice kind="warn">有后台组件反复退出，请在下方点击“重启后台组件”恢复。{givenUpRetryText(status)}</Notice>
      )}
      <div className="step-list">
        {steps.map((step) => {
          const isScreen = step.id === "screen";
          const level = isScreen ? view.level : step.level;
          const badge =
            step.id === "outbound" && step.level !== UNKNOWN_UNTIL_BACK
              ? step.detail.includes("是开的") ? { label: "已开启", tone: "ok" as const } : { label: "已关闭", tone: "idle" as const }
              : stepLevel(level);
          return (
            <div className="step-row" key={step.id} data-step={step.id}>
              <div className="step-main">
                <div className="step-title">
                  {step.title} <Badge tone={badge.tone}>{badge.label}</Badge>
                </div>
                <div className="step-detail">
                  {isScreen ? view.detail : step.id === "data" ? dataStepDetail(step.detail, step.level, props.source) : step.detail}
                </div>
                {isScreen && view.level !== "ok" && <div className="hint">{SCREEN_INSTRUCTION}</div>}
                {isScreen && (screen.message || view.message) && (
                  <div className="step-live" aria-live="polite">{screen.message || view.message}</div>
                )}
              </div>
              <div className="step-actions">{action(step)}</div>
            </div>
          );
        })}
      </div>
      {dialog && <InstallDialog onConfirm={install} onClose={() => setDialog(false)} />}
    </Card>
  );
}
