// The managed window over the answers the real settings app gave, before and once the host had given the
// assistant up (pageFixtures.ts): while the assistant is down or reports anew the window says only what it
// knows, and a failure goes once what it reported is over.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, mount, typeKeys, type Mounted } from "./render";
import { capturedAnswers, givenUpAnswers, overviewAt } from "./pageFixtures";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { default: ManagedSettings } = await import("../../src/ManagedSettings");
const { default: HostRestart } = await import("../../src/HostRestart");
const { resetHost } = await import("../../src/host");

type Answers = Record<string, unknown>;
type Summary = { state: string; title: string; checks: Array<{ id: string; state: string }>; [k: string]: unknown };
type Status = { steps: Array<{ id: string; level: string; detail: string; action?: string }>; [k: string]: unknown };

const NOT_RUNNING = { present: false }; // the settings app's State while no assistant runs
const GONE = new Error("reply assistant is not running"); // its calls while none runs

let view: Mounted | undefined;
let up: Answers;
let down: Answers;
const now: Record<string, () => unknown> = {};

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** The real answers, each asked afresh; the methods in `now` answer as the test says at the moment. */
function script() {
  up = capturedAnswers();
  down = givenUpAnswers();
  const overview = overviewAt<{ sources: Array<{ sourceId: string; storeId?: string }> }>("succeeded");
  const store = overview.sources.find((s) => s.sourceId === "wechat")?.storeId;
  (up.SettingsReadiness as Summary).storeId = store;
  for (const [method, answer] of Object.entries(up)) bridge.on(method, () => structuredClone(answer));
  for (const method of ["State", "SettingsReadiness", "HostStatus", "AccountStatus"]) {
    now[method] = () => structuredClone(up[method]);
    bridge.on(method, () => {
      const got = now[method]();
      if (got instanceof Error) throw got;
      return got;
    });
  }
  bridge.on("SettingsSetup", () => ({ ...structuredClone(up.SettingsSetup as object), autoPrompt: false }));
  bridge.on("SettingsNavigate", () => null);
  bridge.on("SettingsNavigationAck", () => null);
  bridge.on("Manager.Overview", () => structuredClone(overview));
  bridge.on("Manager.AppInfo", () => ({ version: "1.6.0" }));
  bridge.on("Manager.Theme", () => "light");
  bridge.on("Manager.Logs", () => "");
  bridge.on("Manager.Agents", () => []);
}

/** The host's status with its input method installed and connected, as the host words that step. */
function withImeConnected(status: Status): Status {
  const s = structuredClone(status);
  s.steps = s.steps.map((x) => (x.id === "ime" ? { id: "ime", title: "输入法", level: "ok", detail: "已安装，并且已连上。" } : x));
  return s;
}

/** A restarted assistant's first report: the message events not yet observed, the input method not yet back. */
function reportingAnew(): Summary {
  const s = structuredClone(up.SettingsReadiness) as Summary;
  s.state = "limited";
  s.title = "微信内助手尚未就绪";
  s.detail = "后台草稿准备条件已具备；新消息接入、会话识别或输入组件仍需检查。";
  s.actionPage = "diagnostics";
  s.checks = s.checks.map((c) => (c.id === "events" ? { ...c, state: "unknown" } : c.id === "ime" ? { ...c, state: "unavailable" } : c));
  return s;
}

const health = () => view!.container.querySelector<HTMLElement>(".health-entry")!.textContent;
const banners = () => [...view!.container.querySelectorAll(".readiness-banner strong")].filter((el) => !el.closest("[hidden]")).map((el) => el.textContent);
const shownText = (root: ParentNode = view!.container) =>
  [...root.querySelectorAll<HTMLElement>("*")]
    .filter((el) => el.children.length === 0 && !el.closest("[hidden]"))
    .map((el) => el.textContent)
    .join("\n");
const row = (id: string) => view!.container.querySelector<HTMLElement>(`.diagnostics-page .step-row[data-step=${id}]`)?.textContent ?? "";
const visibleButtons = (label: string) =>
  [...view!.container.querySelectorAll("button")].filter((b) => b.textContent?.includes(label) && !b.closest("[hidden]"));

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(9_000_000);
  bridge.reset();
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  resetHost();
  vi.useRealTimers();
});

describe("an assistant that comes back", () => {
  it("is connecting, in the banner and the sidebar, until its first full report, for at most 10 s", async () => {
    script();
    view = await mount(<ManagedSettings />);
    await advance(100);
    const settled = health();
    expect(settled).toBe("运行正常");
    for (const [answer, waitMs] of [[() => down.SettingsReadiness, 3000], [reportingAnew, 3000], [reportingAnew, 3000]] as const) {
      now.SettingsReadiness = () => structuredClone(answer());
      await advance(waitMs);
      expect(health()).toBe("正在连接回复助手…");
      expect(banners()).toEqual(["正在连接回复助手…"]);
      expect(shownText()).not.toContain("旧版组件");
    }
    now.SettingsReadiness = () => structuredClone(up.SettingsReadiness);
    await advance(3000);
    expect(health()).toBe(settled);
    expect(banners()).toEqual([]);

    // A report that stays partial past the window says what it says.
    now.SettingsReadiness = () => structuredClone(down.SettingsReadiness);
    await advance(3000);
    now.SettingsReadiness = reportingAnew;
    await advance(3000 + 9000);
    expect(health()).toBe("正在连接回复助手…");
    await advance(3000);
    expect(health()).toBe("微信内助手尚未就绪");
  });
});

describe("an assistant the host gave up", () => {
  it("leaves the rows that need it not known, tells the retry once with one restart, and the guide says only what is so", async () => {
    script();
    view = await mount(<ManagedSettings />);
    await advance(100);
    await click(byText(view.container.querySelector(".sidebar")!, "状态与维护"));
    await advance(2100);
    expect(row("outbound")).toContain("已开启");
    now.State = () => NOT_RUNNING;
    now.AccountStatus = () => GONE;
    now.SettingsReadiness = () => structuredClone(down.SettingsReadiness);
    now.HostStatus = () => structuredClone(down.HostStatus);
    await advance(4000);
    expect(view.container.querySelector(".assistant-silent strong")?.textContent).toBe("回复助手已停止");
    expect(row("outbound")).toContain("回复助手恢复后再检查");
    expect(row("outbound")).not.toContain("已关闭");
    // What the host knows by itself stands: here its data service stopped with the assistant.
    expect(row("data")).toContain("数据服务还没有运行");
    const text = shownText();
    expect(text).not.toContain("旧版组件");
    expect(text.split("自动重新尝试").length - 1).toBe(1);
    expect(visibleButtons("重启后台组件…")).toHaveLength(1);

    await click(byText(view.container.querySelector(".diagnostics-page")!, "设置引导"));
    await advance(2100);
    const guide = view.container.querySelector<HTMLElement>(".setup-guide")!;
    const account = [...guide.querySelectorAll("summary")].find((el) => el.textContent?.includes("2. Quornell 账号"))!;
    expect(account.textContent?.trim()).toMatch(/已登录$/);
    await click(byText(guide, "退出引导"));

    // Back with a full report, while the host still tells what it worked out without the assistant.
    now.State = () => structuredClone(up.State);
    now.AccountStatus = () => structuredClone(up.AccountStatus);
    now.SettingsReadiness = () => structuredClone(up.SettingsReadiness);
    await advance(3000);
    expect(health()).toBe("运行正常");
    expect(row("outbound")).toContain("正在确认最新状态…");
    expect(row("outbound")).not.toContain("已关闭");
    now.HostStatus = () => structuredClone(up.HostStatus);
    await advance(2100);
    expect(row("outbound")).toContain("已开启");

    // The report has the input method connected; the state and the host, read earlier, not yet.
    const waiting = { id: "ime", title: "输入法", level: "warn", action: "open_keyboard",
      detail: "已安装。请在“键盘 › 输入法”里添加“Quornell输入法”并切换到它；列表里没有的话，注销后重新登录一次。" };
    const hostBefore = structuredClone(up.HostStatus) as Status;
    hostBefore.steps = hostBefore.steps.map((x) => (x.id === "ime" ? waiting : x));
    now.HostStatus = () => structuredClone(hostBefore);
    now.State = () => {
      const st = structuredClone(up.State) as { status: Record<string, unknown> };
      st.status.imeOnline = false;
      return st;
    };
    await advance(3000);
    expect(row("ime")).toContain("正在确认最新状态…");
    now.State = () => structuredClone(up.State);
    now.HostStatus = () => withImeConnected(up.HostStatus as Status);
    await advance(3000);
    expect(row("ime")).toContain("已安装，并且已连上。");
  });
});

describe("a failure", () => {
  it("of the host's restart goes with the first status that reads normal for it, and stays gone", async () => {
    script();
    const failed = { state: "failed", error: "input_method_identity_failed", includesInputMethod: true };
    now.HostStatus = () => ({ ...structuredClone(down.HostStatus as object), restart: failed });
    view = await mount(<HostRestart />);
    await advance(100);
    const box = () => view!.container.querySelector(".error-box")?.textContent ?? null;
    expect(box()).toBe("无法确认已安装的输入法或运行状态，未继续重启。请检查输入法安装。");
    // The input method is back but the host still names the assistant given up: not over yet.
    now.HostStatus = () => ({ ...withImeConnected(down.HostStatus as Status), restart: failed });
    await advance(2100);
    expect(box()).not.toBeNull();
    now.HostStatus = () => ({ ...withImeConnected(up.HostStatus as Status), restart: failed });
    await advance(2100);
    expect(box()).toBeNull();
    now.HostStatus = () => ({ ...structuredClone(down.HostStatus as object), restart: failed });
    await advance(2100);
    expect(box()).toBeNull();
  });

  it.each([
    ["a contact's save", "张三", "保存更改"],
    ["a group's preview", "周报群", "预览回复效果"],
  ])("of %s that found no assistant goes once the assistant answers again", async (_what, name, action) => {
    script();
    view = await mount(<ManagedSettings />);
    await advance(100);
    await click(byText(view.container.querySelector(".sidebar")!, "回复助手"));
    await act(async () => {
      await vi.dynamicImportSettled();
    });
    await advance(50);
    if (name === "周报群") {
      await click(byText(view.container.querySelector(".tabs")!, "群聊规则"));
      await advance(50);
    }
    const item = [...view.container.querySelectorAll<HTMLElement>(".rule-item")].find((el) => el.textContent?.includes(name))!;
    await click(byText(item, "设置"));
    await advance(50);
    if (name === "张三") {
      const relation = [...view.container.querySelectorAll<HTMLElement>("label.field")].find((el) => el.textContent?.includes("对方是谁 / 关系"))!;
      await typeKeys(relation.querySelector("input")!, "同事");
    }
    now.State = () => NOT_RUNNING;
    bridge.on("Config", () => Promise.reject(GONE));
    bridge.on("TestGroupRule", () => Promise.reject(GONE));
    await advance(3000);
    await click(byText(view.container.querySelector(".rule-detail")!, action));
    await advance(100);
    const said = () => view!.container.querySelector(".rule-detail")!.textContent ?? "";
    expect(said()).toContain("Quornell 后台服务没有运行，或回复助手已退出。");
    await advance(3000);
    expect(said()).toContain("Quornell 后台服务没有运行，或回复助手已退出。");
    now.State = () => structuredClone(up.State);
    await advance(3000);
    expect(said()).not.toContain("Quornell 后台服务没有运行，或回复助手已退出。");
  });
});
