import { describe, expect, it } from "vitest";
import {
  HistoryHealthMonitor,
  HistoryWindow,
  displayList,
  formatDuration,
  formatListTime,
  nameMarker,
  recordTiming,
  timingBreakdown,
  type HistoryApi,
  type HistoryPage,
  type HistoryRecord,
} from "../../src/managed/GenerationHistory";
import { deferred, type Deferred } from "./deferred";

function rec(order: number, extra: Partial<HistoryRecord> = {}): HistoryRecord {
  return { id: `r${order}`, order, revision: order, conversationId: `wxid_${order}`, name: `N${order}`, state: "reply", ...extra };
}

function page(records: HistoryRecord[], extra: Partial<HistoryPage> = {}): HistoryPage {
  const orders = records.map((r) => r.order);
  return {
    records,
    deleted: [],
    revision: 100,
    highWater: orders.length ? Math.max(...orders) : 0,
    nextBefore: orders.length ? Math.min(...orders) : 0,
    nextSince: 100,
    hasMore: false,
    ...extra,
  };
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => rec(from + i));

/** Each call waits for the test to answer it. */
class FakeApi implements HistoryApi {
  calls: Array<{ method: string; args: unknown[]; answer: Deferred<unknown> }> = [];
  private take(method: string, args: unknown[]) {
    const answer = deferred<unknown>();
    this.calls.push({ method, args, answer });
    return answer.promise;
  }
  list(query: Parameters<HistoryApi["list"]>[0]) {
    return this.take("list", [query]) as Promise<HistoryPage>;
  }
  changes(since: number, limit: number) {
    return this.take("changes", [since, limit]) as Promise<HistoryPage>;
  }
  remove(id: string) {
    return this.take("remove", [id]);
  }
  clear(through: number) {
    return this.take("clear", [through]);
  }
  last() {
    return this.calls[this.calls.length - 1];
  }
  /** The n-th call (from 1), once it was made. */
  async nth(n: number) {
    for (let i = 0; i < 50 && this.calls.length < n; i++) await Promise.resolve();
    return this.calls[n - 1];
  }
}

async function answer(win: HistoryWindow, api: FakeApi, result: HistoryPage | Error) {
  const p = win.poll();
  const call = api.last();
  if (result instanceof Error) call.answer.reject(result);
  else call.answer.resolve(result);
  await p;
  return call;
}

/** A window whose first page holds `records`, with `hasMore` as given. */
async function loaded(records: HistoryRecord[], hasMore = false) {
  const api = new FakeApi();
  const win = new HistoryWindow(api);
  await answer(win, api, page(records, { hasMore, revision: 10, nextSince: 10 }));
  return { api, win };
}

const orders = (win: HistoryWindow) => win.view.records.map((r) => r.order);

describe("HistoryWindow", () => {
  it("reads the first page, then changes since its revision; deletes elsewhere drop records", async () => {
    const { api, win } = await loaded(range(1, 3));
    expect(api.calls[0].args[0]).toEqual({ before: 0, limit: 25, conversation: "", state: "all" });
    expect(win.view).toMatchObject({ loaded: true, since: 10, highWater: 3, syncing: false });

    const call = await answer(win, api, page([rec(4)], { deleted: ["r2"], nextSince: 11 }));
    expect(call.method).toBe("changes");
    expect(call.args).toEqual([10, 50]);
    expect(orders(win)).toEqual([1, 3, 4]);
    expect(win.view.since).toBe(11);
    expect(win.view.newCount).toBe(0); // following: the new record is in view
  });

  it("merges change pages by revision and skips records older than the oldest held", async () => {
    const { api, win } = await loaded(range(5, 7));
    await answer(
      win,
      api,
      page([rec(2), { ...rec(6), revision: 1, name: "stale" }, { ...rec(7), revision: 9, name: "fresh" }], { nextSince: 12 }),
    );
    expect(orders(win)).toEqual([5, 6, 7]);
    expect(win.view.records.map((r) => r.name)).toEqual(["N5", "N6", "fresh"]);
  });

  it("drops a record that no longer matches the state filter", async () => {
    const api = new FakeApi();
    const win = new HistoryWindow(api);
    win.filter({ conversation: "", state: "running" });
    await answer(win, api, page([rec(1, { state: "generating" }), rec(2, { state: "preparing" })]));
    expect(api.calls[0].args[0]).toMatchObject({ state: "running" });
    await answer(win, api, page([{ ...rec(1), revision: 5, state: "reply" }]));
    expect(orders(win)).toEqual([2]);
  });

  it("while reading further down with 200 held, new records are not added and the view is clipped", async () => {
    const { api, win } = await loaded(range(1, 200));
    win.setFollowing(false);
    await answer(win, api, page([rec(201), rec(202)], { nextSince: 20 }));
    expect(win.view.records).toHaveLength(200);
    expect(orders(win)[199]).toBe(200);
    expect(win.view).toMatchObject({ clipped: true, newCount: 2, highWater: 202 });

    win.latest();
    const call = await answer(win, api, page(range(178, 202), { hasMore: true }));
    expect(call.method).toBe("list");
    expect(win.view).toMatchObject({ clipped: false, newCount: 0 });
    expect(orders(win)[24]).toBe(202);
  });

  it("while following, a window over 200 keeps the newest and offers older ones again", async () => {
    const { api, win } = await loaded(range(1, 199));
    await answer(win, api, page([rec(200), rec(201), rec(202)]));
    expect(win.view.records).toHaveLength(200);
    expect(orders(win)[0]).toBe(3);
    expect(win.view).toMatchObject({ clipped: true, hasMore: true, before: 3 });
  });

  it("reads earlier pages below the oldest held order", async () => {
    const { api, win } = await loaded(range(26, 50), true);
    expect(win.view.before).toBe(26);
    win.earlier();
    const call = await answer(win, api, page(range(1, 25), { hasMore: false, nextBefore: 1 }));
    expect(call.args[0]).toMatchObject({ before: 26, limit: 25 });
    expect(win.view.records).toHaveLength(50);
    expect(win.view).toMatchObject({ hasMore: false, before: 1, since: 10 });
  });

  it("an earlier page asked for during a change read is read after it, once", async () => {
    const { api, win } = await loaded(range(26, 50), true);
    const changes = win.poll();
    win.earlier();
    win.earlier();
    expect(win.pendingEarlier()).toBe(true);
    api.last().answer.resolve(page([], { hasMore: true, nextSince: 10 }));
    await changes;
    const call = await answer(win, api, page(range(1, 25), { hasMore: false, nextBefore: 1 }));
    expect(call.method).toBe("list");
    expect(call.args[0]).toMatchObject({ before: 26, limit: 25 });
    expect(orders(win)).toHaveLength(50);
    expect(win.pendingEarlier()).toBe(false);
  });

  it("a reset while following reloads the newest page", async () => {
    const { api, win } = await loaded(range(1, 3));
    await answer(win, api, page([], { reset: true }));
    expect(win.view.syncing).toBe(true);
    const call = await answer(win, api, page([rec(1)], { revision: 3 }));
    expect(call.args[0]).toMatchObject({ before: 0 });
    expect(orders(win)).toEqual([1]);
  });

  it("a reset while reading older records re-reads the held span in pages without a partial window", async () => {
    const { api, win } = await loaded(range(11, 60), true);
    win.setFollowing(false);
    await answer(win, api, page([], { reset: true }));

    // First page of the recovery: the newest 25 below newest+1.
    let call = await answer(win, api, page(range(36, 60), { hasMore: true, nextBefore: 36, revision: 70, highWater: 61 }));
    expect(call.args[0]).toMatchObject({ before: 61, limit: 25 });
    expect(win.view.records).toHaveLength(50); // the older half is still the held copy
    expect(win.view.syncing).toBe(true);

    call = await answer(win, api, page(range(11, 35).filter((r) => r.order !== 20), { hasMore: true, nextBefore: 11, revision: 71, highWater: 61 }));
    expect(call.args[0]).toMatchObject({ before: 36 });
    expect(orders(win)).not.toContain(20);
    expect(win.view).toMatchObject({ syncing: false, since: 70, before: 11, hasMore: true, clipped: true });

    // Then changes continue from the recovery's first revision.
    call = await answer(win, api, page([]));
    expect(call.args).toEqual([70, 50]);
  });

  it("a recovery that makes no progress fails and is retried from the same bound", async () => {
    const { api, win } = await loaded(range(11, 60), true);
    win.setFollowing(false);
    await answer(win, api, page([], { reset: true }));
    await answer(win, api, page(range(36, 60), { hasMore: true, nextBefore: 61 }));
    expect(win.view).toMatchObject({ online: false, error: "暂时无法读取历史。实时更新已暂停，连接恢复后会继续同步。" });
    expect(win.view.records).toHaveLength(50);
    const call = await answer(win, api, page(range(11, 60), { hasMore: false }));
    expect(call.args[0]).toMatchObject({ before: 61 });
    expect(win.view).toMatchObject({ online: true, syncing: false, records: range(11, 60) });
  });

  it("retries a failed list read and a failed change read from where it was", async () => {
    const api = new FakeApi();
    const win = new HistoryWindow(api);
    await answer(win, api, new Error("history_timeout: deadline"));
    expect(win.view.error).toBe("操作结果未确认，正在重新读取历史；不会自动重试删除。");
    expect((await answer(win, api, page([rec(1)], { revision: 4 }))).method).toBe("list");
    await answer(win, api, new Error("history_unavailable"));
    expect((await answer(win, api, page([]))).args).toEqual([4, 50]);
  });

  it("drops an answer that arrives after the filter changed", async () => {
    const { api, win } = await loaded(range(1, 3));
    const p = win.poll();
    win.filter({ conversation: "张", state: "all" });
    api.last().answer.resolve(page([rec(9)]));
    await p;
    expect(win.view).toMatchObject({ records: [], loaded: false, syncing: true });
  });

  it("clears through the high water shown, waiting for the read in flight, and reads again", async () => {
    const { api, win } = await loaded(range(1, 3));
    const read = win.poll();
    const removal = win.remove({ through: 3 });
    expect(api.calls.map((c) => c.method)).toEqual(["list", "changes"]);
    api.last().answer.resolve(page([rec(4)]));
    await read;
    const clear = await api.nth(3);
    expect(clear).toMatchObject({ method: "clear", args: [3] });
    clear.answer.resolve(null);
    const reread = await api.nth(4);
    expect(reread).toMatchObject({ method: "changes", args: [10, 50] });
    reread.answer.resolve(page([rec(4)], { nextSince: 30 }));
    await removal;
    expect(orders(win)).toEqual([4]); // the dropped read's record came back through the next change read
    expect(api.calls.filter((c) => c.method === "clear")).toHaveLength(1);
  });

  it("an unconfirmed delete says so and is not retried", async () => {
    const { api, win } = await loaded(range(1, 3));
    const removal = win.remove({ id: "r2" });
    (await api.nth(2)).answer.reject(new Error("history_timeout"));
    const reread = await api.nth(3);
    expect(win.view.error).toBe("删除结果未确认。操作结果未确认，正在重新读取历史；不会自动重试删除。");
    expect(win.view.records).toHaveLength(3);
    reread.answer.resolve(page([]));
    await removal;
    expect(api.calls.map((c) => c.method)).toEqual(["list", "remove", "changes"]);
  });
});

describe("HistoryHealthMonitor", () => {
  it("shows the queue-full banner, and a hidden page asks nothing", async () => {
    const gets: Array<Deferred<unknown>> = [];
    const monitor = new HistoryHealthMonitor({
      get: () => {
        const d = deferred<unknown>();
        gets.push(d);
        return d.promise as never;
      },
      check: () => Promise.reject(new Error("history_conflict")),
    });
    const p = monitor.poll();
    gets[0].resolve({ state: "degraded", reason: "queue_full" });
    await p;
    expect(monitor.bannerReason()).toBe("记录队列已满");
    monitor.setVisible(false);
    await monitor.poll();
    expect(gets).toHaveLength(1);
    expect(monitor.bannerReason()).toBeNull();
  });

  it("a failed check names the conflict and polls again", async () => {
    let gets = 0;
    const monitor = new HistoryHealthMonitor({
      get: async () => ({ state: gets++ === 0 ? "healthy" : "unavailable" }),
      check: () => Promise.reject(new Error("history_conflict")),
    });
    await monitor.poll();
    await monitor.check();
    expect(monitor.view).toMatchObject({ busy: false, actionError: "缺口代次或当前保存状态已变化，请查看最新状态；本次未确认新的缺口。" });
    expect(gets).toBe(2);
    expect(monitor.bannerReason()).toBe("存储写入异常");
  });
});

describe("record timing and times", () => {
  const at = (s: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, s)).toISOString();
  it.each([
    // name, record, total, breakdown
    ["end to end from the message", { triggerSource: "new_message", messageAt: at(0), startedAt: at(2), generatingAt: at(3), finishedAt: at(9) }, "9.0s", "同步与等待 2.0s → 准备上下文 1.0s → 模型生成 6.0s"],
    ["a zero message time counts as absent", { triggerSource: "new_message", messageAt: "0001-01-01T00:00:00Z", startedAt: at(2), finishedAt: at(9) }, "7.0s", ""],
    ["manual runs count the processing time", { triggerSource: "manual", messageAt: at(0), startedAt: at(10), generatingAt: at(8), finishedAt: at(130) }, "2m", "模型生成 2m 2s"],
    ["a finish before the message is not end to end", { triggerSource: "new_message", messageAt: at(50), startedAt: at(10), finishedAt: at(20) }, "10.0s", ""],
    ["nothing finished", { startedAt: at(1) }, "—", ""],
  ])("%s", (_name, fields, total, breakdown) => {
    const timing = recordTiming(rec(1, fields as Partial<HistoryRecord>));
    expect(formatDuration(timing.total)).toBe(total);
    expect(timingBreakdown(timing)).toBe(breakdown);
  });

  it.each([
    [59_940, "59.9s"],
    [60_000, "1m"],
    [61_400, "1m 1s"],
    [119_600, "2m"],
  ])("%i ms prints %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it("prints list times by day", () => {
    const now = new Date(2026, 4, 10, 12, 0).getTime();
    expect(formatListTime(new Date(2026, 4, 10, 9, 5).getTime(), now)).toBe("09:05");
    expect(formatListTime(new Date(2026, 4, 9, 23, 1).getTime(), now)).toBe("昨天 23:01");
    expect(formatListTime(new Date(2026, 2, 7, 8, 0).getTime(), now)).toBe("3/7 08:00");
    expect(formatListTime(new Date(2025, 11, 31, 8, 0).getTime(), now)).toBe("2025/12/31 08:00");
  });

  it("sorts by message time with ties and missing times by order, and counts hidden canceled rows", () => {
    const list = [
      rec(1, { messageAt: at(5) }),
      rec(2, { startedAt: at(5) }),
      rec(3, { messageAt: "bad" }),
      rec(4, { messageAt: at(9), state: "canceled" }),
      rec(5, { messageAt: at(1), conversationKind: "", name: "x@chatroom" }),
    ];
    const { rows, hidden } = displayList(list, { kind: "all", hideCanceled: true, sort: "message" });
    expect(rows.map((r) => r.order)).toEqual([2, 1, 5, 3]);
    expect(hidden).toBe(1);
    expect(displayList(list, { kind: "group", hideCanceled: false, sort: "generated" }).rows.map((r) => r.order)).toEqual([5]);
  });
});

describe("history name marker", () => {
  it.each([
    ["王小明", null],
    ["Tom（tom_01）", null],
    ["", "名称暂不可用\n名称为空，无法自动识别\n建议在微信中为其设置普通中文或英文备注名。"],
    ["A", "A\n名称过短，无法自动识别\n至少需要 2 个中/英文或数字字符；建议在微信中加长备注名。"],
    ["小明🎉", "小明🎉\n含表情符号，可能影响识别\n表情符号可能拉低标题识别稳定度；如发现未自动填入，建议改用纯文字备注名。"],
  ])("%j gives the tooltip %j", (name, tooltip) => {
    expect(nameMarker(name)?.tooltip ?? null).toBe(tooltip);
  });
});
