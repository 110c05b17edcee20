import { useEffect, useRef, useState } from "react";
import { Assistant, assistantError } from "../replyApi";
import { errorText } from "../ui/format";
import { MessageText, explained, type ExplainedError } from "../ui/errorDetail";
import { sourceError, useUnsavedEntry } from "./fields";
import { Badge, Button, Card, ConfirmDialog, Notice, Segmented, Switch } from "../ui/widgets";
import type { UnsavedChangesRegistry } from "../managed/navigation";
import {
  MODEL_PRESETS,
  OFFICIAL_PROVIDER_ID,
  VOICE_PRESETS,
  presetFor,
  recommendModel,
  voicePresetFor,
  type ModelPreset,
} from "./models";
import { mediaErrorText, modelAddressError, modelListText, shownAddressError, sourceAddressError, testResultText, voiceAddressError, voiceTestText } from "./modelsText";
import { SaveOutcome, useForgetOutcome } from "./saveOutcome";
import { useTypedEdit } from "./storedEdit";
import type { SaveOrigin } from "./shared";
import { sourceLinks, sourceUnlinkPatch } from "./SourcePicker";
import type { ExternalSource } from "../records/assistant";

// The "模型与资料源" tab: own model and voice services, external sources, voice and image understanding,
// agent parameters and the account panel.

export interface Provider {
  id: string;
  kind: string;
  baseURL: string;
  model: string;
  apiKey?: string;
}

export interface AssistantConfig {
  providers?: Provider[];
  generation?: { providerId?: string; [k: string]: unknown };
  voiceRecognition?: { enabled?: boolean; protocol?: string; baseURL?: string; model?: string; apiKey?: string };
  externalMcps?: ExternalSource[];
  agent?: { nodePath?: string; dshPath?: string; timeoutSeconds?: number; maxToolCalls?: number };
  [k: string]: unknown;
}

export interface AssistantStatus {
  accountSupported?: boolean;
  extMcpSupported?: boolean;
  agentSupported?: boolean;
  anthropicSupported?: boolean;
  accountLoggedIn?: boolean;
  agent?: { managed?: boolean; [k: string]: unknown };
  [k: string]: unknown;
}

/** Saves through the page's save routine (its outcome shows at `origin.at`); resolves whether it succeeded. */
export type SaveConfig = (patch: Partial<AssistantConfig>, note: string, origin?: SaveOrigin) => Promise<boolean>;

interface Unsaved {
  registry?: UnsavedChangesRegistry;
  page?: string;
}

/** Registers `key` on the page while `dirty` holds. */
function useUnsaved(u: Unsaved, key: string, dirty: boolean, discard: () => void) {
  useUnsavedEntry(u.registry, u.page ?? "assistant", key, dirty, discard);
}

function ownProviders(config: AssistantConfig): Provider[] {
  return (config.providers ?? []).filter((p) => p.id !== OFFICIAL_PROVIDER_ID);
}

function editedProvider(config: AssistantConfig): Provider | undefined {
  const own = ownProviders(config);
  return own.find((p) => p.id === config.generation?.providerId) ?? own[0];
}

/** The patch that saves `provider`: never the official provider, the others with empty keys. */
export function modelSavePatch(config: AssistantConfig, provider: Provider): Partial<AssistantConfig> {
  const own = ownProviders(config);
  const list = own.map((p) => (p.id === provider.id ? provider : { ...p, apiKey: "" }));
  if (!own.some((p) => p.id === provider.id)) list.push(provider);
  return { providers: list, generation: { ...(config.generation ?? {}), providerId: provider.id } };
}

function ModelCard(props: { config: AssistantConfig; status: AssistantStatus; save: SaveConfig; disabled: boolean } & Unsaved) {
  const stored = editedProvider(props.config);
  const storedPreset = presetFor(stored);
  const edit = useTypedEdit({
    preset: storedPreset.id,
    kind: stored?.kind ?? storedPreset.kind,
    baseURL: stored?.baseURL ?? storedPreset.baseURL,
    model: stored?.model ?? storedPreset.defaultModel,
  });
  const { kind, baseURL, model } = edit.form;
  const preset = MODEL_PRESETS.find((p) => p.id === edit.form.preset) ?? storedPreset;
  const setKind = (v: string) => edit.set((f) => ({ ...f, kind: v }));
  const setBaseURL = (v: string) => edit.set((f) => ({ ...f, baseURL: v }));
  const setModel = (v: string) => edit.set((f) => ({ ...f, model: v }));
  const [key, setKey] = useState("");
  const [models, setModels] = useState<string[] | null>(null);
  const [manual, setManual] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [message, setMessage] = useState<string | ExplainedError>("");
  const [fetching, setFetching] = useState(false);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);

  const reset = () => {
    edit.discard();
    setKey("");
    setModels(null);
    setMessage("");
  };
  const storedKey = stored?.apiKey ?? "";
  const keyStoredHere = storedKey !== "" && preset.id === storedPreset.id;
  const supportedKind = kind === "openai-compatible" || (kind === "anthropic-compatible" && props.status.anthropicSupported === true);
  const addressError = modelAddressError(baseURL);
  const addressOk = addressError === "";
  const changed = !stored || kind !== stored.kind || baseURL !== stored.baseURL || model !== stored.model || key !== "";
  const valid = supportedKind && addressOk && model.trim() !== "" && (keyStoredHere || key !== "");
  useUnsaved(props, "model", changed && (key !== "" || !!stored), reset);

  const choose = (p: ModelPreset) => {
    setModels(null);
    setMessage("");
    edit.set((f) => (p.id === "custom" ? { ...f, preset: p.id } : { preset: p.id, kind: p.kind, baseURL: p.baseURL, model: p.defaultModel }));
  };

  const providerForCall = (): Provider => ({ id: stored?.id ?? "p1", kind, baseURL: baseURL.trim(), model: model.trim(), apiKey: key });

  // A list that arrives after a later save or test no longer speaks for the form.
  const turn = useRef(0);
  const fetchModels = async (recommend: boolean) => {
    setFetching(true);
    const mine = ++turn.current;
    try {
      const r = (await Assistant.listProviderModels(providerForCall())) as { ok?: boolean; models?: string[]; httpStatus?: number; reason?: string };
      if (mine !== turn.current) return;
      const list = r.ok && Array.isArray(r.models) ? r.models : null;
      setModels(list);
      let rec: string | undefined;
      if (list && list.length > 0 && recommend) {
        rec = recommendModel(list, preset.defaultModel);
        setModel(rec);
      }
      setMessage(modelListText(r, rec));
    } catch (err) {
      if (mine === turn.current) setMessage(explained("获取模型列表失败：" + assistantError(err), err));
    } finally {
      setFetching(false);
    }
  };

  // Once after loading: a key stored later (by a save of this card) does not fetch again.
  useEffect(() => {
    if (storedKey && modelAddressError(stored?.baseURL ?? "") === "") void fetchModels(false);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const save = async () => {
    setSaving(true);
    turn.current++;
    setMessage("");
    try {
      if (await props.save(modelSavePatch(props.config, providerForCall()), "模型配置已保存。", { at: "model", what: "模型配置" })) setKey("");
    } finally {
      setSaving(false);
    }
  };

  const test = async () => {
    setTesting(true);
    turn.current++;
    try {
      const r = (await Assistant.testProvider(providerForCall())) as { ok?: boolean; latencyMs?: number; httpStatus?: number; reason?: string };
      setMessage(testResultText(r));
    } catch (err) {
      setMessage(explained("无法执行测试：" + assistantError(err), err));
    } finally {
      setTesting(false);
    }
  };

  const pill = storedKey && stored?.model ? `使用中：${storedPreset.label} · ${stored.model}` : "尚未配置";
  const off = props.disabled || saving;
  const options = models ? (models.includes(model) || model === "" ? models : [...models, model]) : null;
  return (
    <Card title="模型配置" actions={<Badge tone={storedKey && stored?.model ? "ok" : "idle"}>{pill}</Badge>}>
      <div className="preset-grid">
        {MODEL_PRESETS.map((p) => (
          <button key={p.id} type="button" className={p.id === preset.id ? "preset selected" : "preset"} disabled={off} onClick={() => choose(p)}>
            {p.label}
          </button>
        ))}
      </div>
      <Button onClick={() => setAdvanced((a) => !a)}>{advanced ? "收起高级设置 ▴" : "高级设置 ▾"}</Button>
      {(advanced || preset.id === "custom") && (
        <>
          <label className="field">
            <span>接口格式</span>
            <select value={kind} disabled={off} onChange={(ev) => setKind(ev.target.value)}>
              <option value="openai-compatible">OpenAI 兼容</option>
              <option value="anthropic-compatible" disabled={props.status.anthropicSupported !== true}>
                Anthropic Messages 兼容{props.status.anthropicSupported !== true ? "（未支持）" : ""}
              </option>
              {kind !== "openai-compatible" && kind !== "anthropic-compatible" && (
                <option value={kind} disabled>{kind === "" ? "空格式" : kind}（未支持）</option>
              )}
            </select>
          </label>
          <label className="field">
            <span>接口地址</span>
            <input value={baseURL} disabled={off} onChange={(ev) => setBaseURL(ev.target.value)} placeholder="https://api.example.com/v1" />
            {!addressOk && <span className="field-error">{addressError}</span>}
          </label>
        </>
      )}
      {!supportedKind && <Notice kind="warn">当前接口格式尚未支持，请更新助手或更换为支持的格式。</Notice>}
      <label className="field">
        <span>API 密钥{keyStoredHere && <code className="masked">{storedKey}</code>}</span>
        <input
          type="password"
          value={key}
          disabled={off}
          placeholder={keyStoredHere ? "已保存，留空不修改" : preset.keyHint}
          onChange={(ev) => setKey(ev.target.value)}
          onBlur={() => key !== "" && addressOk && !models && void fetchModels(true)}
        />
      </label>
      <label className="field">
        <span>模型</span>
        {options && !manual ? (
          <select
            value={model}
            disabled={off}
            onChange={(ev) => (ev.target.value === "\u0000manual" ? setManual(true) : setModel(ev.target.value))}
          >
            {options.map((m) => (
              <option key={m} value={m}>{m}</option>
            ))}
            <option value={"\u0000manual"}>手动输入模型名…</option>
          </select>
        ) : (
          <input value={model} disabled={off} placeholder={preset.defaultModel || "输入模型名"} onChange={(ev) => setModel(ev.target.value)} />
        )}
      </label>
      {/* The list button comes last: leaving the key field relabels it, and nothing may shift under a click. */}
      <div className="field-actions">
        <Button kind="primary" disabled={off || !changed || !valid} onClick={save}>保存</Button>
        <Button disabled={off || testing || !valid} onClick={test}>{testing ? "测试中…" : "测试连接"}</Button>
        {changed && <Button disabled={off} onClick={reset}>放弃</Button>}
        <Button disabled={off || fetching || !addressOk || !(keyStoredHere || key !== "")} onClick={() => fetchModels(false)}>
          {fetching ? "获取中…" : "刷新模型列表"}
        </Button>
      </div>
      <SaveOutcome at="model" />
      {message && <div className="message-line" role="status"><MessageText message={message} /></div>}
    </Card>
  );
}

function VoiceCard(props: { config: AssistantConfig; status: AssistantStatus; save: SaveConfig; disabled: boolean } & Unsaved) {
  const stored = props.config.voiceRecognition ?? {};
  const storedPreset = voicePresetFor(stored.baseURL);
  const edit = useTypedEdit({
    enabled: stored.enabled === true,
    preset: storedPreset.id,
    protocol: stored.protocol ?? storedPreset.protocol,
    baseURL: stored.baseURL ?? storedPreset.baseURL,
    model: stored.model ?? storedPreset.defaultModel,
  });
  const form = { ...edit.form, preset: VOICE_PRESETS.find((p) => p.id === edit.form.preset) ?? storedPreset };
  const setForm = edit.set;
  const [key, setKey] = useState("");
  const [advanced, setAdvanced] = useState(false);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const accounts = props.status.accountSupported === true;
  const storedKey = stored.apiKey ?? "";
  const keyStoredHere = storedKey !== "" && form.preset.id === storedPreset.id;
  const addressError = voiceAddressError(form.baseURL);
  const addressOk = addressError === "";
  const complete = addressOk && form.model.trim() !== "" && (keyStoredHere || key !== "");
  const savable = !form.enabled || complete;
  const changed =
    form.enabled !== (stored.enabled === true) || form.baseURL !== (stored.baseURL ?? form.baseURL) || form.model !== (stored.model ?? form.model) || key !== "";
  useUnsaved(props, "voice", changed, () => {
    edit.discard();
    setKey("");
  });
  const configured = stored.enabled === true && !!stored.baseURL && !!stored.model && storedKey !== "";
  const pill = configured ? `已覆盖：${storedPreset.label} · ${stored.model}` : accounts ? "默认走 Quornell 服务" : "仅微信转文字 + 本地转写";
  const settings = () => ({ enabled: form.enabled, protocol: form.protocol, baseURL: form.baseURL.trim(), model: form.model.trim(), apiKey: key });
  const save = async () => {
    setBusy(true);
    setMessage("");
    try {
      const note = form.enabled
        ? "自定义语音识别模型已保存。"
        : accounts
          ? "已切换为默认使用 Quornell 官方语音服务。"
          : "已切换为仅使用微信自带转文字与本地转写。";
      if (await props.save({ voiceRecognition: settings() }, note, { at: "voice", what: "语音识别模型" })) setKey("");
    } finally {
      setBusy(false);
    }
  };
  const test = async () => {
    setBusy(true);
    try {
      setMessage(voiceTestText((await Assistant.testVoiceRecognition({ ...settings(), enabled: true })) as { ok?: boolean }));
    } catch {
      setMessage("无法发起连接测试，请确认回复助手正在运行。");
    } finally {
      setBusy(false);
    }
  };
  const off = props.disabled || busy;
  return (
    <Card title="语音识别模型（自带 API Key）" actions={<Badge tone={configured ? "ok" : "idle"}>{pill}</Badge>}>
      <Switch
        checked={form.enabled}
        disabled={off}
        label={<>使用自定义云端语音识别模型 <span className="hint">{form.enabled ? "已开启" : "使用默认服务"}</span></>}
        onChange={(on) => setForm((f) => ({ ...f, enabled: on }))}
      />
      <p className="hint">
        {accounts
          ? "关闭时默认使用 Quornell 官方语音服务；仅在需要自带语音 API Key 时开启。"
          : "优先使用微信自带转文字，其次调用此处配置的云端语音模型，最后回退本地转写。"}
      </p>
      {form.enabled && (
        <>
          <div className="field-label">语音识别平台</div>
          <div className="preset-grid three">
            {VOICE_PRESETS.map((p) => (
              <button
                key={p.id}
                type="button"
                className={p.id === form.preset.id ? "preset selected" : "preset"}
                disabled={off}
                onClick={() =>
                  setForm((f) => (p.id === "custom" ? { ...f, preset: p.id } : { ...f, preset: p.id, protocol: p.protocol, baseURL: p.baseURL, model: p.defaultModel }))
                }
              >
                {p.label}
              </button>
            ))}
          </div>
          <Button onClick={() => setAdvanced((a) => !a)}>{advanced ? "收起高级设置 ▴" : "高级设置 ▾"}</Button>
          {advanced && (
            <>
              <div className="field">
                <span>接口协议</span>
                <Segmented
                  value={form.protocol}
                  disabled={off}
                  options={[
                    { value: "audio-transcriptions", label: "标准语音转写接口" },
                    { value: "chat-input-audio", label: "多模态对话接口" },
                  ]}
                  onChange={(v) => setForm((f) => ({ ...f, protocol: v }))}
                />
              </div>
              <label className="field">
                <span>接口地址</span>
                <input value={form.baseURL} disabled={off} onChange={(ev) => setForm((f) => ({ ...f, baseURL: ev.target.value }))} />
                {!addressOk && <span className="field-error">{addressError}</span>}
              </label>
            </>
          )}
          <label className="field">
            <span>API 密钥{keyStoredHere && <code className="masked">{storedKey}</code>}</span>
            <input
              type="password"
              value={key}
              disabled={off}
              placeholder={keyStoredHere ? "已保存，留空不修改" : form.preset.id === "custom" ? "填写 API 密钥" : "API Key"}
              onChange={(ev) => setKey(ev.target.value)}
            />
          </label>
          <label className="field">
            <span>模型名称</span>
            <input value={form.model} disabled={off} onChange={(ev) => setForm((f) => ({ ...f, model: ev.target.value }))} />
          </label>
        </>
      )}
      <div className="field-actions">
        {form.enabled && <Button disabled={off || !complete} onClick={test}>测试连接</Button>}
        <Button kind="primary" disabled={off || !savable || !changed} onClick={save}>保存语音模型设置</Button>
      </div>
      <SaveOutcome at="voice" />
      {message && <p className="message-line" role="status">{message}</p>}
    </Card>
  );
}

/** An `externalMcps` entry. The assistant leaves empty fields out of its answer, so any may be absent. */
export type { ExternalSource } from "../records/assistant";

/** An entry as the assistant answered it, with every absent field at its value of a new entry. */
export function sourceFromAnswer(s: Partial<ExternalSource>): ExternalSource {
  const base = newSource();
  const filled = { ...base } as unknown as Record<string, unknown>;
  for (const [k, v] of Object.entries(s)) if (v !== undefined && v !== null) filled[k] = v;
  const out = filled as unknown as ExternalSource;
  return { ...out, enabled: s.enabled === true, allowedTools: Array.isArray(s.allowedTools) ? s.allowedTools : [] };
}

export const MAX_SOURCES = 20;
const NO_TOOLS_HINT = "还没有允许调用的工具，规则的「关联外部资料源」里不会列出它：点「编辑」›「读取可用工具」，勾选后保存。";
/** The rule for a source's address (sourceAddressError): the assistant's check, and a host and a port a connection can use. */
export function validSourceAddress(url: string): boolean {
  return sourceAddressError(url) === "";
}

function newSource(): ExternalSource {
  return { id: "", name: "", enabled: true, transport: "streamable-http", url: "", authType: "none", allowedTools: [], timeoutSeconds: 10, maxRetries: 0, maxCallsPerRun: 3, maxResponseBytes: 16384 };
}

/** The entry as it is saved or tested: trimmed, with an id, the header only for header authentication. */
export function normaliseSource(s: ExternalSource, typedSecret: string, now = Date.now()): ExternalSource {
  const id = s.id.trim() || "src_" + now.toString(36);
  const out: ExternalSource = { ...s, id, name: s.name.trim() || id, url: s.url.trim(), authSecret: s.authType === "none" ? "" : typedSecret.trim() };
  if (s.authType === "header") out.authHeader = (s.authHeader ?? "").trim();
  else delete out.authHeader;
  return out;
}

/** A tool as the assistant lists a source's tools. */
export interface SourceTool {
  name: string;
  description?: string;
  blocked?: boolean;
}

/** The tools of a server's list that can be used: those it does not mark as changing data. */
export function usableTools(tools: readonly SourceTool[]): SourceTool[] {
  return tools.filter((t) => !t.blocked);
}

/** The allowed tools that a read list does not offer for use: gone from the server, or blocked. */
export function staleTools(allowed: readonly string[], tools: readonly SourceTool[]): string[] {
  const usable = new Set(usableTools(tools).map((t) => t.name));
  return allowed.filter((n) => !usable.has(n));
}

/** The allowed tools that can be used: all of them while the server's list was not read on this page. */
export function usableToolCount(allowed: readonly string[], read: readonly SourceTool[] | undefined): number {
  return read ? allowed.length - staleTools(allowed, read).length : allowed.length;
}

function SourcesCard(props: { config: AssistantConfig; save: SaveConfig; disabled: boolean } & Unsaved) {
  const sources = (props.config.externalMcps ?? []).map(sourceFromAnswer);
  // The open editor: which entry, and as it read when opened (shown should the entry go from store).
  const [editing, setEditing] = useState<{ opened: ExternalSource; isNew: boolean; turn: number } | null>(null);
  const opens = useRef(0);
  const open = (opened: ExternalSource, isNew: boolean) => {
    setEditing({ opened, isNew, turn: ++opens.current });
    setUrlLeft(false);
  };
  const storedEntry = editing && (editing.isNew ? editing.opened : (sources.find((s) => s.id === editing.opened.id) ?? editing.opened));
  const typed = useTypedEdit<ExternalSource>(storedEntry ?? newSource(), editing ? String(editing.turn) : "");
  const [secret, setSecret] = useState("");
  const [tools, setTools] = useState<SourceTool[] | null>(null);
  // Allowed names the server did not list when its tools were read: shown, ticked, so they can be removed.
  const [gone, setGone] = useState<string[]>([]);
  // The tools each saved source's server listed when they were last read here, for the usable count.
  const [listed, setListed] = useState<Record<string, SourceTool[]>>({});
  const [message, setMessage] = useState("");
  const [editMessage, setEditMessage] = useState<string | ExplainedError>("");
  const [busy, setBusy] = useState(false);
  const forget = useForgetOutcome();
  // An open editor holds unsaved edits only once something is typed into it.
  const editorDirty = editing !== null && (secret !== "" || typed.dirty);
  useUnsaved(props, "sources", editorDirty, () => setEditing(null));
  // The entries as the assistant answered them, secrets empty (which keeps them): an entry the user did not
  // edit is sent as it was read, so that a save changes nothing of it.
  const answered = (props.config.externalMcps ?? []) as ExternalSource[];
  const stripped = (list: ExternalSource[]) => list.map((s) => ({ ...s, authSecret: "" }));
  const run = async (patch: ExternalSource[], ok: string, at = "sources", links: Partial<AssistantConfig> = {}, failed = "") => {
    setBusy(true);
    setMessage("");
    try {
      return await props.save({ ...links, externalMcps: patch }, ok, { at, what: "外部资料源", failed });
    } finally {
      setBusy(false);
    }
  };
  // Removing a source unlinks it from every rule and schedule in the same save.
  const remove = (s: ExternalSource) =>
    run(stripped(answered.filter((x) => x.id !== s.id)), "已移除外部资料源。", "sources", sourceUnlinkPatch(props.config, s.id));
  const [removing, setRemoving] = useState<ExternalSource | null>(null);
  const removal = removing && sourceLinks(props.config, removing.id);
  const off = props.disabled || busy;
  const edit = editing ? typed.form : undefined;
  const set = (change: Partial<ExternalSource>) => typed.set((e) => ({ ...e, ...change }));
  // Whether the address field was left since it was last entered: then its rule's message shows in full.
  const [urlLeft, setUrlLeft] = useState(false);
  const addressError = edit ? shownAddressError(edit.url, urlLeft) : "";
  const saveEntry = async () => {
    if (!edit) return;
    if (!edit.url.trim() || !(edit.name.trim() || edit.id.trim())) {
      setEditMessage("请填写资料源名称和连接地址。");
      return;
    }
    if (edit.authType === "header" && !(edit.authHeader ?? "").trim()) {
      setEditMessage("请填写请求头名称。");
      return;
    }
    if (!validSourceAddress(edit.url)) return;
    const entry = normaliseSource(edit, secret);
    const others = stripped(answered);
    // An entry removed elsewhere while its editor was open is saved again as edited, not dropped unseen.
    const known = others.some((s) => s.id === entry.id);
    const list = editing!.isNew || !known ? [...others, entry] : others.map((s) => (s.id === entry.id ? entry : s));
    if (await run(list, "外部资料源配置已保存。", "source-editor", {}, "保存失败：")) {
      if (tools) setListed((known) => ({ ...known, [entry.id]: tools }));
      setEditing(null);
      setSecret("");
    }
  };
  const testEntry = async () => {
    if (!edit) return;
    setBusy(true);
    try {
      const entry = normaliseSource(edit, secret);
      const r = (await Assistant.extMcpTest(entry)) as { serverName?: string } | null;
      const reached = "连接成功" + (r?.serverName ? `（${r.serverName}）` : "");
      // The test counts every tool the server lists; only those not blocked can be used.
      const usable = await Assistant.extMcpTools(entry).then(
        (list) => usableTools(Array.isArray(list) ? (list as SourceTool[]) : []).length,
        () => null,
      );
      setEditMessage(usable === null ? reached : reached + ` · 发现 ${usable} 个可用工具`);
    } catch (err) {
      setEditMessage(sourceError("连接失败：", err));
    } finally {
      setBusy(false);
    }
  };
  const readTools = async () => {
    if (!edit) return;
    setBusy(true);
    try {
      const answer = (await Assistant.extMcpTools(normaliseSource(edit, secret))) as SourceTool[];
      const list = Array.isArray(answer) ? answer : [];
      setTools(list);
      setGone(edit.allowedTools.filter((n) => !list.some((t) => t.name === n)));
      setEditMessage(list.length > 0 ? "" : "远端服务未返回任何可用查询工具。");
    } catch (err) {
      setEditMessage(sourceError("拉取工具列表失败：", err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card
      title="外部资料源"
      actions={
        <Button disabled={off || editing !== null || sources.length >= MAX_SOURCES} title={sources.length >= MAX_SOURCES ? "最多 " + MAX_SOURCES + " 个外部资料源" : undefined} onClick={() => { forget("source-editor"); open(newSource(), true); setSecret(""); setTools(null); setEditMessage(""); }}>
          + 添加资料源
        </Button>
      }
    >
      <p className="hint">连接你的订单系统、日历、CRM 或知识库，生成草稿时自动查询最新业务信息。仅允许调用你勾选的只读工具，不会修改外部数据。</p>
      {sources.length === 0 && <p className="hint">暂未添加外部资料源。</p>}
      {sources.map((s) => {
        const usable = usableToolCount(s.allowedTools, listed[s.id]);
        return (
        <div className="source-row" key={s.id}>
          <div>
            <strong>{s.name || s.id}</strong>{" "}
            <Badge tone={s.enabled && usable > 0 ? "ok" : "idle"}>
              {s.enabled ? `已启用 · ${usable} 个可用工具` : "已暂停"}
            </Badge>
            <div className="hint">{s.url}</div>
            {s.enabled && s.allowedTools.length === 0 && <div className="hint source-unoffered">{NO_TOOLS_HINT}</div>}
          </div>
          <Switch
            checked={s.enabled}
            disabled={off}
            onChange={(on) => run(stripped(answered).map((x) => (x.id === s.id ? { ...x, enabled: on } : x)), on ? "已启用该外部资料源。" : "已暂停该外部资料源。")}
          />
          <Button disabled={off} onClick={() => { forget("source-editor"); open(s, false); setSecret(""); setTools(null); setEditMessage(""); }}>编辑</Button>
          <Button
            kind="danger"
            disabled={off}
            onClick={() => (sourceLinks(props.config, s.id).rules > 0 ? setRemoving(s) : remove(s))}
          >
            移除
          </Button>
        </div>
        );
      })}
      {message && <p className="message-line" role="status">{message}</p>}
      <SaveOutcome at="sources" />
      {removing && removal && (
        <ConfirmDialog title="移除外部资料源" confirmText="确认移除" danger onClose={() => setRemoving(null)} onConfirm={() => remove(removing)}>
          <p>{"将移除「" + (removing.name || removing.id) + "」。" + removal.rules + " 条规则关联了它，移除后这些规则不再查询它。"}</p>
          {removal.fallbacks.length > 0 && (
            <p>{"以下定时计划只选了它作专属资料源，移除后改为沿用所在规则的资料源：" + removal.fallbacks.map((n) => "「" + n + "」").join("、") + "。"}</p>
          )}
        </ConfirmDialog>
      )}
      {/* A saved entry closes its editor: the outcome shows where the editor stood. */}
      {!edit && <SaveOutcome at="source-editor" />}
      {edit && (
        <div className="source-editor">
          <h3>{editing!.isNew ? "新增外部资料源" : "编辑：" + (edit.name || edit.id)}</h3>
          <label className="field"><span>资料源名称</span><input value={edit.name} placeholder="例如：订单查询系统 / 团队日历" onChange={(e) => set({ name: e.target.value })} /></label>
          <label className="field">
            <span>服务连接地址</span>
            <input
              value={edit.url}
              placeholder="https://mcp.example.com/mcp"
              aria-invalid={addressError !== "" || undefined}
              onChange={(e) => set({ url: e.target.value })}
              onFocus={() => setUrlLeft(false)}
              onBlur={() => setUrlLeft(true)}
            />
            {addressError && <span className="field-error">{addressError}</span>}
          </label>
          <div className="field">
            <span>认证方式</span>
            <Segmented
              value={edit.authType}
              options={[{ value: "none", label: "无需认证" }, { value: "bearer", label: "访问令牌（Token）" }, { value: "header", label: "自定义请求头" }]}
              onChange={(v) => set({ authType: v })}
            />
          </div>
          {edit.authType === "header" && (
            <label className="field"><span>请求头名称</span><input value={edit.authHeader ?? ""} placeholder="例如：X-API-Key" onChange={(e) => set({ authHeader: e.target.value })} /></label>
          )}
          {edit.authType !== "none" && (
            <label className="field">
              <span>密钥（留空保留已存密钥）</span>
              <input type="password" value={secret} placeholder={edit.authSecret ? `已保存（${edit.authSecret}）` : "输入认证凭据"} onChange={(e) => setSecret(e.target.value)} />
            </label>
          )}
          <div className="field-actions">
            <Button disabled={busy || !validSourceAddress(edit.url)} onClick={testEntry}>测试连接</Button>
            <Button disabled={busy || !validSourceAddress(edit.url)} onClick={readTools}>读取可用工具</Button>
          </div>
          {tools && (tools.length > 0 || gone.length > 0) && (
            <fieldset className="tool-list">
              <legend>勾选允许调用的只读工具（破坏性或非只读工具已自动禁用）</legend>
              {/* An allowed tool that is blocked now, or gone from the server, shows ticked until it is unticked. */}
              {tools.map((t) => (
                <label key={t.name} className="tool-row">
                  <input
                    type="checkbox"
                    disabled={t.blocked && !edit.allowedTools.includes(t.name)}
                    checked={edit.allowedTools.includes(t.name)}
                    onChange={(e) => set({ allowedTools: e.target.checked ? [...edit.allowedTools, t.name] : edit.allowedTools.filter((n) => n !== t.name) })}
                  />
                  {t.name} {t.blocked && <Badge tone="bad">非只读/已禁止</Badge>}
                  <span className="hint">{t.description}</span>
                </label>
              ))}
              {gone.map((name) => (
                <label key={name} className="tool-row">
                  <input
                    type="checkbox"
                    disabled={!edit.allowedTools.includes(name)}
                    checked={edit.allowedTools.includes(name)}
                    onChange={() => set({ allowedTools: edit.allowedTools.filter((n) => n !== name) })}
                  />
                  {name} <Badge tone="warn">远端已不再提供</Badge>
                </label>
              ))}
            </fieldset>
          )}
          {editMessage && <div className="message-line"><MessageText message={editMessage} /></div>}
          <div className="field-actions">
            <Button kind="primary" disabled={busy || props.disabled || (edit.url.trim() !== "" && !validSourceAddress(edit.url))} onClick={saveEntry}>保存服务</Button>
            <Button onClick={() => setEditing(null)}>取消</Button>
          </div>
          <SaveOutcome at="source-editor" />
        </div>
      )}
    </Card>
  );
}

interface MediaSnapshot {
  instanceId: string;
  configRevision: string | number;
  imageInputSupported?: boolean;
  media: { version?: number; audio?: { enabled?: boolean }; imageOCR?: { enabled?: boolean }; imageInput?: { enabled?: boolean } };
}

/** The voice and image switches, saved against the revision they were read at. */
export function MediaCard(props: Unsaved) {
  const [snap, setSnap] = useState<MediaSnapshot | null>(null);
  const [busy, setBusy] = useState(true);
  const [message, setMessage] = useState("");
  const alive = useRef(true);
  const read = async () => {
    setBusy(true);
    try {
      const s = (await Assistant.mediaConfig()) as MediaSnapshot;
      if (alive.current) setSnap(s);
    } catch (err) {
      if (alive.current) setMessage(mediaErrorText(errorText(err)));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  useEffect(() => {
    alive.current = true;
    void read();
    return () => {
      alive.current = false;
    };
  }, []);
  useUnsaved(props, "media", busy, () => undefined);
  const voice = snap?.media?.audio?.enabled === true;
  const image = snap?.media?.imageInput?.enabled === true || snap?.media?.imageOCR?.enabled === true;
  const change = async (nextVoice: boolean, nextImage: boolean) => {
    if (!snap || (nextVoice === voice && nextImage === image)) return;
    const media: MediaSnapshot["media"] = { version: 1, audio: { enabled: nextVoice }, imageOCR: { enabled: nextImage } };
    if (snap.imageInputSupported) media.imageInput = { enabled: nextImage };
    setBusy(true);
    setMessage("");
    try {
      const r = (await Assistant.saveMediaConfig({
        instanceId: snap.instanceId,
        requestId: crypto.randomUUID(),
        expectedRevision: snap.configRevision,
        media,
      })) as { saved?: boolean; configRevision?: string | number };
      if (!r?.saved) throw new Error("save_result_unknown");
      setSnap({ ...snap, configRevision: r.configRevision ?? snap.configRevision, media });
      setBusy(false);
    } catch (err) {
      setMessage(mediaErrorText(errorText(err)));
      await read();
    }
  };
  return (
    <Card title="语音与图片理解">
      <Switch checked={voice} disabled={busy || !snap} label="理解语音消息" onChange={(on) => change(on, image)} />
      <p className="hint">自动把对方发来的语音转成文字，帮你生成更准确的回复草稿。</p>
      <Switch checked={image} disabled={busy || !snap} label="理解聊天图片" onChange={(on) => change(voice, on)} />
      <p className="hint">自动识别聊天图片中的文字与画面内容，辅助生成回复草稿。</p>
      {message && <p className="message-line" role="status">{message}</p>}
    </Card>
  );
}

const ABSOLUTE_OR_EMPTY = (p: string) => p === "" || (p.startsWith("/") && !p.includes("\u0000"));

function AgentCard(props: { config: AssistantConfig; status: AssistantStatus; save: SaveConfig; disabled: boolean } & Unsaved) {
  const agent = props.config.agent;
  const edit = useTypedEdit({
    nodePath: agent?.nodePath ?? "",
    dshPath: agent?.dshPath ?? "",
    timeout: String(agent?.timeoutSeconds || 90),
    steps: String(agent?.maxToolCalls || 12),
  });
  const { form, dirty: changed } = edit;
  const setForm = edit.set;
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  useUnsaved(props, "agent", changed, edit.discard);
  if (!agent) return <Card title="智能检索运行参数"><p className="hint">暂时无法读取智能检索配置，请确认后台服务正在正常运行。</p></Card>;
  const int = (s: string, lo: number, hi: number) => /^\d+$/.test(s.trim()) && Number(s) >= lo && Number(s) <= hi;
  const valid = int(form.timeout, 30, 300) && int(form.steps, 1, 30) && ABSOLUTE_OR_EMPTY(form.nodePath) && ABSOLUTE_OR_EMPTY(form.dshPath);
  const managed = props.status.agent?.managed === true;
  const save = async () => {
    setBusy(true);
    setMessage("");
    try {
      const agentPatch = { nodePath: form.nodePath, dshPath: form.dshPath, timeoutSeconds: Number(form.timeout), maxToolCalls: Number(form.steps) };
      await props.save({ agent: agentPatch }, "智能检索参数已保存。", { at: "agent", what: "智能检索运行参数" });
    } finally {
      setBusy(false);
    }
  };
  const off = props.disabled || busy;
  return (
    <Card title="智能检索运行参数">
      <p className="hint">在开启智能检索的会话缺信息时自动查找历史记录，沿用上方模型配置。</p>
      {!managed && (
        <>
          <label className="field"><span>运行时路径</span><input value={form.nodePath} disabled={off} placeholder="/绝对路径/runtime" onChange={(e) => setForm({ ...form, nodePath: e.target.value })} /></label>
          <label className="field"><span>引擎入口路径</span><input value={form.dshPath} disabled={off} placeholder="/绝对路径/entry" onChange={(e) => setForm({ ...form, dshPath: e.target.value })} /></label>
        </>
      )}
      <label className="field"><span>单次检索超时（秒，30–300）</span><input value={form.timeout} disabled={off} onChange={(e) => setForm({ ...form, timeout: e.target.value })} /></label>
      <label className="field"><span>最多检索步数（1–30）</span><input value={form.steps} disabled={off} onChange={(e) => setForm({ ...form, steps: e.target.value })} /></label>
      {!valid && <p className="field-error">超时与步数须为范围内的整数。</p>}
      <Button kind="primary" disabled={off || !changed || !valid} onClick={save}>保存</Button>
      <SaveOutcome at="agent" />
      {message && <p className="message-line" role="status">{message}</p>}
    </Card>
  );
}

interface AccountStatusView {
  loggedIn?: boolean;
  officialActive?: boolean;
  email?: string;
  accountStatus?: string;
  lastError?: string;
}

const ACCOUNT_BADGE: Readonly<Record<string, string>> = { active: "正常", suspended: "已暂停", disabled: "已停用", expired: "已到期", pending: "待激活" };

/** The cloud account: login and registration, the account's state, sign-out. */
export function AccountPanel(props: { supported: boolean; onChange?: () => unknown }) {
  const [status, setStatus] = useState<AccountStatusView | null>(null);
  const [tab, setTab] = useState<"login" | "register">("login");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [invite, setInvite] = useState("");
  const [message, setMessage] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [confirmLogout, setConfirmLogout] = useState(false);
  const read = async () => {
    try {
      const s = (await Assistant.accountStatus()) as AccountStatusView;
      setStatus(s);
      if (s?.email) setEmail((cur) => cur || s.email!);
    } catch (err) {
      setMessage(assistantError(err));
    }
  };
  useEffect(() => {
    if (props.supported) void read();
  }, [props.supported]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!props.supported) return null;

  const act = async (name: string, action: () => Promise<unknown>, ok: string, rereadOnFail = false) => {
    setRunning(name);
    setMessage("");
    try {
      await action();
      setMessage(ok);
      await read();
      await props.onChange?.();
      return true;
    } catch (err) {
      setMessage(assistantError(err));
      if (rereadOnFail) await read();
      return false;
    } finally {
      setRunning(null);
    }
  };
  const submit = async () => {
    const input = { serverURL: "", email: email.trim(), password, inviteCode: tab === "register" ? invite.trim() : "" };
    const ok = await act(
      tab,
      () => (tab === "login" ? Assistant.accountLogin(input) : Assistant.accountRegister(input)),
      tab === "login" ? "登录成功。" : "注册成功，已自动登录 Quornell。",
      tab === "login",
    );
    if (ok) {
      setPassword("");
      setInvite("");
    }
  };
  const loggedIn = status?.loggedIn === true;
  const pill = loggedIn ? (status?.officialActive ? "已登录" : "已登录（自定义模型）") : "未登录";
  const shown = message || (status?.lastError ? assistantError(status.lastError) : "");
  const off = running !== null;
  return (
    <Card title="Quornell 账号" actions={<Badge tone={loggedIn ? "ok" : "idle"}>{pill}</Badge>} className="account-panel">
      {loggedIn ? (
        <>
          <div className="row">
            <span className="row-label">当前账号</span>
            <span className="row-value">
              {status?.email}{" "}
              <Badge tone={status?.accountStatus === "active" ? "ok" : "warn"}>
                {ACCOUNT_BADGE[status?.accountStatus ?? ""] ?? status?.accountStatus ?? ""}
              </Badge>
            </span>
          </div>
          <div className="field-actions">
            {!status?.officialActive && (
              <Button disabled={off} onClick={() => act("official", Assistant.accountActivateOfficial, "已切回 Quornell 官方服务。")}>切回官方服务</Button>
            )}
            <Button disabled={off} onClick={() => act("refresh", () => Assistant.accountRefresh(false), "账号状态已刷新。", true)}>
              {running === "refresh" ? "刷新中…" : "刷新状态"}
            </Button>
            <Button kind="danger" disabled={off} onClick={() => setConfirmLogout(true)}>退出登录</Button>
          </div>
        </>
      ) : (
        <form
          onSubmit={(ev) => {
            ev.preventDefault();
            if (!off && email.trim() && password.length >= 8) void submit();
          }}
        >
          <p className="hint">登录 Quornell 账号后即可开启微信回复助手；输入法基础打字不受登录影响。</p>
          <Segmented value={tab} disabled={off} options={[{ value: "login", label: "登录已有账号" }, { value: "register", label: "注册新账号" }]} onChange={setTab} />
          <label className="field"><span>邮箱</span><input type="email" required value={email} disabled={off} placeholder="name@example.com" onChange={(e) => setEmail(e.target.value)} /></label>
          <label className="field"><span>密码</span><input type="password" required minLength={8} value={password} disabled={off} placeholder="至少 8 位密码" onChange={(e) => setPassword(e.target.value)} /></label>
          {tab === "register" && (
            <label className="field"><span>邀请码</span><input value={invite} disabled={off} onChange={(e) => setInvite(e.target.value)} /></label>
          )}
          <button type="submit" className="btn btn-primary" disabled={off || !email.trim() || password.length < 8}>
            {running === "login" ? "正在登录…" : running === "register" ? "正在注册…" : tab === "login" ? "登录" : "注册并登录"}
          </button>
        </form>
      )}
      {shown && <p className="message-line" role="status">{shown}</p>}
      {confirmLogout && (
        <ConfirmDialog
          title="退出 Quornell 账号"
          confirmText="退出登录"
          danger
          onConfirm={() => act("logout", Assistant.accountLogout, "已退出登录。")}
          onClose={() => setConfirmLogout(false)}
        >
          <p>退出后将停止微信回复助手与同步；本地输入法基础打字不受影响。</p>
        </ConfirmDialog>
      )}
    </Card>
  );
}

/** The tab "模型与资料源" of the reply-assistant page. */
export function ModelsAndSourcesTab(props: {
  config: AssistantConfig;
  status: AssistantStatus;
  save: SaveConfig;
  disabled?: boolean;
  standalone?: boolean;
  onAccountChange?: () => unknown;
  registry?: UnsavedChangesRegistry;
  page?: string;
}) {
  const { config, status, save } = props;
  const disabled = props.disabled ?? false;
  const unsaved = { registry: props.registry, page: props.page };
  const accounts = status.accountSupported === true;
  const own = (
    <>
      <ModelCard config={config} status={status} save={save} disabled={disabled} {...unsaved} />
      <VoiceCard config={config} status={status} save={save} disabled={disabled} {...unsaved} />
    </>
  );
  return (
    <div className="models-tab">
      {(props.standalone || status.accountLoggedIn !== true) && <AccountPanel supported={accounts} onChange={props.onAccountChange} />}
      {status.extMcpSupported === true && <SourcesCard config={config} save={save} disabled={disabled} {...unsaved} />}
      <MediaCard {...unsaved} />
      {accounts ? (
        <details className="disclosure">
          <summary>高级：使用自己的模型服务（自带 API Key）</summary>
          {own}
        </details>
      ) : (
        own
      )}
      {status.agentSupported === true && (
        <details className="disclosure">
          <summary>高级：智能检索参数</summary>
          <AgentCard config={config} status={status} save={save} disabled={disabled} {...unsaved} />
        </details>
      )}
    </div>
  );
}
