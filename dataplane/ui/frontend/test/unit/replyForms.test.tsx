import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, field, input, leave, mount, typeKeys, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const rules = await import("../../src/reply/rules");
const { contactItems } = await import("../../src/reply/Contacts");
const { DirectTab } = await import("../../src/reply/Contacts");
const { GroupsTab } = await import("../../src/reply/Groups");
const { GlobalTab } = await import("../../src/reply/Global");
const { ModelsAndSourcesTab, sourceFromAnswer, validSourceAddress } = await import("../../src/reply/ModelsSources");
const { sourceError } = await import("../../src/reply/fields");
type AssistantConfig = import("../../src/reply/rules").AssistantConfig;
type GroupRule = import("../../src/reply/rules").GroupRule;

describe("the interval's range rule", () => {
  it.each([
    ["", 120, ""],
    ["0", 120, ""],
    ["30", 30, ""],
    ["15", 15, ""],
    ["1440", 1440, ""],
    // Out of the range is not taken, said with the range as the other number fields say it; never brought into it.
    ["3", null, "请输入 15–1440 之间的整数。留空或 0 为 120。"], // also while typing "30", the first key alone
    ["1", null, rules.INTERVAL_ERROR],
    ["100000", null, rules.INTERVAL_ERROR],
    ["12.5", null, rules.INTERVAL_ERROR],
  ])("%j gives %j", (text, value, error) => expect(rules.intervalValue(text)).toEqual({ value, error }));
});

describe("the bounds the assistant keeps", () => {
  const byKey = (key: string) => rules.GROUP_DEFAULT_FIELDS.find((f) => f.key === key)!;
  it.each([
    ["maxConcurrentTasks", "9", null], // refused in the page, never sent as 3
    ["maxConcurrentTasks", "", 1],
    ["maxConcurrentTasks", "0", 1],
    ["maxConcurrentTasks", "2", 2],
    ["aggregateWaitSeconds", "", 0],
    ["aggregateWaitSeconds", "121", null],
    ["draftTTLHours", "721", null],
  ])("group default %s takes %j as %j", (key, text, want) => expect(rules.groupDefaultValue(text, byKey(key))).toBe(want));

  it("holds a save of the group defaults while one field is out of its bounds", () => {
    const inputs = Object.fromEntries(rules.GROUP_DEFAULT_FIELDS.map((f) => [f.key, String(f.shown)]));
    expect(rules.groupDefaultsForSave({}, { ...inputs, maxConcurrentTasks: "9" })).toBeNull();
    expect(rules.groupDefaultsForSave({ customTemplates: [] }, inputs)).toMatchObject({ maxConcurrentTasks: 1, customTemplates: [] });
  });

  it.each([
    ["", undefined],
    ["0", 0],
    ["120", 120],
    ["121", null],
    ["12.5", null],
  ])("a group's own aggregation wait %j is %j", (text, want) =>
    expect(rules.overrideValue(text, rules.GROUP_OVERRIDE_FIELDS.find((f) => f.key === "aggregateWaitSeconds")!)).toBe(want));

  it.each([
    ["https://mcp.example/mcp", true],
    ["http://127.0.0.1:8080/mcp", true],
    ["http://[::1]:9/mcp", true],
    ["http://mcp.example/mcp", false],
    ["ftp://x", false],
    // What the assistant's configuration check refuses: a user name or password in the address, no host.
    ["https://user:secret@mcp.example/mcp", false],
    ["http://user@127.0.0.1:8080/mcp", false],
    ["https:///mcp", false],
    ["https://mcp.example/mcp?owner=a@b", true],
  ])("source address %j is %j", (url, ok) => expect(validSourceAddress(url)).toBe(ok));
});

describe("a contact's entry is found by its conversation id", () => {
  const written = [{ conversationId: "c1", tier: "cloud" as const }]; // as the demo writes it: no source
  it("lists the entry and edits it instead of adding a second one", () => {
    const [item] = contactItems([{ conversationId: "c1", name: "张三" }], written);
    expect(item.entry).toEqual(written[0]);
    const saved = rules.saveContact(written, { conversationId: "c1", choice: "agent", profile: {}, externalMcpIds: [], schedules: [] }, "off");
    expect(saved.contacts).toHaveLength(1);
    expect(saved.contacts[0]).toMatchObject({ conversationId: "c1", tier: "agent" });
  });
});

let view: Mounted | undefined;
beforeEach(() => bridge.reset());
afterEach(() => {
  view?.unmount();
  view = undefined;
});

/** Chooses "每隔固定分钟" in the open schedule's "备稿频率". */
async function intervalMode(root: ParentNode) {
  const mode = field(root, "备稿频率").querySelector("select")!;
  const { act } = await import("react");
  await act(async () => {
    mode.value = "interval";
    mode.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

describe("typing into the interval fields", () => {
  it("keeps the contact's typed 30 and saves 30", async () => {
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [{ conversationId: "c1", name: "张三" }] }));
    const save = vi.fn(async (..._args: unknown[]) => true);
    const flags = { agentSupported: true, defaultsSupported: true, crossStyleSupported: false };
    view = await mount(<DirectTab config={{ conversations: [{ conversationId: "c1", tier: "cloud" }] }} flags={flags} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    await click(byText(view.container, "+ 添加定时计划"));
    await intervalMode(view.container);
    const minutes = input(view.container, "间隔分钟");
    await typeKeys(minutes, "3");
    expect(minutes.value).toBe("3");
    expect(field(view.container, "间隔分钟").textContent).toContain(rules.INTERVAL_ERROR);
    await typeKeys(minutes, "0", { clear: false });
    expect(minutes.value).toBe("30");
    await leave(minutes);
    expect(minutes.value).toBe("30");
    await click(byText(view.container, "保存更改"));
    const patch = save.mock.calls[0][0] as AssistantConfig;
    expect(patch.conversations).toHaveLength(1);
    expect(patch.conversations![0].schedules![0].intervalMinutes).toBe(30);
  });

  it("keeps a group's typed 3 with the range beside it, fills 120 for an empty field on leaving, and keeps 12.5 in a limit field with its error", async () => {
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群" }] }));
    bridge.on("ListGroupSenders", () => []);
    const save = vi.fn(async (..._args: unknown[]) => true);
    view = await mount(<GroupsTab config={{ groups: [] }} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    await click(byText(view.container, "+ 添加定时计划"));
    await intervalMode(view.container);
    const minutes = input(view.container, "间隔分钟");
    await typeKeys(minutes, "3");
    await leave(minutes);
    expect(minutes.value).toBe("3");
    expect(field(view.container, "间隔分钟").textContent).toContain(rules.INTERVAL_ERROR);
    expect(byText(view.container, "保存更改").hasAttribute("disabled")).toBe(true);
    await typeKeys(minutes, "");
    await leave(minutes);
    expect(minutes.value).toBe("120");
    expect(field(view.container, "间隔分钟").textContent).toContain("留空或 0 按 120 分钟保存。");
    await typeKeys(minutes, "45");
    await leave(minutes);

    const wait = input(view.container, "聚合等待");
    await typeKeys(wait, "12.5");
    expect(wait.value).toBe("12.5");
    expect(field(view.container, "聚合等待").textContent).toContain("请输入 0–120 之间的整数。");
    expect(byText(view.container, "保存更改").hasAttribute("disabled")).toBe(true);
    await typeKeys(wait, "12");
    await click(byText(view.container, "保存更改"));
    const rule = (save.mock.calls[0][0] as AssistantConfig).groups![0];
    expect(rule.aggregateWaitSeconds).toBe(12);
    expect(rule.schedules[0].intervalMinutes).toBe(45);
  });
});

describe("an editor read again keeps only what was typed", () => {
  // Each editor: the configuration it opens with, the field typed into, the configuration read again (another
  // window changed another field), and what its save sends of that section.
  const provider = (extra: Record<string, unknown>) => ({ id: "p1", kind: "openai-compatible", baseURL: "https://api.deepseek.com/v1", model: "deepseek-flash", apiKey: "sk-…1234", ...extra });
  const agent = (extra: Record<string, unknown>) => ({ nodePath: "", dshPath: "", timeoutSeconds: 90, maxToolCalls: 12, ...extra });
  const status = { agentSupported: true, extMcpSupported: true };
  it.each<[string, AssistantConfig, (root: HTMLElement) => Promise<void>, AssistantConfig, string, (sent: AssistantConfig) => unknown, unknown]>([
    ["模型配置: the typed key with the model saved elsewhere",
      { providers: [provider({})], generation: { providerId: "p1" } },
      async (root) => typeKeys(input(root, "API 密钥"), "sk-new-0123456789"),
      { providers: [provider({ model: "deepseek-reasoner" })], generation: { providerId: "p1" } },
      "模型配置", (sent) => (sent.providers as Array<Record<string, unknown>>)[0], { model: "deepseek-reasoner", apiKey: "sk-new-0123456789" }],
    ["智能检索运行参数: the typed timeout with the steps saved elsewhere",
      { agent: agent({}) }, async (root) => typeKeys(input(root, "单次检索超时"), "120"),
      { agent: agent({ maxToolCalls: 20 }) }, "智能检索运行参数", (sent) => sent.agent, { timeoutSeconds: 120, maxToolCalls: 20 }],
  ])("%s", async (_what, first, type, again, card, pick, want) => {
    bridge.on("MediaConfig", () => ({ instanceId: "i", configRevision: 1, media: {} }));
    bridge.on("ListProviderModels", () => ({ ok: false, reason: "network_error" }));
    const save = vi.fn(async (..._args: unknown[]) => true);
    const render = (config: AssistantConfig) => <ModelsAndSourcesTab config={config as never} status={status} save={save as never} />;
    view = await mount(render(first));
    const root = [...view.container.querySelectorAll<HTMLElement>(".card")].find((c) => c.textContent?.startsWith(card))!;
    await type(root);
    const { act } = await import("react");
    await act(async () => view!.root.render(render(again)));
    await click([...root.querySelectorAll<HTMLElement>("button")].find((b) => b.textContent === "保存")!);
    expect(pick(save.mock.calls[0][0] as AssistantConfig)).toMatchObject(want as object);
  });

  it("a group rule: the typed keyword with the trigger switched elsewhere", async () => {
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群" }] }));
    bridge.on("ListGroupSenders", () => []);
    const rule = (extra: Partial<GroupRule>): GroupRule => ({ ...rules.newGroupRule("g1@chatroom"), enabled: true, ...extra });
    const save = vi.fn(async (..._args: unknown[]) => true);
    const render = (config: AssistantConfig) => <GroupsTab config={config} save={save} disabled={false} onDetail={() => undefined} />;
    view = await mount(render({ groups: [rule({})] }));
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    await typeKeys(field(view.container, "关键词监听").querySelector("textarea")!, "上线");
    const { act } = await import("react");
    await act(async () => view!.root.render(render({ groups: [rule({ mentionAll: true })] })));
    await click(byText(view.container, "保存更改"));
    const [sent] = (save.mock.calls[0][0] as AssistantConfig).groups!;
    expect(sent).toMatchObject({ keywords: ["上线"], mentionAll: true });
  });

  it("reads the configuration again on a tab switch: a source added elsewhere is listed", async () => {
    const { default: ReplyAssistant } = await import("../../src/ReplyAssistant");
    const crm = { ...sourceFromAnswer({ id: "crm", name: "订单系统", url: "https://crm.example/mcp" }), allowedTools: ["q"] };
    let current: AssistantConfig = { providers: [{ id: "p1" }], generation: { providerId: "p1" }, externalMcps: [] };
    bridge.on("Config", () => current);
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [] }));
    bridge.on("MediaConfig", () => ({ instanceId: "i", configRevision: 1, media: {} }));
    const state = { present: true, compatible: true, status: { configUsable: true, extMcpSupported: true } };
    view = await mount(<ReplyAssistant state={state} tabs />);
    await click(byText(view.container, "模型与资料源"));
    expect(view.container.textContent).toContain("暂未添加外部资料源。");
    await click(byText(view.container, "私聊规则"));
    current = { ...current, externalMcps: [crm] };
    await click(byText(view.container, "模型与资料源"));
    expect(view.container.querySelector(".source-row")?.textContent).toContain("订单系统");
  });
});

describe("the group defaults and the global numbers", () => {
  it("refuses 9 concurrent tasks inline and never sends it", async () => {
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [] }));
    const save = vi.fn(async (..._args: unknown[]) => true);
    view = await mount(<GroupsTab config={{ groups: [], groupDefaults: {} }} save={save} disabled={false} onDetail={() => undefined} />);
    await typeKeys(input(view.container, "全局并发上限"), "9");
    expect(field(view.container, "全局并发上限").textContent).toContain("请输入 1–3 之间的整数。");
    expect(byText(view.container, "保存全局默认参数").hasAttribute("disabled")).toBe(true);
    expect(save).not.toHaveBeenCalled();
  });

  it("sends back only the group defaults typed into, the others as the configuration reads now", async () => {
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [] }));
    const save = vi.fn(async (..._args: unknown[]) => true);
    let config: AssistantConfig = { groups: [], groupDefaults: { maxConcurrentTasks: 1, aggregateWaitSeconds: 10 } };
    const render = () => <GroupsTab config={config} save={save} disabled={false} onDetail={() => undefined} />;
    view = await mount(render());
    await typeKeys(input(view.container, "全局并发上限"), "2");
    // Another window changes the aggregation wait; the page reads the configuration again.
    config = { groups: [], groupDefaults: { maxConcurrentTasks: 1, aggregateWaitSeconds: 45 } };
    const { act } = await import("react");
    await act(async () => view!.root.render(render()));
    await click(byText(view.container, "保存全局默认参数"));
    expect((save.mock.calls[0][0] as AssistantConfig).groupDefaults).toMatchObject({ maxConcurrentTasks: 2, aggregateWaitSeconds: 45 });
  });

  it("keeps the unsaved edits of the other numbers when one is saved", async () => {
    let config: AssistantConfig = { context: { recentMessages: 20 }, generation: { backfillHours: 48 }, draftDisplay: { pageSize: 5, maxAgeDays: 7 } };
    const save = vi.fn(async (..._args: unknown[]) => true);
    const render = () => <GlobalTab config={config} outbound={false} save={save} run={async () => true} disabled={false} />;
    view = await mount(render());
    const recent = view.container.querySelectorAll<HTMLInputElement>(".number-setting input")[0];
    const backfill = view.container.querySelectorAll<HTMLInputElement>(".number-setting input")[1];
    await typeKeys(recent, "30");
    await typeKeys(backfill, "72");
    config = { ...config, context: { recentMessages: 30 } }; // the assistant's answer to the first save
    const { act } = await import("react");
    await act(async () => view!.root.render(render()));
    expect(recent.value).toBe("30");
    expect(backfill.value).toBe("72");
  });
});

describe("answers that leave fields out", () => {
  it("shows a source saved without tools, and its editor", async () => {
    bridge.on("MediaConfig", () => ({ instanceId: "i", configRevision: 1 }));
    const answer = { id: "src_1", name: "订单", url: "https://orders.example/mcp", enabled: true, authType: "bearer", authSecret: "…" };
    const config = { externalMcps: [answer as never] };
    view = await mount(<ModelsAndSourcesTab config={config} status={{ extMcpSupported: true }} save={async () => true} />);
    expect(view.container.querySelector(".source-row")!.textContent).toContain("已启用 · 0 个可用工具");
    await click(byText(view.container.querySelector(".source-row")!, "编辑"));
    expect(view.container.querySelector(".source-editor h3")!.textContent).toBe("编辑：订单");
    expect(sourceFromAnswer({ id: "x" } as never)).toMatchObject({ enabled: false, allowedTools: [], url: "", timeoutSeconds: 10 });
  });
});

describe("answers that leave fields out: a contact's plan", () => {
  it("opens a contact whose plan was saved without times", async () => {
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [{ conversationId: "c1", name: "张三" }] }));
    const plan = { id: "direct_sched_1", name: "定期跟进", enabled: true, mode: "weekdays", template: "follow_up" };
    const flags = { agentSupported: false, defaultsSupported: true, crossStyleSupported: false };
    const config = { conversations: [{ sourceId: "wechat", conversationId: "c1", tier: "cloud" as const, schedules: [plan as never] }] };
    view = await mount(<DirectTab config={config} flags={flags} save={async () => true} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    expect(field(view.container, "备稿时间").textContent).toContain("09:30");
  });
});

describe("what the page says about a save", () => {
  it("keeps a pasted profile text whole and names its limit instead of cutting it", async () => {
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [{ conversationId: "c1", name: "张三" }] }));
    const save = vi.fn(async (..._args: unknown[]) => true);
    const flags = { agentSupported: false, defaultsSupported: true, crossStyleSupported: false };
    view = await mount(<DirectTab config={{}} flags={flags} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    const relation = input(view.container, "对方是谁");
    await typeKeys(relation, "长".repeat(201));
    expect(relation.value).toHaveLength(201);
    expect(field(view.container, "对方是谁").textContent).toContain("最多 200 个字，现在是 201 个字");
    expect(byText(view.container, "保存更改").hasAttribute("disabled")).toBe(true);
  });

  it("runs a model card save through the page's routine: its running text and outcome beside it, then the refresh", async () => {
    const { deferred } = await import("./deferred");
    const { default: ReplyAssistant } = await import("../../src/ReplyAssistant");
    const provider = { id: "p1", kind: "openai-compatible", baseURL: "https://api.deepseek.com/v1", model: "deepseek-flash", apiKey: "sk-…1234" };
    bridge.on("Config", () => ({ providers: [provider], generation: { providerId: "p1" } }));
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [] }));
    bridge.on("ListProviderModels", () => ({ ok: false, reason: "network_error" }));
    bridge.on("MediaConfig", () => ({ instanceId: "i", configRevision: 1, media: {} }));
    const answer = deferred<unknown>();
    bridge.on("SaveConfig", () => answer.promise);
    const refresh = vi.fn();
    const state = { present: true, compatible: true, status: { configUsable: true } };
    view = await mount(<ReplyAssistant state={state} refresh={refresh} tabs />);
    await click(byText(view.container, "模型与资料源"));
    const card = [...view.container.querySelectorAll<HTMLElement>(".card")].find((c) => c.textContent?.startsWith("模型配置"))!;
    await typeKeys(input(card, "API 密钥"), "sk-new-0123456789");
    await click(byText(card, "保存"));
    expect(card.querySelector(".save-outcome")!.textContent).toContain("正在保存…");
    const { act } = await import("react");
    await act(async () => answer.resolve({ providers: [{ ...provider, apiKey: "sk-…6789" }], generation: { providerId: "p1" } }));
    expect(card.querySelector(".save-outcome")!.textContent).toContain("模型配置已保存。");
    expect(refresh).toHaveBeenCalled();
  });
});

describe("failures in the page's words", () => {
  it("says the sync service is stopped instead of showing its English text, which stays behind 技术详情", async () => {
    bridge.on("ListDirectConversations", () => Promise.reject(new Error("Quornell sync daemon is not running")));
    const flags = { agentSupported: false, defaultsSupported: true, crossStyleSupported: false };
    view = await mount(<DirectTab config={{}} flags={flags} save={async () => true} disabled={false} onDetail={() => undefined} />);
    const line = view.container.querySelector(".card div.error-text")!;
    expect(line.querySelector(".error-text")!.textContent).toBe("微信同步服务还没有运行，暂时读不到联系人。同步服务启动后，点「刷新联系人」即可。");
    expect(line.querySelector("details")!.open).toBe(false);
    expect(line.querySelector("details pre")!.textContent).toBe("Quornell sync daemon is not running");
  });

  it.each([
    ["reply assistant rejected the request: externalMcp.url must use https:// for non-loopback hosts", "服务连接地址必须以 https:// 开头"],
    ["extmcp: request failed: http: request failed: Couldn't connect to server", "无法连接到这个地址"],
    ["extmcp: remote answered 401", "远端服务拒绝了认证"],
  ])("a source test failing with %j reads %j, the raw text as its detail", (raw, text) => {
    const shown = sourceError("连接失败：", new Error(raw));
    expect(shown.text.startsWith("连接失败：" + text)).toBe(true);
    expect(shown.detail).toBe(raw);
  });
});

describe("a save of the page goes onto the configuration as stored at that moment", () => {
  const stored = (draftDisplay: Record<string, number>) => ({ providers: [{ id: "p1" }], generation: { providerId: "p1" }, draftDisplay });
  it.each([
    // [stored by the time of the save, sent, outcome beside the field]
    [{ pageSize: 5, maxAgeDays: 9 }, { draftDisplay: { pageSize: 3, maxAgeDays: 9 } }, "草稿提示条每页显示条数已保存为 3 条。"],
    [{ pageSize: 4, maxAgeDays: 7 }, null, "「草稿提示条每页显示条数（1–9）」已在别处更改"],
  ])("stored %j: sends %j", async (now, sent, outcome) => {
    const { default: ReplyAssistant } = await import("../../src/ReplyAssistant");
    // Another window saves once the field is typed into, after the page read the configuration last.
    let current = stored({ pageSize: 5, maxAgeDays: 7 });
    bridge.on("Config", () => current);
    bridge.on("ListDirectConversations", () => ({ ready: true, matches: [] }));
    bridge.on("SaveConfig", (patch) => ({ ...stored(now), ...(patch as object) }));
    const state = { present: true, compatible: true, status: { configUsable: true } };
    view = await mount(<ReplyAssistant state={state} tabs />);
    await click(byText(view.container, "全局与模板"));
    const row = [...view.container.querySelectorAll<HTMLElement>(".number-setting")].find((r) => r.textContent?.startsWith("草稿提示条每页显示条数"))!;
    await typeKeys(row.querySelector("input")!, "3");
    current = stored(now);
    await click(byText(row, "保存"));
    expect(bridge.of("SaveConfig").map((c) => c.args[0])).toEqual(sent ? [sent] : []);
    expect(row.querySelector(".save-outcome")!.textContent).toContain(outcome);
  });
});

describe("an address with a user name or password before its host", () => {
  const PASSWORD = "地址里不能带用户名或密码（“用户名:密码@”）。请删去它们，把凭据填到下方的「API 密钥」里。";
  it.each([
    // [typed into 接口地址 key by key, beside the field ("" for nothing), 测试连接 usable]
    ["https://u:secretpw@api.example.com/v1", PASSWORD, false],
    ["https://u@api.example.com/v1", PASSWORD, false],
    ["https://api.example.com/v1?to=me@example.com", "", true],
    ["http://api.example.com/v1", "必须以 https:// 开头", false],
  ])("typed %j into the model address over the real configuration: %j", async (typed, error, usable) => {
    const { capturedAnswers } = await import("./pageFixtures");
    const { default: ReplyAssistant } = await import("../../src/ReplyAssistant");
    const answers = capturedAnswers();
    for (const [method, answer] of Object.entries(answers)) bridge.on(method, () => structuredClone(answer));
    const state = answers.State as { status: Record<string, unknown> };
    view = await mount(<ReplyAssistant state={{ ...state, present: true, compatible: true }} tabs />);
    await click(byText(view.container, "模型与资料源"));
    const card = [...view.container.querySelectorAll<HTMLElement>(".card")].find((c) => c.textContent?.startsWith("模型配置"))!;
    if (!card.textContent?.includes("接口地址")) await click(byText(card, "高级设置 ▾"));
    await typeKeys(input(card, "接口地址"), typed);
    await typeKeys(input(card, "API 密钥"), "sk-typed-0123456789");
    expect(field(card, "接口地址").querySelector(".field-error")?.textContent ?? "").toBe(error);
    expect(byText(card, "测试连接").hasAttribute("disabled")).toBe(!usable);
    expect(byText(card, "保存").hasAttribute("disabled")).toBe(!usable);
  });

  it("a voice address stored with one reads masked, blocks a save while on, and is sent back as it reads when turned off", async () => {
    const { capturedAnswers } = await import("./pageFixtures");
    const { default: ReplyAssistant } = await import("../../src/ReplyAssistant");
    const answers = capturedAnswers();
    for (const [method, answer] of Object.entries(answers)) bridge.on(method, () => structuredClone(answer));
    // As the assistant answers a voice setting whose address a version before kept with a password.
    const voice = { enabled: true, protocol: "audio-transcriptions", baseURL: "https://v:…@asr.example.com/v1", model: "asr", apiKey: "voi…3456" };
    bridge.on("Config", () => ({ ...structuredClone(answers.Config as object), voiceRecognition: voice }));
    bridge.on("SaveConfig", (patch) => ({ ...structuredClone(answers.Config as object), ...(patch as object) }));
    const state = answers.State as { status: Record<string, unknown> };
    view = await mount(<ReplyAssistant state={{ ...state, present: true, compatible: true }} tabs />);
    await click(byText(view.container, "模型与资料源"));
    const card = [...view.container.querySelectorAll<HTMLElement>(".card")].find((c) => c.textContent?.startsWith("语音识别模型"))!;
    if (!card.textContent?.includes("接口地址")) await click(byText(card, "高级设置 ▾"));
    expect(input(card, "接口地址").value).toBe(voice.baseURL);
    expect(field(card, "接口地址").querySelector(".field-error")!.textContent).toBe(
      "地址里不能带用户名或密码（“用户名:密码@”）。请删去它们，把凭据填到下方的「API 密钥」里。");
    const toggle = card.querySelector<HTMLInputElement>("label.switch input, input[type=checkbox]")!;
    await click(toggle);
    await click(byText(card, "保存语音模型设置"));
    expect(bridge.of("SaveConfig").map((c) => (c.args[0] as { voiceRecognition: unknown }).voiceRecognition)).toEqual([
      { enabled: false, protocol: "audio-transcriptions", baseURL: voice.baseURL, model: "asr", apiKey: "" },
    ]);
  });
});

describe("a group whose runs cannot use the agent", () => {
  // The assistant's refusal as the settings app passes it on (seen from the real programs).
  const ISOLATION = "reply assistant rejected the request: agentrun: isolation check failed: agent home holds /h/agent/dsh-home/.env";
  const UNKNOWN = 'unknown Quornell sync control command "list_group_senders"';
  const openRule = async () => {
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群" }] }));
    const rule = { ...rules.newGroupRule("g1@chatroom"), enabled: true };
    view = await mount(<GroupsTab config={{ groups: [rule] }} save={async () => true} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
  };

  it("names the step that stopped a preview, the raw text under 技术详情", async () => {
    bridge.on("ListGroupSenders", () => []);
    bridge.on("TestGroupRule", () => Promise.reject(new Error(ISOLATION)));
    await openRule();
    await click(byText(view!.container, "预览回复效果"));
    const box = view!.container.querySelector(".run-answers [role=alert]")!;
    expect(box.querySelector(".error-text")!.textContent).toBe("预览生成失败：智能检索的运行环境安全检查未通过，这次没有生成内容。");
    expect(box.querySelector("details summary")!.textContent).toBe("技术详情");
    expect(box.querySelector("details pre")!.textContent).toBe(ISOLATION);
  });

  it("reads the members again in place after a failed read, asking for no restart", async () => {
    let answer: () => unknown = () => Promise.reject(new Error(UNKNOWN));
    bridge.on("ListGroupSenders", () => answer());
    await openRule();
    await click(byText(view!.container, "+ 添加关注人"));
    const unread = view!.container.querySelector(".members-error")!;
    expect(unread.textContent).toContain("读不到该群的成员：这个版本的微信同步服务不支持读取群成员");
    expect(unread.textContent).not.toContain("重启");
    answer = () => ({ senders: [{ senderId: "wxid_wangwu", senderName: "王五" }] });
    await click(byText(unread as HTMLElement, "重新读取"));
    expect(bridge.of("ListGroupSenders")).toHaveLength(2);
    expect(view!.container.querySelector(".sender-list")!.textContent).toContain("王五");
  });
});
