import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, mount, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { default: InputMethodPage } = await import("../../src/managed/InputMethodPage");
const { UnsavedChangesRegistry } = await import("../../src/managed/navigation");

const field = (saved: number, revision = "r1", extra: Record<string, unknown> = {}) => ({
  editable: true,
  saved,
  effective: saved,
  source: "explicit",
  revision,
  ...extra,
});

function reply(over: Record<string, unknown> = {}, settings: Record<string, unknown> = {}) {
  return {
    instanceId: "i1",
    caps: ["ime.candidate-controls", "ime.shortcut-settings"],
    runtime: { engine: "ready", sourceEnabled: "yes" },
    operation: null,
    settings: {
      fontPoint: field(16),
      pageSize: field(5, "r1", { targetToken: "t-luna" }),
      candidateMode: field(0),
      candidateTab: field(0),
      candidateAutoExpand: field(0),
      generateShortcut: field(0),
      ...settings,
    },
    ...over,
  };
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const row = (m: Mounted, f: string) => m.container.querySelector<HTMLElement>(`[data-field="${f}"]`)!;
const input = (m: Mounted, f: string) => row(m, f).querySelector<HTMLInputElement>("input")!;
const saveButton = (m: Mounted, f: string) => byText(row(m, f), "保存并应用") as HTMLButtonElement;
const message = (m: Mounted) => m.container.querySelector(".message-line")?.textContent ?? "";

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

describe("input method page", () => {
  it("saves 18, follows the operation, and the edit goes once the revision reports it", async () => {
    let current = reply();
    bridge.on("InputMethodSettings", () => current);
    bridge.on("InputMethodSave", () => ({ instanceId: "i1", accepted: true, operationId: "op1" }));
    let op = { id: "op1", state: "saving" };
    bridge.on("InputMethodOperation", () => ({ instanceId: "i1", operation: op }));
    const registry = new UnsavedChangesRegistry();
    view = await mount(<InputMethodPage registry={registry} />);
    await advance(10);
    await type(input(view, "fontPoint"), "18");
    expect(registry.has("input-method")).toBe(true);
    current = reply({ operation: { id: "op1", state: "saving" } });
    await click(saveButton(view, "fontPoint"));
    await advance(10);
    expect(bridge.of("InputMethodSave")[0].args[0]).toMatchObject({ instanceId: "i1", field: "fontPoint", value: 18, expectedRevision: "r1" });
    expect(bridge.of("InputMethodSave")[0].args[0]).not.toHaveProperty("targetToken");
    expect(input(view, "fontPoint").value).toBe("18");

    op = { id: "op1", state: "applied", savedRevision: "r2" } as typeof op;
    current = reply({ operation: op }, { fontPoint: field(18, "r2") });
    await advance(1100);
    expect(view.container.querySelector(".operation-line")?.textContent).toBe("已生效，下次打字即使用新设置");
    op = { id: "op1", state: "done", savedRevision: "r2" } as typeof op;
    current = reply({ operation: op }, { fontPoint: field(18, "r2") });
    await advance(1100);
    expect(input(view, "fontPoint").value).toBe("18");
    expect(row(view, "fontPoint").textContent).not.toContain("放弃");
    expect(registry.has("input-method")).toBe(false);
  });

  it.each([
    ["applied", "fontPoint", "已生效，下次打字即使用新设置"],
    ["failed", "fontPoint", "已保存，但尚未应用。"],
  ])("an operation that ended %j stops being followed and the next save is offered", async (state, f, line) => {
    let current = reply();
    bridge.on("InputMethodSettings", () => current);
    let n = 0;
    bridge.on("InputMethodSave", () => ({ instanceId: "i1", accepted: true, operationId: "op" + ++n }));
    bridge.on("InputMethodOperation", (id) => ({ instanceId: "i1", operation: { id, state, savedRevision: "r2" } }));
    view = await mount(<InputMethodPage />);
    await advance(10);
    await type(input(view, f), "18");
    current = reply({ operation: { id: "op1", state: "saving" } });
    await click(saveButton(view, f));
    await advance(10);
    current = reply({ operation: { id: "op1", state, savedRevision: "r2" } }, { fontPoint: field(18, "r2") });
    await advance(1100);
    expect(view.container.querySelector(".operation-line")?.textContent).toBe(line);
    const asked = bridge.of("InputMethodOperation").length;
    await advance(5000);
    expect(bridge.of("InputMethodOperation")).toHaveLength(asked);
    await type(input(view, f), "20");
    expect(saveButton(view, f).disabled).toBe(false);
    expect(byText(view.container, "刷新词库配置…")?.hasAttribute("disabled")).toBe(false);
    await click(saveButton(view, f));
    await advance(10);
    expect(bridge.of("InputMethodSave").map((c) => (c.args[0] as { value: number }).value)).toEqual([18, 20]);
  });

  it("an out-of-range edit says so and cannot be saved; pageSize carries its target token", async () => {
    bridge.on("InputMethodSettings", () => reply());
    bridge.on("InputMethodSave", () => ({ instanceId: "i1", accepted: true, operationId: "op2" }));
    view = await mount(<InputMethodPage />);
    await advance(10);
    await type(input(view, "fontPoint"), "41");
    expect(row(view, "fontPoint").textContent).toContain("请输入范围内的整数。");
    expect(saveButton(view, "fontPoint").disabled).toBe(true);

    await type(input(view, "pageSize"), "7");
    await click(saveButton(view, "pageSize"));
    await advance(10);
    expect(bridge.of("InputMethodSave")[0].args[0]).toMatchObject({ field: "pageSize", value: 7, targetToken: "t-luna" });
  });

  it("a restarted input method keeps the edit, which conflicts until rebased", async () => {
    let current = reply();
    bridge.on("InputMethodSettings", () => current);
    bridge.on("InputMethodSave", () => ({ instanceId: "i2", accepted: true, operationId: "op3" }));
    view = await mount(<InputMethodPage />);
    await advance(10);
    await type(input(view, "fontPoint"), "20");
    current = reply({ instanceId: "i2" }, { fontPoint: field(16, "r9") });
    await advance(3000);
    expect(message(view)).toBe("输入法已重新启动。旧操作不会重放；编辑值已保留，请核对当前设置。");
    expect(input(view, "fontPoint").value).toBe("20");
    expect(row(view, "fontPoint").textContent).toContain("输入法配置已更新，你的编辑已保留。");
    expect(saveButton(view, "fontPoint").disabled).toBe(true);
    await click(byText(row(view, "fontPoint"), "基于最新配置继续保存"));
    expect(saveButton(view, "fontPoint").disabled).toBe(false);
    await click(saveButton(view, "fontPoint"));
    await advance(10);
    expect(bridge.of("InputMethodSave")[0].args[0]).toMatchObject({ instanceId: "i2", expectedRevision: "r9", value: 20 });
  });

  it.each([
    ["busy", "输入法正在保存或维护，请等待当前操作结束。"],
    ["ime settings refused [wait_timeout]", "等待安全应用时机超时。请结束当前组合或草稿操作后再应用。"],
    ["something new", "操作结果无法确认。请重新读取状态后检查；不会自动重试写入。"],
  ])("a save refused with %j shows its text", async (error, text) => {
    bridge.on("InputMethodSettings", () => reply());
    bridge.on("InputMethodSave", () => Promise.reject(new Error(error)));
    view = await mount(<InputMethodPage />);
    await advance(10);
    await type(input(view, "fontPoint"), "18");
    await click(saveButton(view, "fontPoint"));
    await advance(10);
    expect(message(view)).toBe(text);
    expect(bridge.of("InputMethodSave")).toHaveLength(1);
  });

  it("a save answered by another instance starts no follow-up", async () => {
    bridge.on("InputMethodSettings", () => reply());
    bridge.on("InputMethodSave", () => ({ instanceId: "other", accepted: true, operationId: "op4" }));
    view = await mount(<InputMethodPage />);
    await advance(10);
    await type(input(view, "fontPoint"), "18");
    await click(saveButton(view, "fontPoint"));
    await advance(2500);
    expect(message(view)).toBe("输入法实例已变化，请重新读取设置。");
    expect(bridge.of("InputMethodOperation")).toHaveLength(0);
  });

  it("classic mode disables the Tab and auto-expand choices; without shortcut support the reference still lists Control + G", async () => {
    bridge.on("InputMethodSettings", () => ({ ...reply({ caps: ["ime.candidate-controls"] }, { candidateMode: field(1) }) }));
    view = await mount(<InputMethodPage />);
    await advance(10);
    const choices = (f: string) => [...row(view!, f).querySelectorAll<HTMLButtonElement>("button[role=radio]")].map((b) => b.disabled);
    expect(choices("candidateTab")).toEqual([true, true]);
    expect(choices("candidateAutoExpand")).toEqual([true, true]);
    expect(choices("candidateMode")).toEqual([false, false]);
    expect(view.container.textContent).toContain("当前输入法版本尚不支持切换手动生成快捷键，请更新后刷新。");
    expect(view.container.querySelector(".shortcuts")?.textContent).toContain("Control + G手动生成一条新草稿");
  });
});
