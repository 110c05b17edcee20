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

/** The page's label in the sidebar. */
export function pageLabel(page: PageId): string {
  return [...MAIN_PAGES, ...MAINTENANCE_PAGES].find((p) => p.id === page)!.label;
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

/** Where on its page an editor holds its edits: the name a person reads, and how to bring it into view. */
export interface EditPlace {
  name: string;
  show?: () => void;
}

/** Per page, the editors with unsaved edits: a discard action, or a bare marker, and where each one is. */
export class UnsavedChangesRegistry {
  private readonly pages = new Map<string, Map<string, DiscardAction>>();
  private readonly places = new Map<string, Map<string, EditPlace>>();
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }

  set(page: string, key: string, discard: DiscardAction, place?: EditPlace): void {
    let map = this.pages.get(page);
    if (!map) this.pages.set(page, (map = new Map()));
    const had = map.has(key);
    map.set(key, discard);
    let at = this.places.get(page);
    if (!at) this.places.set(page, (at = new Map()));
    if (place) at.set(key, place);
    else at.delete(key);
    if (!had) this.changed();
  }

  remove(page: string, key: string): void {
    this.places.get(page)?.delete(key);
    if (this.pages.get(page)?.delete(key)) this.changed();
  }

  /** The places of the page's editors with unsaved edits, each name once, in the order they were first held. */
  where(page: string): EditPlace[] {
    const at = this.places.get(page);
    const keys = [...(this.pages.get(page)?.keys() ?? [])];
    const seen = new Set<string>();
    const out: EditPlace[] = [];
    for (const key of keys) {
      const place = at?.get(key);
      if (!place || seen.has(place.name)) continue;
      seen.add(place.name);
      out.push(place);
    }
    return out;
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
    this.places.get(page)?.clear();
    for (const action of actions) if (typeof action === "function") action();
    this.changed();
  }
}

/** Where the page's unsaved edits are: its editors' places, or the page itself when they name none. */
export function editPlaces(registry: UnsavedChangesRegistry, page: PageId): EditPlace[] {
  const places = registry.where(page);
  return places.length > 0 ? places : [{ name: pageLabel(page) }];
}
