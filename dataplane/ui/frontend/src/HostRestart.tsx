import { useEffect, useRef, useState } from "react";
import { Assistant } from "./replyApi";
import { errorText } from "./ui/format";
import { Button, ConfirmDialog, Notice, Spinner } from "./ui/widgets";
import {
  BORROWED_TEXT,
  givenUpRetryText,
  restartErrorText,
  restartFailureOver,
  restartRequestError,
  useHostStatusPoll,
  type HostStatus,
  type RequestState,
} from "./managed/hostStatus";

const KNOWN_RESTART = new Set(["idle", "restarting", "succeeded", "failed"]);

/** Whether the host's failed restart is over: once a status reads normal for what its error names, the
 * failure stays over until the host reports another restart. */
function useFailureOver(status: HostStatus | null): boolean {
  const over = useRef(false);
  if (status) {
    if (status.restart?.state !== "failed") over.current = false;
    else if (restartFailureOver(status)) over.current = true;
  }
  return over.current;
}

/** Asks the host to restart the background components; every status it reads goes to `onStatus`.
 * `givenUpNotice`: false where the page already says, beside this control, that components were given up. */
export default function HostRestart(props: { onStatus?: (status: HostStatus | null) => void; givenUpNotice?: boolean }) {
  const poll = useHostStatusPoll(props.onStatus);
  const [request, setRequest] = useState<RequestState>("none");
  const [requestError, setRequestError] = useState("");
  const [dialog, setDialog] = useState(false);
  const requestRef = useRef<RequestState>("none");
  const set = (s: RequestState) => {
    requestRef.current = s;
    setRequest(s);
  };
  const status = poll.status;
  const restartState = status?.restart?.state;
  const failureOver = useFailureOver(status);

  useEffect(() => {
    if (!status) return;
    if (restartState === "restarting") setRequestError("");
    if (requestRef.current === "accepted" && (restartState === "succeeded" || restartState === "failed")) set("none");
  }, [status, restartState]);

  const known = restartState !== undefined && KNOWN_RESTART.has(restartState);
  const inProgress = request !== "none" || restartState === "restarting";
  const borrowed = status?.dataService === "borrowed";
  const screenChecking = status?.screenRecovery?.state === "checking";
  const withIme = status?.restart?.includesInputMethod === true;
  const supported = status?.restartSupported === true;
  const disabled = inProgress || screenChecking || !supported || !known || borrowed;

  const restart = async () => {
    setDialog(false);
    poll.begin();
    setRequestError("");
    set("sending");
    try {
      await Assistant.hostRestartBackground();
      set("accepted");
    } catch (err) {
      if (errorText(err).includes("restart_in_progress")) set("accepted");
      else {
        set("none");
        setRequestError(restartRequestError(err));
      }
    } finally {
      poll.end();
    }
  };

  return (
    <div className="host-restart">
      <Button kind="danger" disabled={disabled} onClick={() => setDialog(true)}>
        重启后台组件…
      </Button>
      <p className="hint">后台服务由 Quornell 管理，关闭设置窗口后继续运行。</p>
      {request === "sending" && (
        <p className="status-line"><Spinner />正在提交重启请求，等待主程序确认…</p>
      )}
      {request !== "sending" && inProgress && (
        <p className="status-line">
          <Spinner />正在重启{withIme ? "输入法与后台组件" : "后台组件"}，请稍候；设置窗口会保持打开。
        </p>
      )}
      {!status && !poll.failed && !requestError && request !== "sending" && <p className="hint">正在读取运行状态…</p>}
      {poll.failed && <Notice kind="warn">无法确认后台组件状态，正在重试查询；若持续失败，请重新打开 Quornell。</Notice>}
      {status && !supported && <Notice kind="warn">当前主程序版本不支持重启后台组件，请更新应用。</Notice>}
      {status && supported && !known && <Notice kind="warn">暂时无法识别重启状态，请更新应用后再试。</Notice>}
      {props.givenUpNotice !== false && status && !inProgress && (status.givenUp?.length ?? 0) > 0 && (
        <Notice kind="warn">有后台组件反复退出，可点击上方按钮尝试重启恢复。{givenUpRetryText(status)}</Notice>
      )}
      {borrowed && <Notice kind="warn">{BORROWED_TEXT}</Notice>}
      {screenChecking && <Notice>正在检查屏幕权限，请等待检查结束后再重启后台组件。</Notice>}
      {restartState === "succeeded" && !requestError && request === "none" && (
        <Notice>{withIme ? "重启已完成。输入法、同步与权限状态会自动刷新。" : "后台组件已重新启动，各项状态会自动刷新。"}</Notice>
      )}
      {restartState === "failed" && request === "none" && !failureOver && (
        <div className="error-box" role="alert">{restartErrorText(status?.restart?.error)}</div>
      )}
      {requestError && <div className="error-box" role="alert">{requestError}</div>}
      {/* The confirmation goes away whenever the restart becomes unavailable. */}
      {dialog && !disabled && (
        <ConfirmDialog title="重启后台组件" confirmText="确认重启" danger onConfirm={restart} onClose={() => setDialog(false)}>
          <p>
            {withIme
              ? "输入法、正在进行的同步与生成会短暂中断，重启后继续工作。"
              : "正在进行的同步与生成会中断，后台恢复后继续工作；当前主应用版本不包含输入法重启。"}
          </p>
          <p>设置窗口保持运行，配置、用户词典、数据与外发开关不变。有效草稿按原有校验规则恢复，不保证每条恢复。</p>
        </ConfirmDialog>
      )}
    </div>
  );
}
