import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, mount, type Mounted } from "./render";
import { capturedAnswers, overviewAt } from "./pageFixtures";
import type { Overview } from "../../src/dashboard/state";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { default: ManagedSettings } = await import("../../src/ManagedSettings");
const { default: HostRestart } = await import("../../src/HostRestart");
const { default: HostSetup } = await import("../../src/HostSetup");
const { default: SetupGuide } = await import("../../src/managed/SetupGuide");
const { MediaCard, modelSavePatch } = await import("../../src/reply/ModelsSources");
const { SourcesPage } = await import("../../src/dashboard/Sources");
const { DataFolderCard } = await import("../../src/managed/shellParts");
const { dataErrorText } = await import("../../src/dashboard/state");
const { SettingsPage } = await import("../../src/dashboard/SettingsPage");
const { resetBuildInfo } = await import("../../src/ui/versionBox");
const { SCREEN_INSTRUCTION } = await import("../../src/managed/hostStatus");

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

let view: Mounted | undefined;
beforeEach(() => {
  vi.useFakeTimers();
  bridge.reset();
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
});

describe("leaving a page with unsaved input-method edits", () => {
  const imeReply = {
    instanceId: "i1",
    caps: [],
    runtime: { engine: "ready", sourceEnabled: "yes" },
    settings: { fontPoint: { editable: true, saved: 16, effective: 16, source: "explicit", revision: "r1" } },
  };
  async function open() {
    bridge.on("State", () => ({ present: true, compatible: true, status: { accountLoggedIn: true } }));
    bridge.on("SettingsReadiness", () => ({ state: "ready", title: "", detail: "", actionPage: "assistant", reasons: [], checks: [] }));
    bridge.on("SettingsSetup", () => ({ progress: { legacyCompleted: true, revision: 1 }, instanceId: "h1" }));
    bridge.on("SettingsNavigation", () => ({ page: "input-method", instanceId: "h1" }));
    bridge.on("SettingsNavigate", () => null);
    bridge.on("InputMethodSettings", () => imeReply);
    bridge.on("Manager.Overview", () => ({ dataInitialized: true, catalogRegistered: true, sources: [] }));
    const m = await mount(<ManagedSettings />);
    await advance(50);
    const input = m.container.querySelector<HTMLInputElement>('[data-field="fontPoint"] input')!;
    await type(input, "22");
    await click(byText(m.container.querySelector(".sidebar")!, "关于"));
    expect(m.container.querySelector(".dialog-title")?.textContent).toBe("当前修改尚未保存");
    return m;
  }
  const fontValue = (m: Mounted) => m.container.querySelector<HTMLInputElement>('[data-field="fontPoint"] input')!.value;
  const current = (m: Mounted) => m.container.querySelector(".nav-entry.current")?.textContent;

  it.each([
    ["继续编辑", "输入法", "22"],
    ["暂存并离开", "关于", "22"],
    ["放弃修改", "关于", "16"],
  ])("%s", async (button, page, value) => {
    view = await open();
    await click(byText(view.container.querySelector(".dialog")!, button));
    await advance(10);
    expect(current(view)).toBe(page);
    if (page !== "输入法") {
      await click(byText(view.container.querySelector(".sidebar")!, "输入法"));
      await advance(10);
    }
    expect(fontValue(view)).toBe(value);
    expect(bridge.of("SettingsNavigate").length).toBe(page === "输入法" ? 0 : 2);
  });

  it("refuses an unload while edits are held", async () => {
    view = await open();
    await click(byText(view.container.querySelector(".dialog")!, "继续编辑"));
    const ev = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(true);
  });
});

describe("host restart and re-check", () => {
  const status = (over: Record<string, unknown> = {}) => ({
    steps: [{ id: "screen", title: "屏幕录制", level: "bad", detail: "", action: "" }],
    dataService: "owned",
    restart: { state: "idle", includesInputMethod: true },
    restartSupported: true,
    screenRecovery: { state: "idle" },
    screenRecoverySupported: true,
    ...over,
  });

  it("a restart runs to its success line; a borrowed data service disables the button", async () => {
    let s: unknown = status();
    bridge.on("HostStatus", () => s);
    bridge.on("HostRestartBackground", () => {
      s = status({ restart: { state: "restarting", includesInputMethod: true } });
      return { accepted: true };
    });
    view = await mount(<HostRestart />);
    await advance(10);
    await click(byText(view.container, "重启后台组件…"));
    await click(byText(document.body.querySelector(".dialog")!, "确认重启"));
    await advance(10);
    expect(view.container.textContent).toContain("正在重启输入法与后台组件，请稍候；设置窗口会保持打开。");
    s = status({ restart: { state: "succeeded", includesInputMethod: true } });
    await advance(2100);
    expect(view.container.textContent).toContain("重启已完成。输入法、同步与权限状态会自动刷新。");

    s = status({ dataService: "borrowed" });
    await advance(2100);
    expect((byText(view.container, "重启后台组件…") as HTMLButtonElement).disabled).toBe(true);
    expect(view.container.textContent).toContain("后台数据服务正由其他程序运行，不能在此重启。请先停止外部服务后再试。");
  });

  it("a failed restart shows its row's text once the request is over", async () => {
    bridge.on("HostStatus", () => status({ restart: { state: "failed", error: "input_method_stop_failed" } }));
    view = await mount(<HostRestart />);
    await advance(10);
    expect(view.container.querySelector(".error-box")?.textContent).toBe("无法确认旧输入法已退出，未继续重启其余后台组件。请稍后重试。");
  });

  it("a re-check refused as already running counts as accepted", async () => {
    let s: unknown = status();
    bridge.on("HostStatus", () => s);
    bridge.on("HostRecheckScreenPermission", () => {
      s = status({ screenRecovery: { state: "checking" } });
      return Promise.reject(new Error("host refused: screen_recheck_in_progress"));
    });
    view = await mount(<HostSetup />);
    await advance(10);
    await click(byText(view.container, "重新检查权限"));
    await advance(10);
    expect(view.container.querySelector(".step-live")?.textContent).toBe("正在检查权限…");
    s = status({ steps: [{ id: "screen", title: "屏幕录制", level: "ok", detail: "", action: "" }], screenRecovery: { state: "succeeded" } });
    await advance(2100);
    expect(view.container.querySelector(".step-live")?.textContent).toBe("检查完成，屏幕组件报告已授权。");
  });

  it("a host without re-check support keeps the button disabled", async () => {
    bridge.on("HostStatus", () => status({ screenRecoverySupported: false }));
    view = await mount(<HostSetup />);
    await advance(10);
    expect((byText(view.container, "重新检查权限") as HTMLButtonElement).disabled).toBe(true);
    expect(view.container.querySelector(".step-live")?.textContent).toBe("主应用版本不支持重新检查权限，请更新主应用。");
  });
});

describe("setup guide completion", () => {
  const host = { steps: [{ id: "disk", level: "ok", title: "", detail: "", action: "" }, { id: "screen", level: "ok", title: "", detail: "", action: "" }], screenRecoverySupported: true };
  const snapshot = (inputCompleted: boolean) => ({
    progress: { inputCompleted, assistantCompleted: false, revision: 4 },
    instanceId: "h1",
    inputCheck: "passed",
    assistantCheck: "passed",
  });
  function guide(snap: ReturnType<typeof snapshot>, navigate = vi.fn()) {
    return <SetupGuide snapshot={snap} source={undefined} loggedIn email="me@example.com" accountSupported refresh={async () => undefined} navigate={navigate} close={() => undefined} />;
  }

  it("chains complete-input and complete-assistant on the revisions the host returns", async () => {
    bridge.on("HostStatus", () => host);
    bridge.on("SettingsSetupUpdate", (action) => ({ ...snapshot(true), progress: { inputCompleted: true, revision: action === "complete-input" ? 5 : 6 }, instanceId: "h1" }));
    const navigate = vi.fn();
    view = await mount(guide(snapshot(false), navigate));
    await advance(10);
    await click(byText(view.container, "完成设置，开始使用"));
    await advance(10);
    expect(bridge.of("SettingsSetupUpdate").map((c) => [c.args[0], c.args[1], c.args[3]])).toEqual([
      ["complete-input", 4, "h1"],
      ["complete-assistant", 5, "h1"],
    ]);
    expect(navigate).toHaveBeenCalledWith("assistant");
    expect(view.container.textContent).toContain("设置进度已保存。");
  });

  it("with input completed sends only complete-assistant", async () => {
    bridge.on("HostStatus", () => host);
    bridge.on("SettingsSetupUpdate", () => snapshot(true));
    view = await mount(guide(snapshot(true)));
    await advance(10);
    await click(byText(view.container, "完成设置，开始使用"));
    await advance(10);
    expect(bridge.of("SettingsSetupUpdate").map((c) => c.args[0])).toEqual(["complete-assistant"]);
  });

  it("a failed update disables the buttons until a re-read succeeds", async () => {
    bridge.on("HostStatus", () => host);
    bridge.on("SettingsSetupUpdate", () => Promise.reject(new Error("conflict")));
    bridge.on("SettingsSetup", () => Promise.reject(new Error("progress_unavailable")));
    view = await mount(guide(snapshot(false)));
    await advance(10);
    await click(byText(view.container, "完成设置，开始使用"));
    await advance(10);
    expect(view.container.textContent).toContain("设置或当前输入方案已变化。编辑值已保留，请刷新后核对，再明确保存。");
    expect((byText(view.container, "完成设置，开始使用") as HTMLButtonElement).disabled).toBe(true);
    await click(byText(view.container, "重新读取进度"));
    await advance(10);
    expect(view.container.textContent).toContain("仍无法确认进度，请稍后重新读取。");
    bridge.on("SettingsSetup", () => snapshot(false));
    await click(byText(view.container, "重新读取进度"));
    await advance(10);
    expect((byText(view.container, "完成设置，开始使用") as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("texts that say what holds at that moment", () => {
  const realHost = () => capturedAnswers().HostStatus as { steps: Array<{ id: string; level: string }> };
  it.each([
    ["ok", false],
    ["bad", true],
    ["warn", true],
  ])("the screen step at %s shows the instruction to grant it: %s", async (level, shown) => {
    const host = realHost();
    host.steps.find((st) => st.id === "screen")!.level = level;
    bridge.on("HostStatus", () => structuredClone(host));
    view = await mount(<HostSetup />);
    await advance(10);
    const row = view.container.querySelector<HTMLElement>('[data-step="screen"]')!;
    expect(row.textContent?.includes(SCREEN_INSTRUCTION)).toBe(shown);
  });

  it.each([
    [{ assistantCompleted: true }, "passed", "已完成", false],
    [{ assistantCompleted: false }, "passed", "已就绪", false],
    [{ assistantCompleted: false }, "failed", "待完成", true],
  ])("the guide's lead with %j and the assistant check %s (step 3 %s) asks to finish the sync: %s", async (progress, check, badge, asks) => {
    const answers = capturedAnswers();
    bridge.on("HostStatus", () => structuredClone(answers.HostStatus));
    const snap = { ...(structuredClone(answers.SettingsSetup) as { progress: object }), assistantCheck: check };
    snap.progress = { ...snap.progress, ...progress };
    view = await mount(<SetupGuide snapshot={snap as never} source={undefined} loggedIn email="me@example.com" accountSupported refresh={async () => undefined} navigate={vi.fn()} close={() => undefined} />);
    await advance(10);
    const step3 = [...view.container.querySelectorAll<HTMLElement>(".card")].find((c) => c.textContent?.startsWith("3. 微信数据同步"))!;
    expect(step3.querySelector(".badge")?.textContent).toBe(badge);
    expect(view.container.querySelector(".page-lead")?.textContent?.includes("完成微信聊天记录同步后")).toBe(asks);
  });

  it.each([
    ["dev", true, "正在运行（开发版，不比较版本）"],
    ["dev", false, "未运行"],
    ["", true, "正在运行（无法读取本包版本，不比较）"],
  ])("关于 of a package %j with the background service running %s says %s", async (version, running, text) => {
    resetBuildInfo();
    bridge.on("Manager.AppInfo", () => ({ version, buildDate: "2026-01-01" }));
    const overview = overviewAt<Overview>("succeeded");
    overview.service = { ...overview.service, running };
    view = await mount(<SettingsPage overview={overview} refresh={() => undefined} section="about" />);
    await advance(10);
    const line = [...view.container.querySelectorAll<HTMLElement>(".row")].find((r) => r.textContent?.startsWith("后台服务"));
    expect(line?.textContent).toBe("后台服务" + text);
    resetBuildInfo();
  });
});

describe("model and media saves", () => {
  it("never sends the official provider and sends the other providers with empty keys", () => {
    const config = {
      providers: [
        { id: "quornell-official", kind: "openai-compatible", baseURL: "https://gw", model: "m", apiKey: "sk-***" },
        { id: "p1", kind: "openai-compatible", baseURL: "https://a/v1", model: "a", apiKey: "sk-a***" },
        { id: "p2", kind: "openai-compatible", baseURL: "https://b/v1", model: "b", apiKey: "sk-b***" },
      ],
      generation: { providerId: "p2" },
    };
    const patch = modelSavePatch(config, { id: "p2", kind: "openai-compatible", baseURL: "https://b/v2", model: "b2", apiKey: "typed" });
    expect(patch).toEqual({
      providers: [
        { id: "p1", kind: "openai-compatible", baseURL: "https://a/v1", model: "a", apiKey: "" },
        { id: "p2", kind: "openai-compatible", baseURL: "https://b/v2", model: "b2", apiKey: "typed" },
      ],
      generation: { providerId: "p2" },
    });
  });

  it("a media save on a stale revision says so and reads again", async () => {
    const snap = { instanceId: "a1", configRevision: 3, imageInputSupported: false, media: { version: 1, audio: { enabled: false }, imageOCR: { enabled: false } } };
    bridge.on("MediaConfig", () => snap);
    bridge.on("SaveMediaConfig", () => Promise.reject(new Error("config_conflict")));
    view = await mount(<MediaCard />);
    await advance(10);
    const voice = view.container.querySelector<HTMLInputElement>("input[role=switch]")!;
    await click(voice);
    await advance(10);
    expect(bridge.of("SaveMediaConfig")[0].args[0]).toMatchObject({
      instanceId: "a1",
      expectedRevision: 3,
      media: { version: 1, audio: { enabled: true }, imageOCR: { enabled: false } },
    });
    expect(bridge.of("SaveMediaConfig")[0].args[0]).not.toHaveProperty("media.imageInput");
    expect(view.container.textContent).toContain("配置已变化，请重新尝试切换。");
    expect(bridge.of("MediaConfig")).toHaveLength(2);
  });
});

describe("the WeChat data pages in the managed window", () => {
  it("offers the incompatible-version box for account candidates whose check reads as an unsupported chat version", async () => {
    bridge.on("Manager.AppInfo", () => ({ version: "1.6.0" }));
    // The manager's overview at "select_account", the refused candidate's check reading as a chat version.
    const overview = overviewAt<Overview>("select_account");
    overview.sources![0].status!.candidates![0].error = "unsupported database version 9";
    view = await mount(<SourcesPage overview={overview} state={{ phase: "running", text: "运行中", tone: "ok" }} refresh={() => undefined} />);
    await advance(10);
    const box = view.container.querySelector(".version-box");
    expect(box?.textContent).toContain("聊天软件的版本可能与 Quornell 不兼容。");
    expect(box?.querySelector(".version-report")?.textContent).toContain("来源：微信\n错误：王磊（个人）：unsupported database version 9");
  });

  it.each([
    ["Quornell sync daemon is not running", "后台同步服务没有运行，这次操作没有执行。"],
    ['unknown Quornell sync control command "sync_now"', "后台同步服务不认识这个操作"],
    ["read control response: i/o timeout", "后台同步服务响应超时。"],
    ["extmcp: request failed: http: request failed: Couldn't connect to server", "操作没有完成，后台服务报告了错误。"],
  ])("a failed data call %j reads in Chinese with the raw text behind it", (raw, text) => {
    const shown = dataErrorText(new Error(raw));
    expect(shown.text).toContain(text);
    expect(shown.text).not.toContain(raw);
    expect(shown.detail).toBe(raw);
  });

  it("a Chinese refusal stands as it is", () => {
    expect(dataErrorText(new Error("请求未被接受"))).toEqual({ text: "请求未被接受" });
  });

  it("the data-folder card names a missing quornell-sync as the cause", async () => {
    bridge.on("Manager.InitializeData", () => Promise.reject(new Error("找不到 quornell-sync")));
    view = await mount(<DataFolderCard overview={{ dataInitialized: false, catalogRegistered: false, syncBinaryFound: false }} onRefresh={() => undefined} />);
    await advance(10);
    expect(view.container.textContent).not.toContain("请确认目录为空");
    expect(view.container.textContent).toContain("找不到同步组件 quornell-sync，数据目录无法初始化。");
  });

  it("a source's own error reads in Chinese with the raw text behind a disclosure", async () => {
    const overview = { root: "/d", dataInitialized: true, catalogRegistered: true, service: { running: true },
      sources: [{ sourceId: "wechat", storeId: "s1", error: "store unavailable: database is locked", status: { stage: "ready", revision: 2 } }] };
    view = await mount(<SourcesPage overview={overview} state={{ phase: "running", text: "运行中", tone: "ok" }} refresh={() => undefined} />);
    await advance(10);
    const line = [...view.container.querySelectorAll(".error-text")].find((e) => e.querySelector("details"));
    expect(line?.querySelector(".error-text")?.textContent).toContain("该来源报告了错误，同步可能没有进行。");
    expect(line?.querySelector("details.error-detail pre")?.textContent).toBe("store unavailable: database is locked");
  });
});
