import { useRef, useState } from "react";

// A save of the reply pages changes only what the user edited. A page builds its patch from the copy of the
// configuration it holds; another window, or a program over the admin socket, may have saved since. The edit
// is the difference between that copy and the patch, and it is applied to the configuration as stored now:
// entries and fields the user did not touch take their stored value, and an entry that the user changed
// while it changed in store as well is not overwritten.

type Json = unknown;
type Obj = Record<string, Json>;

/** An entry the user edited changed in store since the page read it (`gone`: was removed there): the save stops and says so. */
export class StoredChanged extends Error {
  constructor(readonly what: string, readonly gone = false) {
    super(storedChangedText(what, gone));
    this.name = "StoredChanged";
  }
}

/**
 * What the page says when an edit met a changed entry; the page has read the stored configuration again.
 * `retry` says how to make the edit win: "请再次保存" where a button saves, the control's own act where a
 * choice or a switch saves at once.
 */
export function storedChangedText(what: string, gone = false, retry = "请再次保存", back = false): string {
  const subject = what ? "「" + what + "」" : "这项设置";
  if (gone) {
    return subject + "已在别处删除（另一个设置窗口或其他程序），为免覆盖，本次没有保存。页面已读入最新设置；仍要保留你的修改，" + retry + "，它会重新加入。";
  }
  return (
    subject +
    "已在别处更改（另一个设置窗口或其他程序），为免覆盖，本次没有保存。页面已读入最新设置" + (back ? "：返回可查看最新内容" : "") + "；仍要以你的修改为准，" + retry + "。"
  );
}

// Secrets are shown masked and sent empty to keep the stored one: an empty secret in the edit is no change.
const SECRET_KEYS = ["apiKey", "authSecret"];
// The account writes this provider; the pages never send it, and the assistant keeps it.
const OFFICIAL_PROVIDER_ID = "quornell-official";

const isObj = (v: Json): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function canonical(v: Json): string {
  return JSON.stringify(v, (_k, x) =>
    isObj(x) ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, x[k]])) : x,
  );
}

/** Whether `mine` (a value of the edit) says the same as `other`, an empty secret of `mine` matching any. */
function same(mine: Json, other: Json): boolean {
  if (isObj(mine) && isObj(other)) {
    const keep = (o: Obj) => Object.fromEntries(Object.entries(o).filter(([k]) => !(SECRET_KEYS.includes(k) && mine[k] === "")));
    return canonical(keep(mine)) === canonical(keep(other));
  }
  return canonical(mine) === canonical(other);
}

/** Whether every entry of the list is a record with its own text under `key`, no two alike. */
function keyedBy(list: readonly Json[], key: string): boolean {
  const keys = list.map((e) => (isObj(e) ? e[key] : undefined));
  return keys.every((k) => typeof k === "string") && new Set(keys).size === keys.length;
}

/** The key by which the three lists pair their entries, or null when they cannot be paired. */
function pairing(base: readonly Json[], mine: readonly Json[], stored: readonly Json[]): string | null {
  return ["conversationId", "id", "senderId"].find((key) => [base, mine, stored].every((l) => keyedBy(l, key))) ?? null;
}

/**
 * A list of entries: the entries the edit left alone as stored (gone when removed in store, new ones of the
 * store kept in their place); the entries it changed, added or removed as the edit has them. An entry the
 * edit changed or removed that also changed in store stops the save.
 */
function mergeList(base: readonly Json[], mine: readonly Json[], stored: readonly Json[], what: string): Json[] {
  const key = pairing(base, mine, stored);
  if (key === null) {
    if (same(mine, base)) return [...stored];
    if (same(stored, base) || same(mine, stored)) return [...mine];
    throw new StoredChanged(what);
  }
  const id = (e: Json) => (e as Obj)[key] as string;
  const baseBy = new Map(base.map((e) => [id(e), e]));
  const storedBy = new Map(stored.map((e) => [id(e), e]));
  const mineIds = new Set(mine.map(id));
  const out: Json[] = [];
  for (const m of mine) {
    const k = id(m);
    const b = baseBy.get(k);
    const s = storedBy.get(k);
    if (b !== undefined && same(m, b)) {
      if (s !== undefined) out.push(s);
      continue;
    }
    // Changed or added by the edit: the store must still hold what the page had (or already the same).
    const unchanged = b === undefined ? s === undefined : s !== undefined && same(s, b);
    if (!unchanged && !(s !== undefined && same(m, s))) throw new StoredChanged(what, b !== undefined && s === undefined);
    out.push(m);
  }
  for (const [k, b] of baseBy) {
    if (mineIds.has(k)) continue;
    const s = storedBy.get(k);
    if (s !== undefined && !same(s, b)) throw new StoredChanged(what); // removed here, changed there
  }
  // Entries saved elsewhere since the page read.
  return withStoredSince(out, stored, id, (k) => baseBy.has(k) || mineIds.has(k));
}

/** `out` with each stored entry that `known` does not name put after the stored entry it follows. */
function withStoredSince(out: Json[], stored: readonly Json[], id: (e: Json) => string, known: (k: string) => boolean): Json[] {
  stored.forEach((s, i) => {
    if (known(id(s))) return;
    let at = 0;
    for (let j = i - 1; j >= 0; j--) {
      const before = id(stored[j]);
      const found = out.findIndex((e) => id(e) === before);
      if (found >= 0) {
        at = found + 1;
        break;
      }
    }
    out.splice(at, 0, s);
  });
  return out;
}

/** A record: field by field, each field merged as a value of its own. */
function mergeRecord(base: Obj, mine: Obj, stored: Obj, what: string): Obj {
  const out: Obj = { ...stored };
  for (const k of Object.keys(mine)) {
    const m = mine[k];
    if (SECRET_KEYS.includes(k) && m === "") {
      out[k] = "";
      continue;
    }
    out[k] = mergeValue(base[k], m, stored[k], what);
  }
  for (const k of Object.keys(base)) {
    if (k in mine) continue;
    // A field the edit dropped: dropped unless it changed in store.
    if (same(stored[k], base[k])) delete out[k];
    else throw new StoredChanged(what);
  }
  return out;
}

function mergeValue(base: Json, mine: Json, stored: Json, what: string): Json {
  if (same(mine, base)) return stored;
  if (Array.isArray(mine) && (base === undefined || Array.isArray(base)) && (stored === undefined || Array.isArray(stored))) {
    return mergeList((base as Json[]) ?? [], mine, (stored as Json[]) ?? [], what);
  }
  if (isObj(mine) && (base === undefined || isObj(base)) && (stored === undefined || isObj(stored))) {
    return mergeRecord((base as Obj) ?? {}, mine, (stored as Obj) ?? {}, what);
  }
  if (stored === undefined ? base === undefined : same(stored, base) || same(mine, stored)) return mine;
  throw new StoredChanged(what);
}

/** Entries of a list section whose secret is the stored (masked) one send it empty, which keeps it. */
function blankStoredSecrets(value: Json, stored: Json): Json {
  const blank = (e: Json, s: Json): Json => {
    if (!isObj(e) || !isObj(s)) return e;
    const out = { ...e };
    for (const k of SECRET_KEYS) if (typeof out[k] === "string" && out[k] !== "" && out[k] === s[k]) out[k] = "";
    return out;
  };
  if (Array.isArray(value)) {
    const list = Array.isArray(stored) ? stored : [];
    return value.map((e) => blank(e, list.find((s) => isObj(s) && isObj(e) && s.id === e.id)));
  }
  return blank(value, stored);
}

const withoutOfficial = (v: Json) => (Array.isArray(v) ? v.filter((p) => !(isObj(p) && p.id === OFFICIAL_PROVIDER_ID)) : v);

/**
 * The patch that applies the edit `patch` (built from the page's copy `held`) to the configuration as
 * `stored` now: each top-level section of the patch, merged. Throws StoredChanged, naming `what`, when an
 * entry the edit touches changed in store.
 */
export function applyEdit<C extends object>(held: C, patch: Partial<C>, stored: C, what = ""): Partial<C> {
  const h = held as Obj;
  const s = stored as Obj;
  const out: Obj = {};
  for (const [section, mine] of Object.entries(patch as Obj)) {
    if (mine === undefined) continue;
    const strip = section === "providers" ? withoutOfficial : (v: Json) => v;
    const merged = mergeValue(strip(h[section]), strip(mine), strip(s[section]), what);
    out[section] = blankStoredSecrets(merged, s[section]);
  }
  return out as Partial<C>;
}

const isPlain = (v: Json) => v === null || ["string", "number", "boolean"].includes(typeof v);

/**
 * What an editor shows once the configuration was read again: `mine` is its form, built from the stored
 * value `base` plus what the user typed; `stored` is the form the configuration gives now. Every field the
 * user did not change takes its stored value; every field the user changed keeps what was typed, and the
 * editor keeps the stored value it was typed over (`keepTypedOver`), so that its save can say that the
 * field changed in store meanwhile (`useTypedEdit`'s `changedElsewhere`). Records go field by field, lists of
 * entries entry by entry (paired by their id), lists of plain values item by item.
 */
export function rebaseEdit<F>(base: F, mine: F, stored: F): F {
  return rebaseValue(base, mine, stored) as F;
}

function rebaseValue(base: Json, mine: Json, stored: Json): Json {
  if (same(mine, base)) return stored;
  if (Array.isArray(mine) && Array.isArray(base) && Array.isArray(stored)) return rebaseList(base, mine, stored);
  if (isObj(mine) && isObj(base) && isObj(stored)) {
    const out: Obj = { ...stored };
    for (const k of Object.keys(mine)) {
      const v = k in base ? rebaseValue(base[k], mine[k], stored[k]) : mine[k];
      if (v === undefined) delete out[k];
      else out[k] = v;
    }
    for (const k of Object.keys(base)) if (!(k in mine)) delete out[k]; // dropped by the user
    return out;
  }
  return mine;
}

function rebaseList(base: readonly Json[], mine: readonly Json[], stored: readonly Json[]): Json[] {
  if ([base, mine, stored].every((l) => l.every(isPlain))) {
    // Each item is a choice of its own: the user's additions and removals over the stored list.
    const has = (l: readonly Json[], v: Json) => l.some((x) => x === v);
    const added = mine.filter((v) => !has(base, v));
    const removed = base.filter((v) => !has(mine, v));
    return [...stored.filter((v) => !has(removed, v)), ...added.filter((v) => !has(stored, v))];
  }
  const key = pairing(base, mine, stored);
  if (key === null) return [...mine];
  const id = (e: Json) => (e as Obj)[key] as string;
  const baseBy = new Map(base.map((e) => [id(e), e]));
  const storedBy = new Map(stored.map((e) => [id(e), e]));
  const mineIds = new Set(mine.map(id));
  const out: Json[] = [];
  for (const m of mine) {
    const b = baseBy.get(id(m));
    const s = storedBy.get(id(m));
    if (b === undefined) out.push(m); // added by the user
    else if (s !== undefined) out.push(rebaseValue(b, m, s));
    else if (!same(m, b)) out.push(m); // edited here, removed in store: the edit stays in sight
  }
  // Entries stored since.
  return withStoredSince(out, stored, id, (k) => baseBy.has(k) || mineIds.has(k));
}

/**
 * The stored values the typed fields of `mine` were typed over, once the form `base` was read again as
 * `stored`: `over` holds them from before; a field not typed into, or whose stored value is now what was
 * typed, takes its stored value. Records go field by field; anything else typed into keeps its value whole.
 */
export function keepTypedOver<F>(base: F, mine: F, over: F, stored: F): F {
  return overValue(base, mine, over, stored) as F;
}

function overValue(base: Json, mine: Json, over: Json, stored: Json): Json {
  if (same(mine, base) || same(mine, stored)) return stored;
  if (isObj(base) && isObj(mine) && isObj(over) && isObj(stored)) {
    const out: Obj = { ...stored };
    for (const k of Object.keys(mine)) {
      const v = overValue(base[k], mine[k], over[k], stored[k]);
      if (v === undefined) delete out[k];
      else out[k] = v;
    }
    return out;
  }
  return over;
}

/** A typed field whose stored value changed since it was typed over: where it is, and its value now. */
export interface ChangedElsewhere {
  path: string[];
  now: unknown;
}

/** The typed fields of `mine` whose stored value is no longer `over`'s, and differs from what was typed. */
export function changedElsewhere(over: Json, mine: Json, stored: Json, path: string[] = []): ChangedElsewhere[] {
  if (same(over, stored) || same(mine, stored)) return [];
  if (isObj(over) && isObj(mine) && isObj(stored)) {
    const keys = [...new Set([...Object.keys(mine), ...Object.keys(stored)])];
    return keys.flatMap((k) => changedElsewhere(over[k], mine[k], stored[k], [...path, k]));
  }
  return [{ path, now: stored }];
}

/** What a field says of a change another window made to it, before the save that replaces it. */
export const elsewhereText = (now: unknown) => "另一个窗口已改为 " + String(now);

const valueAt = (v: Json, path: readonly string[]): Json => path.reduce<Json>((x, k) => (isObj(x) ? x[k] : undefined), v);
function withValueAt(v: Json, path: readonly string[], value: Json): Json {
  if (path.length === 0) return value;
  const o = isObj(v) ? v : {};
  return { ...o, [path[0]]: withValueAt(o[path[0]], path.slice(1), value) };
}

/** An editor's form: the stored value with what the user typed over it. */
export interface TypedEdit<F> {
  /** The form as shown: the stored value now, with the fields the user typed into. */
  form: F;
  /** Types into the form (a whole form, or a change of the one shown). */
  set: (next: F | ((shown: F) => F)) => void;
  /** Whether the form differs from the stored value. */
  dirty: boolean;
  /** Drops what was typed: the form shows the stored value. */
  discard: () => void;
  /** The typed fields whose stored value changed since they were typed over (another window saved them). */
  changedElsewhere: ChangedElsewhere[];
  /** Takes the stored values now at `paths` as those the typed fields there are typed over: said once. */
  seen: (paths: ReadonlyArray<readonly string[]>) => void;
}

/**
 * The one rule of the reply pages' editors: an editor holds only what the user typed. `stored` is the form
 * the configuration the page holds gives (built afresh each render); whenever it changes, because a save
 * answered, a refusal read the configuration again or the page read it on coming back, the form follows it
 * in every field the user did not type into (`rebaseEdit`). A save built from the form therefore sends only
 * the typed fields over the configuration as stored. A change of `key` (another entry opened) starts afresh.
 */
export function useTypedEdit<F>(stored: F, key: string = ""): TypedEdit<F> {
  const [state, setState] = useState(() => ({ key, base: stored, form: stored, over: stored }));
  const latest = useRef(stored);
  latest.current = stored;
  let now = state;
  if (state.key !== key) now = { key, base: stored, form: stored, over: stored };
  else if (!same(state.base, stored)) {
    now = { key, base: stored, form: rebaseEdit(state.base, state.form, stored), over: keepTypedOver(state.base, state.form, state.over, stored) };
  }
  // Adjusting the state while rendering: the editor renders again at once, before anything is shown.
  if (now !== state) setState(now);
  const set = (next: F | ((shown: F) => F)) =>
    setState((cur) => ({ ...cur, form: typeof next === "function" ? (next as (shown: F) => F)(cur.form) : next }));
  const discard = () => setState((cur) => ({ ...cur, base: latest.current, form: latest.current, over: latest.current }));
  const seen = (paths: ReadonlyArray<readonly string[]>) =>
    setState((cur) => ({ ...cur, over: paths.reduce<Json>((o, p) => withValueAt(o, p, valueAt(latest.current, p)), cur.over) as F }));
  return { form: now.form, set, dirty: !same(now.form, stored), discard, changedElsewhere: changedElsewhere(now.over, now.form, stored), seen };
}
