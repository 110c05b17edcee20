import { useCallback, useEffect, useRef, useState } from "react";
import { Assistant } from "../replyApi";
import { errorText } from "../ui/format";
import { ConfirmDialog } from "../ui/widgets";
import { recheckRequestError, NO_RECHECK_SUPPORT, type HostStatus, type RequestState } from "./hostStatus";

/** The install confirmation shared by the host card, the input-method page and the guide. */
export function InstallDialog(props: { onConfirm: () => unknown; onClose: () => void }) {
  return (
    <ConfirmDialog title="安装 Quornell 输入法" confirmText="继续" onConfirm={props.onConfirm} onClose={props.onClose}>
      <p>请先把当前输入法切到别的输入法（比如 ABC），再继续。</p>
      <p>旧版本会被移到废纸篓，用户词典不受影响。</p>
    </ConfirmDialog>
  );
}

/** The screen-permission re-check request and how the following statuses move its state. */
export function useScreenRecheck(poll: { status: HostStatus | null; begin(): void; end(): void }) {
  const [request, setRequest] = useState<RequestState>("none");
  const [message, setMessage] = useState("");
  const requestRef = useRef<RequestState>("none");
  const set = (s: RequestState) => {
    requestRef.current = s;
    setRequest(s);
  };

  useEffect(() => {
    const s = poll.status;
    if (!s || requestRef.current !== "accepted") return;
    const state = s.screenRecovery?.state;
    if (s.screenRecoverySupported !== true || !(state === "checking" || state === "succeeded" || state === "failed")) {
      set("none");
      setMessage("检查状态已变化，请重新检查。" + (s.screenRecoverySupported !== true ? NO_RECHECK_SUPPORT : ""));
    } else if (state === "checking") {
      setMessage("");
    } else {
      set("none");
    }
  }, [poll.status]);

  const recheck = useCallback(async () => {
    if (requestRef.current === "sending") return;
    poll.begin();
    set("sending");
    setMessage("");
    try {
      await Assistant.hostRecheckScreenPermission();
      set("accepted");
    } catch (err) {
      if (errorText(err).includes("screen_recheck_in_progress")) set("accepted");
      else {
        set("none");
        setMessage(recheckRequestError(err));
      }
    } finally {
      poll.end();
    }
  }, [poll]);

  return { request, message, recheck };
}
