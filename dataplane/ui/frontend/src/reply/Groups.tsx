// The group tab: group list, group rule detail with its schedules, custom templates and group defaults.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Assistant, assistantError, assistantFailure, assistantGone } from "../replyApi";
import { useClearWhenBack } from "./assistantBack";
import { ErrorDetail, MessageText, isExplainedError, type ExplainedError } from "../ui/errorDetail";
import { Badge, Button, Card, ConfirmDialog, Notice, Segmented, Switch, TimeTags } from "../ui/widgets";
import {
  GROUP_DEFAULT_FIELDS,
  GROUP_OVERRIDE_FIELDS,
  KEYWORD_MAX_BYTES,
  PAGE_GROUPS,
  REFERENCE_MAX_CHARS,
  TEMPLATE_PROMPT_MAX_BYTES,
  bytesOf,
  charsOf,
  compareNames,
  groupDefaultValue,
  groupDefaultsForSave,
  groupDisplayName,
  groupNameRisks,
  longKeywords,
  overrideValue,
  rangeError,
  badKeywordPatterns,
  newGroupRule,
  newGroupSchedule,
  pageOf,
  ruleForSave,
  ruleSchedules,
  saveGroupRule,
  scheduleSummary,
  type AssistantConfig,
  type CustomTemplate,
  type GroupRule,
  type Schedule,
  type Sender,
} from "./rules";
import type { SaveFn } from "./shared";
import { SourcePicker } from "./SourcePicker";
import { riskBadge, type NameRisk } from "./models";
import { IntervalField, LeaveDetailDialog, NameRiskNotice, membersLoadError, useInvalidFields, useReadWhenUp, useUnsavedEntry } from "./fields";
import type { UnsavedRegistry } from "./Global";
import { SearchInput } from "../ui/searchInput";
import { scrollAreaToTop } from "../ui/scroll";
import { SaveOutcome, useForgetOutcome } from "./saveOutcome";
import { elsewhereText, useTypedEdit } from "./storedEdit";
import { useConversationDirectory, type DirectoryConversation } from "./directory";

type GroupConversation = DirectoryConversation;
const READ_GROUPS = () => Assistant.listGroupConversations("wechat");

export function groupSummary(rule: GroupRule | undefined): string {
  if (!rule) return "未设置";
  if (!rule.enabled) return "已配置（未启用）";
  const parts: string[] = [];
  if (rule.mentionMe) parts.push("@我");
  if (rule.mentionAll) parts.push("@所有人");
  if (rule.replyToMe) parts.push("引用我");
  if (rule.keywords?.length) parts.push(`关键词(${rule.keywords.length})`);
  if (rule.vipSenders?.length) parts.push(`关注人(${rule.vipSenders.length})`);
  const plans = ruleSchedules(rule).filter((s) => s.enabled).length;
  if (plans === 1) parts.push("定时总结");
  else if (plans > 1) parts.push(`定时总结(${plans}条)`);
  return parts.length ? parts.join(" · ") : "已启用";
}

export interface GroupItem {
  id: string;
  name: string;
  synced: boolean;
  risk: NameRisk;
  unstable: boolean;
  last: number;
  rule?: GroupRule;
}

// A rule's group that is not synced has no name to check: it is listed by its id, or by the name given for it.
const UNCHECKED: NameRisk = { level: "ok", code: "ok", label: "", advice: "" };

/**
 * The synced groups plus every configured rule whose group is not among them, listed by the name the data
 * service gave for its id (`names`), else by its id.
 */
export function groupItems(
  synced: readonly GroupConversation[],
  rules: readonly GroupRule[],
  names: Readonly<Record<string, string>> = {},
): GroupItem[] {
  const byId = new Map(rules.map((g) => [g.conversationId, g]));
  const shownNames = synced.map((g) => groupDisplayName(g.name ?? ""));
  const risks = groupNameRisks(shownNames);
  const items: GroupItem[] = synced.map((g, n) => ({
    id: g.conversationId,
    name: shownNames[n],
    synced: true,
    risk: risks[n],
    unstable: risks[n].level !== "ok",
    last: Date.parse(g.lastMessageAt ?? "") || 0,
    rule: byId.get(g.conversationId),
  }));
  const seen = new Set(items.map((i) => i.id));
  for (const [id, rule] of byId) {
    if (seen.has(id)) continue;
    const name = Object.hasOwn(names, id) ? groupDisplayName(names[id]) || id : id;
    items.push({ id, name, synced: false, risk: UNCHECKED, unstable: false, last: 0, rule });
  }
  return items;
}

type GroupFilter = "all" | "enabled" | "configured" | "unset" | "rename";
type GroupSort = "recent" | "name" | "enabled";

const STYLE_PRESETS = (templates: readonly CustomTemplate[]) => [
  { value: "default", label: "默认自然" },
  { value: "concise", label: "简短利落（一两句话）" },
  { value: "warm", label: "亲切幽默（好友/兴趣群）" },
  { value: "professional", label: "专业得体（工作/客户群）" },
  { value: "bullet", label: "结构化分条" },
  ...templates.filter((t) => t.kind === "style").map((t) => ({ value: "tpl:" + t.id, label: "自定义风格：" + t.name })),
  { value: "custom", label: "完全自定义风格" },
];

export function GroupsTab(props: {
  config: AssistantConfig;
  save: SaveFn;
  disabled: boolean;
  onDetail: (open: boolean) => void;
  /** The data service is up (the assistant reads its events). */
  dataUp?: boolean;
  registry?: UnsavedRegistry;
}) {
  const { config, save, disabled } = props;
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<GroupFilter>("all");
  const [sort, setSort] = useState<GroupSort>("recent");
  const [page, setPage] = useState(1);
  const [open, setOpen] = useState<{ id: string; name: string; risk: NameRisk } | null>(null);
  const forget = useForgetOutcome();

  const directory = useConversationDirectory(READ_GROUPS, "群聊", (config.groups ?? []).map((g) => g.conversationId));
  const { load, complete } = directory;
  useReadWhenUp(props.dataUp === true, !complete, load);

  const items = groupItems(directory.conversations, config.groups ?? [], directory.names);
  const q = search.trim().toLowerCase();
  const filtered = items.filter((i) => {
    if (q && !i.name.toLowerCase().includes(q)) return false;
    switch (filter) {
      case "enabled":
        return !!i.rule?.enabled;
      case "configured":
        return !!i.rule;
      case "unset":
        return !i.rule;
      case "rename":
        return i.unstable;
      default:
        return true;
    }
  });
  const rank = (i: GroupItem) => (i.rule?.enabled ? 2 : i.rule ? 1 : 0);
  filtered.sort((a, b) =>
    sort === "name" ? compareNames(a.name, b.name) : sort === "enabled" ? rank(b) - rank(a) || b.last - a.last : b.last - a.last || compareNames(a.name, b.name),
  );
  const paged = pageOf(filtered, page, PAGE_GROUPS);

  if (open) {
    return (
      <GroupDetail
        id={open.id}
        name={open.name}
        risk={open.risk}
        config={config}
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
      <Card title="群聊自动草稿（按群白名单）" actions={<Button onClick={load}>刷新群聊</Button>}>
        <p className="muted">默认不开启任何群聊。点进具体群聊可独立设置实时触发（@我/引用/关键词/关注人）以及多条独立的定时草稿任务；含表情、重名或无固定群名时已直接标出。</p>
        <SaveOutcome at={RULE_REMOVE} />
        {directory.building && <Notice kind="warn">{directory.building}</Notice>}
        {directory.error && <div className="error-text"><MessageText message={directory.error} /></div>}
        <div className="list-toolbar">
          <SearchInput value={search} placeholder="搜索群聊" onSearch={(text) => { setSearch(text); reset(); }} />
          <Segmented<GroupFilter>
            value={filter}
            onChange={(v) => { setFilter(v); reset(); }}
            options={[
              { value: "all", label: "全部群聊（" + items.length + "）" },
              { value: "enabled", label: "仅看已启用" },
              { value: "configured", label: "已有设置" },
              { value: "unset", label: "未设置" },
              { value: "rename", label: "需改群名/备注（" + items.filter((i) => i.unstable).length + "）" },
            ]}
          />
          <select value={sort} onChange={(e) => { setSort(e.target.value as GroupSort); reset(); }}>
            <option value="recent">按最近活跃</option>
            <option value="name">按名称排序</option>
            <option value="enabled">已启用优先</option>
          </select>
        </div>
        {filtered.length === 0 ? (
          <p className="muted">暂无匹配的已同步群聊。</p>
        ) : (
          <ul className="rule-list">
            {paged.items.map((i) => {
              const badge = riskBadge(i.risk);
              return (
              <li key={i.id} className="rule-item">
                <span className="rule-name" title={i.name || i.id}>{i.name || i.id}</span>
                {badge && <Badge tone={badge.tone} title={i.risk.advice}>{badge.text}</Badge>}
                <span className="muted">
                  {groupSummary(i.rule) + (i.synced || !complete ? "" : " · 未在已同步群聊中")}
                  {badge && <span className="risk-note" title={i.risk.advice}>{"⚠ " + i.risk.label}</span>}
                </span>
                <Button disabled={disabled} onClick={() => { forget(RULE_SAVE); forget(RULE_REMOVE); setOpen({ id: i.id, name: i.name || i.id, risk: i.risk }); props.onDetail(true); }}>设置</Button>
              </li>
              );
            })}
          </ul>
        )}
        {filtered.length > PAGE_GROUPS && (
          <div className="pager">
            <span>{"共 " + filtered.length + " 个群聊 · 第 " + paged.page + " / " + paged.pages + " 页"}</span>
            <Button disabled={paged.page <= 1} onClick={() => setPage(paged.page - 1)}>上一页</Button>
            <Button disabled={paged.page >= paged.pages} onClick={() => setPage(paged.page + 1)}>下一页</Button>
          </div>
        )}
      </Card>
      <TemplatesCard config={config} save={save} disabled={disabled} />
      <GroupDefaultsCard config={config} save={save} disabled={disabled} />
    </>
  );
}

interface Preview {
  verdict?: string;
  text?: string;
  messageCount?: number;
}

const RULE_SAVE = "group-save";
const RULE_REMOVE = "group-remove";

interface GroupForm {
  rule: GroupRule;
  keywords: string;
  allowed: string;
  schedules: Schedule[];
  overrides: Record<string, string>;
}

/** The detail's form as a stored rule gives it (none: a new rule). */
function groupForm(id: string, saved: GroupRule | undefined): GroupForm {
  return {
    rule: { ...newGroupRule(id), ...(saved ?? {}) },
    keywords: (saved?.keywords ?? []).join("\n"),
    allowed: (saved?.allowedConversations ?? []).join(", "),
    schedules: ruleSchedules(saved ?? {}),
    overrides: Object.fromEntries(GROUP_OVERRIDE_FIELDS.map((f) => [f.key, typeof saved?.[f.key] === "number" ? String(saved[f.key]) : ""])),
  };
}

function GroupDetail(props: {
  id: string;
  name: string;
  risk: NameRisk;
  config: AssistantConfig;
  save: SaveFn;
  disabled: boolean;
  registry?: UnsavedRegistry;
  onClose: () => void;
}) {
  const { id, config, save, disabled } = props;
  const saved = (config.groups ?? []).find((g) => g.conversationId === id);
  const edit = useTypedEdit<GroupForm>(groupForm(id, saved));
  const { rule, keywords, allowed, schedules, overrides } = edit.form;
  const setRule = (v: GroupRule) => edit.set((f) => ({ ...f, rule: v }));
  const setKeywords = (v: string) => edit.set((f) => ({ ...f, keywords: v }));
  const setAllowed = (v: string) => edit.set((f) => ({ ...f, allowed: v }));
  const setSchedules = (v: Schedule[]) => edit.set((f) => ({ ...f, schedules: v }));
  const setOverrides = (v: Record<string, string>) => edit.set((f) => ({ ...f, overrides: v }));
  const [expanded, setExpanded] = useState<string | null>(() => (schedules.length === 1 ? schedules[0].id : null));
  const [senders, setSenders] = useState<Senders>(null);
  // Where a preview or a run was started ("reply", or the schedule's id): its answer shows beside that button.
  const [preview, setPreview] = useState<PreviewState>({ running: false });
  useClearWhenBack(preview.gone === true, () => setPreview((p) => (p.gone ? { running: false } : p)));
  const [runNote, setRunNote] = useState<{ at: string; text: string }>({ at: "", text: "" });
  const [leaving, setLeaving] = useState(false);
  const [removing, setRemoving] = useState(false);
  const intervals = useInvalidFields();
  const templates = config.groupDefaults?.customTemplates ?? [];
  // ← 返回 asks first only when something typed is not saved.
  const dirty = edit.dirty;
  // Typed edits hold the page: leaving it asks first, and discarding them closes the detail.
  useUnsavedEntry(props.registry, "assistant", "group-detail", dirty, props.onClose);
  const root = useRef<HTMLDivElement | null>(null);
  const badOverride = GROUP_OVERRIDE_FIELDS.some((f) => overrideValue(overrides[f.key] ?? "", f) === null);
  const longWords = longKeywords(keywords);
  const badPatterns = badKeywordPatterns(keywords);
  const longReference = schedules.some((x) => charsOf((x.referenceText ?? "").trim()) > REFERENCE_MAX_CHARS);
  const blocked = intervals.invalid || badOverride || longWords.length > 0 || badPatterns.length > 0 || longReference;

  // A failed read of the members is read again in place, by the picker's own button.
  const [membersRead, setMembersRead] = useState(0);
  useEffect(() => scrollAreaToTop(root.current), [id]);
  useEffect(() => {
    let alive = true;
    setSenders(null);
    Assistant.listGroupSenders("wechat", id).then(
      (list) => alive && setSenders(((list as { senders?: Sender[] } | Sender[] | null) && (Array.isArray(list) ? list : (list as { senders?: Sender[] }).senders)) ?? []),
      (err) => alive && setSenders({ ...membersLoadError(err), retry: () => setMembersRead((n) => n + 1) }),
    );
    return () => {
      alive = false;
    };
  }, [id, membersRead]);

  const edited = () => {
    const next = ruleForSave(rule, keywords, allowed, schedules) as GroupRule & Record<string, unknown>;
    for (const f of GROUP_OVERRIDE_FIELDS) {
      const n = overrideValue(overrides[f.key] ?? "", f);
      if (typeof n === "number") next[f.key] = n;
      else delete next[f.key];
    }
    return next;
  };
  const submit = async () => {
    if (blocked) return;
    // Saved, the form shows the rule as the assistant answered it (lists split as they are stored).
    if (await save({ groups: saveGroupRule(config.groups ?? [], edited()) }, "群聊规则已保存。", { at: RULE_SAVE, what: props.name + "的群聊规则", back: true })) edit.discard();
  };
  const back = () => (dirty ? setLeaving(true) : props.onClose());
  const runPreview = async (mode: "reply" | "summary", schedule?: Schedule) => {
    const at = schedule?.id ?? "reply";
    setPreview({ running: true, at });
    try {
      const result = (await Assistant.testGroupRule(edited(), mode, schedule?.id ?? "")) as Preview;
      const title = schedule ? "「" + (schedule.name || "定时总结") + "」预览效果（仅试看，未写入草稿条）" : "实时回复预览（仅试看，未写入草稿条）";
      setPreview({ running: false, at, result: { ...result, title } });
    } catch (err) {
      const failed = assistantFailure(err);
      setPreview({ running: false, at, error: { ...failed, text: "预览生成失败：" + failed.text }, gone: assistantGone(err) });
    }
  };
  const runNow = async (mode: "reply" | "summary", schedule?: Schedule) => {
    const at = schedule?.id ?? "reply";
    setRunNote({ at: "", text: "" });
    try {
      await Assistant.runGroupNow(id, mode, schedule?.id ?? "");
      setRunNote({ at, text: schedule ? "已提交该条总结任务，完成后可在进群按 Tab / Shift+Tab 查看草稿。" : "已提交立即生成回复草稿任务。" });
    } catch (err) {
      setRunNote({ at, text: assistantError(err) });
    }
  };
  const setSchedule = (i: number, s: Schedule) => setSchedules(schedules.map((x, j) => (j === i ? s : x)));
  const tile = (key: "mentionMe" | "mentionAll" | "replyToMe", label: string) => (
    <Switch checked={rule[key]} label={label} disabled={disabled} onChange={(on) => setRule({ ...rule, [key]: on })} />
  );
  const vip = rule.vipSenders ?? [];

  return (
    <div className="rule-detail" ref={root}>
      <header className="detail-header">
        <Button onClick={back}>← 返回</Button>
        <Badge>群聊</Badge>
        <h2 title={props.name}>{props.name}</h2>
        <div className="detail-actions">
          <Switch checked={rule.enabled} label={rule.enabled ? "已启用" : "已暂停"} disabled={disabled} onChange={(on) => setRule({ ...rule, enabled: on })} />
          <Button kind="primary" disabled={disabled || blocked} onClick={submit}>保存更改</Button>
        </div>
      </header>
      <SaveOutcome at={RULE_SAVE} />
      <NameRiskNotice risk={props.risk} />
      {blocked && <p className="field-error">有字段超出允许范围，请按提示修改后再保存。</p>}
      <Card title="1. 实时触发回复">
        <p className="muted">开启顶部的群聊开关后，群内命中以下条件时自动为你准备回复草稿。</p>
        <div className="tiles">
          {tile("mentionMe", "@我时生成")}
          {tile("mentionAll", "响应 @所有人")}
          {tile("replyToMe", "引用回复我")}
        </div>
        <h3>重点关注人</h3>
        <p className="muted">他们发言时自动评估是否需要回复（可按昵称或微信号搜索添加）。</p>
        <SenderPicker
          chosen={vip}
          senders={senders}
          disabled={disabled}
          empty="暂未添加关注人"
          addLabel="+ 添加关注人"
          onChange={(list) => setRule({ ...rule, vipSenders: list })}
        />
        <label className="field">
          关键词监听（可选）
          <span className="muted">每行或逗号分隔，支持 /正则/，命中后评估是否需要回复。</span>
          <textarea value={keywords} placeholder="例如：上线、排期、/紧急|P0/" disabled={disabled} aria-invalid={badPatterns.length > 0 || undefined} onChange={(e) => setKeywords(e.target.value)} />
          {badPatterns.map((e, i) => (
            <span className="field-error" key={i}>{e}</span>
          ))}
          {longWords.length > 0 && (
            <span className="field-error">{"每个关键词最多 " + KEYWORD_MAX_BYTES + " 字节（约 66 个汉字），过长的有 " + longWords.length + " 个。"}</span>
          )}
        </label>
        <label className="field">
          默认回复风格
          <select value={rule.stylePreset} disabled={disabled} onChange={(e) => setRule({ ...rule, stylePreset: e.target.value })}>
            {STYLE_PRESETS(templates).map((p) => (
              <option key={p.value} value={p.value}>{p.label}</option>
            ))}
          </select>
        </label>
        <label className="field">
          实时回复专属指令与风格补充（可选）
          <textarea value={rule.stylePrompt} disabled={disabled} onChange={(e) => setRule({ ...rule, stylePrompt: e.target.value })} />
        </label>
        <label className="field">
          跨会话检索范围（默认隐私隔离）
          <select value={rule.crossScope} disabled={disabled} onChange={(e) => setRule({ ...rule, crossScope: e.target.value as GroupRule["crossScope"] })}>
            <option value="only_current">仅当前群（默认隔离）</option>
            <option value="allowlist">指定会话</option>
            <option value="all">允许全部会话</option>
          </select>
        </label>
        {rule.crossScope === "allowlist" && (
          <label className="field">
            额外允许检索的会话 ID（逗号分隔）
            <input value={allowed} disabled={disabled} onChange={(e) => setAllowed(e.target.value)} />
          </label>
        )}
        <SourcePicker label="关联外部资料源" sources={config.externalMcps} chosen={rule.externalMcpIds} disabled={disabled} onChange={(ids) => setRule({ ...rule, externalMcpIds: ids })} />
        <div className="actions">
          <Button disabled={disabled || preview.running} onClick={() => runPreview("reply")}>{preview.running ? "预览生成中…" : "预览回复效果"}</Button>
          <Button disabled={disabled} onClick={() => runNow("reply")}>立即生成到草稿条</Button>
        </div>
        <RunAnswers at="reply" preview={preview} runNote={runNote} />
      </Card>
      <Card
        title="2. 定时草稿计划"
        actions={
          <Button
            disabled={disabled}
            onClick={() => {
              const s = newGroupSchedule(schedules.length + 1);
              setSchedules([...schedules, s]);
              setExpanded(s.id);
            }}
          >
            + 添加定时计划
          </Button>
        }
      >
        <p className="muted">可按时生成群聊总结、行业早报、业务播报或群通知，自由搭配聊天记录、联网搜索、外部资料源与固定素材。</p>
        {schedules.length === 0 && <p className="muted">暂未配置定时草稿计划。点击右上角「+ 添加定时计划」即可新建。</p>}
        {schedules.map((s, i) => (
          <div className="schedule-card" key={s.id}>
            <div className="schedule-head">
              <Switch checked={s.enabled} disabled={disabled} onChange={(on) => setSchedule(i, { ...s, enabled: on })} />
              <strong>{(s.name || "定时总结") + (s.enabled ? "" : "（已暂停）")}</strong>
              <span className="muted">{scheduleSummary(s, templates)}</span>
              <Button onClick={() => setExpanded(expanded === s.id ? null : s.id)}>{expanded === s.id ? "收起" : "编辑"}</Button>
              <Button kind="danger" disabled={disabled} onClick={() => setSchedules(schedules.filter((_, j) => j !== i))}>删除</Button>
            </div>
            {expanded === s.id && (
              <GroupScheduleForm
                schedule={s}
                templates={templates}
                senders={senders}
                sources={config.externalMcps}
                disabled={disabled}
                onChange={(next) => setSchedule(i, next)}
                onInvalidInterval={intervals.report(s.id)}
              >
                <p className="muted">修改后记得点顶部「保存更改」生效</p>
                <Button disabled={disabled || preview.running} onClick={() => runPreview("summary", s)}>预览效果</Button>
                <Button disabled={disabled} onClick={() => runNow("summary", s)}>立即生成到草稿条</Button>
                <RunAnswers at={s.id} preview={preview} runNote={runNote} />
              </GroupScheduleForm>
            )}
          </div>
        ))}
      </Card>
      <Card title="3. 高级参数（选填）">
        <details>
          <summary>展开调整单群高级参数（留空沿用全局默认）</summary>
          {GROUP_OVERRIDE_FIELDS.map((f) => {
            const text = overrides[f.key] ?? "";
            const bad = overrideValue(text, f) === null;
            return (
              <label className="field" key={f.key}>
                {f.label + "（" + f.min + "–" + f.max + "）"}
                <input inputMode="numeric" value={text} disabled={disabled} aria-invalid={bad || undefined} onChange={(e) => setOverrides({ ...overrides, [f.key]: e.target.value })} />
                {bad && <span className="field-error">{rangeError(f.min, f.max) + "留空则沿用全局默认。"}</span>}
              </label>
            );
          })}
        </details>
      </Card>
      {saved && (
        <Card title={"删除「" + props.name + "」的群聊规则"}>
          <p className="muted">清除此群的触发条件与定时计划，此群不再自动生成草稿。</p>
          <Button kind="danger" disabled={disabled} onClick={() => setRemoving(true)}>删除规则</Button>
          <SaveOutcome at={RULE_REMOVE} />
        </Card>
      )}
      {removing && (
        <ConfirmDialog
          title="删除群聊规则"
          confirmText="确认删除"
          danger
          onClose={() => setRemoving(false)}
          onConfirm={async () => {
            const rest = (config.groups ?? []).filter((g) => g.conversationId !== id);
            const what = { at: RULE_REMOVE, what: props.name + "的群聊规则", back: true };
            if (await save({ groups: rest }, "已删除「" + props.name + "」的群聊规则。", what)) props.onClose();
          }}
        >
          <p>{"将移除「" + props.name + "」的群聊规则、关注人、关键词与定时计划，此群不再自动生成草稿。"}</p>
        </ConfirmDialog>
      )}
      {leaving && <LeaveDetailDialog onStay={() => setLeaving(false)} onLeave={props.onClose} />}
    </div>
  );
}

type PreviewState = { running: boolean; at?: string; result?: Preview & { title: string }; error?: ExplainedError; gone?: boolean };

/** The preview and the run answer of the buttons at `at`, shown beside them. */
function RunAnswers(props: { at: string; preview: PreviewState; runNote: { at: string; text: string } }) {
  const note = props.runNote.at === props.at ? props.runNote.text : "";
  const preview = props.preview.at === props.at && (props.preview.result || props.preview.error);
  if (!note && !preview) return null;
  return (
    <div className="run-answers">
      {note && <p className="note" role="status">{note}</p>}
      {preview && <PreviewBox preview={props.preview} />}
    </div>
  );
}

function PreviewBox(props: { preview: PreviewState }) {
  const { result, error } = props.preview;
  if (error) return <div className="error-text" role="alert"><ErrorDetail error={error} /></div>;
  if (!result) return null;
  return (
    <div className="preview-box">
      <strong>{result.title}</strong>
      {result.messageCount !== undefined && <span className="muted">{" 参考 " + result.messageCount + " 条消息"}</span>}
      <p>{result.verdict === "no_reply" ? (result.title.startsWith("实时") ? "当前无需回复。" : "当前无需生成内容。") : result.text}</p>
    </div>
  );
}

const HISTORY_TEMPLATES: Array<[string, string]> = [
  ["brief", "精简要点"],
  ["action_items", "结论与待办清单"],
  ["timeline", "时间线纪要"],
  ["qa_digest", "问答与干货提炼"],
  ["persona_focus", "发言人观点汇总"],
];

const WEEK = [1, 2, 3, 4, 5, 6, 0];
const WEEK_TEXT = ["周日", "周一", "周二", "周三", "周四", "周五", "周六"];

function GroupScheduleForm(props: {
  schedule: Schedule;
  templates: readonly CustomTemplate[];
  senders: Senders;
  sources: AssistantConfig["externalMcps"];
  disabled: boolean;
  onChange: (s: Schedule) => void;
  onInvalidInterval?: (invalid: boolean) => void;
  children?: ReactNode;
}) {
  const { schedule: s, disabled, onChange } = props;
  const history = s.useWeChatHistory !== false;
  // Without chat history the summary templates are not offered; one chosen before stays shown as chosen
  // rather than the select showing another entry than the one that is saved.
  const historyTemplates = HISTORY_TEMPLATES.filter(([value]) => history || value === s.template);
  return (
    <div className="schedule-form">
      <label className="field">
        计划名称（会显示在微信草稿条标签上）
        <input value={s.name} disabled={disabled} onChange={(e) => onChange({ ...s, name: e.target.value })} />
      </label>
      <label className="field">
        备稿频率
        <select value={s.mode} disabled={disabled} onChange={(e) => onChange({ ...s, mode: e.target.value as Schedule["mode"] })}>
          <option value="daily">每天</option>
          <option value="weekdays">工作日（周一至周五）</option>
          <option value="weekly">每周指定星期</option>
          <option value="interval">每隔固定分钟</option>
        </select>
      </label>
      {s.mode === "interval" ? (
        <IntervalField value={s.intervalMinutes} disabled={disabled} onChange={(n) => onChange({ ...s, intervalMinutes: n })} onInvalid={props.onInvalidInterval} />
      ) : (
        <div className="field">
          备稿时间
          <TimeTags value={s.times.length ? s.times : ["18:00"]} disabled={disabled} onChange={(times) => onChange({ ...s, times })} />
        </div>
      )}
      {s.mode === "weekly" && (
        <div className="field">
          选择执行星期
          {WEEK.map((d) => (
            <label key={d}>
              <input
                type="checkbox"
                disabled={disabled}
                checked={(s.weekdays ?? []).includes(d)}
                onChange={(e) => onChange({ ...s, weekdays: e.target.checked ? [...(s.weekdays ?? []), d].sort() : (s.weekdays ?? []).filter((x) => x !== d) })}
              />
              {WEEK_TEXT[d]}
            </label>
          ))}
        </div>
      )}
      <div className="tiles">
        <Switch checked={history} label="参考微信聊天记录" disabled={disabled} onChange={(on) => onChange({ ...s, useWeChatHistory: on })} />
        <Switch checked={!!s.allowWebSearch} label="允许联网搜索（获取最新资讯 / 天气 / 动态）" disabled={disabled} onChange={(on) => onChange({ ...s, allowWebSearch: on })} />
      </div>
      {!history && <Notice>已关闭聊天记录参考：即使群内无新消息也会按时生成，适合早报、定时通知、外部业务播报。</Notice>}
      <SourcePicker
        label="本计划专属资料源（不选则沿用本群设置）："
        sources={props.sources}
        chosen={s.externalMcpIds}
        disabled={disabled}
        onChange={(ids) => onChange({ ...s, externalMcpIds: ids })}
      />
      {history && (
        <label className="field">
          聊天记录范围
          <select value={s.range ?? "since_last"} disabled={disabled} onChange={(e) => onChange({ ...s, range: e.target.value })}>
            <option value="since_last">从上次运行到现在</option>
            <option value="today">今天</option>
            <option value="yesterday">昨天全天</option>
            <option value="last_3d">近 3 天</option>
            <option value="last_7d">近 7 天</option>
          </select>
        </label>
      )}
      <label className="field">
        场景模板
        <select value={s.template} disabled={disabled} onChange={(e) => onChange({ ...s, template: e.target.value })}>
          {historyTemplates.length > 0 && (
            <optgroup label="微信聊天记录总结">
              {historyTemplates.map(([value, label]) => (
                <option key={value} value={value}>{label}</option>
              ))}
            </optgroup>
          )}
          <optgroup label="通用主动备稿 / 业务播报">
            <option value="news_brief">每日资讯 / 热点早报（可搭配联网搜索）</option>
            <option value="biz_report">基于业务资料生成汇报（可搭配外部资料源）</option>
            <option value="standup">每日站会 / 进度播报</option>
            <option value="notice">群通知 / 提醒</option>
            <option value="follow_up">客户 / 项目定期跟进</option>
            <option value="greeting">日常问候 / 关怀</option>
          </optgroup>
          {props.templates.some((t) => t.kind === "summary") && (
            <optgroup label="自定义模板">
              {props.templates.filter((t) => t.kind === "summary").map((t) => (
                <option key={t.id} value={"tpl:" + t.id}>{"自定义：" + t.name}</option>
              ))}
            </optgroup>
          )}
          <option value="custom">自定义指令</option>
        </select>
      </label>
      <label className="field">
        生成指令 / 补充要求
        <textarea value={s.customPrompt} disabled={disabled} onChange={(e) => onChange({ ...s, customPrompt: e.target.value })} />
      </label>
      <details open={!!s.referenceText}>
        <summary>固定参考素材（可选：活动要点、本周重点、产品话术等）</summary>
        <textarea value={s.referenceText ?? ""} disabled={disabled} onChange={(e) => onChange({ ...s, referenceText: e.target.value })} />
        {charsOf((s.referenceText ?? "").trim()) > REFERENCE_MAX_CHARS && (
          <span className="field-error">{"固定参考素材最多 " + REFERENCE_MAX_CHARS + " 个字，请删减后再保存。"}</span>
        )}
      </details>
      {history && (
        <div className="field">
          指定总结某人的群内发言（选填）
          <SenderPicker
            chosen={s.summarySenders ?? []}
            senders={props.senders}
            disabled={disabled}
            empty="默认总结全群"
            addLabel="+ 指定成员"
            onChange={(list) => onChange({ ...s, summarySenders: list })}
          />
        </div>
      )}
      <details className="schedule-more">
        <summary>更多选项（此计划专属风格与跨会话范围）</summary>
        <label className="field">
          风格预设
          <select value={s.stylePreset ?? ""} disabled={disabled} onChange={(e) => onChange({ ...s, stylePreset: e.target.value })}>
            <option value="">沿用本群默认风格</option>
            {STYLE_PRESETS(props.templates).map((p) => (
              <option key={p.value} value={p.value}>{p.label}</option>
            ))}
          </select>
        </label>
        <label className="field">
          风格 / 指令补充（选填）
          <textarea value={s.stylePrompt ?? ""} disabled={disabled} onChange={(e) => onChange({ ...s, stylePrompt: e.target.value })} />
        </label>
        <label className="field">
          跨会话隐私隔离
          <select value={s.crossScope ?? ""} disabled={disabled} onChange={(e) => onChange({ ...s, crossScope: e.target.value })}>
            <option value="">沿用群默认</option>
            <option value="only_current">仅当前群</option>
            <option value="allowlist">指定会话</option>
            <option value="all">全部会话</option>
          </select>
        </label>
        {s.crossScope === "allowlist" && (
          <label className="field">
            额外允许检索的会话 ID（逗号分隔）
            {/* Kept as typed while editing; split into ids when the rule is saved. */}
            <input
              value={(s.allowedConversations ?? []).join(", ")}
              disabled={disabled}
              onChange={(e) => onChange({ ...s, allowedConversations: [e.target.value] })}
            />
          </label>
        )}
      </details>
      <div className="schedule-foot">{props.children}</div>
    </div>
  );
}

function TemplatesCard(props: { config: AssistantConfig; save: SaveFn; disabled: boolean }) {
  const { config, save, disabled } = props;
  const templates = config.groupDefaults?.customTemplates ?? [];
  const [kind, setKind] = useState<"summary" | "style">("summary");
  const [name, setName] = useState("");
  const [prompt, setPrompt] = useState("");
  const store = (list: CustomTemplate[], note: string) =>
    save({ groupDefaults: { ...(config.groupDefaults ?? {}), customTemplates: list } }, note, { at: "templates", what: "自定义草稿模板" });
  const promptTooLong = bytesOf(prompt.trim()) > TEMPLATE_PROMPT_MAX_BYTES;
  return (
    <Card title="自定义草稿模板与风格">
      <p className="muted">保存常用的生成模板或表达风格，配置草稿计划或群聊规则时可直接选用。</p>
      {templates.map((t) => (
        <div className="template-item" key={t.id}>
          <Badge>{t.kind === "style" ? "草稿风格" : "场景模板"}</Badge> <strong>{t.name}</strong>
          <p className="muted">{t.prompt}</p>
          <Button kind="danger" disabled={disabled} onClick={() => store(templates.filter((x) => x.id !== t.id), "已删除自定义模板。")}>删除</Button>
        </div>
      ))}
      <div className="template-form">
        <Segmented<"summary" | "style">
          value={kind}
          onChange={setKind}
          options={[
            { value: "summary", label: "场景模板" },
            { value: "style", label: "草稿风格" },
          ]}
        />
        <input value={name} placeholder="名称（例如：产品日报、温和客气）" disabled={disabled} onChange={(e) => setName(e.target.value)} />
        <textarea value={prompt} placeholder="填写具体要求（例如：按【核心进展】【下一步】两段输出，总字数不超过 150 字）" disabled={disabled} onChange={(e) => setPrompt(e.target.value)} />
        {promptTooLong && (
          <span className="field-error">{"具体要求最多 " + TEMPLATE_PROMPT_MAX_BYTES + " 字节（约 1300 个汉字），请精简后再添加。"}</span>
        )}
        <Button
          disabled={disabled || !name.trim() || !prompt.trim() || promptTooLong}
          onClick={async () => {
            const t: CustomTemplate = { id: "u_" + Date.now().toString(36), name: name.trim(), kind, prompt: prompt.trim() };
            if (await store([...templates, t], "已保存自定义" + (kind === "summary" ? "场景模板" : "草稿风格") + "「" + t.name + "」。")) {
              setName("");
              setPrompt("");
            }
          }}
        >
          添加到模板库
        </Button>
        <SaveOutcome at="templates" />
      </div>
    </Card>
  );
}

function GroupDefaultsCard(props: { config: AssistantConfig; save: SaveFn; disabled: boolean }) {
  const current = (props.config.groupDefaults ?? {}) as Record<string, unknown>;
  const { form: inputs, set, dirty, discard, changedElsewhere, seen } = useTypedEdit<Record<string, string>>(
    Object.fromEntries(GROUP_DEFAULT_FIELDS.map((f) => [f.key, String(typeof current[f.key] === "number" ? current[f.key] : f.shown)])),
  );
  const next = groupDefaultsForSave(current, inputs);
  // Fields typed over a value another window changed since: the first save says so beside them, saving nothing.
  const [told, setTold] = useState<Record<string, string>>({});
  const submit = async () => {
    if (!next) return;
    if (changedElsewhere.length > 0) {
      setTold(Object.fromEntries(changedElsewhere.map((c) => [c.path[0], elsewhereText(c.now) + "。仍要保存你的值，请再点「保存全局默认参数」。"])));
      seen(changedElsewhere.map((c) => c.path));
      return;
    }
    setTold({});
    // Saved, the fields show what was stored: an empty or 0 field its default.
    if (await props.save({ groupDefaults: next }, "全局群聊默认参数已保存。", { at: "group-defaults", what: "全局群聊默认参数" })) discard();
  };
  return (
    <Card title="全局群聊默认参数">
      <details>
        <summary>展开修改全局默认值（所有未单独覆写的群聊继承此处）</summary>
        {GROUP_DEFAULT_FIELDS.map((f) => {
          const bad = groupDefaultValue(inputs[f.key] ?? "", f) === null;
          return (
            <label className="field" key={f.key}>
              {f.label}
              <input inputMode="numeric" value={inputs[f.key]} disabled={props.disabled} aria-invalid={bad || undefined} onChange={(e) => set({ ...inputs, [f.key]: e.target.value })} />
              {bad && <span className="field-error">{rangeError(f.min, f.max)}</span>}
              {told[f.key] && <span className="field-note" role="status">{told[f.key]}</span>}
            </label>
          );
        })}
        <div className="field-actions">
          <Button
            kind="primary"
            disabled={props.disabled || next === null || !dirty}
            onClick={submit}
          >
            保存全局默认参数
          </Button>
        </div>
        <SaveOutcome at="group-defaults" />
      </details>
    </Card>
  );
}

const HANDLE = /^(.*?)\s*[(（][A-Za-z0-9_.@-]+[)）]\s*$/;

/** A sender's name without a trailing handle in parentheses. */
export function senderLabel(s: Sender): string {
  const name = s.senderName || s.senderId;
  const m = HANDLE.exec(name);
  return m && m[1] ? m[1] : name;
}

/** The group's recent senders: null while they are read, or why they could not be read and how to read again. */
type Senders = Sender[] | null | (ExplainedError & { retry?: () => void });

/** Chips of the chosen senders and a searchable list of the group's recent senders. */
function SenderPicker(props: {
  chosen: Sender[];
  senders: Senders;
  disabled: boolean;
  empty: string;
  addLabel: string;
  onChange: (list: Sender[]) => void;
}) {
  const { chosen, disabled } = props;
  const failed = isExplainedError(props.senders) ? props.senders : null;
  const senders = Array.isArray(props.senders) ? props.senders : null;
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const toggle = (s: Sender) =>
    props.onChange(chosen.some((c) => c.senderId === s.senderId) ? chosen.filter((c) => c.senderId !== s.senderId) : [...chosen, s]);
  const q = query.trim().toLowerCase();
  const shown = (senders ?? []).filter((s) => !q || (s.senderName ?? "").toLowerCase().includes(q) || s.senderId.toLowerCase().includes(q));
  return (
    <div className="sender-picker">
      <div className="chips">
        {chosen.length === 0 && <span className="muted">{props.empty}</span>}
        {chosen.map((c) => (
          <span className="chip" key={c.senderId}>
            {senderLabel(c)}
            <button type="button" disabled={disabled} onClick={() => toggle(c)}>
              ×
            </button>
          </span>
        ))}
        <Button disabled={disabled} onClick={() => setOpen(!open)}>
          {open ? "收起成员列表" : props.addLabel}
        </Button>
      </div>
      {open && (
        <>
          <SearchInput value={query} placeholder="搜索群成员昵称或微信号…" onSearch={setQuery} />
          {failed ? (
            <div className="members-error" role="alert">
              <ErrorDetail error={failed}>
                {failed.retry && <Button disabled={disabled} onClick={failed.retry}>重新读取</Button>}
              </ErrorDetail>
            </div>
          ) : senders === null ? (
            <p className="muted">正在加载最近发言人…</p>
          ) : senders.length === 0 ? (
            <p className="muted">该群暂无已识别的发言人。</p>
          ) : shown.length === 0 ? (
            <p className="muted">没有匹配的成员。</p>
          ) : (
            <ul className="sender-list">
              {shown.map((s) => (
                <li key={s.senderId}>
                  <button type="button" disabled={disabled} onClick={() => toggle(s)}>
                    {chosen.some((c) => c.senderId === s.senderId) ? "✓" : "+"} {senderLabel(s)} <span className="muted">{s.senderId}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </div>
  );
}
