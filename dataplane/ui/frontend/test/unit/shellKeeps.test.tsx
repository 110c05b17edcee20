// The managed window over the answers the real settings app gave (pageFixtures.ts): what was typed survives a
// switch of tabs and an assistant that stops answering; an assistant that does not answer is shown as such,
// never as a logged-out account; a paused assistant is named in the sidebar and on 回复助手.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { after, bridge } from "./fakeBridge";
import { byText, click, mount, typeKeys, type Mounted } from "./render";
import { capturedAnswers, overviewAt } from "./pageFixtures";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { default: ManagedSettings } = await import("../../src/ManagedSettings");
const { statePausedText } = await import("../../src/AssistantStatusCard");
const { resetHost } = await import("../../src/host");

// What the settings app's State answers while no assistant runs (its state() on a not-running client).
const NOT_RUNNING = { present: false };

type Answers = Record<string, unknown>;

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let view: Mounted | undefined;
let answers: Answers;
let stateAnswer: () => unknown;

/** The real answers, each asked afresh; State as `stateAnswer` says; the setup already past its prompt. */
function script() {
  answers = capturedAnswers();
  for (const [method, answer] of Object.entries(answers)) bridge.on(method, () => structuredClone(answer));
  bridge.on("State", () => stateAnswer());
  const setup = answers.SettingsSetup as Record<string, unknown>;
  bridge.on("SettingsSetup", () => ({ ...structuredClone(setup), autoPrompt: false }));
  bridge.on("SettingsNavigate", () => null);
  bridge.on("SettingsNavigationAck", () => null);
  // The readiness and the data overview name the same store (else the window says the store is switching).
  const overview = overviewAt<{ sources: Array<{ sourceId: string; storeId?: string }> }>("succeeded");
  const store = overview.sources.find((s) => s.sourceId === "wechat")?.storeId;
  bridge.on("Manager.Overview", () => structuredClone(overview));
  bridge.on("SettingsReadiness", () => ({ ...structuredClone(answers.SettingsReadiness as object), storeId: store }));
  bridge.on("Manager.AppInfo", () => ({ version: "1.6.0" }));
  bridge.on("Manager.Theme", () => "light");
  bridge.on("Manager.Logs", () => "");
  bridge.on("Manager.Agents", () => []);
}

function withStatus(extra: Record<string, unknown>) {
  const state = structuredClone(answers.State) as { status: Record<string, unknown> };
  Object.assign(state.status, extra);
  return state;
}

const sidebar = () => view!.container.querySelector<HTMLElement>(".sidebar")!;
const entries = () => [...sidebar().querySelectorAll(".nav-entry")].map((e) => e.textContent);
const health = () => view!.container.querySelector<HTMLElement>(".health-entry")!;
const silentTitle = () => view!.container.querySelector(".assistant-silent strong")?.textContent ?? null;
const recent = () =>
  [...view!.container.querySelectorAll<HTMLElement>(".number-setting")]
    .find((el) => el.textContent?.includes("最近对话参考条数"))!
    .querySelector<HTMLInputElement>("input")!;
const relation = () =>
  [...view!.container.querySelectorAll<HTMLElement>("label.field")]
    .find((el) => el.textContent?.includes("对方是谁 / 关系"))
    ?.querySelector<HTMLInputElement>("input") ?? null;

/** The lazily loaded 回复助手 page drawn, with the configuration read. */
async function opened() {
  await act(async () => {
    await vi.dynamicImportSettled();
  });
  await advance(50);
}

/** The window over the real answers, logged in, on 回复助手. */
async function openReplyPage() {
  script();
  stateAnswer = () => structuredClone(answers.State);
  view = await mount(<ManagedSettings />);
  await advance(50);
  await click(byText(sidebar(), "回复助手"));
  await opened();
}

async function tab(label: string) {
  await click(byText(view!.container.querySelector(".tabs")!, label));
  await advance(50);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(7_000_000);
  bridge.reset();
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  resetHost();
  vi.useRealTimers();
});

describe("typed edits on 回复助手", () => {
  it("survive a switch of tabs, hold the window, and outlast an assistant that stops answering", async () => {
    await openReplyPage();

    await tab("全局与模板");
    await typeKeys(recent(), "30");
    await tab("私聊规则");
    await tab("全局与模板");
    expect(recent().value).toBe("30");
    await tab("私聊规则");
    const zhang = [...view!.container.querySelectorAll<HTMLElement>(".rule-item")].find((el) => el.textContent?.includes("张三"))!;
    await click(byText(zhang, "设置"));
    await advance(50);
    await typeKeys(relation()!, "同事");

    // Leaving by the sidebar asks: both tabs hold the window.
    await click(byText(sidebar(), "生成记录"));
    await advance(50);
    const dialog = view!.container.querySelector<HTMLElement>("[role=dialog]");
    expect(dialog?.textContent).toContain("当前修改尚未保存");
    await click(byText(dialog!, "继续编辑"));
    await advance(50);

    // One state answer comes too late (past the 2.2 s a read may take), then the assistant ends: its
    // answers say nothing of the account.
    const loggedInEntries = entries();
    stateAnswer = () => after(2500, structuredClone(answers.State));
    await advance(3000 + 2200);
    expect(relation()?.value).toBe("同事");
    expect(silentTitle()).toBe("回复助手没有响应");
    stateAnswer = () => NOT_RUNNING;
    await advance(3000);
    expect(relation()?.value).toBe("同事");
    expect(entries()).toEqual(loggedInEntries);
    expect(view!.container.querySelector(".setup-guide")).toBeNull();
    expect(silentTitle()).toBe("回复助手没有响应");
    expect(health().textContent).toBe("回复助手没有响应");

    // Back: the notice goes, and every edit is where it was typed.
    stateAnswer = () => structuredClone(answers.State);
    await advance(3000);
    expect(silentTitle()).toBeNull();
    expect(relation()?.value).toBe("同事");
    expect(recent().value).toBe("30");
    expect(entries()).toEqual(loggedInEntries);
  });
});

describe("the question on leaving 回复助手 with edits on a tab not in view", () => {
  const inView = (el: Element) => el.closest("[hidden]") === null;
  async function leaveWithTypedRecent() {
    await openReplyPage();
    await tab("全局与模板");
    await typeKeys(recent(), "30");
    await tab("私聊规则");
    expect(inView(recent())).toBe(false);
    await click(byText(sidebar(), "生成记录"));
    await advance(50);
    return view!.container.querySelector<HTMLElement>("[role=dialog]")!;
  }

  it("names the tab, and 继续编辑 brings it into view", async () => {
    const dialog = await leaveWithTypedRecent();
    expect(dialog.querySelector("p")?.textContent).toBe(
      "「回复助手 › 全局与模板」还有尚未保存的修改。你可以继续编辑并保存，放弃修改，或暂存当前输入稍后回来继续。",
    );
    await click(byText(dialog, "继续编辑"));
    await advance(50);
    expect(view!.container.querySelector("[role=dialog]")).toBeNull();
    expect(inView(recent())).toBe(true);
    expect(recent().value).toBe("30");
  });

  it("放弃修改 drops the edit it named", async () => {
    const dialog = await leaveWithTypedRecent();
    await click(byText(dialog, "放弃修改"));
    await advance(50);
    expect(view!.container.querySelector(".nav-entry.current")?.textContent).toBe("生成记录");
    await click(byText(sidebar(), "回复助手"));
    await tab("全局与模板");
    expect(recent().value).not.toBe("30");
  });
});

describe("an assistant that stops answering", () => {
  it("leaves 回复助手 drawn from its last answer that spoke", async () => {
    await openReplyPage();
    const policy = () => [...view!.container.querySelectorAll<HTMLElement>(".card")].find((c) => c.textContent?.startsWith("私聊默认策略"));
    const offered = () => [...(policy()?.querySelectorAll("label") ?? [])].map((l) => l.textContent);
    const before = offered();
    expect(before.some((o) => o?.startsWith("智能回复"))).toBe(true);
    stateAnswer = () => NOT_RUNNING;
    await advance(3000);
    expect(silentTitle()).toBe("回复助手没有响应");
    expect(offered()).toEqual(before);
  });
});

describe("an assistant that never answered", () => {
  it("is shown down with the restart once the host gave it up, never as a logged-out account", async () => {
    script();
    stateAnswer = () => NOT_RUNNING;
    const host = { ...structuredClone(answers.HostStatus as Record<string, unknown>), givenUp: ["assistant"], givenUpRetryIn: 240 };
    bridge.on("HostStatus", () => structuredClone(host));
    const setup = answers.SettingsSetup as Record<string, unknown>;
    bridge.on("SettingsSetup", () => structuredClone(setup)); // one that opens the guide by itself
    view = await mount(<ManagedSettings />);
    await advance(3000);
    const text = view.container.textContent ?? "";
    expect(text).not.toContain("开始使用 Quornell");
    expect(text).not.toContain("再登录账号");
    expect(entries()).not.toContain("登录 Quornell");
    expect(silentTitle()).toBe("回复助手已停止");
    // Nothing was typed: the notice promises to keep nothing; 状态与维护 is offered and opens.
    expect(view.container.querySelector(".assistant-silent")?.textContent).not.toContain("尚未保存的内容");
    expect(entries()).toEqual(["输入法", "状态与维护", "关于"]);
    expect(health().textContent).toBe("回复助手已停止");
    expect(health().textContent).toBe("回复助手已停止");
    const restart = byText(view.container.querySelector<HTMLElement>(".assistant-silent")!, "重启后台组件");
    expect(restart.closest("[hidden]")).toBeNull();
    expect((restart as HTMLButtonElement).disabled).toBe(false);

    // Once it answers, the account it names decides: here a logged-in one, with the guide the setup asked for.
    stateAnswer = () => structuredClone(answers.State);
    await advance(3000);
    expect(silentTitle()).toBeNull();
    expect(entries()).toContain("回复助手");
    expect(view.container.querySelector(".setup-guide h1")?.textContent).toBe("完成 Quornell 设置");
  });

  it("opens 状态与维护 from the sidebar and from the health entry, with the restart there", async () => {
    script();
    stateAnswer = () => NOT_RUNNING;
    bridge.on("HostStatus", () => ({ ...structuredClone(answers.HostStatus as object), givenUp: ["assistant"] }));
    view = await mount(<ManagedSettings />);
    await advance(3000);
    const upkeep = () => view!.container.querySelector<HTMLElement>(".diagnostics-page");
    for (const open of [() => click(health()), () => click(byText(sidebar(), "状态与维护"))]) {
      await open();
      await advance(50);
      expect(upkeep()?.closest("[hidden]")).toBeNull();
      expect(upkeep()?.textContent).toContain("恢复后台组件");
      await click(byText(sidebar(), "关于"));
      await advance(50);
    }
  });

  it("of another version is named as such, not as not answering nor as logged out", async () => {
    script();
    stateAnswer = () => ({ present: true, compatible: false }); // an assistant without the capabilities asked
    view = await mount(<ManagedSettings />);
    await advance(3000);
    expect(entries()).not.toContain("登录 Quornell");
    expect(view.container.querySelector(".setup-guide")).toBeNull();
    expect(silentTitle()).toBe("回复助手版本不匹配");
  });
});

describe("an assistant that cannot use its own state", () => {
  it.each([
    ["progress", "自动起草已暂停"],
    ["history", "生成记录暂不保存"],
  ])("is named in the health entry and on 回复助手 (%s)", async (part, title) => {
    script();
    const paused = { stateUnavailable: true, stateIssue: { part, path: "/home/me/state/" + part, cause: "refused" } };
    stateAnswer = () => withStatus(paused);
    const line = statePausedText(paused)!;
    view = await mount(<ManagedSettings />);
    await advance(50);
    await click(byText(sidebar(), "回复助手"));
    await advance(50);
    expect(health().textContent).toBe(title);
    expect(health().title).toBe(line);
    const shown = [...view.container.querySelectorAll<HTMLElement>(".state-paused")].filter((el) => !el.closest("[hidden]"));
    expect(shown.map((el) => el.textContent)).toEqual([line]);
  });
});
