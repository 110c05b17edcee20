// The direct-chat tab: contact list, contact detail and the default policy.
import { useEffect, useRef, useState } from "react";
import { Assistant } from "../replyApi";
import { MessageText } from "../ui/errorDetail";
import { Badge, Button, Card, ConfirmDialog, Notice, Segmented, SummaryParts, Switch, TimeTags } from "../ui/widgets";
import {
  PAGE_CONTACTS,
  PROFILE_MAX_CHARS,
  REFERENCE_MAX_CHARS,
  charsOf,
  sameContact,
  compareNames,
  contactTierLabel,
  defaultDirectTier,
  inheritedLabel,
  isWeChatEntry,
  newContactSchedule,
  pageOf,
  profileFilled,
  saveContact,
  type AssistantConfig,
  type ContactEntry,
  type Profile,
  type Schedule,
  type Tier,
  unofferedTierLabel,
} from "./rules";
import { nameRisks, riskBadge, type NameRisk } from "./models";
import type { AssistantFlags, SaveFn } from "./shared";
import { SourcePicker } from "./SourcePicker";
import { IntervalField, LeaveDetailDialog, NameRiskNotice, useInvalidFields, useReadWhenUp, useUnsavedEntry } from "./fields";
import type { UnsavedRegistry } from "./Global";
import { SearchInput } from "../ui/searchInput";
import { scrollAreaToTop } from "../ui/scroll";
import { SaveOutcome, useForgetOutcome } from "./saveOutcome";
import { useTypedEdit } from "./storedEdit";
import { useConversationDirectory, type DirectoryConversation } from "./directory";

type Conversation = DirectoryConversation;
const READ_CONTACTS = () => Assistant.listDirectConversations("wechat");

interface ContactItem {
  id: string;
  name: string;
  synced: boolean;
  lastMessageAt: number;
  entry?: ContactEntry;
  risk: NameRisk;
}

/**
 * The synced direct chats plus every configured WeChat contact that is not among them, listed by the name the
 * data service gave for its id (`names`), else by its id. Entries of another source are not WeChat contacts
 * and are left out.
 */
export function contactItems(
  synced: readonly Conversation[],
  contacts: readonly ContactEntry[],
  names: Readonly<Record<string, string>> = {},
): ContactItem[] {
  // One entry per conversation id, as the assistant keeps them (also one written without a source).
  const entries = new Map<string, ContactEntry>();
  for (const c of contacts) if (isWeChatEntry(c) && !entries.has(c.conversationId)) entries.set(c.conversationId, c);
  const items: Omit<ContactItem, "risk">[] = synced.map((c) => ({
    id: c.conversationId,
    name: c.name || c.conversationId,
    synced: true,
    lastMessageAt: Date.parse(c.lastMessageAt ?? "") || 0,
    entry: entries.get(c.conversationId),
  }));
  const seen = new Set(items.map((i) => i.id));
  for (const [id, entry] of entries) {
    if (!seen.has(id)) items.push({ id, name: (Object.hasOwn(names, id) && names[id]) || id, synced: false, lastMessageAt: 0, entry });
  }
  // Names that read alike are counted over the whole list, so each of them is flagged.
  const { risks } = nameRisks(items.map((i) => i.name));
  return items.map((i, n) => ({ ...i, risk: risks[n] }));
}

export type ContactFilter = "all" | "configured" | "off" | "rename";

/** The items a filter and a search text keep. */
export function filterContacts(items: readonly ContactItem[], filter: ContactFilter, search: string): ContactItem[] {
  const q = search.trim().toLowerCase();
  return items.filter((i) => {
    if (q && !i.name.toLowerCase().includes(q)) return false;
    if (filter === "configured") return !!i.entry;
    if (filter === "off") return i.entry?.tier === "off";
    if (filter === "rename") return i.risk.level !== "ok";
    return true;
  });
}

const FILTER_EMPTY: Readonly<Record<ContactFilter, string>> = {
  all: "还没有读到已同步的私聊联系人。",
  configured: "还没有单独设置过的联系人。",
  off: "没有单独关闭的联系人。",
  rename: "没有需要改备注的联系人。",
};
const FILTER_NAME: Readonly<Record<ContactFilter, string>> = { all: "", configured: "已有独立设置", off: "已单独关闭", rename: "需改备注" };

/** What an empty contact list says: that the search text matched no one, or that the filter holds no one. */
export function contactsEmptyText(filter: ContactFilter, search: string): string {
  const q = search.trim();
  if (!q) return FILTER_EMPTY[filter];
  return (filter === "all" ? "" : "「" + FILTER_NAME[filter] + "」中") + "没有名称含「" + q + "」的联系人。";
}

export { riskBadge };
type ContactSort = "recent" | "name" | "configured";

export function sortContacts(items: ContactItem[], sort: ContactSort): ContactItem[] {
  const recent = (a: ContactItem, b: ContactItem) => b.lastMessageAt - a.lastMessageAt || compareNames(a.name, b.name);
  const list = [...items];
  if (sort === "name") list.sort((a, b) => compareNames(a.name, b.name));
  else if (sort === "configured") list.sort((a, b) => Number(!!b.entry) - Number(!!a.entry) || recent(a, b));
  else list.sort(recent);
  return list;
}

export function DirectTab(props: {
  config: AssistantConfig;
  flags: AssistantFlags;
  save: SaveFn;
  disabled: boolean;
  onDetail: (open: boolean) => void;
  /** The data service is up (the assistant reads its events). */
  dataUp?: boolean;
  registry?: UnsavedRegistry;
}) {
  const { config, flags, save, disabled } = props;
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<ContactFilter>("all");
  const [sort, setSort] = useState<ContactSort>("recent");
  const [page, setPage] = useState(1);
  const [open, setOpen] = useState<ContactItem | null>(null);
  const forget = useForgetOutcome();

  const contacts = config.conversations ?? [];
  const directory = useConversationDirectory(READ_CONTACTS, "联系人", contacts.filter(isWeChatEntry).map((c) => c.conversationId));
  const { load, loading } = directory;
  useReadWhenUp(props.dataUp === true, !directory.complete, load);

  const all = contactItems(directory.conversations, contacts, directory.names);
  const filtered = filterContacts(all, filter, search);
  const paged = pageOf(sortContacts(filtered, sort), page, PAGE_CONTACTS);
  const defTier = defaultDirectTier(config, flags.defaultsSupported);

  if (open) {
    return (
      <ContactDetail
        item={open}
        config={config}
        flags={flags}
        save={save}
        disabled={disabled}
        registry={props.registry}
        onClose={() => {
          setOpen(null);
          props.onDetail(false);
        }}
      />
    );
  }
  const reset = () => setPage(1);
  return (
    <>
      <Card title="私聊联系人" actions={<Button onClick={load} disabled={loading}>{loading ? "刷新中…" : "刷新联系人"}</Button>}>
        <SaveOutcome at={CONTACT_SAVE} />
        {directory.building && <Notice kind="warn">{directory.building}</Notice>}
        {directory.error && <div className="error-text"><MessageText message={directory.error} /></div>}
        <div className="list-toolbar">
          <SearchInput value={search} placeholder="搜索联系人" onSearch={(text) => { setSearch(text); reset(); }} />
          <Segmented<ContactFilter>
            value={filter}
            onChange={(v) => { setFilter(v); reset(); }}
            options={[
              { value: "all", label: "全部联系人（" + all.length + "）" },
              { value: "configured", label: "已有独立设置（" + all.filter((i) => i.entry).length + "）" },
              { value: "off", label: "已单独关闭" },
              { value: "rename", label: "需改备注（" + all.filter((i) => i.risk.level !== "ok").length + "）" },
            ]}
          />
          <select value={sort} onChange={(e) => { setSort(e.target.value as ContactSort); reset(); }}>
            <option value="recent">按最近活跃</option>
            <option value="name">按名称排序</option>
            <option value="configured">已设置优先</option>
          </select>
        </div>
        {filtered.length === 0 && !loading && <p className="muted list-empty">{contactsEmptyText(filter, search)}</p>}
        <ul className="rule-list">
          {paged.items.map((i) => {
            const e = i.entry;
            const parts = [e ? contactTierLabel(e.tier, flags.agentSupported) : inheritedLabel(defTier)];
            if (profileFilled(e?.profile)) parts.push("已填背景");
            const plans = (e?.schedules ?? []).filter((s) => s.enabled).length;
            if (plans) parts.push(plans + " 条定时计划");
            if (e?.externalMcpIds?.length) parts.push(e.externalMcpIds.length + " 个资料源");
            // Only a whole list shows a configured contact to be missing from the synced chats.
            if (!i.synced && directory.complete) parts.push("未在已同步私聊中");
            const badge = riskBadge(i.risk);
            return (
              <li key={i.id} className="rule-item">
                <span className="rule-name" title={i.name}>{i.name}</span>
                {badge && <Badge tone={badge.tone} title={i.risk.advice}>{badge.text}</Badge>}
                <span className="muted">
                  <SummaryParts parts={parts} />
                  {badge && <span className="risk-note" title={i.risk.advice}>{"⚠ " + i.risk.label}</span>}
                </span>
                <Button disabled={disabled} onClick={() => { forget(CONTACT_SAVE); setOpen(i); props.onDetail(true); }}>设置</Button>
              </li>
            );
          })}
        </ul>
        {filtered.length > PAGE_CONTACTS && (
          <div className="pager">
            <span>{"共 " + filtered.length + " 位联系人 · 第 " + paged.page + " / " + paged.pages + " 页"}</span>
            <Button disabled={paged.page <= 1} onClick={() => setPage(paged.page - 1)}>上一页</Button>
            <Button disabled={paged.page >= paged.pages} onClick={() => setPage(paged.page + 1)}>下一页</Button>
          </div>
        )}
      </Card>
      <DefaultPolicy config={config} flags={flags} save={save} disabled={disabled} />
    </>
  );
}

const DEFAULT_TIER = { at: "direct-default", what: "私聊默认策略", retry: "请重新选择" };
const CROSS_STYLE = { at: "direct-cross-style", what: "参考其他私聊的说话口吻", retry: "请重新切换开关" };
const CONTACT_SAVE = "contact-save";

function DefaultPolicy(props: { config: AssistantConfig; flags: AssistantFlags; save: SaveFn; disabled: boolean }) {
  const { config, flags, save, disabled } = props;
  const [ask, setAsk] = useState<Tier | null>(null);
  const [askTone, setAskTone] = useState(false);
  if (!flags.defaultsSupported || !config.defaults) return null;
  const current = config.defaults.directTier ?? "off";
  const crossStyle = flags.crossStyleSupported && typeof config.context?.crossStyle === "boolean";
  const choose = (tier: Tier) => {
    if (tier === "off") void save({ defaults: { ...config.defaults, directTier: "off" } }, "单聊默认档位已关闭。", DEFAULT_TIER);
    else setAsk(tier);
  };
  const options: Array<{ value: string; label: string; disabled?: boolean }> = [
    { value: "off", label: "关闭（仅单独开启的联系人）" },
    { value: "cloud", label: "标准回复（云端模型）" },
  ];
  if (flags.agentSupported) options.push({ value: "agent", label: "智能回复（缺信息时自动查历史）" });
  if (!options.some((o) => o.value === current)) options.push({ value: current, label: unofferedTierLabel(current), disabled: true });
  return (
    <Card title="私聊默认策略">
      <p className="muted">未单独设置的私聊联系人按此方式处理；不影响群聊、公众号和文件传输助手。</p>
      <div className="choice-list">
        {options.map((o) => (
          <label key={o.value}>
            <input type="radio" name="direct-tier" checked={current === o.value} disabled={disabled || o.disabled} onChange={() => choose(o.value as Tier)} />
            {o.label}
          </label>
        ))}
      </div>
      <SaveOutcome at={DEFAULT_TIER.at} />
      {crossStyle && (
        <>
          <Switch
            checked={!!config.context?.crossStyle}
            disabled={disabled}
            label="参考其他私聊的说话口吻"
            onChange={(on) => {
              if (on) setAskTone(true);
              else void save({ context: { ...config.context, crossStyle: false } }, "已关闭跨单聊语气参考。", CROSS_STYLE);
            }}
          />
          <p className="muted">当前聊天记录不足 5 条时，借用其他私聊的语气片段作参考（不含昵称与会话名）。</p>
          <SaveOutcome at={CROSS_STYLE.at} />
        </>
      )}
      {ask && (
        <ConfirmDialog
          title="对所有私聊生成草稿"
          confirmText="确定"
          onClose={() => setAsk(null)}
          onConfirm={() => save({ defaults: { ...config.defaults, directTier: ask } }, "单聊默认档位已保存。", DEFAULT_TIER)}
        >
          <p>确定后，所有未单独关闭的私聊都会把对方消息和上下文发送给模型服务，费用或次数会随消息量增加。</p>
          {ask === "agent" && <p>缺信息时会自动检索更多历史记录（可能跨会话）并发给同一服务。</p>}
          {config.context?.crossStyle && <p>本会话历史不足时还会附上其他私聊的口吻片段（不含名字与会话名）。</p>}
          <p>不想生成草稿的联系人，可在上方联系人列表中点进去单独设为“关闭”。</p>
        </ConfirmDialog>
      )}
      {askTone && (
        <ConfirmDialog
          title="参考其他私聊的说话口吻"
          confirmText="开启"
          onClose={() => setAskTone(false)}
          onConfirm={() => save({ context: { ...config.context, crossStyle: true } }, "已打开跨单聊语气参考。", CROSS_STYLE)}
        >
          <p>开启后，生成草稿时可能带上其他私聊的简短对话片段发给模型服务，用于参考你的口吻。</p>
          <p>发送草稿前请留意检查，避免模型误引其他对话中的事实。</p>
        </ConfirmDialog>
      )}
    </Card>
  );
}

// The chat-history templates only with chat history on, except the one already chosen, which stays shown.
const CONTACT_TEMPLATES = (history: boolean, current: string) => [
  { value: "follow_up", label: "客户 / 联系人定期跟进" },
  { value: "news_brief", label: "每日资讯 / 热点早报（可搭配联网搜索）" },
  { value: "biz_report", label: "基于业务资料汇报（可搭配外部资料源）" },
  { value: "greeting", label: "日常问候 / 关怀" },
  ...[{ value: "brief", label: "聊天记录要点总结" }, { value: "action_items", label: "未闭环待办提醒" }].filter((t) => history || t.value === current),
  { value: "custom", label: "自定义指令" },
];

interface ContactForm {
  choice: Tier | "inherit";
  profile: Profile;
  schedules: Schedule[];
  externalMcpIds: string[];
}

/** The detail's form as a stored entry gives it (none: the default policy). */
function contactForm(entry: ContactEntry | undefined): ContactForm {
  return {
    choice: entry ? entry.tier : "inherit",
    profile: entry?.profile ?? {},
    // The assistant leaves an empty list of times out of its answer.
    schedules: (entry?.schedules ?? []).map((s) => ({ ...s, times: s.times ?? [] })),
    externalMcpIds: entry?.externalMcpIds ?? [],
  };
}

const RESET_CONTACT: ContactForm = contactForm(undefined);

function ContactDetail(props: {
  item: ContactItem;
  config: AssistantConfig;
  flags: AssistantFlags;
  save: SaveFn;
  disabled: boolean;
  registry?: UnsavedRegistry;
  onClose: () => void;
}) {
  const { item, config, flags, save, disabled } = props;
  // The entry as the configuration reads now, not as the list had it when the detail opened.
  const entry = (config.conversations ?? []).find((c) => isWeChatEntry(c) && sameContact(c, item.id));
  const edit = useTypedEdit<ContactForm>(contactForm(entry));
  const { choice, profile, schedules, externalMcpIds } = edit.form;
  const setChoice = (v: ContactForm["choice"]) => edit.set((f) => ({ ...f, choice: v }));
  const setProfile = (v: Profile) => edit.set((f) => ({ ...f, profile: v }));
  const setSchedules = (v: Schedule[]) => edit.set((f) => ({ ...f, schedules: v }));
  const setExternalMcpIds = (v: string[]) => edit.set((f) => ({ ...f, externalMcpIds: v }));
  const [restore, setRestore] = useState(false);
  const defTier = defaultDirectTier(config, flags.defaultsSupported);
  const [leaving, setLeaving] = useState(false);
  const intervals = useInvalidFields();
  const dirty = edit.dirty;
  // Typed edits hold the page: leaving it asks first, and discarding them closes the detail.
  useUnsavedEntry(props.registry, "assistant", "contact-detail", dirty, props.onClose);
  const root = useRef<HTMLDivElement | null>(null);
  useEffect(() => scrollAreaToTop(root.current), []);
  const tooLong =
    (Object.keys(profile) as Array<keyof Profile>).some((k) => charsOf(profile[k] ?? "") > PROFILE_MAX_CHARS) ||
    schedules.some((s) => charsOf((s.referenceText ?? "").trim()) > REFERENCE_MAX_CHARS);
  const blocked = intervals.invalid || tooLong;

  const submit = async () => {
    if (blocked) return;
    const result = saveContact(config.conversations ?? [], { conversationId: item.id, ...edit.form }, defTier);
    const ok = await save(
      { conversations: result.contacts },
      result.removed ? "已恢复按私聊默认策略处理。" : "「" + item.name + "」的私聊规则已保存。",
      { at: CONTACT_SAVE, what: item.name + "的私聊规则", back: true },
    );
    if (ok) props.onClose();
  };
  const back = () => (dirty ? setLeaving(true) : props.onClose());
  const field = (key: keyof Profile, label: string, placeholder: string) => {
    const count = charsOf(profile[key] ?? "");
    return (
      <label className="field">
        {label}
        <input value={profile[key] ?? ""} placeholder={placeholder} disabled={disabled} aria-invalid={count > PROFILE_MAX_CHARS || undefined} onChange={(e) => setProfile({ ...profile, [key]: e.target.value })} />
        {count > PROFILE_MAX_CHARS && (
          <span className="field-error">{"最多 " + PROFILE_MAX_CHARS + " 个字，现在是 " + count + " 个字，请删减后再保存。"}</span>
        )}
      </label>
    );
  };
  const tierOptions: Array<{ value: Tier | "inherit"; label: string; disabled?: boolean }> = [
    { value: "inherit", label: inheritedLabel(defTier) },
    { value: "off", label: "关闭（不自动生成）" },
    { value: "cloud", label: "标准回复（云端模型）" },
  ];
  if (flags.agentSupported) tierOptions.push({ value: "agent", label: "智能回复（缺信息时自动查历史）" });
  // A stored tier the page does not offer stays chosen and readable; it is kept unless another is chosen.
  if (entry && !tierOptions.some((o) => o.value === entry.tier)) tierOptions.push({ value: entry.tier, label: unofferedTierLabel(entry.tier), disabled: true });
  const setSchedule = (i: number, s: Schedule) => setSchedules(schedules.map((x, j) => (j === i ? s : x)));

  return (
    <div className="rule-detail" ref={root}>
      <header className="detail-header">
        <Button onClick={back}>← 返回</Button>
        <Badge>私聊</Badge>
        <h2 title={item.id}>{item.name}</h2>
        <div className="detail-actions">
          <Button kind="primary" disabled={disabled || blocked} onClick={submit}>保存更改</Button>
        </div>
      </header>
      <SaveOutcome at={CONTACT_SAVE} />
      <NameRiskNotice risk={item.risk} />
      <Card title="1. 实时回复与背景风格">
        <p className="field-label">实时回复方式</p>
        <p className="muted">可单独覆盖全局「私聊默认策略」；不想给这位联系人自动出稿请设为「关闭」。</p>
        <div className="choice-list">
          {tierOptions.map((o) => (
            <label key={o.value}>
              <input type="radio" name="contact-tier" checked={choice === o.value} disabled={disabled || o.disabled} onChange={() => setChoice(o.value)} />
              {o.label}
            </label>
          ))}
        </div>
        {field("relation", "对方是谁 / 关系（选填）", "例如：同事、客户、家人")}
        {field("purpose", "平时主要聊什么（选填）", "例如：项目进度、订单售后")}
        <details open={!!(profile.tone || profile.taboo)}>
          <summary>更多细化要求（语气要求、不要说的内容）</summary>
          {field("tone", "语气要求（选填）", "例如：简短口语、正式")}
          {field("taboo", "不要说的内容 / 禁忌（选填）", "例如：不报价、不承诺时间")}
        </details>
        <SourcePicker label="关联外部资料源" sources={config.externalMcps} chosen={externalMcpIds} disabled={disabled} onChange={setExternalMcpIds} />
      </Card>
      <Card title="2. 定时草稿计划" actions={<Button disabled={disabled} onClick={() => setSchedules([...schedules, newContactSchedule(schedules.length)])}>+ 添加定时计划</Button>}>
        {schedules.map((s, i) => (
          <div className="schedule-card" key={s.id}>
            <div className="schedule-head">
              <input value={s.name} placeholder="计划名称（如：周五周报、每日资讯分享）" disabled={disabled} onChange={(e) => setSchedule(i, { ...s, name: e.target.value })} />
              <Switch checked={s.enabled} label={s.enabled ? "启用" : "暂停"} disabled={disabled} onChange={(on) => setSchedule(i, { ...s, enabled: on })} />
              <Button kind="danger" disabled={disabled} onClick={() => setSchedules(schedules.filter((_, j) => j !== i))}>删除</Button>
            </div>
            <label className="field">
              备稿频率
              <select value={s.mode} disabled={disabled} onChange={(e) => setSchedule(i, { ...s, mode: e.target.value as Schedule["mode"] })}>
                <option value="weekdays">每个工作日</option>
                <option value="daily">每天</option>
                <option value="weekly">每周</option>
                <option value="interval">每隔固定分钟</option>
              </select>
            </label>
            {s.mode === "interval" ? (
              <IntervalField
                value={s.intervalMinutes}
                disabled={disabled}
                onChange={(n) => setSchedule(i, { ...s, intervalMinutes: n })}
                onInvalid={intervals.report(s.id)}
              />
            ) : (
              <div className="field">
                备稿时间
                <TimeTags value={s.times.length ? s.times : ["09:30"]} disabled={disabled} onChange={(times) => setSchedule(i, { ...s, times })} />
              </div>
            )}
            <div className="tiles">
              <Switch checked={s.useWeChatHistory !== false} label="参考微信聊天记录" disabled={disabled} onChange={(on) => setSchedule(i, { ...s, useWeChatHistory: on })} />
              <Switch checked={!!s.allowWebSearch} label="允许联网搜索" disabled={disabled} onChange={(on) => setSchedule(i, { ...s, allowWebSearch: on })} />
            </div>
            <SourcePicker
              label="本计划专属资料源（不选则沿用上方设置）："
              sources={config.externalMcps}
              chosen={s.externalMcpIds}
              disabled={disabled}
              onChange={(ids) => setSchedule(i, { ...s, externalMcpIds: ids })}
            />
            <label className="field">
              场景模板
              <select value={s.template} disabled={disabled} onChange={(e) => setSchedule(i, { ...s, template: e.target.value })}>
                {CONTACT_TEMPLATES(s.useWeChatHistory !== false, s.template).map((t) => (
                  <option key={t.value} value={t.value}>{t.label}</option>
                ))}
              </select>
            </label>
            <label className="field">
              生成指令 / 补充要求
              <textarea value={s.customPrompt} placeholder="例如：周五下午整理本周项目进度，语气简洁礼貌。" disabled={disabled} onChange={(e) => setSchedule(i, { ...s, customPrompt: e.target.value })} />
            </label>
            <details open={!!s.referenceText}>
              <summary>固定参考素材（可选）</summary>
              <textarea value={s.referenceText ?? ""} placeholder="粘贴可供参考的固定要点、话术或背景…" disabled={disabled} onChange={(e) => setSchedule(i, { ...s, referenceText: e.target.value })} />
              {charsOf((s.referenceText ?? "").trim()) > REFERENCE_MAX_CHARS && (
                <span className="field-error">{"固定参考素材最多 " + REFERENCE_MAX_CHARS + " 个字，请删减后再保存。"}</span>
              )}
            </details>
          </div>
        ))}
      </Card>
      {entry && (
        <Card title={"恢复「" + item.name + "」为默认策略"}>
          <p className="muted">清除此联系人的独立设置与定时计划，改按全局私聊默认策略处理。</p>
          <Button kind="danger" disabled={disabled} onClick={() => setRestore(true)}>恢复默认</Button>
        </Card>
      )}
      {restore && (
        <ConfirmDialog
          title="恢复默认策略"
          confirmText="确认恢复"
          danger
          onClose={() => setRestore(false)}
          onConfirm={async () => {
            // The reset is the user's choice for every field: refused, the form shows it, and 保存更改 saves it.
            edit.set(RESET_CONTACT);
            const rest = (config.conversations ?? []).filter((c) => !sameContact(c, item.id));
            const what = { at: CONTACT_SAVE, what: item.name + "的独立设置", back: true };
            if (await save({ conversations: rest }, "已清除「" + item.name + "」的独立设置，恢复默认策略。", what)) props.onClose();
          }}
        >
          <p>{"将移除「" + item.name + "」的独立设置、背景风格、资料源关联与定时计划，改按全局私聊默认策略处理。"}</p>
        </ConfirmDialog>
      )}
      {leaving && <LeaveDetailDialog onStay={() => setLeaving(false)} onLeave={props.onClose} />}
    </div>
  );
}
