import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, mount, typeKeys, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { GroupsTab } = await import("../../src/reply/Groups");
const { DirectTab } = await import("../../src/reply/Contacts");
const { pickableSources, toggleSource } = await import("../../src/reply/SourcePicker");
const { ModelsAndSourcesTab } = await import("../../src/reply/ModelsSources");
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

  it("while no source is offered, shows only a stored link to a paused source, and keeps it", async () => {
    const stored = { conversationId: "g1@chatroom", enabled: true, mentionMe: true, externalMcpIds: ["off"] };
    const config = { externalMcps: [SOURCES[1]], groups: [stored] } as unknown as AssistantConfig;
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群" }] }));
    bridge.on("ListGroupSenders", () => []);
    const save = vi.fn(async () => true);
    view = await mount(<GroupsTab config={config} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    expect(boxes(view.container, "关联外部资料源")).toEqual([["源off（已暂停）"]]);
    await click(byText(view.container, "+ 添加定时计划"));
    // A new plan links nothing, and nothing is offered: the picker says why the paused source is not listed.
    expect(boxes(view.container, "本计划专属资料源")).toEqual([[]]);
    expect(view.container.querySelector(".schedule-form .source-hidden")?.textContent).toContain("未列出：「源off」（已暂停）。");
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

describe("links and tools the user can no longer see elsewhere", () => {
  const flags = { agentSupported: false, defaultsSupported: true, crossStyleSupported: false };
  const checked = (root: ParentNode, label: string) =>
    [...root.querySelectorAll(".source-picker")].filter((p) => p.textContent?.startsWith(label)).flatMap((p) =>
      [...p.querySelectorAll("label")].map((l) => [l.textContent, l.querySelector("input")!.checked, l.querySelector("input")!.disabled]));

  it("shows a contact's link to a removed source, which unticking removes on save", async () => {
    const config = { externalMcps: SOURCES, conversations: [{ sourceId: "wechat", conversationId: "wxid_a", tier: "cloud", externalMcpIds: ["gone", "crm"] }] } as unknown as AssistantConfig;
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [{ conversationId: "wxid_a", name: "阿明" }] }));
    const save = vi.fn(async () => true);
    view = await mount(<DirectTab config={config} flags={flags} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    const root = view.container;
    expect(checked(root, "关联外部资料源")).toEqual([["源crm", true, false], ["gone（资料源已不存在）", true, false]]);
    await click([...root.querySelectorAll<HTMLInputElement>(".source-picker input")][1]);
    // Unticked, it stays in view until the detail is left, and cannot be linked again.
    expect(checked(root, "关联外部资料源")).toEqual([["源crm", true, false], ["gone（资料源已不存在）", false, true]]);
    await click(byText(root, "保存更改"));
    const [[patch]] = save.mock.calls as unknown as [[{ conversations: Array<{ externalMcpIds: string[] }> }]];
    expect(patch.conversations[0].externalMcpIds).toEqual(["crm"]);
  });

  it("asks before removing a linked source, naming the rules and the schedules that fall back, then unlinks it in one save", async () => {
    bridge.on("MediaConfig", () => ({ instanceId: "i", configRevision: 1 }));
    const config = {
      externalMcps: SOURCES,
      conversations: [{ sourceId: "wechat", conversationId: "wxid_a", tier: "cloud", externalMcpIds: ["crm"], schedules: [{ id: "d1", name: "周五周报", externalMcpIds: ["crm", "bare"] }] }],
      groups: [{ conversationId: "g1@chatroom", enabled: true, externalMcpIds: ["bare"], schedules: [{ id: "s1", name: "每日群聊总结", externalMcpIds: ["crm"] }] }],
      plans: [{ id: "p1", displayName: "周报", enabled: true, externalMcpIds: ["crm"] }],
    };
    const save = vi.fn(async () => true);
    view = await mount(<ModelsAndSourcesTab config={config as never} status={{ extMcpSupported: true }} save={save} />);
    const row = (name: string) => [...view!.container.querySelectorAll<HTMLElement>(".source-row")].find((r) => r.textContent?.includes(name))!;
    await click(byText(row("源crm"), "移除"));
    expect(save).not.toHaveBeenCalled();
    const dialog = document.querySelector<HTMLElement>("[role=dialog]")!;
    expect(dialog.textContent).toContain("将移除「源crm」。3 条规则关联了它，移除后这些规则不再查询它。");
    // Only the group's schedule had it alone: the contact's keeps its other source.
    expect(dialog.textContent).toContain("以下定时计划只选了它作专属资料源，移除后改为沿用所在规则的资料源：「每日群聊总结」。");
    await click(byText(dialog, "确认移除"));
    expect(save).toHaveBeenCalledTimes(1);
    const [[patch, note]] = save.mock.calls as unknown as [[Record<string, Array<{ id?: string; externalMcpIds?: string[]; schedules?: Array<{ externalMcpIds: string[] }> }>>, string]];
    expect(note).toBe("已移除外部资料源。");
    expect(Object.keys(patch).sort()).toEqual(["conversations", "externalMcps", "groups", "plans"]);
    expect(patch.externalMcps.map((s) => s.id)).toEqual(["off", "bare"]);
    expect(patch.conversations[0].externalMcpIds).toEqual([]);
    expect(patch.conversations[0].schedules![0].externalMcpIds).toEqual(["bare"]);
    expect(patch.groups[0].schedules![0].externalMcpIds).toEqual([]);
    expect(patch.plans[0].externalMcpIds).toEqual([]);
    // A source nothing links to goes at once.
    await click(byText(row("源off"), "移除"));
    expect(save).toHaveBeenCalledTimes(2);
    expect(document.querySelector("[role=dialog]")).toBeNull();
  });

  it("after the tools are read, saves what is ticked, shows stale names, and counts usable tools", async () => {
    bridge.on("MediaConfig", () => ({ instanceId: "i", configRevision: 1 }));
    bridge.on("ExtMCPTools", () => [
      { name: "orders.get", description: "查订单" },
      { name: "orders.delete", blocked: true },
      { name: "orders.new" },
    ]);
    const stored = source("crm", true, ["orders.get", "orders.delete", "orders.old"]);
    let config = { externalMcps: [stored] };
    const save = vi.fn(async (patch: { externalMcps: ExternalSource[] }) => {
      config = { externalMcps: patch.externalMcps };
      return true;
    });
    const render = () => <ModelsAndSourcesTab config={config} status={{ extMcpSupported: true }} save={save as never} />;
    view = await mount(render());
    expect(view.container.querySelector(".source-row")!.textContent).toContain("已启用 · 3 个可用工具");
    await click(byText(view.container, "编辑"));
    await click(byText(view.container, "读取可用工具"));
    const rows = () =>
      [...view!.container.querySelectorAll(".tool-row")].map((r) => [r.textContent?.split(" ")[0], r.querySelector("input")!.checked, r.querySelector("input")!.disabled]);
    expect(rows()).toEqual([
      ["orders.get", true, false],
      ["orders.delete", true, false], // blocked now, still allowed: shown ticked so it can be unticked
      ["orders.new", false, false],
      ["orders.old", true, false], // gone from the server
    ]);
    expect(view.container.querySelector(".tool-list")!.textContent).toContain("远端已不再提供");
    const untick = async (name: string) =>
      click([...view!.container.querySelectorAll(".tool-row")].find((r) => r.textContent?.startsWith(name))!.querySelector("input")!);
    await untick("orders.old");
    expect(rows()[3]).toEqual(["orders.old", false, true]);
    await click(byText(view.container, "保存服务"));
    expect(save.mock.calls[0][0].externalMcps[0].allowedTools).toEqual(["orders.get", "orders.delete"]);
    const { act } = await import("react");
    await act(async () => view!.root.render(render()));
    expect(view.container.querySelector(".source-row")!.textContent).toContain("已启用 · 1 个可用工具");
  });

  it("shows a contact's stored tier 'local' readably, keeps it on save, and lists no entry of another source", async () => {
    const config = {
      defaults: { directTier: "off" },
      conversations: [
        { sourceId: "other", conversationId: "o1", tier: "cloud" },
        { sourceId: "wechat", conversationId: "wxid_a", tier: "local" },
      ],
    } as unknown as AssistantConfig;
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [{ conversationId: "wxid_a", name: "阿明" }] }));
    const save = vi.fn(async () => true);
    view = await mount(<DirectTab config={config} flags={flags} save={save} disabled={false} onDetail={() => undefined} />);
    const items = [...view.container.querySelectorAll(".rule-item")];
    expect(items.map((i) => i.querySelector(".rule-name")!.textContent)).toEqual(["阿明"]);
    expect(items[0].textContent).toContain("本地模型（尚未支持）");
    await click(byText(items[0] as HTMLElement, "设置"));
    const local = [...view.container.querySelectorAll<HTMLLabelElement>(".choice-list label")].find((l) => l.textContent === "本地模型（尚未支持）")!;
    expect([local.querySelector("input")!.checked, local.querySelector("input")!.disabled]).toEqual([true, true]);
    await typeKeys(inField<HTMLInputElement>(view.container, "对方是谁", "input"), "同事");
    await click(byText(view.container, "保存更改"));
    const [[patch]] = save.mock.calls as unknown as [[{ conversations: ContactEntryLike[] }]];
    expect(patch.conversations.map((c) => [c.conversationId, c.sourceId, c.tier])).toEqual([["o1", "other", "cloud"], ["wxid_a", "wechat", "local"]]);
  });
});

type ContactEntryLike = { conversationId: string; sourceId?: string; tier: string };
