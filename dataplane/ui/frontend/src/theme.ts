import { useSyncExternalStore } from "react";
import { managerSetTheme, managerTheme } from "./runtime";

// The theme lives in two places: the page's local storage (read at once at start, so the first paint has
// the right palette) and the program's preferences (the lasting copy). Saves go out one after another in
// the order the user chose; an answer that arrives after a newer choice is not applied.

export type Theme = "light" | "dark" | "system";
export const THEME_KEY = "quornell.theme";

export function normaliseTheme(value: unknown): Theme {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export interface ThemeDeps {
  storage: () => Storage;
  root: () => HTMLElement;
  load: () => Promise<unknown>;
  save: (theme: Theme) => Promise<unknown>;
}

export interface ThemeStore {
  init(): Promise<void>;
  update(value: unknown): Promise<void>;
  current(): Theme;
  subscribe(listener: (theme: Theme) => void): () => void;
}

export function createThemeStore(deps: ThemeDeps): ThemeStore {
  let current: Theme = "system";
  let generation = 0;
  let saves: Promise<unknown> = Promise.resolve();
  const listeners = new Set<(theme: Theme) => void>();

  function apply(theme: Theme): void {
    current = theme;
    deps.root().setAttribute("data-theme", theme);
    try {
      deps.storage().setItem(THEME_KEY, theme);
    } catch {
      // A page without storage still shows the theme; the program's copy is the lasting one.
    }
    for (const listener of [...listeners]) listener(theme);
  }

  function stored(): unknown {
    try {
      return deps.storage().getItem(THEME_KEY);
    } catch {
      return "system";
    }
  }

  return {
    async init() {
      apply(normaliseTheme(stored()));
      const seen = generation;
      try {
        const answer = await deps.load();
        if (typeof answer === "string" && generation === seen) apply(normaliseTheme(answer));
      } catch {
        // The stored value stays.
      }
    },

    async update(value) {
      const theme = normaliseTheme(value);
      const mine = ++generation;
      apply(theme);
      const saved = saves.then(() => deps.save(theme));
      saves = saved.catch(() => undefined);
      const answer = await saved;
      if (generation === mine && typeof answer === "string") apply(normaliseTheme(answer));
    },

    current: () => current,

    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const themeStore: ThemeStore = createThemeStore({
  storage: () => window.localStorage,
  root: () => document.documentElement,
  load: managerTheme,
  save: managerSetTheme,
});

export function useTheme(): Theme {
  return useSyncExternalStore(themeStore.subscribe, themeStore.current, themeStore.current);
}
