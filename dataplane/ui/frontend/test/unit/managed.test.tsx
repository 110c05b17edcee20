import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { after, bridge } from "./fakeBridge";
import { byText, click, mount, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { default: ManagedSettings } = await import("../../src/ManagedSettings");

const loggedInState = { present: true, compatible: true, status: { accountLoggedIn: true, configUsable: true } };
const completedSetup = { progress: { inputCompleted: true, assistantCompleted: true, revision: 3 }, instanceId: "h1", autoPrompt: false };

function script(overrides: Record<string, (...args: unknown[]) => unknown> = {}) {
  bridge.on("State", () => loggedInState);
  bridge.on("AccountStatus", () => ({ email: "me@example.com", loggedIn: true }));
  bridge.on("Manager.Overview", () => ({ dataInitialized: true, catalogRegistered: true, sources: [] }));
  bridge.on("Manager.AppInfo", () => ({ version: "1.4.0+abc" }));
  bridge.on("SettingsSetup", () => completedSetup);
  bridge.on("InputMethodSettings", () => Promise.reject(new Error("not_ready")));
  bridge.on("SettingsNavigation", () => ({ page: "assistant", instanceId: "h1" }));
  bridge.on("SettingsNavigate", () => null);
  bridge.on("SettingsNavigationAck", () => null);
  for (const [method, handler] of Object.entries(overrides)) bridge.on(method, handler);
}

const summary = (state: string, extra: Record<string, unknown> = {}) => ({
  state,
  title: `title ${state}`,
  detail: `detail ${state}`,
  actionPage: "assistant",
  reasons: [],
  checks: [],
  ...extra,
});

function bannerTitle(m: Mounted): string | null {
  return m.container.querySelector(".readiness-banner strong")?.textContent ?? null;
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let view: Mounted | undefined;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(5_000_000);
  bridge.reset();
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
});

describe("readiness banner", () => {
  it("says it is connecting at 2.2 s and never shows the answer that came at 2.3 s", async () => {
    let n = 0;
    script({ SettingsReadiness: () => (n++ === 0 ? after(2300, summary("blocked")) : new Promise(() => undefined)) });
    view = await mount(<ManagedSettings />);
    await advance(2199);
    expect(bannerTitle(view)).toBeNull();
    await advance(1);
    expect(bannerTitle(view)).toBe("正在连接回复助手…");
    await advance(200);
    expect(bannerTitle(view)).toBe("正在连接回复助手…");
  });

  it("never shows 'starting'; an 'unknown' of only state_changed waits 8 s", async () => {
    let answer: unknown = summary("starting");
    script({ SettingsReadiness: () => answer });
    view = await mount(<ManagedSettings />);
    await advance(20_000);
    expect(bannerTitle(view)).toBeNull();

    // Polls run every 3 s from the mount: the next one, at 21 s, reads the new state.
    answer = summary("unknown", { reasons: ["state_changed", "state_changed"] });
    await advance(1000 + 7900);
    expect(bannerTitle(view)).toBeNull();
    await advance(200);
    expect(bannerTitle(view)).toBe("title unknown");

    answer = summary("unknown", { reasons: ["state_changed", "check_failed"] });
    await advance(3000);
    expect(bannerTitle(view)).toBe("title unknown");
  });

  // The overview's source status as the data service reports it: the stage, the coverage record's state and
  // the partition recovery's state.
  it.each([
    ["stage", { stage: "partial" }],
    ["generation coverage", { stage: "ready", generationCoverage: { version: 1, state: "partial", instanceId: "x", revision: 3 } }],
    ["partition recovery", { stage: "ready", partitionRecovery: { state: "active", conversationCount: 2 } }],
  ])("a ready summary turns limited while the WeChat source is partly synced (%s); a store mismatch shows the switch", async (_what, status) => {
    let overview: unknown = { sources: [{ sourceId: "wechat", storeId: "s1", status }] };
    script({ SettingsReadiness: () => summary("ready", { storeId: "s1" }), "Manager.Overview": () => overview });
    view = await mount(<ManagedSettings />);
    await advance(100);
    expect(bannerTitle(view)).toBe("部分同步，存在隔离会话");
    overview = { sources: [{ sourceId: "wechat", storeId: "s2", status: {} }] };
    await advance(3000);
    expect(bannerTitle(view)).toBe("正在切换聊天记录目录");
  });
});

describe("page requests from the host", () => {
  const intent = (seq: number, page: string, remainingMillis = 5000) => ({ seq, page, remainingMillis });
  const acks = () => bridge.of("SettingsNavigationAck").map((c) => c.args);
  const current = (m: Mounted) => m.container.querySelector(".nav-entry.current")?.textContent;

  it("applies an intent polled twice once and acknowledges it once", async () => {
    script({
      SettingsReadiness: () => summary("ready"),
      SettingsNavigation: () => ({ page: "assistant", instanceId: "h1", intent: intent(7, "input-method") }),
    });
    view = await mount(<ManagedSettings />);
    await advance(1600);
    expect(bridge.of("SettingsNavigation").length).toBeGreaterThan(2);
    expect(acks()).toEqual([[7, "applied", "h1"]]);
    expect(current(view)).toBe("输入法");
    expect(bridge.of("SettingsNavigate").map((c) => c.args)).toEqual([["input-method", false]]);
  });

  it("declines an intent whose remaining time is shorter than the poll's round trip", async () => {
    let n = 0;
    script({
      SettingsReadiness: () => summary("ready"),
      SettingsNavigation: () => (n++ === 0 ? ({ page: "assistant", instanceId: "h1" }) : after(300, { page: "assistant", instanceId: "h1", intent: intent(2, "diagnostics", 250) })),
    });
    view = await mount(<ManagedSettings />);
    await advance(1200);
    expect(acks()).toEqual([[2, "declined", "h1"]]);
    expect(current(view)).toBe("回复助手");
  });

  it("declines an intent that arrives after the user clicked another page during the poll", async () => {
    let n = 0;
    script({
      SettingsReadiness: () => summary("ready"),
      SettingsNavigation: () => (n++ === 0 ? ({ page: "assistant", instanceId: "h1" }) : after(400, { page: "assistant", instanceId: "h1", intent: intent(3, "diagnostics") })),
    });
    view = await mount(<ManagedSettings />);
    await advance(700);
    await click(byText(view.container, "微信同步"));
    await advance(600);
    expect(acks()).toEqual([[3, "declined", "h1"]]);
    expect(current(view)).toBe("微信同步");
  });

  it("a new host instance makes a seen sequence valid again but declines its first intent", async () => {
    let n = 0;
    const replies = [
      { page: "assistant", instanceId: "h1" },
      { page: "assistant", instanceId: "h1", intent: intent(1, "diagnostics") },
      { page: "assistant", instanceId: "h2", intent: intent(1, "wechat") },
      { page: "assistant", instanceId: "h2", intent: intent(2, "input-method") },
    ];
    script({ SettingsReadiness: () => summary("ready"), SettingsNavigation: () => replies[Math.min(n++, replies.length - 1)] });
    view = await mount(<ManagedSettings />);
    await advance(2500);
    expect(acks()).toEqual([
      [1, "applied", "h1"],
      [1, "declined", "h2"],
      [2, "applied", "h2"],
    ]);
    expect(current(view)).toBe("输入法");
  });

  it("opens the saved page on the first poll without an intent", async () => {
    script({ SettingsReadiness: () => summary("ready"), SettingsNavigation: () => ({ page: "clients", instanceId: "h1" }) });
    view = await mount(<ManagedSettings />);
    await advance(100);
    expect(current(view)).toBe("状态与维护");
  });
});

describe("sidebar by login state", () => {
  it("logged out: the login entry, 输入法 and 关于 only; other pages show the guide", async () => {
    script({
      State: () => ({ present: true, compatible: true, status: { accountLoggedIn: false, accountSupported: true } }),
      SettingsReadiness: () => summary("blocked"),
      HostStatus: () => ({ steps: [] }),
      SettingsNavigation: () => ({ page: "wechat", instanceId: "h1" }),
    });
    view = await mount(<ManagedSettings />);
    await advance(100);
    const entries = [...view.container.querySelectorAll(".nav-entry")].map((e) => e.textContent);
    expect(entries).toEqual(["登录 Quornell", "输入法", "关于"]);
    expect(view.container.querySelector(".guide-in-place h1")?.textContent).toBe("开始使用 Quornell");
    expect(bannerTitle(view)).toBeNull();
    expect(view.container.querySelector(".health-entry")?.textContent).toBe("输入法模式");
  });
});

describe("the WeChat page's data-service state", () => {
  // The host's status as the host writes it; the page reads it through the restart card.
  const hostStatus = (facts: Record<string, unknown>) => ({
    steps: [],
    setupDone: true,
    accountLoggedIn: true,
    givenUp: [],
    restart: { state: "idle", includesInputMethod: true },
    screenRecovery: { state: "idle" },
    restartSupported: true,
    ...facts,
  });
  const synced = {
    root: "/data",
    rootExists: true,
    dataInitialized: true,
    catalogRegistered: true,
    service: { running: true },
    sources: [{ sourceId: "wechat", storeId: "s1", status: { stage: "succeeded" } }],
  };

  it.each([
    ["the host's own service reachable", { dataPhase: "reachable", dataService: "owned" }, null],
    ["a borrowed service reachable", { dataPhase: "reachable", dataService: "borrowed" }, null],
    ["the host's service answering before the host saw it", { dataPhase: "starting", dataService: "owned", dataStartedAgo: 3 }, "后台服务状态无法确认"],
    ["a host status without the data service's phase", { dataService: "owned" }, "后台服务状态无法确认"],
  ])("%s", async (_name, facts, notice) => {
    script({ SettingsReadiness: () => summary("ready"), HostStatus: () => hostStatus(facts), "Manager.Overview": () => synced });
    view = await mount(<ManagedSettings />);
    await advance(100);
    await click(byText(view.container, "微信同步"));
    await advance(2_500);
    const page = view.container.querySelector(".wechat-page")?.textContent ?? "";
    expect(page).toContain("同步完成");
    expect(page.match(/后台服务状态[^：]*/)?.[0] ?? null).toBe(notice);
  });
});

describe("the setup guide's completion", () => {
  it("leaves for 回复助手 and says there that the progress was saved", async () => {
    const open = { progress: { inputCompleted: true, assistantCompleted: false, revision: 4 }, instanceId: "h1", autoPrompt: true, inputCheck: "passed", assistantCheck: "passed" };
    let setup: unknown = open;
    const step = (id: string) => ({ id, level: "ok", title: "", detail: "", action: "" });
    script({
      SettingsReadiness: () => summary("ready"),
      SettingsSetup: () => setup,
      HostStatus: () => ({ steps: [step("ime"), step("disk"), step("screen")], screenRecoverySupported: true, givenUp: [] }),
      SettingsSetupUpdate: () => {
        setup = { ...completedSetup, inputCheck: "passed", assistantCheck: "passed" };
        return setup;
      },
      Config: () => ({ generation: { providerId: "p" }, providers: [{ id: "p" }] }),
    });
    view = await mount(<ManagedSettings />);
    await advance(100);
    await click(byText(view.container.querySelector(".guide-overlay")!, "完成设置，开始使用"));
    await advance(100);
    expect(view.container.querySelector(".guide-overlay")).toBeNull();
    expect(view.container.querySelector(".guide-note")?.textContent).toBe("设置进度已保存。");
    // The note stays until the next page change.
    await click(byText(view.container.querySelector(".sidebar")!, "生成记录"));
    await advance(100);
    expect(view.container.querySelector(".guide-note")).toBeNull();
  });
});
