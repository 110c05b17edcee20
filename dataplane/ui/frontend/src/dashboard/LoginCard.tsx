// The WeChat login card: the environment checks with their fixes, the login dialog and the running login.
import { useCallback, useEffect, useRef, useState } from "react";
import { Manager, on } from "../runtime";
import { errorText } from "../ui/format";
import { restartHint, useHost } from "../host";
import { Badge, Button, ConfirmDialog, ErrorBox, Notice } from "../ui/widgets";

export interface LoginView {
  running: boolean;
  done: boolean;
  error: string;
  lines: string[];
}

export interface EnvironmentCheck {
  id: string;
  label: string;
  status: "ok" | "warn" | "fail";
  detail?: string;
  fix?: string;
}

/** A login error as the card shows it. */
export function loginErrorText(error: unknown, managed: boolean): string {
  const text = errorText(error);
  if (text.includes("source_access_denied")) {
    return "macOS 没有允许 Quornell 读取微信数据，无法建立同步连接。请按下面“微信数据读取权限”的提示授权后重试。";
  }
  if (text.includes("login_helper_unavailable")) {
    return "无法启动微信连接组件。请确认 Quornell 已拖入「应用程序」文件夹，或在「状态与维护」重启后台组件后重试。";
  }
  return managed ? "无法完成微信连接检查或操作。请重新检查运行环境；若持续失败，请前往「状态与维护」。" : text;
}

const STAGE_TEXT: Readonly<Record<string, string>> = Object.freeze({
  preparing: "正在准备本机只读连接环境（通常需要 20–60 秒，请耐心等待）",
  launching: "环境准备完成，正在启动授权登录窗口",
  launched: "登录窗口已启动，请准备扫码确认",
  login_window_visible: "登录窗口已出现，请用手机扫码确认",
  verifying: "扫码完成，正在校验并建立本机只读连接",
  complete: "连接完成，正在校验",
  failed: "失败",
});

/** One line of the login output as the card shows it. */
export function loginLineText(line: string, managed: boolean): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(line);
  } catch {
    parsed = undefined;
  }
  if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
    const { stage, error } = parsed as { stage?: unknown; error?: unknown };
    if (stage === "failed" && typeof error === "string" && error) {
      return managed ? loginErrorText(error, true) : "失败：" + error;
    }
    if (typeof stage === "string" && Object.hasOwn(STAGE_TEXT, stage)) return STAGE_TEXT[stage];
  }
  return managed ? "正在处理登录，请等待状态更新。" : line;
}

const FIX: Readonly<Record<string, { label: string; method: "InstallCommandLineTools" | "OpenPrivacySettings" | "PreparePython" }>> = {
  install_clt: { label: "安装命令行工具", method: "InstallCommandLineTools" },
  open_privacy: { label: "打开隐私设置", method: "OpenPrivacySettings" },
  prepare_python: { label: "准备运行环境", method: "PreparePython" },
};

const STATUS_BADGE = { ok: ["通过", "ok"], warn: ["注意", "warn"], fail: ["未满足", "bad"] } as const;

interface PythonCandidate {
  path: string;
  trusted?: boolean;
}

async function trustedPython(): Promise<string> {
  const list = (await Manager.FindPythons()) as PythonCandidate[] | null;
  return (list ?? []).find((p) => p.trusted)?.path ?? "";
}

export function LoginCard(props: {
  serviceRunning: boolean;
  onDone?: () => unknown;
  onStart?: () => unknown;
  onSources?: () => unknown;
}) {
  const { managed, product } = useHost();
  const [view, setView] = useState<LoginView>({ running: false, done: false, error: "", lines: [] });
  const [checks, setChecks] = useState<EnvironmentCheck[] | null>(null);
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [dialog, setDialog] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const onDone = useRef(props.onDone);
  onDone.current = props.onDone;

  const readChecks = useCallback(async () => {
    try {
      setChecks(((await Manager.LoginEnvironment()) as EnvironmentCheck[] | null) ?? []);
    } catch (err) {
      setError(loginErrorText(err, managed));
    }
  }, [managed]);

  useEffect(() => {
    let alive = true;
    void readChecks();
    Manager.WechatLoginState().then(
      (v) => alive && v && setView(v as LoginView),
      () => {},
    );
    const off = on("wechat-login", (data) => {
      if (!alive || !data) return;
      const next = data as LoginView;
      setView(next);
      if (next.done) void onDone.current?.();
    });
    return () => {
      alive = false;
      off();
    };
  }, [readChecks]);

  useEffect(() => {
    if (!view.running) {
      setElapsed(0);
      return;
    }
    const began = Date.now();
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - began) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [view.running]);

  const fix = async (check: EnvironmentCheck) => {
    setError("");
    setNote("");
    const known = check.fix ? FIX[check.fix] : undefined;
    try {
      if (known) {
        await Manager[known.method]();
        if (check.fix === "install_clt") setNote("已打开苹果的安装窗口：请在其中点“安装”，装完后点“重新检查”。");
        else if (check.fix === "open_privacy")
          setNote(
            "已打开系统设置：请在“完全磁盘访问权限”列表里打开 " + product + "（列表里没有就点“+”添加），然后退出并重新打开 " +
              product + "；若后台仍不可用，可" + restartHint(managed) + "。",
          );
        else setNote("登录用 Python 运行环境已准备好。");
      }
    } catch (err) {
      setError(loginErrorText(err, managed));
    }
    await readChecks();
  };

  const start = async () => {
    setError("");
    try {
      let python = await trustedPython();
      if (!python) {
        setNote("正在自动准备内置运行环境…");
        try {
          await Manager.PreparePython();
          python = await trustedPython();
        } finally {
          setNote("");
        }
      }
      if (!python) throw new Error("内置运行环境暂不可用，请重新检查环境");
      await Manager.StartWechatLogin(python);
    } catch (err) {
      const text = errorText(err);
      setError(text === "内置运行环境暂不可用，请重新检查环境" ? text : loginErrorText(err, managed));
    }
  };

  const shown = (checks ?? []).filter((c) => !(managed && c.id === "python" && c.fix === "prepare_python"));
  const blocked = checks === null || shown.some((c) => c.status === "fail");
  const warnings = shown.filter((c) => c.status === "warn");

  if (view.running) {
    const last = view.lines.length ? loginLineText(view.lines[view.lines.length - 1], managed) : STAGE_TEXT.preparing;
    return (
      <div className="login-card running">
        <Notice>
          {"连接进行中：" + last + (elapsed > 0 ? `（已用时 ${elapsed} 秒）` : "")}
        </Notice>
        <ol className="login-steps">
          <li>等待弹出微信授权登录窗口（如未自动置前，可用 Cmd+Tab 切换查找）。</li>
          <li>
            如果先弹出 <strong>“Import data from Weixin (Beta)?”</strong>（是否导入数据），请点 <strong>Do Not Import（不导入）</strong>。
          </li>
          <li>然后用手机微信扫码确认。</li>
          <li>确认后请稍候片刻，窗口会自动关闭并完成校验，请勿手动关闭。</li>
        </ol>
        <Button kind="danger" onClick={() => Manager.CancelWechatLogin().catch((err) => setError(loginErrorText(err, managed)))}>
          取消
        </Button>
      </div>
    );
  }

  return (
    <div className="login-card">
      {view.done && (
        <div className="login-done">
          <p>微信连接完成 ✓</p>
          {props.serviceRunning ? (
            managed ? (
              <p>正在自动开始同步最近 14 天聊天记录并建立索引，无需额外操作。</p>
            ) : (
              <p>
                下一步：到来源页选择微信账号和同步范围（如果列表为空，先点“重新发现账号”）。
                {props.onSources && <Button onClick={props.onSources}>前往来源页</Button>}
              </p>
            )
          ) : (
            <p>
              下一步：<strong>先启动后台服务</strong>，账号和同步范围只有服务运行后才能在来源页选择。
              {props.onStart && (
                <Button kind="primary" onClick={props.onStart}>
                  启动服务
                </Button>
              )}
            </p>
          )}
        </div>
      )}
      {!view.running && view.error && <ErrorBox error={loginErrorText(view.error, managed)} />}
      <h3>环境检查</h3>
      <div className="login-checks">
        {shown.map((c) => {
          const [label, tone] = STATUS_BADGE[c.status] ?? ["注意", "warn"];
          return (
            <div className="row login-check" key={c.id}>
              <span className="row-label">{c.label}</span>
              <span className="row-value">
                <Badge tone={tone}>{label}</Badge> {c.detail}
                {c.status === "fail" && c.fix && (
                  <Button kind="primary" onClick={() => fix(c)}>
                    {FIX[c.fix]?.label ?? "修复"}
                  </Button>
                )}
              </span>
            </div>
          );
        })}
      </div>
      {note && <p className="note">{note}</p>}
      {error && <ErrorBox error={error} onClose={() => setError("")} />}
      <div className="actions">
        <Button
          onClick={() => {
            setError("");
            return readChecks();
          }}
        >
          重新检查
        </Button>
        <Button kind="primary" disabled={blocked} onClick={() => setDialog(true)}>
          {view.done ? "重新扫码连接…" : "扫码连接微信…"}
        </Button>
      </div>
      {dialog && (
        <ConfirmDialog title="扫码连接微信" confirmText="确认并开始" onConfirm={start} onClose={() => setDialog(false)}>
          <p>将弹出独立的微信授权登录窗口，用手机微信扫码确认一次即可建立本机只读同步连接。</p>
          <ul>
            <li>原版微信与本地聊天记录均保持只读，不会被修改。</li>
            <li>校验完成后会自动恢复同步服务并开始同步最近聊天记录。</li>
          </ul>
          <p>接下来你要做的：</p>
          <ol>
            <li>点“确认并开始”后，等待微信授权登录窗口弹出。</li>
            <li>
              若先出现“Import data from Weixin (Beta)?”，请点 <strong>Do Not Import（不导入）</strong>。
            </li>
            <li>用手机微信扫码确认，等待自动完成即可。</li>
          </ol>
          {warnings.map((c) => (
            <Notice kind="warn" key={c.id}>
              {c.label + "：" + (c.detail ?? "")}
            </Notice>
          ))}
        </ConfirmDialog>
      )}
    </div>
  );
}
