import { useEffect, useMemo, useSyncExternalStore } from "react";

// A value read again and again: one request at a time, an answer that is late or old is never shown, and a
// value nobody confirmed for 10 s is dropped.

export const ANSWER_TIMEOUT_MS = 2200;
export const MAX_AGE_MS = 10_000;
export const SWEEP_MS = 250;

export interface PollingSnapshot<T> {
  value: T | undefined;
  failed: boolean;
  /** Start time of the request whose value is held; -Infinity when none. */
  observedAt: number;
}

export class PollingResource<T> {
  private snapshot: PollingSnapshot<T> = { value: undefined, failed: false, observedAt: -Infinity };
  private readonly listeners = new Set<() => void>();
  private inFlight: Promise<void> | null = null;
  private generation = 0;
  private alive = true;

  constructor(
    private fetcher: () => Promise<T>,
    readonly period = 3000,
    private readonly now: () => number = Date.now,
  ) {}

  setFetcher(fetcher: () => Promise<T>): void {
    this.fetcher = fetcher;
  }

  get(): PollingSnapshot<T> {
    return this.snapshot;
  }

  get value(): T | undefined {
    return this.snapshot.value;
  }
  get failed(): boolean {
    return this.snapshot.failed;
  }
  get observedAt(): number {
    return this.snapshot.observedAt;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(next: PollingSnapshot<T>): void {
    const cur = this.snapshot;
    if (cur.value === next.value && cur.failed === next.failed && cur.observedAt === next.observedAt) return;
    this.snapshot = next;
    for (const l of [...this.listeners]) l();
  }

  private fail(): void {
    this.set({ value: undefined, failed: true, observedAt: -Infinity });
  }

  /** Starts a request unless one runs; either way resolves when the running one ends. */
  refresh = (): Promise<void> => {
    if (this.inFlight) return this.inFlight;
    const startedAt = this.now();
    const generation = this.generation;
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      if (this.alive && generation === this.generation) this.fail();
    }, ANSWER_TIMEOUT_MS);
    const run = (async () => {
      let answer: T;
      try {
        answer = await this.fetcher();
      } catch {
        clearTimeout(timer);
        if (!timedOut && this.alive && generation === this.generation) this.fail();
        return;
      }
      clearTimeout(timer);
      if (timedOut || !this.alive || generation !== this.generation) return;
      const age = this.now() - startedAt;
      if (age >= MAX_AGE_MS || age < 0) {
        this.fail();
        return;
      }
      this.set({ value: answer, failed: false, observedAt: startedAt });
    })();
    const tracked = run.finally(() => {
      if (this.inFlight === tracked) this.inFlight = null;
    });
    this.inFlight = tracked;
    return tracked;
  };

  /** Forgets the held value; an answer already on its way is dropped. */
  invalidate = (): void => {
    this.generation++;
    this.set({ value: undefined, failed: this.snapshot.failed, observedAt: -Infinity });
  };

  /** Resolves once no request is in flight. */
  waitForIdle = async (): Promise<void> => {
    while (this.inFlight) await this.inFlight;
  };

  /** Drops the value once it is 10 s old or lies in the future. */
  sweep(): void {
    const { observedAt, value } = this.snapshot;
    if (observedAt === -Infinity && value === undefined) return;
    const age = this.now() - observedAt;
    if (age >= MAX_AGE_MS || age < 0) this.set({ value: undefined, failed: this.snapshot.failed, observedAt: -Infinity });
  }

  /** Polls while started: at once, every period, on focus and when the page becomes visible. */
  start(): () => void {
    this.alive = true;
    void this.refresh();
    const every = setInterval(() => void this.refresh(), this.period);
    const sweep = setInterval(() => this.sweep(), SWEEP_MS);
    const onFocus = () => void this.refresh();
    const onVisible = () => {
      if (document.visibilityState === "visible") void this.refresh();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      this.alive = false;
      this.generation++;
      clearInterval(every);
      clearInterval(sweep);
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }
}

export interface Polled<T> extends PollingSnapshot<T> {
  resource: PollingResource<T>;
  refresh(): Promise<void>;
  invalidate(): void;
  waitForIdle(): Promise<void>;
}

/** A resource polled while the component is mounted and `enabled` holds; its value empties otherwise. */
export function usePolling<T>(fetcher: () => Promise<T>, options: { period?: number; enabled?: boolean } = {}): Polled<T> {
  const { period = 3000, enabled = true } = options;
  const resource = useMemo(() => new PollingResource<T>(fetcher, period), [period]); // eslint-disable-line react-hooks/exhaustive-deps
  resource.setFetcher(fetcher);
  useEffect(() => {
    if (!enabled) {
      resource.invalidate();
      return;
    }
    return resource.start();
  }, [resource, enabled]);
  const snap = useSyncExternalStore(resource.subscribe, () => resource.get(), () => resource.get());
  return {
    ...snap,
    resource,
    refresh: resource.refresh,
    invalidate: resource.invalidate,
    waitForIdle: resource.waitForIdle,
  };
}
