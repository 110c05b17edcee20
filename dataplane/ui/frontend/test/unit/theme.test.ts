import { describe, expect, it } from "vitest";
import { createThemeStore, normaliseTheme, THEME_KEY, type Theme } from "../../src/theme";
import { deferred, drain, type Deferred } from "./deferred";

function memoryStorage(initial?: string, broken = false): Storage {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(THEME_KEY, initial);
  return {
    getItem: (k) => {
      if (broken) throw new Error("storage disabled");
      return data.get(k) ?? null;
    },
    setItem: (k, v) => {
      if (broken) throw new Error("storage disabled");
      data.set(k, v);
    },
    removeItem: (k) => void data.delete(k),
    clear: () => data.clear(),
    key: () => null,
    get length() {
      return data.size;
    },
  };
}

function setup(stored?: string, broken = false) {
  const storage = memoryStorage(stored, broken);
  const root = document.createElement("html");
  const load = deferred<unknown>();
  const saves: Array<{ theme: Theme; answer: Deferred<unknown> }> = [];
  const store = createThemeStore({
    storage: () => storage,
    root: () => root,
    load: () => load.promise,
    save: (theme) => {
      const answer = deferred<unknown>();
      saves.push({ theme, answer });
      return answer.promise;
    },
  });
  const seen: Theme[] = [];
  store.subscribe((t) => seen.push(t));
  return { storage, root, load, saves, store, seen };
}

describe("theme store", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
    ["purple", "system"],
    ["Dark", "system"],
    [null, "system"],
  ])("applies and writes back the stored value %s as %s", async (stored, expected) => {
    const t = setup(stored ?? undefined);
    void t.store.init();
    expect(t.root.getAttribute("data-theme")).toBe(expected);
    expect(t.storage.getItem(THEME_KEY)).toBe(expected);
    expect(t.seen).toEqual([expected]);
  });

  it("starts from system when the storage cannot be used and still takes the program's answer", async () => {
    const t = setup(undefined, true);
    const done = t.store.init();
    expect(t.store.current()).toBe("system");
    t.load.resolve("dark");
    await done;
    expect(t.root.getAttribute("data-theme")).toBe("dark");
  });

  it("takes the program's theme only when it is a text and nothing was chosen meanwhile", async () => {
    const a = setup("light");
    const initA = a.store.init();
    a.load.resolve("dark");
    await initA;
    expect(a.store.current()).toBe("dark");

    const b = setup("light");
    const initB = b.store.init();
    void b.store.update("system").catch(() => undefined);
    b.load.resolve("dark");
    await initB;
    expect(b.store.current()).toBe("system");

    const c = setup("light");
    const initC = c.store.init();
    c.load.resolve({ theme: "dark" });
    await initC;
    expect(c.store.current()).toBe("light");

    const d = setup("light");
    const initD = d.store.init();
    d.load.reject(new Error("application not ready"));
    await initD;
    expect(d.store.current()).toBe("light");
  });

  it("saves two quick changes one after the other and ends with the second", async () => {
    const t = setup("light");
    const first = t.store.update("dark");
    const second = t.store.update("system");
    expect(t.store.current()).toBe("system");
    await drain();
    expect(t.saves.map((s) => s.theme)).toEqual(["dark"]);

    t.saves[0].answer.resolve("dark");
    await first;
    // The older answer does not undo the newer choice.
    expect(t.store.current()).toBe("system");
    await drain();
    expect(t.saves.map((s) => s.theme)).toEqual(["dark", "system"]);

    t.saves[1].answer.resolve("system");
    await second;
    expect(t.root.getAttribute("data-theme")).toBe("system");
    expect(t.storage.getItem(THEME_KEY)).toBe("system");
  });

  it("keeps the chosen theme when its save fails, and the next save still goes out", async () => {
    const t = setup("light");
    const failed = t.store.update("dark");
    await drain();
    t.saves[0].answer.reject(new Error("invalid_theme"));
    await expect(failed).rejects.toThrow("invalid_theme");
    expect(t.store.current()).toBe("dark");

    const next = t.store.update("light");
    await drain();
    expect(t.saves.map((s) => s.theme)).toEqual(["dark", "light"]);
    t.saves[1].answer.resolve("light");
    await next;
    expect(t.store.current()).toBe("light");
  });

  it("normalises what it is given", () => {
    expect(["dark", "light", "system", "", "auto", 3, undefined].map(normaliseTheme)).toEqual([
      "dark", "light", "system", "system", "system", "system", "system",
    ]);
  });
});
