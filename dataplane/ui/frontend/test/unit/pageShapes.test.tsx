// Every page reads only keys that the producers write: the data overview at every sync stage comes from the real
// manager, and the reply assistant's, the host's and the data lists' answers from the real settings app over the
// demo's world (pageFixtures.ts), each behind a view that notes every other key read.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, mount, type Mounted } from "./render";
import { STAGES, answerShapes, capturedAnswers, guarded, overviewAt, shapes, type Stage } from "./pageFixtures";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { default: App } = await import("../../src/App");
const { default: ManagedSettings } = await import("../../src/ManagedSettings");
const { acceptHostAnswer, resetHost } = await import("../../src/host");

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

let view: Mounted | undefined;
let misses: Set<string>;
beforeEach(() => {
  vi.useFakeTimers();
  bridge.reset();
  misses = new Set();
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  resetHost();
  vi.useRealTimers();
});

/** The manager's answers at `stage`, each record behind the shape guard. */
function manager(stage: Stage) {
  const shape = shapes();
  bridge.on("Manager.Overview", () => guarded(overviewAt(stage), shape.Overview, misses, "Overview"));
  bridge.on("Manager.Control", () => guarded({ ok: true }, shape.ControlReply, misses, "Control"));
  bridge.on("Manager.AppInfo", () => ({ version: "1.6.0", commit: "4c1d2e9", buildDate: "2026-01-02" }));
  bridge.on("Manager.Logs", () => "");
  bridge.on("Manager.Agents", () => []);
  bridge.on("Manager.DiscoverRoots", () => []);
  bridge.on("Manager.WechatLoginState", () => ({ running: false, done: false, error: "", lines: [] }));
  bridge.on("Manager.LoginEnvironment", () => []);
  bridge.on("Manager.ModelInstallState", () => ({ running: false }));
  bridge.on("Manager.Theme", () => "light");
}

function expectReadable(container: HTMLElement) {
  expect(container.textContent).not.toMatch(/NaN|undefined|\[object Object\]/);
}

describe("the pages read the overview as the manager writes it", () => {
  it.each(STAGES)("standalone dashboard, every page, at %s", async (stage) => {
    manager(stage);
    bridge.on("State", () => ({ present: false }));
    acceptHostAnswer({ managed: false, product: "Quornell" });
    view = await mount(<App />);
    await advance(50);
    const nav = view.container.querySelector(".sidebar-nav")!;
    for (const label of ["总览", "首次设置", "消息来源", "MCP服务", "索引与模型", "诊断", "设置"]) {
      await click(byText(nav, label));
      await advance(50);
      expectReadable(view.container);
    }
    expect([...misses]).toEqual([]);
  });

  it.each(STAGES)("managed WeChat page and maintenance pages at %s", async (stage) => {
    manager(stage);
    // Past the guide, on the WeChat page: the few answers this needs are the settings app's records with only
    // these keys set, read behind their shapes as well.
    const answer = answerShapes();
    const on = (method: string, value: unknown) => bridge.on(method, () => guarded(value, answer[method], misses, method));
    on("State", { present: true, compatible: true, status: { accountLoggedIn: true } });
    on("SettingsReadiness", { state: "ready", title: "", detail: "", actionPage: "assistant", reasons: [], checks: [] });
    on("SettingsSetup", { progress: { legacyCompleted: true, revision: 1 }, instanceId: "h1" });
    on("SettingsNavigation", { page: "wechat", instanceId: "h1", intent: null });
    bridge.on("SettingsNavigate", () => null);
    view = await mount(<ManagedSettings />);
    await advance(50);
    const sidebar = view.container.querySelector(".sidebar")!;
    for (const label of ["微信同步", "状态与维护", "关于"]) {
      await click(byText(sidebar, label));
      await advance(50);
      expectReadable(view.container);
    }
    expect(bridge.of("Manager.Overview").length).toBeGreaterThan(0);
    expect([...misses]).toEqual([]);
  });
});

/** The settings app's answers as the real programs gave them, each behind its method's shape. */
function assistant() {
  const shape = answerShapes();
  for (const [method, answer] of Object.entries(capturedAnswers())) {
    const of = shape[method];
    if (!of) throw new Error(`no shape for ${method}`);
    bridge.on(method, () => guarded(structuredClone(answer), of, misses, method));
  }
}

/** Chooses each entry of the history's type filter in turn, as a person picks it from the list. */
async function everyKind(container: HTMLElement) {
  const select = container.querySelector<HTMLSelectElement>(".history-toolbar select")!;
  for (const option of [...select.options]) {
    await act(async () => {
      select.value = option.value;
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expectReadable(container);
  }
}

/** Presses each test and model-list button of the tab that can be pressed, and lets its answer show. */
async function everyTest(container: HTMLElement) {
  const pressable = [...container.querySelectorAll<HTMLButtonElement>("button")].filter(
    (b) => !b.disabled && /^(测试连接|获取模型列表)$/.test(b.textContent ?? ""),
  );
  for (const button of pressable) {
    await click(button);
    await advance(50);
    expectReadable(container);
  }
}

describe("the managed pages read the assistant's and the host's answers as the settings app writes them", () => {
  it("every page and every tab of 回复助手, with a note of each key no producer writes", async () => {
    manager("succeeded");
    assistant();
    bridge.on("SettingsNavigate", () => null);
    bridge.on("SettingsNavigationAck", () => null);
    view = await mount(<ManagedSettings />);
    await advance(50);
    const sidebar = view.container.querySelector(".sidebar")!;
    for (const label of ["生成记录", "回复助手", "微信同步", "输入法", "状态与维护", "关于"]) {
      await click(byText(sidebar, label));
      await advance(50);
      expectReadable(view.container);
      if (label === "生成记录") await everyKind(view.container);
      if (label !== "回复助手") continue;
      for (const tab of ["私聊规则", "群聊规则", "全局与模板", "模型与资料源"]) {
        await click(byText(view.container.querySelector(".tabs")!, tab));
        await advance(50);
        expectReadable(view.container);
        if (tab === "模型与资料源") await everyTest(view.container);
      }
    }
    expect(bridge.of("Config").length).toBeGreaterThan(0);
    expect(bridge.of("HostStatus").length).toBeGreaterThan(0);
    expect(bridge.of("HistoryList").length).toBeGreaterThan(0);
    expect(bridge.of("TestProvider").length).toBeGreaterThan(0);
    expect(bridge.of("InputMethodSettings").length).toBeGreaterThan(0);
    expect([...misses]).toEqual([]);
  });
});

describe("the shape guard", () => {
  const shape = {
    kind: "record",
    fields: { a: { kind: "text" }, list: { kind: "list", item: { kind: "record", fields: { b: { kind: "int" } } } } },
  } as const;

  it("notes a key the shape lacks, in records and in list items, and not the list's own members", () => {
    const seen = new Set<string>();
    const v = guarded({ a: "x", list: [{ b: 1 }] } as Record<string, unknown>, shape as never, seen);
    void v.a;
    void v.nope;
    const list = v.list as Array<Record<string, unknown>>;
    void list.length;
    void list.map((item) => item.c ?? item.b);
    expect([...seen]).toEqual(["$.nope", "$.list.0.c"]);
  });
});
