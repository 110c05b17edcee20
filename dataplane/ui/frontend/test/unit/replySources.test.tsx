import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, mount, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { GroupsTab } = await import("../../src/reply/Groups");
const { DirectTab } = await import("../../src/reply/Contacts");
const { pickableSources, toggleSource } = await import("../../src/reply/SourcePicker");
type AssistantConfig = import("../../src/reply/rules").AssistantConfig;
type ExternalSource = import("../../src/reply/ModelsSources").ExternalSource;

const source = (id: string, enabled: boolean, tools: string[]): ExternalSource => ({
  id, name: "源" + id, enabled, transport: "streamable-http", url: "https://" + id + ".example/mcp", authType: "none",
  allowedTools: tools, timeoutSeconds: 10, maxRetries: 0, maxCallsPerRun: 3, maxResponseBytes: 16384,
});
// Only "crm" is offered: "off" is switched off, "bare" has no tool allowed.
const SOURCES = [source("crm", true, ["orders.get"]), source("off", false, ["x"]), source("bare", true, [])];

describe("which sources are offered and how a box changes the links", () => {
  it("offers only enabled sources with allowed tools", () => {
    expect(pickableSources(SOURCES).map((s) => s.id)).toEqual(["crm"]);
    expect(pickableSources(undefined)).toEqual([]);
  });
  it.each([
    [["off"], "crm", true, ["off", "crm"]], // a link to a source not offered now is kept
    [["crm", "off"], "crm", false, ["off"]],
    [["crm"], "crm", true, ["crm"]], // no duplicate
    [undefined, "crm", true, ["crm"]],
  ])("%j with %s set to %s gives %j", (chosen, id, on, want) => expect(toggleSource(chosen, id, on)).toEqual(want));
});

async function type(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function choose(el: HTMLSelectElement, value: string) {
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

/** The element of `selector` inside the field whose text starts with `label`. */
function inField<T extends Element>(root: ParentNode, label: string, selector: string): T {
  const field = [...root.querySelectorAll(".field")].find((f) => f.textContent?.startsWith(label));
  if (!field) throw new Error(`no field ${label}`);
  return field.querySelector<T>(selector)!;
}

const boxes = (root: ParentNode, label: string) =>
  [...root.querySelectorAll(".source-picker")].filter((p) => p.textContent?.startsWith(label)).map((p) =>
    [...p.querySelectorAll("label")].map((l) => l.textContent));

let view: Mounted | undefined;
beforeEach(() => bridge.reset());
afterEach(() => {
  view?.unmount();
  view = undefined;
});

describe("a group rule's sources and a schedule's own options", () => {
  it("saves the rule's sources, and the schedule's sources, style and scope", async () => {
    const config: AssistantConfig = { externalMcps: SOURCES, groups: [], groupDefaults: { customTemplates: [{ id: "t1", name: "温和", kind: "style", prompt: "温和客气" }] } };
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群" }] }));
    bridge.on("ListGroupSenders", () => []);
    const save = vi.fn(async () => true);
    view = await mount(<GroupsTab config={config} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    const root = view.container;
    expect(boxes(root, "关联外部资料源")).toEqual([["源crm"]]);
    await click(root.querySelector<HTMLInputElement>(".source-picker input")!);

    await click(byText(root, "+ 添加定时计划"));
    expect(boxes(root, "本计划专属资料源")).toEqual([["源crm"]]);
    const own = [...root.querySelectorAll(".schedule-form .source-picker input")][0] as HTMLInputElement;
    await click(own);
    const style = inField<HTMLSelectElement>(root, "风格预设", "select");
    expect([...style.options].map((o) => o.text)).toEqual(["沿用本群默认风格", "默认自然", "简短利落（一两句话）", "亲切幽默（好友/兴趣群）",
      "专业得体（工作/客户群）", "结构化分条", "自定义风格：温和", "完全自定义风格"]);
    await choose(style, "tpl:t1");
    await type(inField<HTMLTextAreaElement>(root, "风格 / 指令补充", "textarea"), "多用短句");
    const scope = inField<HTMLSelectElement>(root, "跨会话隐私隔离", "select");
    expect([...scope.options].map((o) => [o.value, o.text])).toEqual([["", "沿用群默认"], ["only_current", "仅当前群"], ["allowlist", "指定会话"], ["all", "全部会话"]]);
    expect(scope.value).toBe("");
    await choose(scope, "allowlist");
    await type(inField<HTMLInputElement>(root.querySelector(".schedule-more")!, "额外允许检索的会话 ID", "input"), "g2@chatroom，g3@chatroom");

    await click(byText(root, "保存更改"));
    const [[patch, note]] = save.mock.calls as unknown as [[{ groups: Array<Record<string, unknown>> }, string]];
    expect(note).toBe("群聊规则已保存。");
    const rule = patch.groups[0] as { externalMcpIds: string[]; schedules: Array<Record<string, unknown>>; schedule: unknown };
    expect(rule.externalMcpIds).toEqual(["crm"]);
    expect(rule.schedules[0]).toMatchObject({ externalMcpIds: ["crm"], stylePreset: "tpl:t1", stylePrompt: "多用短句", crossScope: "allowlist", allowedConversations: ["g2@chatroom", "g3@chatroom"] });
    expect(rule.schedule).toEqual(rule.schedules[0]);
  });

  it("shows no picker while no source is offered, and keeps a stored link", async () => {
    const stored = { conversationId: "g1@chatroom", enabled: true, mentionMe: true, externalMcpIds: ["off"] };
    const config = { externalMcps: [SOURCES[1]], groups: [stored] } as unknown as AssistantConfig;
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群" }] }));
    bridge.on("ListGroupSenders", () => []);
    const save = vi.fn(async () => true);
    view = await mount(<GroupsTab config={config} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    expect(view.container.querySelector(".source-picker")).toBeNull();
    await click(byText(view.container, "保存更改"));
    expect((save.mock.calls[0] as unknown as [{ groups: Array<{ externalMcpIds: string[] }> }])[0].groups[0].externalMcpIds).toEqual(["off"]);
  });
});

describe("a schedule's template without chat history", () => {
  it("the chosen summary template stays shown, the others are not offered", async () => {
    const plan = { id: "s1", name: "周报", enabled: true, mode: "daily", times: ["18:00"], template: "timeline", customPrompt: "", useWeChatHistory: false };
    const config = { groups: [{ conversationId: "g1@chatroom", enabled: true, schedules: [plan] }] } as unknown as AssistantConfig;
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群" }] }));
    bridge.on("ListGroupSenders", () => []);
    view = await mount(<GroupsTab config={config} save={vi.fn(async () => true)} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    const select = inField<HTMLSelectElement>(view.container, "场景模板", "select");
    expect(select.selectedOptions[0].text).toBe("时间线纪要");
    expect([...select.querySelectorAll('optgroup[label="微信聊天记录总结"] option')].map((o) => o.textContent)).toEqual(["时间线纪要"]);
  });
});

describe("a contact's sources", () => {
  it("a linked source alone keeps the entry; the schedule's own sources are saved with it", async () => {
    const config: AssistantConfig = { externalMcps: SOURCES, conversations: [], defaults: { directTier: "cloud" } };
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [{ conversationId: "wxid_a", name: "阿明" }] }));
    const save = vi.fn(async () => true);
    const flags = { agentSupported: false, defaultsSupported: true, crossStyleSupported: false };
    view = await mount(<DirectTab config={config} flags={flags} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    const root = view.container;
    expect(boxes(root, "关联外部资料源")).toEqual([["源crm"]]);
    await click(root.querySelector<HTMLInputElement>(".source-picker input")!);
    await click(byText(root, "+ 添加定时计划"));
    expect(boxes(root, "本计划专属资料源（不选则沿用上方设置）")).toEqual([["源crm"]]);
    await click([...root.querySelectorAll<HTMLInputElement>(".schedule-card .source-picker input")][0]);
    await click(byText(root, "保存更改"));
    const [[patch]] = save.mock.calls as unknown as [[{ conversations: Array<Record<string, unknown>> }]];
    expect(patch.conversations).toHaveLength(1);
    expect(patch.conversations[0]).toMatchObject({ conversationId: "wxid_a", tier: "cloud", externalMcpIds: ["crm"] });
    expect((patch.conversations[0].schedules as Array<{ externalMcpIds: string[] }>)[0].externalMcpIds).toEqual(["crm"]);
  });
});
