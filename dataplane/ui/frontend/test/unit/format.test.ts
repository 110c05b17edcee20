import { afterEach, describe, expect, it, vi } from "vitest";
import { errorText, formatDateTime, formatRelative, progressPercent, progressText } from "../../src/ui/format";

describe("errorText", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each([
    [new Error("boom"), "boom"],
    ["plain", "plain"],
    [{ code: "x" }, '{"code":"x"}'],
    [{}, "[object Object]"],
    [42, "42"],
    [null, "null"],
    [undefined, "undefined"],
    [cyclic, "[object Object]"],
  ])("%#", (input, expected) => {
    expect(errorText(input)).toBe(expected);
  });
});

describe("date and time", () => {
  afterEach(() => vi.useRealTimers());
  const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s);

  it("formats a time, a missing one and one that is no time", () => {
    expect(formatDateTime(local(2026, 3, 7, 9, 5).toISOString())).toBe("2026-03-07 09:05");
    expect(formatDateTime(local(2026, 12, 31, 23, 59).getTime())).toBe("2026-12-31 23:59");
    expect(formatDateTime("")).toBe("—");
    expect(formatDateTime(null)).toBe("—");
    expect(formatDateTime("soon")).toBe("soon");
  });

  const now = local(2026, 6, 15, 12, 0, 0);
  it.each([
    [local(2026, 6, 15, 11, 59, 30), "今天 11:59:30（刚刚）"],
    [local(2026, 6, 15, 12, 0, 40), "今天 12:00:40（马上）"],
    [local(2026, 6, 15, 11, 55, 0), "今天 11:55:00（5 分钟前）"],
    [local(2026, 6, 15, 12, 7, 31), "今天 12:07:31（8 分钟后）"],
    [local(2026, 6, 15, 9, 0, 0), "今天 09:00:00（3 小时前）"],
    [local(2026, 6, 14, 13, 0, 0), "昨天 13:00:00（23 小时前）"],
    [local(2026, 6, 16, 8, 0, 0), "明天 08:00:00（20 小时后）"],
    [local(2026, 6, 13, 12, 0, 0), "06月13日 12:00:00"],
    [local(2025, 12, 31, 8, 5, 9), "2025年12月31日 08:05:09"],
    [local(2026, 6, 14, 11, 0, 0), "昨天 11:00:00"],
  ])("relative %#", (time, expected) => {
    expect(formatRelative(time.toISOString(), now)).toBe(expected);
  });

  it("measures against the clock when no time is given", () => {
    vi.useFakeTimers();
    vi.setSystemTime(now);
    expect(formatRelative(local(2026, 6, 15, 11, 30).getTime())).toBe("今天 11:30:00（30 分钟前）");
    expect(formatRelative(undefined)).toBe("—");
    expect(formatRelative("later")).toBe("later");
  });
});

describe("progress", () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [12, 10, 100],
  ])("%i of %i is %i%%", (done, total, percent) => {
    expect(progressPercent(done, total)).toBe(percent);
  });

  it("writes the label, the percent and the grouped counts", () => {
    expect(progressText("正在同步", 4200, 10000)).toBe("正在同步 42%（4,200 / 10,000）");
  });
});
