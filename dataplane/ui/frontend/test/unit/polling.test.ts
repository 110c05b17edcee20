import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PollingResource } from "../../src/managed/PollingResource";
import { deferred } from "./deferred";

describe("PollingResource", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_000_000);
  });
  afterEach(() => vi.useRealTimers());

  it("never shows an answer that took longer than 2.2 s, and empties at 2.2 s", async () => {
    const first = deferred<string>();
    const resource = new PollingResource(() => first.promise);
    const stop = resource.start();
    await vi.advanceTimersByTimeAsync(2199);
    expect(resource.failed).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect([resource.value, resource.failed]).toEqual([undefined, true]);
    await vi.advanceTimersByTimeAsync(100);
    first.resolve("late");
    await vi.advanceTimersByTimeAsync(0);
    expect(resource.value).toBeUndefined();
    stop();
  });

  it("keeps one request in flight; a call meanwhile joins it", async () => {
    const answers = [deferred<string>(), deferred<string>()];
    let n = 0;
    const fetch = vi.fn(() => answers[n++].promise);
    const resource = new PollingResource(fetch);
    const a = resource.refresh();
    const b = resource.refresh();
    expect(a).toBe(b);
    expect(fetch).toHaveBeenCalledTimes(1);
    answers[0].resolve("one");
    await a;
    expect(resource.value).toBe("one");
  });

  it.each([
    ["a clock that jumped 10 s ahead", 10_000],
    ["a clock that ran backwards", -5_000],
  ])("drops a held value within 250 ms after %s", async (_name, jump) => {
    const resource = new PollingResource(() => Promise.resolve("v"), 60_000);
    const stop = resource.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(resource.value).toBe("v");
    vi.setSystemTime(Date.now() + jump);
    await vi.advanceTimersByTimeAsync(250);
    expect(resource.value).toBeUndefined();
    stop();
  });

  it("drops an answer whose request began 10 s before it ended, and one after an invalidate", async () => {
    const slow = deferred<string>();
    const resource = new PollingResource(() => slow.promise);
    const done = resource.refresh();
    vi.setSystemTime(Date.now() + 10_000);
    slow.resolve("old");
    await done;
    expect([resource.value, resource.failed]).toEqual([undefined, true]);

    const next = deferred<string>();
    resource.setFetcher(() => next.promise);
    const again = resource.refresh();
    resource.invalidate();
    next.resolve("stale");
    await again;
    expect(resource.value).toBeUndefined();
    expect(resource.observedAt).toBe(-Infinity);
  });

  it("a rejected request empties the value and marks the failure", async () => {
    let fail = false;
    const resource = new PollingResource(() => (fail ? Promise.reject(new Error("x")) : Promise.resolve(1)));
    await resource.refresh();
    fail = true;
    await resource.refresh();
    expect([resource.value, resource.failed]).toEqual([undefined, true]);
  });
});
