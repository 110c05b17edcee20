// The external sources a contact, a group rule or one schedule may consult: a check box per source that
// is enabled and has tools allowed, and the links to sources that are not offered, shown so they can be removed.
import { useState } from "react";
import type { ExternalSource } from "../records/assistant";

/** The sources offered for linking: enabled, with at least one allowed tool, in the configured order. */
export function pickableSources(sources: readonly ExternalSource[] | undefined): ExternalSource[] {
  return (sources ?? []).filter((s) => s.enabled && (s.allowedTools ?? []).length > 0);
}

/**
 * The linked ids after one box changed. Ids of sources that are not offered at the moment (switched off,
 * tools cleared) stay linked, so that a later edit of another box does not drop them unseen.
 */
export function toggleSource(chosen: readonly string[] | undefined, id: string, on: boolean): string[] {
  const list = (chosen ?? []).filter((x) => x !== id);
  return on ? [...list, id] : list;
}

interface Linked {
  externalMcpIds?: unknown;
  schedules?: unknown;
  schedule?: unknown;
}

function withoutId<T extends Linked>(entry: T, id: string): T {
  const ids = entry.externalMcpIds;
  return Array.isArray(ids) && ids.includes(id) ? { ...entry, externalMcpIds: ids.filter((x) => x !== id) } : entry;
}

/** The entry without links to `id`: its own, its schedules' and its single older `schedule`'s. */
function unlinked<T extends Linked>(entry: T, id: string): T {
  let next = withoutId(entry, id);
  const list = entry.schedules;
  if (Array.isArray(list)) {
    const schedules = list.map((s: Linked) => (s && typeof s === "object" ? withoutId(s, id) : s));
    if (schedules.some((s, i) => s !== list[i])) next = { ...next, schedules };
  }
  const single = entry.schedule as Linked | undefined;
  if (single && typeof single === "object") {
    const schedule = withoutId(single, id);
    if (schedule !== single) next = { ...next, schedule };
  }
  return next;
}

/**
 * The sections of the configuration that link to source `id` (contacts, group rules, plans, and their
 * schedules), with that id dropped; sections without a link are left out. Saved with the source's removal.
 */
export function sourceUnlinkPatch(config: Record<string, unknown>, id: string): Record<string, unknown[]> {
  const patch: Record<string, unknown[]> = {};
  for (const key of ["conversations", "groups", "plans"]) {
    const list = config[key];
    if (!Array.isArray(list)) continue;
    const next = list.map((e: Linked) => (e && typeof e === "object" ? unlinked(e, id) : e));
    if (next.some((e, i) => e !== list[i])) patch[key] = next;
  }
  return patch;
}

const linksTo = (entry: Linked, id: string) => Array.isArray(entry.externalMcpIds) && entry.externalMcpIds.includes(id);

/** A rule's schedules: its list, or its single older `schedule` when it has no list. */
function schedulesOf(entry: Linked): Array<Linked & { name?: unknown }> {
  const list = Array.isArray(entry.schedules) && entry.schedules.length > 0 ? entry.schedules : [entry.schedule];
  return list.filter((s): s is Linked => !!s && typeof s === "object");
}

/**
 * What removing source `id` takes away: how many rules (contacts, group rules, plans) link to it, themselves
 * or through a schedule, and the names of the schedules it was the only own source of, which then fall back
 * to their rule's sources.
 */
export function sourceLinks(config: Record<string, unknown>, id: string): { rules: number; fallbacks: string[] } {
  let rules = 0;
  const fallbacks: string[] = [];
  for (const key of ["conversations", "groups", "plans"]) {
    const list = config[key];
    if (!Array.isArray(list)) continue;
    for (const entry of list as Linked[]) {
      if (!entry || typeof entry !== "object") continue;
      const schedules = schedulesOf(entry);
      if (linksTo(entry, id) || schedules.some((s) => linksTo(s, id))) rules++;
      for (const s of schedules) {
        const ids = s.externalMcpIds as string[];
        if (linksTo(s, id) && ids.every((x) => x === id)) fallbacks.push(typeof s.name === "string" && s.name ? s.name : "定时总结");
      }
    }
  }
  return { rules, fallbacks };
}

/** How a linked source that is not offered reads: why it is not offered. */
function unofferedLabel(id: string, sources: readonly ExternalSource[] | undefined): string {
  const s = (sources ?? []).find((x) => x.id === id);
  if (!s) return id + "（资料源已不存在）";
  return (s.name || s.id) + (s.enabled ? "（未允许任何工具）" : "（已暂停）");
}

/** Why a source that nothing links to is not offered: paused, or no tool allowed. */
function hiddenReason(s: ExternalSource): string {
  return "「" + (s.name || s.id) + "」（" + (s.enabled ? "没有允许调用的工具" : "已暂停") + "）";
}

export function SourcePicker(props: {
  label: string;
  sources: readonly ExternalSource[] | undefined;
  chosen: readonly string[] | undefined;
  disabled: boolean;
  onChange: (ids: string[]) => void;
}) {
  const offered = pickableSources(props.sources);
  const chosen = props.chosen ?? [];
  const notOffered = (id: string) => !offered.some((s) => s.id === id);
  // Linked when the form opened: such a link stays listed once unticked, until the form is left.
  const [held] = useState(() => chosen.filter(notOffered));
  const unoffered = [...new Set([...held, ...chosen.filter(notOffered)])];
  const hidden = (props.sources ?? []).filter((s) => notOffered(s.id) && !unoffered.includes(s.id));
  if (offered.length === 0 && unoffered.length === 0 && hidden.length === 0) return null;
  return (
    <div className="field source-picker">
      <span className="field-label">{props.label}</span>
      <div className="choice-list">
        {offered.map((s) => (
          <label key={s.id} title={s.url}>
            <input
              type="checkbox"
              checked={chosen.includes(s.id)}
              disabled={props.disabled}
              onChange={(e) => props.onChange(toggleSource(chosen, s.id, e.target.checked))}
            />
            {s.name || s.id}
          </label>
        ))}
        {unoffered.map((id) => (
          <label key={id} className="unoffered-source">
            <input
              type="checkbox"
              checked={chosen.includes(id)}
              disabled={props.disabled || !chosen.includes(id)}
              onChange={(e) => props.onChange(toggleSource(chosen, id, e.target.checked))}
            />
            {unofferedLabel(id, props.sources)}
          </label>
        ))}
      </div>
      {hidden.length > 0 && (
        <p className="hint source-hidden">
          {"未列出：" + hidden.map(hiddenReason).join("、") + "。在「模型与资料源」›「外部资料源」中启用它，或点「编辑」›「读取可用工具」勾选后保存，即可在这里选择。"}
        </p>
      )}
    </div>
  );
}
