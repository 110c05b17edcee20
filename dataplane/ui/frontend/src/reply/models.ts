// Model and voice service presets, the model recommendation and the check whether a chat name can be read
// from the screen.

export type ProviderKind = "openai-compatible" | "anthropic-compatible";

export interface ModelPreset {
  id: string;
  label: string;
  kind: ProviderKind;
  baseURL: string;
  defaultModel: string;
  keyHint: string;
}

export const MODEL_PRESETS: readonly ModelPreset[] = [
  { id: "deepseek", label: "DeepSeek", kind: "openai-compatible", baseURL: "https://api.deepseek.com/v1", defaultModel: "deepseek-flash", keyHint: "sk-…（DeepSeek API Key）" },
  { id: "qwen", label: "通义千问", kind: "openai-compatible", baseURL: "https://dashscope.aliyuncs.com/compatible-mode/v1", defaultModel: "qwen-flash", keyHint: "sk-…（百炼 API Key）" },
  { id: "zhipu", label: "智谱 GLM", kind: "openai-compatible", baseURL: "https://open.bigmodel.cn/api/paas/v4", defaultModel: "glm-4-flash", keyHint: "智谱 API Key（id.secret）" },
  { id: "kimi", label: "Kimi", kind: "openai-compatible", baseURL: "https://api.moonshot.cn/v1", defaultModel: "moonshot-v1-8k", keyHint: "sk-…（Moonshot API Key）" },
  { id: "minimax", label: "MiniMax", kind: "openai-compatible", baseURL: "https://api.minimaxi.com/v1", defaultModel: "MiniMax-M1", keyHint: "MiniMax API Key" },
  { id: "openai", label: "OpenAI", kind: "openai-compatible", baseURL: "https://api.openai.com/v1", defaultModel: "gpt-4o-mini", keyHint: "sk-…（OpenAI API Key）" },
  { id: "anthropic", label: "Anthropic", kind: "anthropic-compatible", baseURL: "https://api.anthropic.com", defaultModel: "claude-haiku-4-5", keyHint: "sk-ant-…（Anthropic API Key）" },
  { id: "gemini", label: "Gemini", kind: "openai-compatible", baseURL: "https://generativelanguage.googleapis.com/v1beta/openai", defaultModel: "gemini-2.5-flash", keyHint: "AIza…（Gemini API Key）" },
  { id: "openrouter", label: "OpenRouter", kind: "openai-compatible", baseURL: "https://openrouter.ai/api/v1", defaultModel: "deepseek/deepseek-chat-v3-0324", keyHint: "sk-or-…（OpenRouter API Key）" },
  { id: "custom", label: "自定义", kind: "openai-compatible", baseURL: "", defaultModel: "", keyHint: "粘贴 API Key" },
];

export const OFFICIAL_PROVIDER_ID = "quornell-official";

function trimSlash(url: string): string {
  return url.trim().replace(/\/+$/, "");
}

/** The preset of a provider by its address and kind; "custom" when none matches, the first without an address. */
export function presetFor(provider: { baseURL?: string; kind?: string } | undefined): ModelPreset {
  const base = trimSlash(provider?.baseURL ?? "");
  if (base === "") return MODEL_PRESETS[0];
  return (
    MODEL_PRESETS.find((p) => p.id !== "custom" && trimSlash(p.baseURL) === base && p.kind === provider?.kind) ??
    MODEL_PRESETS[MODEL_PRESETS.length - 1]
  );
}

export const HTTPS_ADDRESS = /^https:\/\/\S+$/;

export function validVoiceAddress(url: string): boolean {
  const u = url.trim();
  if (HTTPS_ADDRESS.test(u)) return true;
  return /^http:\/\/(127\.0\.0\.1|localhost)(?=$|[:/])\S*$/.test(u);
}

export interface VoicePreset {
  id: string;
  label: string;
  protocol: "audio-transcriptions" | "chat-input-audio";
  baseURL: string;
  defaultModel: string;
}

export const QWEN_VOICE_SECOND_URL = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";

export const VOICE_PRESETS: readonly VoicePreset[] = [
  { id: "qwen", label: "阿里云千问", protocol: "chat-input-audio", baseURL: "https://dashscope.aliyuncs.com/compatible-mode/v1", defaultModel: "qwen3.8-omni-flash" },
  { id: "zhipu", label: "智谱 BigModel", protocol: "audio-transcriptions", baseURL: "https://open.bigmodel.cn/api/paas/v4", defaultModel: "glm-asr-2512" },
  { id: "siliconflow", label: "硅基流动", protocol: "audio-transcriptions", baseURL: "https://api.siliconflow.cn/v1", defaultModel: "FunAudioLLM/SenseVoiceSmall" },
  { id: "openai", label: "OpenAI", protocol: "audio-transcriptions", baseURL: "https://api.openai.com/v1", defaultModel: "gpt-4o-mini-transcribe" },
  { id: "groq", label: "Groq", protocol: "audio-transcriptions", baseURL: "https://api.groq.com/openai/v1", defaultModel: "whisper-large-v3-turbo" },
  { id: "custom", label: "自定义", protocol: "audio-transcriptions", baseURL: "", defaultModel: "" },
];

export function voicePresetFor(baseURL: string | undefined): VoicePreset {
  const url = (baseURL ?? "").trim().replace(/\/+$/, "").toLowerCase();
  if (url === "") return VOICE_PRESETS[0];
  if (url === QWEN_VOICE_SECOND_URL.toLowerCase()) return VOICE_PRESETS[0];
  return VOICE_PRESETS.find((p) => p.id !== "custom" && p.baseURL.toLowerCase() === url) ?? VOICE_PRESETS[VOICE_PRESETS.length - 1];
}

const NOT_CHAT = /embed|whisper|tts|dall-e|moderation|rerank|audio|realtime|sora|imagen|veo|transcribe|speech|vision-preview/i;
const GROUPS: ReadonlyArray<(name: string) => boolean> = [
  (n) => /flash/i.test(n),
  (n) => /\bmini\b/i.test(n) || /haiku|turbo|lite|fast/i.test(n),
  (n) => /chat/i.test(n),
];
const collator = new Intl.Collator(undefined, { numeric: true });

/** The model to preselect from a fetched list. */
export function recommendModel(models: readonly string[], defaultModel: string): string {
  if (models.length === 0) return defaultModel;
  const chat = models.filter((m) => !NOT_CHAT.test(m));
  const pool = chat.length > 0 ? chat : [...models];
  for (const matches of GROUPS) {
    const group = pool.filter(matches);
    if (group.length === 0) continue;
    if (defaultModel && group.includes(defaultModel)) return defaultModel;
    return group.reduce((best, m) => {
      const order = collator.compare(m, best);
      if (order > 0 || (order === 0 && m.length < best.length)) return m;
      return best;
    });
  }
  return defaultModel && pool.includes(defaultModel) ? defaultModel : pool[0];
}

export type RiskLevel = "ok" | "warn" | "bad";

export interface NameRisk {
  level: RiskLevel;
  code: string;
  label: string;
  advice: string;
}

const HANDLE = /\s*[(（][A-Za-z0-9_.@-]+[)）]\s*$/;
const FOREIGN_LETTER = /(?=\p{L})[\p{Script=Hangul}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Tibetan}\p{Script=Arabic}\p{Script=Cyrillic}\p{Script=Thai}]|[\u2070-\u209F\u2460-\u24FF\u{1D400}-\u{1D7FF}\u{1F100}-\u{1F1FF}]/u;
const PICTOGRAPHIC = /\p{Extended_Pictographic}/u;
const LEADING_SYMBOL = /^[\p{P}\p{S}]/u;

function stripHandle(name: string): string {
  const stripped = name.replace(HANDLE, "").trim();
  return stripped === "" ? name.trim() : stripped;
}

/** The text two names share when they would read alike on screen. */
export function recognitionKey(name: string): string {
  return stripHandle(name).normalize("NFKC").replace(/[^\p{L}\p{Nd}]/gu, "").toLowerCase();
}

export function nameRecognitionRisk(rawName: string, sharing = 1): NameRisk {
  const name = stripHandle(rawName);
  if (name === "") return { level: "bad", code: "empty", label: "名称为空，无法自动识别", advice: "建议在微信中为其设置普通中文或英文备注名。" };
  const key = recognitionKey(name);
  if (key === "") return { level: "bad", code: "empty", label: "纯表情或符号，无法自动识别", advice: "屏幕识别只认文字；建议在微信中设置普通中文或英文备注名。" };
  if ([...key].length < 2) return { level: "bad", code: "too_short", label: "名称过短，无法自动识别", advice: "至少需要 2 个中/英文或数字字符；建议在微信中加长备注名。" };
  if (sharing > 1) {
    return { level: "bad", code: "duplicate", label: `存在 ${sharing} 个重名会话，无法自动识别`, advice: "为避免串会话，系统不会对重名会话自动填入；建议在微信中改成唯一备注名。" };
  }
  if (FOREIGN_LETTER.test(name)) return { level: "warn", code: "non_zh_en", label: "含外语或花体符号，易识别失败", advice: "当前屏幕识别仅支持中英文常规字体；建议在微信中设置普通中文或英文备注名。" };
  if (PICTOGRAPHIC.test(name)) return { level: "warn", code: "has_emoji", label: "含表情符号，可能影响识别", advice: "表情符号可能拉低标题识别稳定度；如发现未自动填入，建议改用纯文字备注名。" };
  if (LEADING_SYMBOL.test(name)) return { level: "warn", code: "leading_symbol", label: "以符号开头，易识别失败", advice: "前导符号（如 _ 等）容易导致识别不稳定；建议在微信中设置不带前导符号的备注名。" };
  return { level: "ok", code: "ok", label: "可正常识别", advice: "" };
}

/** The badge of a name that screen reading cannot match reliably. */
export function riskBadge(risk: NameRisk): { text: string; tone: "bad" | "warn" } | null {
  if (risk.level === "bad") return { text: "无法识别", tone: "bad" };
  if (risk.level === "warn") return { text: "易失败", tone: "warn" };
  return null;
}

export interface RiskSummary {
  total: number;
  flagged: number;
  bad: number;
  warn: number;
}

/** Judges every name of a list, counting names that share a key within the list. */
export function nameRisks(names: readonly string[]): { risks: NameRisk[]; summary: RiskSummary } {
  const counts = new Map<string, number>();
  const keys = names.map(recognitionKey);
  for (const k of keys) if (k !== "") counts.set(k, (counts.get(k) ?? 0) + 1);
  const risks = names.map((n, i) => nameRecognitionRisk(n, keys[i] === "" ? 1 : counts.get(keys[i]) ?? 1));
  const bad = risks.filter((r) => r.level === "bad").length;
  const warn = risks.filter((r) => r.level === "warn").length;
  return { risks, summary: { total: risks.length, flagged: bad + warn, bad, warn } };
}
