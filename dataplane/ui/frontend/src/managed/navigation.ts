// Pages of the managed window, the page-name normalisation, the receiver of page requests the host forwards,
// and the registry of editors holding unsaved changes.

export type PageId = "generation-history" | "assistant" | "wechat" | "input-method" | "diagnostics" | "general";

export const MAIN_PAGES: ReadonlyArray<{ id: PageId; label: string }> = [
  { id: "generation-history", label: "生成记录" },
  { id: "assistant", label: "回复助手" },
  { id: "wechat", label: "微信同步" },
  { id: "input-method", label: "输入法" },
];
export const MAINTENANCE_PAGES: ReadonlyArray<{ id: PageId; label: string }> = [
  { id: "diagnostics", label: "状态与维护" },
  { id: "general", label: "关于" },
];

const PAGE_IDS = new Set<string>([...MAIN_PAGES, ...MAINTENANCE_PAGES].map((p) => p.id));
const DASHBOARD_PAGES: Readonly<Record<string, PageId>> = {
  dashboard: "assistant",
  setup: "assistant",
  sources: "wechat",
  index: "wechat",
  clients: "diagnostics",
  settings: "general",
};

export function normalisePage(name: unknown): PageId {
  if (typeof name !== "string") return "assistant";
  if (PAGE_IDS.has(name)) return name as PageId;
  return Object.hasOwn(DASHBOARD_PAGES, name) ? DASHBOARD_PAGES[name] : "assistant";
}

/** Pages reachable without a logged-in account; every other page shows the setup guide. */
export function openWithoutLogin(page: PageId): boolean {
  return page === "input-method" || page === "general";
}

export type Decision = "apply" | "decline" | "ignore";

/** Decides on each forwarded page request: once per instance and sequence, and never after a user click. */
export class NavigationReceiver {
  generation = 0;
  instanceId = "";
  private seen = new Set<number>();

  /** The user navigated: a request read before this moment no longer applies. */
  bump(): number {
    return ++this.generation;
  }

  /** A reply without a request naming another instance: adopt it and forget the sequences seen. */
  adopt(instanceId: string): void {
    if (instanceId === this.instanceId) return;
    this.instanceId = instanceId;
    this.seen.clear();
  }

  receive(instanceId: string, seq: number, generation: number, remainingMillis: number, elapsedMillis: number): Decision {
    let replaced = false;
    if (instanceId !== this.instanceId) {
      replaced = this.instanceId !== "";
      this.instanceId = instanceId;
      this.seen.clear();
    }
    if (this.seen.has(seq)) return "ignore";
    this.seen.add(seq);
    if (instanceId === "" || replaced) return "decline";
    if (generation !== this.generation) return "decline";
    if (!(remainingMillis > elapsedMillis)) return "decline";
    return "apply";
  }
}

export type DiscardAction = (() => void) | true;

/** Per page, the editors with unsaved edits: a discard action, or a bare marker. */
export class UnsavedChangesRegistry {
  private readonly pages = new Map<string, Map<string, DiscardAction>>();
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }

  set(page: string, key: string, discard: DiscardAction): void {
    let map = this.pages.get(page);
    if (!map) this.pages.set(page, (map = new Map()));
    const had = map.has(key);
    map.set(key, discard);
    if (!had) this.changed();
  }

  remove(page: string, key: string): void {
    if (this.pages.get(page)?.delete(key)) this.changed();
  }

  has(page: string): boolean {
    return (this.pages.get(page)?.size ?? 0) > 0;
  }

  any(): boolean {
    for (const map of this.pages.values()) if (map.size > 0) return true;
    return false;
  }

  /** Runs every discard action of the page and forgets its entries. */
  discard(page: string): void {
    const map = this.pages.get(page);
    if (!map || map.size === 0) return;
    const actions = [...map.values()];
    map.clear();
    for (const action of actions) if (typeof action === "function") action();
    this.changed();
  }
}
