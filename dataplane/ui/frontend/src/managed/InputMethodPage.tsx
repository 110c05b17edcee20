import { useCallback, useEffect, useRef, useState } from "react";
import { Assistant } from "../replyApi";
import { Badge, Button, Card, ConfirmDialog, Notice } from "../ui/widgets";
import { usePolling } from "./PollingResource";
import { requestId, settingsCall } from "./settingsCall";
import { imeErrorText } from "./imeErrors";
import { InstallDialog } from "./hostParts";
import { INSTALL_SUCCESS_PAGE, findStep, installErrorText, type HostStatus, type HostStep } from "./hostStatus";
import type { UnsavedChangesRegistry } from "./navigation";

// The input method's own settings: every write names the revision it was edited from and is followed by its
// operation until the input method reports the outcome.

export interface FieldRecord {
  editable?: boolean;
  saved?: number | null;
  effective?: number | null;
  source?: string;
  revision?: string;
  targetToken?: string;
  reason?: string;
}

export interface Operation {
  id?: string;
  state?: string;
  savedRevision?: string;
  error?: string;
}

export interface ImeReply {
  instanceId?: string;
  caps?: string[];
  settings?: Record<string, FieldRecord | undefined>;
  runtime?: { engine?: string; sourceEnabled?: string; maintenanceBusy?: boolean };
  operation?: Operation | null;
}

type Field = "fontPoint" | "pageSize" | "candidateMode" | "candidateTab" | "candidateAutoExpand" | "generateShortcut";

interface FieldSpec {
  field: Field;
  label: string;
  hint: string;
  range?: [number, number];
  choices?: [string, string];
}

const FIELDS: Readonly<Record<Field, FieldSpec>> = {
  fontPoint: { field: "fontPoint", label: "候选字号", hint: "范围 10–40，默认 16", range: [10, 40] },
  pageSize: { field: "pageSize", label: "每页候选词数", hint: "范围 1–10，仅作用于当前输入方案", range: [1, 10] },
  candidateMode: { field: "candidateMode", label: "操作模式", hint: "常用模式：↓ 展开候选、方向键移动、Esc 先收起", choices: ["常用模式", "经典键盘模式"] },
  candidateTab: { field: "candidateTab", label: "Tab 键行为", hint: "逐项选择，或展开 / 收起候选", choices: ["逐项选择", "展开 / 收起"] },
  candidateAutoExpand: { field: "candidateAutoExpand", label: "翻页自动展开", hint: "向后翻页时自动展开多行候选", choices: ["翻页保持单行", "向后翻页自动展开"] },
  generateShortcut: { field: "generateShortcut", label: "手动生成草稿快捷键", hint: "在微信空输入框中主动起草下一句；默认 Control + G", choices: ["Control + G", "Control + Shift + G"] },
};

const SOURCE_TEXT: Readonly<Record<string, string>> = {
  explicit: "用户设置",
  default: "默认值",
  schema_patch: "当前方案补丁",
  schema: "方案配置",
  global: "全局配置",
};

const OPERATION_TEXT: Readonly<Record<string, string>> = {
  saving: "正在保存…",
  saved_pending_apply: "已保存，将在你停顿打字后自动生效",
  applying: "正在应用新设置，请稍候…",
  applied: "已生效，下次打字即使用新设置",
  waiting: "等待打字停顿后开始维护…",
  succeeded: "维护已完成",
};
// "applied", "succeeded" and "failed" are final: the input method has ended the operation.
const IN_PROGRESS = new Set(["saving", "saved_pending_apply", "applying", "waiting"]);

export function operationInProgress(op: Operation | null | undefined): boolean {
  return !!op?.state && IN_PROGRESS.has(op.state);
}

interface Edit {
  text: string;
  base: FieldRecord;
  instance: string;
}

function rangeOf(spec: FieldSpec): [number, number] {
  return spec.range ?? [0, 1];
}

/** The edit as an integer in its range, or undefined. */
export function parseEdit(spec: FieldSpec, text: string): number | undefined {
  if (!/^\s*-?\d+\s*$/.test(text)) return undefined;
  const value = Number(text.trim());
  const [lo, hi] = rangeOf(spec);
  return Number.isSafeInteger(value) && value >= lo && value <= hi ? value : undefined;
}

function alreadySaved(edit: Edit, record: FieldRecord | undefined, instance: string, op: Operation | null | undefined): boolean {
  return (
    !!record &&
    edit.instance === instance &&
    op?.savedRevision !== undefined &&
    op.savedRevision === record.revision &&
    record.saved !== null &&
    record.saved !== undefined &&
    String(record.saved) === edit.text.trim()
  );
}

function conflicts(edit: Edit, record: FieldRecord | undefined, instance: string, op: Operation | null | undefined): boolean {
  if (alreadySaved(edit, record, instance, op)) return false;
  return edit.instance !== instance || edit.base.revision !== record?.revision || edit.base.targetToken !== record?.targetToken;
}

function valueText(spec: FieldSpec, value: number | null | undefined): string {
  if (value === null || value === undefined) return "无法确认";
  if (spec.choices) return value === 0 || value === 1 ? spec.choices[value] : "不支持的值";
  return String(value);
}

function shortcutText(value: number | null | undefined): string {
  return value === 1 ? "Control + Shift + G" : "Control + G";
}

export default function InputMethodPage(props: { registry?: UnsavedChangesRegistry; hidden?: boolean }) {
  const writing = useRef(false);
  const fetcher = useCallback(
    () => (writing.current ? Promise.reject(new Error("busy")) : settingsCall<ImeReply>("InputMethodSettings")),
    [],
  );
  const resource = usePolling(fetcher);
  const [data, setData] = useState<ImeReply | null>(null);
  const [edits, setEdits] = useState<Partial<Record<Field, Edit>>>({});
  const [operation, setOperation] = useState<Operation | null>(null);
  const [followId, setFollowId] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState(false);
  const [message, setMessage] = useState("");
  const [maintain, setMaintain] = useState<"deploy" | "sync" | null>(null);
  const [hostStep, setHostStep] = useState<HostStep | undefined>(undefined);
  const [installDialog, setInstallDialog] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installMessage, setInstallMessage] = useState("");
  const [keyboardError, setKeyboardError] = useState("");
  const instanceRef = useRef("");
  const lastInstance = useRef("");

  // Each new reply: a restart forgets the followed operation; edits already saved go.
  useEffect(() => {
    const reply = resource.value;
    if (!reply) {
      if (resource.failed && !writing.current) setData(null);
      return;
    }
    const instance = reply.instanceId ?? "";
    if (instance && lastInstance.current && instance !== lastInstance.current) {
      setSaving(false);
      setMessage("输入法已重新启动。旧操作不会重放；编辑值已保留，请核对当前设置。");
    }
    if (instance) lastInstance.current = instance;
    instanceRef.current = instance;
    const op = reply.operation ?? null;
    setOperation(op);
    setFollowId(op?.id ?? null);
    setEdits((cur) => {
      let changed = false;
      const next: Partial<Record<Field, Edit>> = {};
      for (const [f, e] of Object.entries(cur) as Array<[Field, Edit]>) {
        if (alreadySaved(e, reply.settings?.[f], instance, op)) changed = true;
        else next[f] = e;
      }
      return changed ? next : cur;
    });
    setFailure(false);
    setData(reply);
  }, [resource.value, resource.failed]);

  // Follow the operation each second while it is in progress.
  const following = followId !== null && operationInProgress(operation);
  useEffect(() => {
    if (!following || !followId) return;
    const instance = instanceRef.current;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout>;
    const ask = async () => {
      try {
        const answer = await settingsCall<{ instanceId?: string; operation?: Operation }>("InputMethodOperation", followId, instance);
        if (stopped) return;
        if (instanceRef.current !== instance || (answer.instanceId && answer.instanceId !== instance)) return;
        const op = answer.operation ?? null;
        setOperation(op);
        if (!operationInProgress(op)) {
          void resource.refresh();
          return;
        }
      } catch {
        if (stopped) return;
        setMessage("无法确认操作进度，请刷新保存值与实际值。");
        void resource.refresh();
      }
      timer = setTimeout(ask, 1000);
    };
    timer = setTimeout(ask, 1000);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [following, followId]); // eslint-disable-line react-hooks/exhaustive-deps

  // The host's input-method step, read whenever the settings become unreadable.
  const unreadable = data === null && !saving;
  const readHostStep = useCallback(() => {
    Assistant.hostStatus<HostStatus>().then((s) => setHostStep(findStep(s, "ime")), () => setHostStep(undefined));
  }, []);
  useEffect(() => {
    if (unreadable && resource.failed) readHostStep();
  }, [unreadable, resource.failed, readHostStep]);

  const busy = saving || failure || operationInProgress(operation) || data?.runtime?.maintenanceBusy === true;
  const caps = data?.caps ?? [];
  const settings = data?.settings ?? {};
  const candidateOffered =
    caps.includes("ime.candidate-controls") && !!settings.candidateMode && !!settings.candidateTab && !!settings.candidateAutoExpand;
  const shortcutOffered = caps.includes("ime.shortcut-settings") && !!settings.generateShortcut;
  const modeValue = edits.candidateMode ? parseEdit(FIELDS.candidateMode, edits.candidateMode.text) : settings.candidateMode?.saved;

  const offered = (f: Field): boolean => {
    if (f === "candidateMode" || f === "candidateTab" || f === "candidateAutoExpand") return candidateOffered;
    if (f === "generateShortcut") return shortcutOffered;
    return !!settings[f];
  };
  const editable = (f: Field): boolean => {
    if (!offered(f) || settings[f]?.editable !== true) return false;
    if ((f === "candidateTab" || f === "candidateAutoExpand") && modeValue !== 0) return false;
    return true;
  };

  // Unsaved changes keep the page registered.
  const dirty = Object.keys(edits).length > 0 || saving || failure;
  const savingRef = useRef(saving);
  savingRef.current = saving;
  useEffect(() => {
    const registry = props.registry;
    if (!registry) return;
    if (!dirty) {
      registry.remove("input-method", "settings");
      return;
    }
    registry.set("input-method", "settings", () => {
      if (savingRef.current) return;
      setEdits({});
      setFailure(false);
    });
  }, [dirty, props.registry]);
  useEffect(() => () => props.registry?.remove("input-method", "settings"), [props.registry]);

  const write = async (kind: "save" | "apply" | "maintain", field?: Field, action?: "deploy" | "sync") => {
    if (!data || writing.current || busy) return;
    const instance = instanceRef.current;
    let value: number | undefined;
    let record: FieldRecord | undefined;
    if (field) {
      if (!editable(field)) return;
      record = settings[field];
      if (kind === "save") {
        const edit = edits[field];
        if (!edit) return;
        value = parseEdit(FIELDS[field], edit.text);
        if (value === undefined) return;
        if (edit.instance !== instance || edit.base.revision !== record?.revision) {
          setMessage("设置或输入方案已变化，请先核对并采用当前修订，再保存你的编辑值。");
          return;
        }
      }
    }
    writing.current = true;
    setSaving(true);
    setMessage("");
    setMaintain(null);
    resource.invalidate();
    await resource.waitForIdle();
    try {
      let answer: { instanceId?: string; accepted?: boolean; operationId?: string };
      if (kind === "maintain") {
        answer = await settingsCall("InputMethodMaintain", action, requestId(), instance);
      } else {
        const change: Record<string, unknown> = {
          instanceId: instance,
          requestId: requestId(),
          field,
          expectedRevision: record?.revision ?? "",
        };
        if (kind === "save") change.value = value;
        if (record?.targetToken) change.targetToken = record.targetToken;
        answer = await settingsCall(kind === "save" ? "InputMethodSave" : "InputMethodApply", change);
      }
      if ((answer.instanceId && answer.instanceId !== instance) || instanceRef.current !== instance) {
        setMessage("输入法实例已变化，请重新读取设置。");
      } else if (!answer.accepted || !answer.operationId) {
        throw new Error("operation_unknown");
      } else {
        setOperation({ id: answer.operationId, state: kind === "maintain" ? "waiting" : kind === "apply" ? "applying" : "saving" });
        setFollowId(answer.operationId);
      }
    } catch (err) {
      setMessage(imeErrorText(err));
      setFailure(true);
    } finally {
      resource.invalidate();
      await resource.waitForIdle();
      writing.current = false;
      await resource.refresh();
      setSaving(false);
    }
  };

  const install = async () => {
    setInstalling(true);
    setInstallMessage("正在安装输入法…");
    try {
      await Assistant.hostInstallInputMethod();
      setInstallMessage(INSTALL_SUCCESS_PAGE);
    } catch (err) {
      setInstallMessage(installErrorText(err));
    } finally {
      setInstalling(false);
      readHostStep();
      void resource.refresh();
    }
  };

  const openKeyboard = async () => {
    setKeyboardError("");
    try {
      await Assistant.openSystemSettings("input-sources");
    } catch {
      setKeyboardError("请手动打开系统设置 › 键盘 › 输入法。");
    }
  };

  const row = (f: Field) => {
    const spec = FIELDS[f];
    const record = settings[f];
    const edit = edits[f];
    const canEdit = editable(f);
    const instance = instanceRef.current;
    const shownText = edit ? edit.text : record?.saved !== null && record?.saved !== undefined ? String(record.saved) : "";
    const differs = record?.saved !== null && record?.saved !== undefined && record.effective !== record.saved;
    const parsed = edit ? parseEdit(spec, edit.text) : undefined;
    const invalid = !!edit && parsed === undefined;
    const conflict = !!edit && conflicts(edit, record, instance, operation);
    const setText = (text: string) =>
      setEdits((cur) => ({ ...cur, [f]: { text, base: cur[f]?.base ?? record ?? {}, instance: cur[f]?.instance ?? instance } }));
    let why = "";
    if (!canEdit && record && offered(f)) {
      const [lo, hi] = rangeOf(spec);
      const out = (v: number | null | undefined) => typeof v === "number" && (v < lo || v > hi);
      if (spec.range && (record.reason === "custom_value" || out(record.saved) || out(record.effective))) why = "自定义值，使用文件配置。";
      else if (f === "pageSize" && record.reason === "not_ready") why = "当前方案无法确认，请先使用目标输入方案后刷新。";
      else if (record.editable !== true) why = imeErrorText(record.reason || "unsupported_config");
    }
    return (
      <div className="field-row" key={f} data-field={f}>
        <div className="field-label">
          <label htmlFor={`ime-${f}`}>{spec.label}</label>
          <div className="hint">{spec.hint}</div>
        </div>
        <div className="field-control">
          {spec.range ? (
            <input
              id={`ime-${f}`}
              type="number"
              inputMode="numeric"
              min={spec.range[0]}
              max={spec.range[1]}
              value={shownText}
              disabled={!canEdit || saving}
              onChange={(ev) => setText(ev.target.value)}
            />
          ) : (
            <div className="segmented" role="radiogroup" id={`ime-${f}`}>
              {spec.choices!.map((label, i) => (
                <button
                  key={i}
                  type="button"
                  role="radio"
                  aria-checked={shownText === String(i)}
                  className={shownText === String(i) ? "segment selected" : "segment"}
                  disabled={!canEdit || saving}
                  onClick={() => setText(String(i))}
                >
                  {label}
                </button>
              ))}
            </div>
          )}
          {differs && (
            <div className="hint">
              已保存：{valueText(spec, record?.saved)} · 当前生效：{valueText(spec, record?.effective)}（
              {Object.hasOwn(SOURCE_TEXT, record?.source ?? "") ? SOURCE_TEXT[record!.source!] : "文件配置"}）
            </div>
          )}
          {why && <div className="hint">{why}</div>}
          {invalid && <div className="field-error">请输入范围内的整数。</div>}
          {conflict && (
            <div className="field-conflict">
              输入法配置已更新，你的编辑已保留。
              <Button
                onClick={() => setEdits((cur) => ({ ...cur, [f]: { text: edit!.text, base: record ?? {}, instance } }))}
              >
                基于最新配置继续保存
              </Button>
            </div>
          )}
          {(edit || differs) && (
            <div className="field-actions">
              <Button kind="primary" disabled={!canEdit || conflict || busy || !edit || invalid} onClick={() => write("save", f)}>
                保存并应用
              </Button>
              {differs && (
                <Button disabled={!canEdit || !!edit || busy} onClick={() => write("apply", f)}>
                  应用已保存值
                </Button>
              )}
              {edit && (
                <Button
                  disabled={saving}
                  onClick={() =>
                    setEdits((cur) => {
                      const next = { ...cur };
                      delete next[f];
                      return next;
                    })
                  }
                >
                  放弃
                </Button>
              )}
            </div>
          )}
        </div>
      </div>
    );
  };

  const op = operation;
  let opLine = "";
  if (op?.state) {
    if (op.state === "failed") opLine = (op.savedRevision ? "已保存，但尚未应用。" : "未确认保存。") + (op.error ? imeErrorText(op.error) : "");
    else opLine = Object.hasOwn(OPERATION_TEXT, op.state) ? OPERATION_TEXT[op.state] : "操作结果无法确认";
  }
  const engine = data?.runtime?.engine;
  const shortcutValue = edits.generateShortcut
    ? parseEdit(FIELDS.generateShortcut, edits.generateShortcut.text)
    : (settings.generateShortcut?.effective ?? settings.generateShortcut?.saved);

  return (
    <div className="page ime-page" hidden={props.hidden}>
      <header className="page-header">
        <h1>输入法</h1>
        <Button onClick={() => resource.refresh()}>刷新</Button>
      </header>
      <p className="page-lead">普通打字与候选设置独立工作，无需配置回复助手。</p>
      {unreadable && resource.failed && (
        <Card>
          {hostStep?.action === "install_ime" ? (
            <Notice kind="warn">
              {hostStep.level === "bad" ? "尚未安装 Quornell 输入法。请先安装输入法，再去系统设置中启用。" : hostStep.detail}{" "}
              <Button kind={hostStep.level === "bad" ? "primary" : "ghost"} disabled={installing} onClick={() => setInstallDialog(true)}>
                {hostStep.level === "bad" ? "安装输入法" : "更新输入法"}
              </Button>
            </Notice>
          ) : (
            <Notice kind="warn">
              无法读取输入法设置。请在系统设置中启用并切换一次 Quornell 输入法。 <Button onClick={openKeyboard}>打开键盘设置</Button>
            </Notice>
          )}
          {keyboardError && <p className="field-error">{keyboardError}</p>}
        </Card>
      )}
      {installMessage && <Notice>{installMessage}</Notice>}
      {data && engine !== "ready" && (
        <p className="engine-line">
          输入引擎 <Badge tone="warn">{engine === "starting" ? "正在启动" : engine === "failed" ? "需要处理" : "无法确认"}</Badge>{" "}
          {data.runtime?.sourceEnabled === "yes" ? "输入源已启用" : "请检查系统输入源"}
        </p>
      )}
      {message && <p className="message-line" role="status">{message}</p>}
      {opLine && <p className="operation-line">{opLine}</p>}
      <Card title="候选显示">
        {row("fontPoint")}
        {row("pageSize")}
      </Card>
      <Card title="候选操作习惯">
        {candidateOffered ? (
          <>
            {row("candidateMode")}
            <details>
              <summary>更多候选选项</summary>
              {modeValue !== 0 && <p className="hint">以下选项仅在常用模式下生效。</p>}
              {row("candidateTab")}
              {row("candidateAutoExpand")}
            </details>
          </>
        ) : (
          <p className="hint">当前输入法版本尚不支持候选操作设置，请更新后刷新。</p>
        )}
      </Card>
      <Card title="快捷键速查">
        {shortcutOffered ? row("generateShortcut") : <p className="hint">当前输入法版本尚不支持切换手动生成快捷键，请更新后刷新。</p>}
        <h3>微信草稿快捷键（在微信空输入框中生效）</h3>
        <dl className="shortcuts">
          <dt>Tab</dt><dd>弹出草稿列表（不直接插入正文）</dd>
          <dt>空格</dt><dd>插入第 1 条草稿（列表已弹出时）</dd>
          <dt>1–6</dt><dd>按编号插入对应草稿</dd>
          <dt>Esc</dt><dd>收起草稿列表（仅隐藏，不删除草稿）</dd>
          <dt>{shortcutText(shortcutValue)}</dt><dd>手动生成一条新草稿</dd>
        </dl>
        <details>
          <summary>查看日常打字快捷键</summary>
          <dl className="shortcuts">
            <dt>左 / 右 Shift</dt><dd>单按将已敲字母上屏并切换中英文</dd>
            <dt>↓ / ↑ / ← / →</dt><dd>常用模式下展开多行候选并移动高亮</dd>
            <dt>Tab / Shift + Tab</dt><dd>拼音输入时展开 / 收起候选，或逐项选择</dd>
            <dt>Esc</dt><dd>多行候选展开时先收起，再按取消当前拼写</dd>
            <dt>- / = 、 , / . 、 PageUp / PageDown</dt><dd>候选翻页</dd>
            <dt>Control + `</dt><dd>打开输入偏好菜单（简繁、全半角等）</dd>
          </dl>
        </details>
      </Card>
      <details>
        <summary>高级：词库维护</summary>
        <Card title="词库与输入维护">
          <div className="field-actions">
            <Button disabled={!data || busy} onClick={() => setMaintain("deploy")}>刷新词库配置…</Button>
            <Button disabled={!data || busy} onClick={() => setMaintain("sync")}>同步个人词库…</Button>
          </div>
          <p className="hint">仅处理本机输入配置与个人词库，不联网；维护期间中文输入会短暂中断。</p>
        </Card>
      </details>
      {maintain && (
        <ConfirmDialog
          title={maintain === "deploy" ? "刷新词库配置" : "同步本机个人词库"}
          confirmText="开始维护"
          onConfirm={() => write("maintain", undefined, maintain)}
          onClose={() => setMaintain(null)}
        >
          <p>请先完成当前打字和选稿操作。维护期间中文输入会短暂中断。</p>
        </ConfirmDialog>
      )}
      {installDialog && <InstallDialog onConfirm={install} onClose={() => setInstallDialog(false)} />}
    </div>
  );
}
