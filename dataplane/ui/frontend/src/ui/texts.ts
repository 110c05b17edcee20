// Text tables of the data pages.

export type Tone = "ok" | "warn" | "bad" | "idle";

export const SYNC_STAGE_TEXT: Readonly<Record<string, string>> = Object.freeze({
  discovering: "正在发现账号",
  no_candidates: "未找到可用账号",
  select_account: "请选择账号",
  checking: "正在检查",
  select_scope: "请选择同步范围",
  confirm: "等待确认",
  preparing: "准备同步数据",
  counting: "统计待同步消息",
  syncing: "正在同步",
  indexing: "正在建立索引",
  ready: "就绪",
  succeeded: "同步完成",
  partial: "部分同步，存在隔离会话",
  checkpoint_decision: "需要决定同步方式",
  failed: "失败",
});

export function syncStageText(stage: string): string {
  return Object.hasOwn(SYNC_STAGE_TEXT, stage) ? SYNC_STAGE_TEXT[stage] : stage;
}

const INDEX_STATE: Readonly<Record<string, readonly [string, Tone]>> = Object.freeze({
  ready: ["已就绪", "ok"],
  lagging: ["追赶中", "warn"],
  indexing: ["正在建立", "warn"],
  unavailable: ["不可用（模型未安装）", "idle"],
  error: ["出错", "bad"],
});

/** Label and tone of a semantic index state; unknown states are shown as they are, in warn. */
export function indexState(state: string): { label: string; tone: Tone } {
  const known = Object.hasOwn(INDEX_STATE, state) ? INDEX_STATE[state] : undefined;
  return known ? { label: known[0], tone: known[1] } : { label: state, tone: "warn" };
}

export const INDEX_STAGE_TEXT: Readonly<Record<string, string>> = Object.freeze({
  loading: "加载模型",
  embedding: "计算向量",
  rebuilding: "历史重建",
  catching_up: "追赶新增消息",
  writing: "保存索引",
  validating: "校验并启用",
});

export function indexStageText(stage: string): string {
  return Object.hasOwn(INDEX_STAGE_TEXT, stage) ? INDEX_STAGE_TEXT[stage] : stage;
}

/** Sync scopes, narrowest first. */
export const SYNC_SCOPES: ReadonlyArray<{ value: string; label: string }> = Object.freeze([
  { value: "7d", label: "最近 7 天" },
  { value: "14d", label: "最近 14 天" },
  { value: "30d", label: "最近 30 天" },
  { value: "180d", label: "最近 180 天" },
  { value: "all", label: "全部历史" },
]);

export function scopeLabel(scope: string): string {
  return SYNC_SCOPES.find((s) => s.value === scope)?.label ?? scope;
}

/** The scopes a source can widen to: those after its current one (none for an unknown scope). */
export function widerScopes(current: string): ReadonlyArray<{ value: string; label: string }> {
  const at = SYNC_SCOPES.findIndex((s) => s.value === current);
  return at < 0 ? [] : SYNC_SCOPES.slice(at + 1);
}

export function sourceName(sourceId: string): string {
  return sourceId === "wechat" ? "微信" : sourceId;
}
