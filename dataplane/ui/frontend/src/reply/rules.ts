// The reply-assistant configuration as the settings page edits it: contacts, group rules, schedules,
// templates, group defaults and the global numbers.
import type { ExternalSource } from "../records/assistant";
import { nameRisks, type NameRisk } from "./models";

// "local" is a tier the assistant keeps but drafts nothing for; the page offers it nowhere.
export type Tier = "off" | "cloud" | "agent" | "local";

export interface Profile {
  relation?: string;
  purpose?: string;
  tone?: string;
  taboo?: string;
}

export interface Schedule {
  id: string;
  name: string;
  enabled: boolean;
  mode: "daily" | "weekdays" | "weekly" | "interval";
  times: string[];
  weekdays?: number[];
  intervalMinutes?: number;
  range?: string;
  summarySenders?: Array<{ senderId: string; senderName?: string }>;
  quietStart?: string;
  quietEnd?: string;
  catchUpOnWake?: boolean;
  template: string;
  customPrompt: string;
  referenceText?: string;
  useWeChatHistory?: boolean;
  allowWebSearch?: boolean;
  externalMcpIds?: string[];
  stylePreset?: string;
  stylePrompt?: string;
  crossScope?: string;
  allowedConversations?: string[];
  [key: string]: unknown;
}

export interface ContactEntry {
  sourceId?: string;
  conversationId: string;
  tier: Tier;
  profile?: Profile;
  externalMcpIds?: string[];
  schedules?: Schedule[];
}

export interface Sender {
  senderId: string;
  senderName?: string;
}

export interface GroupRule {
  conversationId: string;
  enabled: boolean;
  mentionMe: boolean;
  mentionAll: boolean;
  replyToMe: boolean;
  keywords: string[];
  vipSenders: Sender[];
  schedules: Schedule[];
  schedule?: Schedule | { enabled: false };
  stylePreset: string;
  stylePrompt: string;
  crossScope: "only_current" | "allowlist" | "all";
  allowedConversations: string[];
  externalMcpIds?: string[];
  draftTTLHours?: number;
  aggregateWaitSeconds?: number;
  keywordCooldownSeconds?: number;
  keywordMaxPerHour?: number;
  replyMaxToolCalls?: number;
  summaryMaxToolCalls?: number;
  [key: string]: unknown;
}

export interface CustomTemplate {
  id: string;
  name: string;
  kind: "summary" | "style";
  prompt: string;
}

export interface AssistantConfig {
  conversations?: ContactEntry[];
  defaults?: { directTier?: string };
  groups?: GroupRule[];
  groupDefaults?: Record<string, unknown> & { customTemplates?: CustomTemplate[] };
  context?: {
    recentMessages?: number;
    crossStyle?: boolean;
    asyncPrewarm?: boolean;
    asyncSummary?: { enabled?: boolean; [key: string]: unknown };
    [key: string]: unknown;
  };
  generation?: { backfillHours?: number; providerId?: string; [key: string]: unknown };
  draftDisplay?: { pageSize?: number; maxAgeDays?: number };
  outboundEnabled?: boolean;
  externalMcps?: ExternalSource[];
  [key: string]: unknown;
}

/** Splits typed lists at line breaks, "," and "，"; trimmed, empties dropped. "/a|b/" stays one entry. */
export function splitList(text: string): string[] {
  return text
    .split(/[\r\n,，]+/)
    .map((s) => s.trim())
    .filter((s) => s !== "");
}

const TIER_LABEL: Record<string, string> = { off: "已单独关闭", cloud: "标准回复", agent: "智能回复" };
const TIER_NAME: Record<string, string> = { off: "关闭", cloud: "标准回复", agent: "智能回复", local: "本地模型" };

/** A stored tier that the page does not offer, as its disabled choice reads: "本地模型（尚未支持）". */
export function unofferedTierLabel(tier: string): string {
  return (Object.hasOwn(TIER_NAME, tier) ? TIER_NAME[tier] : tier) + "（尚未支持）";
}

/** A contact's own tier in the list: its label when the page offers it, else the unoffered form. */
export function contactTierLabel(tier: string, agentSupported: boolean): string {
  const offered = Object.hasOwn(TIER_LABEL, tier) && (tier !== "agent" || agentSupported);
  return offered ? TIER_LABEL[tier] : unofferedTierLabel(tier);
}
const INHERIT_LABEL: Record<string, string> = { off: "沿用默认（关闭）", cloud: "沿用默认（标准回复）", agent: "沿用默认（智能回复）" };

export function inheritedLabel(tier: string): string {
  return Object.hasOwn(INHERIT_LABEL, tier) ? INHERIT_LABEL[tier] : "沿用默认（" + tier + "）";
}

/** The default direct tier: the configuration's when the assistant supports defaults, else "off". */
export function defaultDirectTier(config: AssistantConfig, defaultsSupported: boolean): string {
  return (defaultsSupported && config.defaults?.directTier) || "off";
}

/**
 * Whether `entry` is the contact entry of the conversation: the assistant keeps one entry per conversation id
 * (whatever its source), so the id alone finds it, also in entries written without a source.
 */
export function sameContact(entry: Pick<ContactEntry, "conversationId">, conversationId: string): boolean {
  return entry.conversationId === conversationId;
}

/** Whether the entry belongs to the WeChat pages: of the source "wechat", or written without a source. */
export const isWeChatEntry = (entry: Pick<ContactEntry, "sourceId">) => !entry.sourceId || entry.sourceId === "wechat";

export const profileFilled = (p: Profile | undefined) =>
  !!p && [p.relation, p.purpose, p.tone, p.taboo].some((v) => (v ?? "").trim() !== "");

/**
 * The contacts after saving one contact's form. Inherit with nothing else set removes the entry; otherwise
 * the entry replaces the old one or is appended, an inheriting entry taking the default tier ("cloud" when
 * the default is off, since an entry that stores "off" would switch the contact off). An entry keeps the
 * source it was stored with; a new one, or one written without a source, is "wechat".
 */
export function saveContact(
  contacts: readonly ContactEntry[],
  form: { conversationId: string; choice: Tier | "inherit"; profile: Profile; externalMcpIds: string[]; schedules: Schedule[] },
  defaultTier: string,
): { contacts: ContactEntry[]; removed: boolean } {
  const others = contacts.filter((c) => !sameContact(c, form.conversationId));
  if (form.choice === "inherit" && !profileFilled(form.profile) && form.externalMcpIds.length === 0 && form.schedules.length === 0) {
    return { contacts: others, removed: true };
  }
  const tier: Tier = form.choice !== "inherit" ? form.choice : defaultTier === "off" ? "cloud" : (defaultTier as Tier);
  const at = contacts.findIndex((c) => sameContact(c, form.conversationId));
  const entry: ContactEntry = {
    sourceId: (at >= 0 && contacts[at].sourceId) || "wechat",
    conversationId: form.conversationId,
    tier,
    profile: form.profile,
    externalMcpIds: form.externalMcpIds,
    schedules: form.schedules,
  };
  const next = [...contacts];
  if (at >= 0) next[at] = entry;
  else next.push(entry);
  return { contacts: next, removed: false };
}

const base36 = (n: number) => n.toString(36);

export function newGroupSchedule(n: number, now: number = Date.now()): Schedule {
  return {
    id: "s_" + base36(now) + "_" + n,
    name: n === 1 ? "每日群聊总结" : "总结规则 " + n,
    enabled: true,
    mode: "daily",
    times: ["18:00"],
    weekdays: [1, 2, 3, 4, 5],
    intervalMinutes: 120,
    range: "since_last",
    summarySenders: [],
    quietStart: "",
    quietEnd: "",
    catchUpOnWake: true,
    template: "brief",
    customPrompt: "",
    stylePreset: "",
    stylePrompt: "",
    crossScope: "",
    allowedConversations: [],
  };
}

export function newContactSchedule(count: number, now: number = Date.now()): Schedule {
  return {
    id: "direct_" + base36(now),
    name: count === 0 ? "定期跟进" : "定时任务 " + (count + 1),
    enabled: true,
    mode: "weekdays",
    times: ["09:30"],
    useWeChatHistory: true,
    allowWebSearch: false,
    template: "follow_up",
    customPrompt: "",
    referenceText: "",
  };
}

/** The schedules of a rule as the page shows them, older rules with one `schedule` included. */
export function ruleSchedules(rule: Partial<GroupRule>): Schedule[] {
  const defaults = newGroupSchedule(1, 0);
  const fill = (s: Partial<Schedule>, i: number): Schedule => ({
    ...defaults,
    ...s,
    id: s.id || (i === 0 ? "default" : "sched_" + (i + 1)),
    name: s.name || "定时总结",
  });
  if (Array.isArray(rule.schedules) && rule.schedules.length > 0) return rule.schedules.map(fill);
  const single = rule.schedule as Partial<Schedule> | undefined;
  if (!single || typeof single !== "object") return [];
  const meaningful =
    single.enabled === true ||
    (single.times?.length ?? 0) > 0 ||
    (single.summarySenders?.length ?? 0) > 0 ||
    (single.customPrompt ?? "") !== "" ||
    (single.range !== undefined && single.range !== "since_last") ||
    (single.template !== undefined && single.template !== "brief");
  return meaningful ? [fill({ ...single, id: single.id || "default", name: single.name || "定时总结" }, 0)] : [];
}

export function newGroupRule(conversationId: string): GroupRule {
  return {
    conversationId,
    enabled: false,
    mentionMe: true,
    mentionAll: false,
    replyToMe: true,
    keywords: [],
    vipSenders: [],
    schedules: [],
    stylePreset: "default",
    stylePrompt: "",
    crossScope: "only_current",
    allowedConversations: [],
  };
}

/** The rule as it is saved: lists split, schedules' lists split, `schedule` the first one or {enabled: false}. */
export function ruleForSave(rule: GroupRule, keywordsText: string, allowedText: string, schedules: Schedule[]): GroupRule {
  const cleaned = schedules.map((s) => ({
    ...s,
    times: s.times.flatMap((t) => splitList(t)),
    allowedConversations: (s.allowedConversations ?? []).flatMap((t) => splitList(t)),
  }));
  return {
    ...rule,
    keywords: splitList(keywordsText),
    allowedConversations: splitList(allowedText),
    schedules: cleaned,
    schedule: cleaned[0] ?? { enabled: false },
  };
}

/** The groups after saving one rule: the old one replaced, the new one placed last. */
export function saveGroupRule(groups: readonly GroupRule[], rule: GroupRule): GroupRule[] {
  return [...groups.filter((g) => g.conversationId !== rule.conversationId), rule];
}

const ID_SUFFIX = /\s*[(（][^()（）]*@chatroom[)）]\s*$/;
const COUNT_SUFFIX = /\s*[(（]\s*\d+\s*[)）]\s*$/;

/** A group's name without a trailing "(…@chatroom)" id or member count. */
export function groupDisplayName(name: string): string {
  let s = name.trim();
  for (let i = 0; i < 2; i++) s = s.replace(ID_SUFFIX, "").replace(COUNT_SUFFIX, "").trim();
  return s;
}

/** A group name that cannot identify the group reliably. */
export function groupNameUnstable(shown: string): boolean {
  return shown === "" || shown.endsWith("@chatroom") || shown.split(/[、,，]/).length >= 3;
}

const UNSTABLE_GROUP: NameRisk = {
  level: "bad",
  code: "unstable",
  label: "无固定群名，无法稳定识别",
  advice: "建议在微信中为该群设置固定群聊名称。",
};

/** The name check of each group by its shown name (duplicates counted over the list), unstable names bad. */
export function groupNameRisks(shownNames: readonly string[]): NameRisk[] {
  const { risks } = nameRisks(shownNames);
  return shownNames.map((n, i) => (groupNameUnstable(n) ? UNSTABLE_GROUP : risks[i]));
}

export interface GroupDefaultField {
  key: string;
  label: string;
  empty: number;
  shown: number;
  min: number;
  max: number;
}

// The bounds are the assistant's own (its configuration refuses a value outside them).
export const GROUP_DEFAULT_FIELDS: readonly GroupDefaultField[] = [
  { key: "draftTTLHours", label: "草稿有效期（小时，默认 48）", empty: 48, shown: 48, min: 1, max: 720 },
  { key: "maxDrafts", label: "单群草稿上限（默认 6）", empty: 6, shown: 6, min: 1, max: 20 },
  { key: "aggregateWaitSeconds", label: "聚合等待（秒，默认 10）", empty: 0, shown: 10, min: 0, max: 120 },
  { key: "keywordCooldownSeconds", label: "关键词冷却（秒，默认 60）", empty: 0, shown: 60, min: 0, max: 3600 },
  { key: "keywordMaxPerHour", label: "关键词每小时上限（默认 10）", empty: 10, shown: 10, min: 1, max: 120 },
  { key: "maxConcurrentTasks", label: "全局并发上限（1–3，默认 1）", empty: 1, shown: 1, min: 1, max: 3 },
  { key: "replyMaxToolCalls", label: "回复最大工具轮数（默认 12）", empty: 12, shown: 12, min: 1, max: 30 },
  { key: "summaryMaxToolCalls", label: "总结最大工具轮数（默认 20）", empty: 20, shown: 20, min: 1, max: 30 },
];

/** A group default as typed: empty or 0 gives the field's stated value; else a whole number within its bounds. */
export function groupDefaultValue(text: string, f: GroupDefaultField): number | null {
  const raw = text.trim();
  if (raw === "") return f.empty;
  if (!/^\d+$/.test(raw)) return null;
  const n = Number.parseInt(raw, 10);
  if (n === 0) return f.empty;
  return n >= f.min && n <= f.max ? n : null;
}

/** The group defaults as saved, or null while a field holds a value outside its bounds; other keys kept. */
export function groupDefaultsForSave(current: Record<string, unknown>, inputs: Record<string, string>): Record<string, unknown> | null {
  const next: Record<string, unknown> = { ...current };
  for (const f of GROUP_DEFAULT_FIELDS) {
    const n = groupDefaultValue(inputs[f.key] ?? "", f);
    if (n === null) return null;
    next[f.key] = n;
  }
  return next;
}

/** The inline error of a whole-number field with these bounds. */
export const rangeError = (min: number, max: number) => "请输入 " + min + "–" + max + " 之间的整数。";

/** A group rule's own limits: empty means the group defaults apply; the bounds are the assistant's. */
export interface OverrideField {
  key: "draftTTLHours" | "aggregateWaitSeconds" | "keywordCooldownSeconds" | "keywordMaxPerHour" | "replyMaxToolCalls" | "summaryMaxToolCalls";
  label: string;
  min: number;
  max: number;
}

export const GROUP_OVERRIDE_FIELDS: readonly OverrideField[] = [
  { key: "draftTTLHours", label: "草稿有效期（小时）", min: 1, max: 720 },
  { key: "aggregateWaitSeconds", label: "聚合等待（秒）", min: 0, max: 120 },
  { key: "keywordCooldownSeconds", label: "关键词冷却（秒）", min: 0, max: 3600 },
  { key: "keywordMaxPerHour", label: "关键词每小时上限", min: 1, max: 120 },
  { key: "replyMaxToolCalls", label: "回复最大检索步数", min: 1, max: 30 },
  { key: "summaryMaxToolCalls", label: "总结最大检索步数", min: 1, max: 30 },
];

/** An override as typed: empty is absent (undefined); a whole number within the bounds; else null. */
export function overrideValue(text: string, f: Pick<OverrideField, "min" | "max">): number | undefined | null {
  const raw = text.trim();
  if (raw === "") return undefined;
  if (!/^\d+$/.test(raw)) return null;
  const n = Number.parseInt(raw, 10);
  return n >= f.min && n <= f.max ? n : null;
}

export const INTERVAL_MIN = 15;
export const INTERVAL_MAX = 1440;
export const INTERVAL_DEFAULT = 120;
export const INTERVAL_ERROR = rangeError(INTERVAL_MIN, INTERVAL_MAX) + "留空或 0 为 " + INTERVAL_DEFAULT + "。";

/**
 * A schedule's interval as typed, by the range rule of the page's number fields: empty or 0 gives 120, a
 * whole number within 15–1440 itself; anything else has no value (null) and the range as its `error`.
 */
export function intervalValue(text: string): { value: number | null; error: string } {
  const raw = text.trim();
  if (raw === "") return { value: INTERVAL_DEFAULT, error: "" };
  if (!/^\d+$/.test(raw)) return { value: null, error: INTERVAL_ERROR };
  const n = Number.parseInt(raw, 10);
  if (n === 0) return { value: INTERVAL_DEFAULT, error: "" };
  return n >= INTERVAL_MIN && n <= INTERVAL_MAX ? { value: n, error: "" } : { value: null, error: INTERVAL_ERROR };
}

const utf8 = new TextEncoder();
/** Length limits the assistant keeps on texts: in bytes of UTF-8, or in characters (code points). */
export const bytesOf = (s: string) => utf8.encode(s).length;
export const charsOf = (s: string) => [...s].length;

export const PROFILE_MAX_CHARS = 200;
export const KEYWORD_MAX_BYTES = 200;
export const REFERENCE_MAX_CHARS = 6000;
export const TEMPLATE_PROMPT_MAX_BYTES = 4000;

/**
 * Why a "/…/" keyword is not a pattern the assistant can use ("" for a plain keyword or a valid pattern).
 * The assistant reads the text between the slashes as an RE2 pattern. The page checks it with the browser's
 * own reader after turning the RE2 forms that reader does not know (flag groups, "(?P<name>") into its own;
 * what RE2 does not offer at all (look-around, back references) is named as such. A pattern this check
 * lets through and the assistant still refuses is refused at the save.
 */
export function keywordPatternError(keyword: string): string {
  const kw = keyword.trim();
  if (kw.length < 3 || !kw.startsWith("/") || !kw.endsWith("/")) return "";
  const body = kw.slice(1, -1);
  if (/\(\?<?[=!]/.test(body) || /\\[1-9]/.test(body)) {
    return "「" + kw + "」用了不支持的写法（前后断言或反向引用），请改写。";
  }
  const browserForm = body.replace(/\(\?[imsU-]+\)/g, "").replace(/\(\?[imsU-]+:/g, "(?:").replace(/\(\?P</g, "(?<");
  try {
    new RegExp(browserForm);
    return "";
  } catch {
    return "「" + kw + "」不是有效的正则表达式，请检查括号与方括号是否成对；只想匹配文字时去掉两边的 /。";
  }
}

/** The inline errors of the "/…/" keywords (as saved) that are not valid patterns. */
export const badKeywordPatterns = (text: string) => splitList(text).map(keywordPatternError).filter((e) => e !== "");

/** The keywords (as saved) that are longer than the assistant keeps. */
export const longKeywords = (text: string) => splitList(text).filter((k) => bytesOf(k) > KEYWORD_MAX_BYTES);

export interface NumberSetting {
  id: "recent" | "backfill" | "pageSize" | "maxAge";
  label: string;
  min: number;
  max: number;
  absent: number;
  error: string;
  read(c: AssistantConfig): number | undefined;
  patch(c: AssistantConfig, value: number): AssistantConfig;
  note(value: number): string;
}

export const NUMBER_SETTINGS: readonly NumberSetting[] = [
  {
    id: "recent",
    label: "最近对话参考条数（1–50）",
    min: 1,
    max: 50,
    absent: 20,
    error: "请输入 1–50 之间的整数。",
    read: (c) => c.context?.recentMessages,
    patch: (c, v) => ({ context: { ...(c.context ?? {}), recentMessages: v } }),
    note: (v) => `最近对话参考条数已保存为 ${v} 条。`,
  },
  {
    id: "backfill",
    label: "自动补查范围（小时，1–168）",
    min: 1,
    max: 168,
    absent: 48,
    error: "请输入 1–168 之间的整数（最多 7 天）。",
    read: (c) => c.generation?.backfillHours,
    patch: (c, v) => ({ generation: { ...(c.generation ?? {}), backfillHours: v } }),
    note: (v) => `自动补查范围已保存为 ${v} 小时。`,
  },
  {
    id: "pageSize",
    label: "草稿提示条每页显示条数（1–9）",
    min: 1,
    max: 9,
    absent: 5,
    error: "请输入 1–9 之间的整数。",
    read: (c) => c.draftDisplay?.pageSize,
    patch: (c, v) => ({ draftDisplay: { pageSize: v, maxAgeDays: c.draftDisplay?.maxAgeDays ?? 7 } }),
    note: (v) => `草稿提示条每页显示条数已保存为 ${v} 条。`,
  },
  {
    id: "maxAge",
    label: "草稿显示最近天数（0 表示不限）",
    min: 0,
    max: 365,
    absent: 7,
    error: "请输入 0–365 之间的整数（0 表示不限）。",
    read: (c) => c.draftDisplay?.maxAgeDays,
    patch: (c, v) => ({ draftDisplay: { pageSize: c.draftDisplay?.pageSize ?? 5, maxAgeDays: v } }),
    note: (v) => (v === 0 ? "草稿显示范围已保存为不限天数。" : `草稿显示范围已保存为最近 ${v} 天。`),
  },
];

/** A typed whole number within the range, else null. */
export function parseSetting(text: string, s: NumberSetting): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number.parseInt(text, 10);
  return n >= s.min && n <= s.max ? n : null;
}

const collator = new Intl.Collator("zh-Hans-CN", { numeric: true });
export const compareNames = (a: string, b: string) => collator.compare(a, b);

export const PAGE_CONTACTS = 30;
export const PAGE_GROUPS = 10;

export function pageOf<T>(items: readonly T[], page: number, size: number): { items: T[]; page: number; pages: number } {
  const pages = Math.max(1, Math.ceil(items.length / size));
  const p = Math.min(Math.max(1, page), pages);
  return { items: items.slice((p - 1) * size, p * size), page: p, pages };
}

const WEEKDAY = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];
const RANGE_TEXT: Record<string, string> = {
  since_last: "上次总结至今",
  today: "今天",
  yesterday: "昨天全天",
  last_3d: "近 3 天",
  last_7d: "近 7 天",
};
const TEMPLATE_SHORT: Record<string, string> = {
  brief: "精简要点",
  action_items: "结论与待办",
  timeline: "时间线纪要",
  qa_digest: "问答与干货",
  persona_focus: "发言人观点",
  custom: "自定义提示词",
};

/** The one-line summary of a collapsed group schedule card. */
export function scheduleSummary(s: Schedule, templates: readonly CustomTemplate[] = []): string {
  const times = s.times.length ? s.times.join(", ") : "18:00";
  let when: string;
  if (s.mode === "interval") when = "每 " + (s.intervalMinutes || 120) + " 分钟";
  else if (s.mode === "weekly") {
    const days = (s.weekdays ?? []).map((d) => WEEKDAY[d]).filter(Boolean);
    when = "每周" + (days.length ? days.join("/") : "（未选）") + " " + times;
  } else when = (s.mode === "weekdays" ? "工作日 " : "每天 ") + times;
  const parts = [when, RANGE_TEXT[s.range ?? "since_last"] ?? s.range ?? ""];
  if (Object.hasOwn(TEMPLATE_SHORT, s.template)) parts.push(TEMPLATE_SHORT[s.template]);
  else if (s.template.startsWith("tpl:")) parts.push(templates.find((t) => "tpl:" + t.id === s.template)?.name ?? "自定义模板");
  else parts.push("自定义模板");
  if ((s.summarySenders?.length ?? 0) > 0) parts.push("指定 " + s.summarySenders!.length + " 人");
  return parts.filter(Boolean).join(" · ");
}
