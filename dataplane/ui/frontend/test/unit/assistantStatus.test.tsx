import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import AssistantStatusCard, { assistantStatusView, statePaused, statePausedText, type AssistantStatusRecord } from "../../src/AssistantStatusCard";
import { givenUpRetryText } from "../../src/managed/hostStatus";
import { bridge } from "./fakeBridge";
import { byText, click, mount, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const healthy: AssistantStatusRecord = {
  imeOnline: true,
  screenOnline: true,
  screenPermission: "granted",
  dataplaneReady: true,
  configUsable: true,
  agentSupported: true,
  agent: { available: true, reason: "" },
};

const value = (s: AssistantStatusRecord, label: string) => assistantStatusView(s).rows.find((r) => r.label === label);
const warnings = (s: AssistantStatusRecord) => assistantStatusView(s).warnings.map((w) => w.text.split("：")[0]);

describe("drafting paused for the assistant's own state", () => {
  const at = "/home/u/Library/Application Support/quornell/assistant/message-progress.json";
  it.each([
    // the status keys, what the line must name, what it must tell the user to do
    [{ stateUnavailable: true, stateIssue: { part: "progress", path: at, cause: "refused" } }, "消息进度文件「" + at + "」已损坏", "移到别处"],
    [{ stateUnavailable: true, stateIssue: { part: "progress", path: at, cause: "unsafe" } }, "消息进度文件「" + at + "」不是助手能放心读取的文件：它必须是你自己的普通文件、权限为 0600", "移到别处"],
    [{ stateUnavailable: true, stateIssue: { part: "progress", path: at, cause: "unwritable" } }, "无法写入消息进度文件", "释放磁盘空间"],
    [{ stateUnavailable: true, stateIssue: { part: "progress", path: at, cause: "unopenable" } }, "无法打开消息进度文件", "权限正确"],
    [{ stateUnavailable: true, stateIssue: { part: "progress", path: at, cause: "a-new-cause" } }, "无法打开消息进度文件", "自动重试"],
    // an assistant that names no file yet
    [{ stateUnavailable: true }, "助手会自动重试", "若长时间未恢复，请重启后台组件"],
  ] as [AssistantStatusRecord, string, string][])("%j", (keys, names, todo) => {
    const line = statePausedText({ ...healthy, ...keys });
    expect(line).toMatch(/^自动起草私聊回复已暂停/);
    expect(line).toContain(names);
    expect(line).toContain(todo);
    // The card shows it first among its warnings.
    expect(assistantStatusView({ ...healthy, ...keys }).warnings.map((w) => w.text)).toEqual([line]);
  });

  it("says that drafting goes on while only the history cannot be used", () => {
    const keys = { stateUnavailable: true, stateIssue: { part: "history", path: "/s/generation-history", cause: "held" } };
    const line = statePausedText({ ...healthy, ...keys });
    expect(line).toMatch(/^生成记录暂不保存.*起草照常进行/);
    expect(line).toContain("生成记录文件夹「/s/generation-history」");
    expect(line).toContain("退出另一个");
    expect(line).not.toContain("已暂停");
  });

  it("says that direct drafting waits while a history that had opened cannot be used", () => {
    const keys = { stateUnavailable: true, stateIssue: { part: "drafts", path: "/s/generation-history", cause: "unopenable" } };
    const paused = statePaused({ ...healthy, ...keys });
    expect(paused?.title).toBe("自动起草已暂停");
    expect(paused?.text).toMatch(/^自动起草私聊回复已暂停，因为回复助手的生成记录无法使用/);
    expect(paused?.text).toContain("无法打开生成记录文件夹「/s/generation-history」");
    expect(paused?.text).not.toContain("起草照常进行");
  });

  it("says nothing for a healthy status or one that only looks alike", () => {
    for (const s of [healthy, { ...healthy, stateUnavailable: false }, { ...healthy, stateUnavailable: "true" as unknown as boolean }]) {
      expect(statePausedText(s)).toBeUndefined();
    }
  });

  it("tells when the host tries a given-up component again", () => {
    expect(givenUpRetryText({ givenUp: ["assistant"], givenUpRetryIn: 300 })).toBe("Quornell 会在约 5 分钟后自动重新尝试。");
    expect(givenUpRetryText({ givenUp: ["assistant"], givenUpRetryIn: 61 })).toBe("Quornell 会在约 2 分钟后自动重新尝试。");
    expect(givenUpRetryText({ givenUp: ["assistant"], givenUpRetryIn: 12 })).toBe("Quornell 会在约 1 分钟后自动重新尝试。");
    expect(givenUpRetryText({ givenUp: ["screen"], givenUpRetryIn: 0 })).toBe("Quornell 正在自动重新尝试启动。");
    expect(givenUpRetryText({ givenUp: ["assistant"] })).toBe("");
  });
});

describe("assistant status card", () => {
  it("reads each connection and the configuration", () => {
    expect(assistantStatusView(healthy).rows.map((r) => [r.label, r.value])).toEqual([
      ["输入法（Quornell）", "在线"],
      ["屏幕助手", "在线"],
      ["屏幕录制权限", "已授权"],
      ["Quornell 新消息事件", "就绪"],
      ["配置文件", "可用"],
      ["智能检索", "可用"],
    ]);
    expect(assistantStatusView(healthy).warnings).toEqual([]);
  });

  it.each([
    // what differs from a healthy status, the permission row, the agent row (value, detail), the warnings
    [{ imeOnline: false }, "已授权", ["可用", undefined], ["输入法没有连接"]],
    [{ screenOnline: false, screenPermission: "granted" }, "屏幕助手未连接，无法得知", ["可用", undefined], ["屏幕助手没有连接"]],
    [{ screenPermission: "denied" }, "未授权", ["可用", undefined], ["屏幕助手没有屏幕录制权限"]],
    [{ screenPermission: "unknown" }, "未授权", ["可用", undefined], ["屏幕助手没有屏幕录制权限"]],
    [{ dataplaneReady: false }, "已授权", ["可用", undefined], ["回复助手还没有从 Quornell 读到新消息事件"]],
    [{ configUsable: false }, "已授权", ["可用", undefined], ["回复助手的配置文件不可用（权限不是 0600、属主不对或内容损坏）。请先修复配置文件，回复助手在此之前不会生成草稿。"]],
    [{ agent: { available: false, reason: "provider_unavailable" } }, "已授权", ["不可用", "请先配置可用的模型服务。"], []],
    [{ agent: { available: false, reason: "tool_violation" } }, "已授权", ["不可用", "检测到受限操作，智能检索已停用。修复后须重启后台组件。"], []],
    [{ agent: { available: false, reason: "new_reason" } }, "已授权", ["不可用", "new_reason"], []],
    [{ agent: { available: false } }, "已授权", ["不可用", "智能检索服务暂不可用。"], []],
    [{ agent: undefined }, "已授权", ["不可用", "智能检索服务暂不可用。"], []],
    [{ agentSupported: false, agent: undefined }, "已授权", ["当前版本未启用智能检索", undefined], []],
  ] as const)("%o", (change, permission, [agent, detail], expected) => {
    const s = { ...healthy, ...change } as AssistantStatusRecord;
    expect(value(s, "屏幕录制权限")?.value).toBe(permission);
    expect([value(s, "智能检索")?.value, value(s, "智能检索")?.detail]).toEqual([agent, detail]);
    expect(warnings(s)).toEqual(expected);
  });

  describe("drawn", () => {
    let view: Mounted | undefined;
    beforeEach(() => bridge.reset());
    afterEach(() => view?.unmount());

    it("opens the system settings pane of each warning that has one, and shows a failure beside it", async () => {
      bridge.on("OpenSystemSettings", (pane) => {
        if (pane === "screen-recording") throw new Error("not running");
        return null;
      });
      view = await mount(<AssistantStatusCard state={{ status: { ...healthy, imeOnline: false, screenPermission: "denied" } }} />);
      expect(view.container.querySelector(".card-title")?.textContent).toBe("状态与权限");
      await click(byText(view.container, "打开键盘设置"));
      await click(byText(view.container, "打开屏幕录制设置"));
      expect(bridge.of("OpenSystemSettings").map((c) => c.args)).toEqual([["input-sources"], ["screen-recording"]]);
      expect(view.container.querySelector(".error-text")?.textContent).toBe("Quornell 后台服务没有运行，或回复助手已退出。");
    });

    it.each([
      [{ present: true, error: "admin.sock: connection refused" }, "暂时读不到回复助手的状态：admin.sock: connection refused"],
      [{ present: true }, "暂时读不到回复助手的状态：未知原因"],
      [null, "暂时读不到回复助手的状态：未知原因"],
    ])("without a status: %o", async (state, text) => {
      view = await mount(<AssistantStatusCard state={state} />);
      expect(view.container.querySelector(".card-title")?.textContent).toBe("状态");
      expect(view.container.querySelector(".card-body")?.textContent).toBe(text);
    });
  });
});
