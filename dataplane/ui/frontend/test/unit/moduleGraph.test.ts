// The page modules import one another without a circle: records and shared pieces sit below the pages, and no
// page depends on itself through others. Every import counts, of values and of types alike.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(import.meta.dirname, "../../src");
const EXTENSIONS = [".ts", ".tsx", "/index.ts", "/index.tsx"];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [full] : [];
  });
}

/** The modules of src/ that `file` imports (relative specifiers only; styles and assets are no modules). */
export function importsOf(file: string, text: string): string[] {
  const found: string[] = [];
  const pattern = /(?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.{1,2}\/[^"']+)["']/g;
  for (const m of text.matchAll(pattern)) {
    const base = path.resolve(path.dirname(file), m[1]);
    const hit = [base, ...EXTENSIONS.map((e) => base + e)].find((p) => /\.tsx?$/.test(p) && exists(p));
    if (hit) found.push(hit);
  }
  return found;
}

function exists(p: string): boolean {
  try {
    return statSync(p).isFile();
  } catch {
    return false;
  }
}

/** Every circle of the graph, each once, as the list of its modules from its first one found. */
export function circles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (node: string) => {
    state.set(node, "open");
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "open") found.push(stack.slice(stack.indexOf(next)));
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, "done");
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return found;
}

describe("the page modules", () => {
  it("import one another without a circle", () => {
    const graph = new Map<string, string[]>();
    for (const file of sources(SRC)) graph.set(file, importsOf(file, readFileSync(file, "utf8")));
    const named = circles(graph).map((c) => [...c, c[0]].map((f) => path.relative(SRC, f)).join(" → "));
    expect(named).toEqual([]);
  });

  it("finds a circle through type imports and a longer way round, and none in a tree", () => {
    const g = (edges: Record<string, string[]>) => new Map(Object.entries(edges));
    expect(circles(g({ a: ["b"], b: ["c"], c: ["a"], d: ["a"] }))).toEqual([["a", "b", "c"]]);
    expect(circles(g({ a: ["b", "c"], b: ["c"], c: [] }))).toEqual([]);
    const file = path.join(SRC, "reply", "x.ts");
    expect(importsOf(file, 'import type { A } from "./rules";\nimport { B } from "../ui/widgets";\nimport "./y.css";'))
      .toEqual([path.join(SRC, "reply", "rules.ts"), path.join(SRC, "ui", "widgets.tsx")]);
  });
});
