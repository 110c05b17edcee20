import { useRef, useState, type ReactNode } from "react";
import { Assistant } from "../replyApi";
import { Badge, Button, Card, Notice } from "../ui/widgets";
import HostSetup from "../HostSetup";
import HostRestart from "../HostRestart";
import { AccountPanel } from "../reply/ModelsSources";
import { InstallDialog, useScreenRecheck } from "./hostParts";
import {
  INSTALL_SUCCESS_PAGE,
  SCREEN_INSTRUCTION,
  findStep,
  givenUpRetryText,
  installErrorText,
  screenView,
  stepAsKnown,
  useHostStatusPoll,
  type AssistantView,
  type HostStep,
} from "./hostStatus";
import { imeErrorText } from "./imeErrors";
import { requestId, settingsCall } from "./settingsCall";
import { type WechatSourceView } from "./summary";
import { PartialSyncNotice } from "../dashboard/common";
import { dataStepDetail } from "../dashboard/state";
import type { Tone } from "../ui/texts";

// The first-run guide: input method and permissions, the account, WeChat data and the reply assistant; the
// completed steps go to the host's setup progress.

export interface SetupSnapshot {
  progress?: {
    inputCompleted?: boolean;
    assistantCompleted?: boolean;
    assistantDeferred?: boolean;
    legacyCompleted?: boolean;
    revision?: number;
  };
  instanceId?: string;
  autoPrompt?: boolean;
  inputCheck?: string;
  assistantCheck?: string;
}

function badge(level: string | undefined): { label: string; tone: Tone } {
  if (level === "ok") return { label: "已通过", tone: "ok" };
  if (level === "warn") return { label: "待处理", tone: "warn" };
  if (level === "bad") return { label: "未完成", tone: "bad" };
  return { label: "检查中", tone: "idle" };
}

export default function SetupGuide(props: {
  snapshot: SetupSnapshot | undefined;
  source: WechatSourceView | undefined;
  loggedIn: boolean;
  email?: string;
  accountSupported: boolean;
  /** What the window holds of the assistant (absent: the host's steps stand). */
  assistant?: AssistantView;
  refresh: () => Promise<unknown>;
  navigate: (page: string) => unknown;
  close: () => void;
  onLogin?: () => unknown;
  /** Shows a note in the window once the guide has left for another page (the guide's own line goes with it). */
  announce?: (note: string) => void;
}) {
  const refreshRef = useRef(props.refresh);
  refreshRef.current = props.refresh;
  const poll = useHostStatusPoll(() => void refreshRef.current());
  const screen = useScreenRecheck(poll);
  const [busy, setBusy] = useState(false);
  const [conflict, setConflict] = useState(false);
  const [message, setMessage] = useState("");
  const [installDialog, setInstallDialog] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [openError, setOpenError] = useState("");

  const snap = props.snapshot;
  const status = poll.status;
  const givenUp = (status?.givenUp?.length ?? 0) > 0;
  const hostIme = findStep(status, "ime");
  const ime = hostIme && stepAsKnown(hostIme, props.assistant, status);
  const disk = findStep(status, "disk");
  const hostData = findStep(status, "data");
  const data = hostData && stepAsKnown(hostData, props.assistant, status);
  const model = findStep(status, "model");
  const location = findStep(status, "location");
  const view = screenView(status, screen.request);
  const inputReady = snap?.inputCheck === "passed";
  const diskReady = disk?.level === "ok";
  const screenReady = view.level === "ok";
  const envReady = inputReady && diskReady && screenReady;
  const assistantPassed = snap?.assistantCheck === "passed";
  const progress = snap?.progress ?? {};
  const off = busy || conflict;

  const update = async (action: string, base: SetupSnapshot): Promise<SetupSnapshot> =>
    settingsCall<SetupSnapshot>("SettingsSetupUpdate", action, base.progress?.revision ?? 0, requestId(), base.instanceId ?? "");

  const rereadAfterFailure = async () => {
    setConflict(true);
    try {
      await settingsCall("SettingsSetup");
      setConflict(false);
    } catch {
      // The flag stays until a read succeeds.
    }
  };

  const complete = async (closeAfter: boolean) => {
    if (!snap || off) return;
    setBusy(true);
    setMessage("");
    try {
      let base = snap;
      if (inputReady && !progress.inputCompleted) base = await update("complete-input", base);
      if (!closeAfter && props.loggedIn && assistantPassed && !progress.assistantCompleted) {
        await update("complete-assistant", base);
      }
      if (closeAfter) props.close();
      else {
        setMessage("设置进度已保存。");
        await props.navigate("assistant");
        props.announce?.("设置进度已保存。");
      }
    } catch (err) {
      setMessage(imeErrorText(err));
      await rereadAfterFailure();
    } finally {
      setBusy(false);
      void props.refresh();
    }
  };

  const reread = async () => {
    try {
      await settingsCall("SettingsSetup");
      setConflict(false);
      setMessage("");
      void props.refresh();
    } catch {
      setMessage("仍无法确认进度，请稍后重新读取。");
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

  const install = async () => {
    setInstalling(true);
    try {
      await Assistant.hostInstallInputMethod();
      setMessage(INSTALL_SUCCESS_PAGE);
    } catch (err) {
      setMessage(installErrorText(err));
    } finally {
      setInstalling(false);
      poll.pollNow();
    }
  };

  const imeRow = (
    <StepRow
      key="ime"
      title={ime?.action === "install_ime" ? "1.1 安装输入法" : "1.1 在系统设置中启用输入法"}
      level={inputReady ? "ok" : ime?.level}
      detail={inputReady && ime?.level !== "ok" ? "已安装并已启用。" : ime?.detail || "正在检查输入法安装与启用状态…"}
    >
      {ime?.action === "install_ime" ? (
        <Button kind={ime.level === "bad" ? "primary" : "ghost"} disabled={installing || off} onClick={() => setInstallDialog(true)}>
          {ime.level === "bad" ? "安装输入法" : "更新输入法"}
        </Button>
      ) : (
        !inputReady && <Button onClick={() => open("input-sources", "请手动打开“系统设置 › 键盘 › 输入法”。")}>打开键盘设置</Button>
      )}
    </StepRow>
  );
  const diskRow = (
    <StepRow key="disk" title="1.2 完全磁盘访问权限" level={disk?.level} detail={disk?.detail || "正在检查完全磁盘访问权限…"}>
      {!diskReady && (
        <Button kind={inputReady ? "primary" : "ghost"} onClick={() => open("full-disk-access", "请手动打开“系统设置 › 隐私与安全性 › 完全磁盘访问权限”。")}>
          打开系统设置
        </Button>
      )}
    </StepRow>
  );
  const screenRow = (
    <StepRow key="screen" title="1.3 屏幕录制权限" level={view.level} detail={findStep(status, "screen") ? view.detail : SCREEN_INSTRUCTION} live={screen.message || view.message}>
      {!screenReady && (
        <>
          <Button kind={inputReady && diskReady ? "primary" : "ghost"} onClick={() => open("screen-recording", "请手动打开“系统设置 › 隐私与安全性 › 屏幕录制”。")}>
            打开系统设置
          </Button>
          <Button disabled={view.recheckDisabled} onClick={screen.recheck}>{view.checking ? "正在检查权限…" : "重新检查权限"}</Button>
        </>
      )}
    </StepRow>
  );
  // Step 3's badge; the lead says the same of the sync.
  const syncBadge = progress.assistantCompleted ? "已完成" : assistantPassed ? "已就绪" : "待完成";
  const inputOnly = (
    <Button disabled={off} onClick={() => complete(true)}>暂不登录，仅使用输入法</Button>
  );

  return (
    <section className="setup-guide" aria-label="首次设置">
      <header className="page-header">
        <h1>{props.loggedIn ? "完成 Quornell 设置" : "开始使用 Quornell"}</h1>
        <Button onClick={props.close}>退出引导</Button>
      </header>
      <p className="page-lead">
        {props.loggedIn
          ? syncBadge === "待完成"
            ? "已登录 Quornell。完成微信聊天记录同步后，即可在微信中使用回复草稿。"
            : "已登录 Quornell，微信聊天记录已同步，可以在微信中使用回复草稿。"
          : envReady
            ? "输入法与系统权限已就绪，请登录或注册 Quornell 账号。未登录时也可独立使用输入法打字。"
            : "只需两步即可开始使用：先启用输入法与系统权限，再登录账号。未登录时也可独立使用输入法打字。"}
      </p>
      {location?.level === "bad" && <Notice kind="warn">请先移动应用位置：{location.detail}</Notice>}
      {!snap && <Notice>暂时无法读取设置进度，你可以直接按下面清单继续操作。</Notice>}
      {poll.failed && <Notice kind="warn">无法读取主应用状态，正在重试查询；若持续失败，请重新打开 Quornell。</Notice>}
      {givenUp && props.loggedIn && (
        <Notice kind="warn">
          有后台组件反复退出，请前往「状态与维护」重启后台组件。{givenUpRetryText(status)}{" "}
          <Button onClick={() => props.navigate("diagnostics")}>前往状态与维护</Button>
        </Notice>
      )}
      {/* Without the assistant the window reads as logged out and 状态与维护 cannot open: the restart is here. */}
      {givenUp && !props.loggedIn && <HostRestart />}
      {props.loggedIn && props.source && <PartialSyncNotice source={props.source} />}
      {message && <p className="message-line" role="status">{message}</p>}
      {openError && <p className="field-error">{openError}</p>}
      {conflict && (
        <p>
          <Button onClick={reread}>重新读取进度</Button>
        </p>
      )}

      {envReady ? (
        <details className="disclosure">
          <summary>
            1. 安装输入法并授予系统权限 <Badge tone="ok">已就绪</Badge>
          </summary>
          <Card title="已完成的环境准备">{[imeRow, diskRow, screenRow]}</Card>
        </details>
      ) : (
        <Card title="1. 安装输入法并授予系统权限" actions={<Badge tone={envReady ? "ok" : "warn"}>{envReady ? "已就绪" : "待完成"}</Badge>}>
          <p className="hint">完成输入法启用与两项系统权限后，将自动进入登录步骤。</p>
          {[imeRow, diskRow, screenRow]}
          <div className="field-actions">
            {ime && ime.action !== "install_ime" && <Button onClick={() => props.navigate("input-method")}>前往输入法设置</Button>}
            {!props.loggedIn && inputReady && inputOnly}
          </div>
        </Card>
      )}

      {!props.loggedIn && envReady && (
        <Card title="2. 登录或注册 Quornell" actions={<Badge tone="warn">待完成</Badge>}>
          <p className="hint">登录成功后将继续引导微信同步与回复助手设置（内测期新注册需填写邀请码）。</p>
          {props.accountSupported ? <AccountPanel supported onChange={props.onLogin ?? props.refresh} /> : <p className="hint">账号服务正在准备，请稍候。</p>}
          {inputOnly}
        </Card>
      )}
      {props.loggedIn && (
        <details className="disclosure">
          <summary>
            2. Quornell 账号 <Badge tone="ok">{props.email ? "已登录 · " + props.email : "已登录"}</Badge>
          </summary>
          <Card title="当前账号">
            <p className="hint">左下角的账号入口显示当前账号，也可在那里退出登录。</p>
          </Card>
        </details>
      )}

      {props.loggedIn && (
        <Card
          title="3. 微信数据同步"
          actions={
            <Badge tone={syncBadge === "待完成" ? "warn" : "ok"}>{syncBadge}</Badge>
          }
        >
          <StepRow title="微信聊天记录同步" level={data?.level} detail={dataStepDetail(data?.detail ?? "", data?.level, props.source)}>
            <Button kind={data?.level === "ok" ? "ghost" : "primary"} onClick={() => props.navigate("wechat")}>前往微信同步</Button>
          </StepRow>
          {model?.level === "bad" && <Notice kind="warn">{model.detail}</Notice>}
        </Card>
      )}

      {props.loggedIn && (
        <Card title="4. 配置回复助手并开始使用" actions={<Badge tone={assistantPassed ? "ok" : "idle"}>{assistantPassed ? "已就绪" : "待同步"}</Badge>}>
          <p className="hint">
            在「回复助手」里开启常用联系人或群聊的自动出稿。回到微信输入框：按 <b>Tab</b> 查看草稿列表，按 <b>空格</b> / <b>1–6</b> 插入，按 <b>Esc</b> 收起，按{" "}
            <b>Control + G</b> 随时手动生成。
          </p>
          {assistantPassed ? (
            <Button kind="primary" disabled={off} onClick={() => complete(false)}>
              {progress.assistantCompleted ? "进入回复助手" : "完成设置，开始使用"}
            </Button>
          ) : (
            <Button onClick={() => props.navigate("assistant")}>先去看看回复助手</Button>
          )}
        </Card>
      )}

      {!snap && !status && <HostSetup onNavigate={props.navigate} />}
      {installDialog && <InstallDialog onConfirm={install} onClose={() => setInstallDialog(false)} />}
    </section>
  );
}

function StepRow(props: { title: string; level: string | undefined; detail: string; live?: string; children?: ReactNode }) {
  const b = badge(props.level);
  return (
    <div className="step-row">
      <div className="step-main">
        <div className="step-title">
          {props.title} <Badge tone={b.tone}>{b.label}</Badge>
        </div>
        <div className="step-detail">{props.detail}</div>
        {props.live && <div className="step-live" aria-live="polite">{props.live}</div>}
      </div>
      <div className="step-actions">{props.children}</div>
    </div>
  );
}

export type { HostStep };
