import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, mount, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

// The history page stands in for any page that fails while it draws.
const broken = vi.hoisted(() => ({ on: true }));
vi.mock("../../src/managed/GenerationHistory", () => ({
  GenerationHistoryPage: () => {
    if (broken.on) throw new TypeError("Cannot read properties of undefined (reading 'length')");
    return <div className="history-page">生成记录正常</div>;
  },
}));

const { default: ManagedSettings } = await import("../../src/ManagedSettings");

function script() {
  bridge.on("State", () => ({ present: true, compatible: true, status: { accountLoggedIn: true, configUsable: true } }));
  bridge.on("AccountStatus", () => ({ email: "me@example.com", loggedIn: true }));
  bridge.on("Manager.Overview", () => ({ root: "/data", dataInitialized: true, catalogRegistered: true, sources: [] }));
  bridge.on("Manager.AppInfo", () => ({ version: "1.4.0+abc" }));
  bridge.on("SettingsSetup", () => ({ progress: { inputCompleted: true, assistantCompleted: true, revision: 3 }, instanceId: "h1", autoPrompt: false }));
  bridge.on("SettingsReadiness", () => ({ state: "ready", title: "", detail: "", actionPage: "assistant", reasons: [], checks: [] }));
  bridge.on("InputMethodSettings", () => Promise.reject(new Error("not_ready")));
  bridge.on("SettingsNavigation", () => ({ page: "assistant", instanceId: "h1" }));
  bridge.on("SettingsNavigate", () => null);
  bridge.on("SettingsNavigationAck", () => null);
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const nav = (m: Mounted, label: string) => click(byText(m.container.querySelector(".sidebar")!, label));

let view: Mounted | undefined;
beforeEach(() => {
  vi.useFakeTimers();
  bridge.reset();
  broken.on = true;
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("a page that fails to draw", () => {
  it("is replaced by its failure while the sidebar and the other pages stay usable", async () => {
    script();
    view = await mount(<ManagedSettings />);
    await advance(100);
    await nav(view, "生成记录");
    await advance(100);
    const failed = view.container.querySelector(".page-failed");
    expect(failed?.textContent).toContain("「生成记录」页面出现错误，暂时无法显示。");
    // The raw text stays behind the disclosure.
    expect(failed?.querySelector("details.error-detail pre")?.textContent).toContain("reading 'length'");
    expect(view.container.querySelector(".managed-window .sidebar")).not.toBeNull();

    await nav(view, "关于");
    await advance(100);
    expect(view.container.querySelector(".general-page h1")?.textContent).toBe("关于");
    expect(view.container.querySelector(".page-failed")).toBeNull();

    await nav(view, "生成记录");
    await advance(100);
    expect(view.container.querySelector(".page-failed")).not.toBeNull();
    broken.on = false;
    await click(byText(view.container.querySelector(".page-failed")!, "重新打开本页"));
    expect(view.container.querySelector(".history-page")?.textContent).toBe("生成记录正常");
  });
});
