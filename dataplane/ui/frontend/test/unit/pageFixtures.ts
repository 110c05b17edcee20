// The data overview as the real manager writes it, one per sync stage, the shapes of its records, the shapes
// of the settings app's reply-assistant answers and those answers as the real programs gave them
// (testing/page_fixtures.py, run by ctest before these tests; QUORNELL_PAGE_FIXTURES names the folder).
// `guarded` hands a record to a page so that every key the page reads is checked against the shape its
// producer writes: a key it never writes is noted, whatever the page's own types say.
import { readFileSync } from "node:fs";
import path from "node:path";

export interface Shape {
  kind: "record" | "list" | "map" | "text" | "int" | "bool" | "float" | "intmap" | "any";
  optional?: boolean;
  fields?: Record<string, Shape>;
  item?: Shape;
}

export const fixturesDir = process.env.QUORNELL_PAGE_FIXTURES ?? "";

const HOW_TO_MAKE =
  "the page fixtures are made by ctest: run `ctest -R frontend_page_fixtures` in the build folder, then " +
  "`QUORNELL_PAGE_FIXTURES=<build folder>/frontend/page-fixtures npm test`";

/** A fixture file; a missing folder or file fails the test that reads it, saying how to make them. */
function load<T>(name: string): T {
  if (fixturesDir === "") throw new Error("QUORNELL_PAGE_FIXTURES is not set: " + HOW_TO_MAKE);
  let text: string;
  try {
    text = readFileSync(path.join(fixturesDir, name), "utf8");
  } catch (err) {
    throw new Error(`no ${name} in ${fixturesDir} (${String(err)}): ` + HOW_TO_MAKE);
  }
  return JSON.parse(text) as T;
}

export const STAGES = [
  "discovering",
  "no_candidates",
  "select_account",
  "select_scope",
  "checkpoint_decision",
  "syncing",
  "partial",
  "failed",
  "succeeded",
] as const;
export type Stage = (typeof STAGES)[number];

/** The manager's Overview while the data service reports `stage` (a fresh copy each time). */
export function overviewAt<T = Record<string, unknown>>(stage: Stage): T {
  return load<T>(`overview-${stage}.json`);
}

export function shapes(): { Overview: Shape; ControlReply: Shape } {
  return load("shapes.json");
}

/** The shape of each record answer of the settings app's reply-assistant service, by method. */
export function answerShapes(): Record<string, Shape> {
  return load("answer-shapes.json");
}

/** What the real settings app answered each method over the demo's world (a fresh copy each time). */
export function capturedAnswers(): Record<string, unknown> {
  return load("answers.json");
}

/** What the real settings app answered once the host had given the assistant up (a fresh copy each time). */
export function givenUpAnswers(): Record<string, unknown> {
  return load("answers-given-up.json");
}

// Keys that the language and the page library ask of any object; they are no reads of a record's data.
const PROBES = new Set(["then", "toJSON", "$$typeof", "constructor", "valueOf", "toString", "@@iterator"]);

/**
 * `value` behind a view that notes in `misses` every key read that its shape does not have ("path.key").
 * Lists and maps pass their items on under the item's shape; the values under a free shape stand as they are.
 */
export function guarded<T>(value: T, shape: Shape, misses: Set<string>, at = "$"): T {
  if (value === null || typeof value !== "object") return value;
  const target = value as unknown as object;
  const child = (key: string): Shape | undefined => {
    if (shape.kind === "record") return shape.fields?.[key];
    if (shape.kind === "map") return shape.item;
    if (shape.kind === "list") return /^\d+$/.test(key) ? shape.item : undefined;
    return undefined;
  };
  if (shape.kind !== "record" && shape.kind !== "list" && shape.kind !== "map") return value;
  return new Proxy(target, {
    get(t, key, receiver) {
      const got = Reflect.get(t, key, receiver);
      if (typeof key !== "string" || PROBES.has(key) || key in Object.prototype) return got;
      const inner = child(key);
      if (inner) return guarded(got, inner, misses, `${at}.${key}`);
      // A list's own members (length, map, ...) are no record keys.
      if (!(shape.kind === "list" && key in t)) misses.add(`${at}.${key}`);
      return got;
    },
  }) as T;
}
