// The reply-assistant page over the answers the real settings app gave (pageFixtures.ts): when it reads the
// configuration again and which read it keeps, a source removed elsewhere under its open editor, the contact
// detail's save and 恢复默认, the marks of the rule lists while the directory builds, the members failure, a
// schedule run's answer beside its button, and the data step and source problem of each sync stage.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { deferred } from "./deferred";
import { byText, click, mount, typeKeys, type Mounted } from "./render";
import { STAGES, capturedAnswers, overviewAt } from "./pageFixtures";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { default: ReplyAssistant } = await import("../../src/ReplyAssistant");
const { DirectTab } = await import("../../src/reply/Contacts");
const { GroupsTab } = await import("../../src/reply/Groups");
const { SourceProblem } = await import("../../src/dashboard/common");
const { dataStepDetail } = await import("../../src/dashboard/state");
const { wechatSource } = await import("../../src/managed/summary");
type AssistantConfig = import("../../src/reply/rules").AssistantConfig;
type Answers = Record<string, unknown>;

let view: Mounted | undefined;
let answers: Answers;

/** Every captured answer, each asked afresh. */
function script() {
  answers = capturedAnswers();
  for (const [method, answer] of Object.entries(answers)) bridge.on(method, () => structuredClone(answer));
  bridge.on("ConversationNames", () => ({}));
}
const config = () => structuredClone(answers.Config) as AssistantConfig;
const state = () => structuredClone(answers.State) as { status: Record<string, unknown> };
const flags = { agentSupported: true, defaultsSupported: true, crossStyleSupported: true };

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const checkedTier = () => view!.container.querySelector<HTMLInputElement>('input[name="direct-tier"]:checked')?.parentElement?.textContent;
const row = (name: string) => [...view!.container.querySelectorAll<HTMLElement>(".rule-item")].find((el) => el.textContent?.includes(name))!;
const sourceRow = (name: string) => [...view!.container.querySelectorAll<HTMLElement>(".source-row")].find((el) => el.textContent?.includes(name))!;

// The page's own way to see it is shown again: a box that had no size gets one.
let resized: ((entries: Array<{ contentRect: { width: number; height: number } }>) => void) | undefined;
class WatchedBox {
  constructor(cb: typeof resized) {
    resized = cb;
  }
  observe() {}
  disconnect() {}
}

beforeEach(() => {
  bridge.reset();
  resized = undefined;
  vi.stubGlobal("ResizeObserver", WatchedBox);
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("coming back to 回复助手", () => {
  const shownAgain = () => {
    resized!([{ contentRect: { width: 0, height: 0 } }]);
    resized!([{ contentRect: { width: 800, height: 600 } }]);
  };
  it.each([
    ["the window gains the focus", () => window.dispatchEvent(new Event("focus"))],
    ["the document becomes visible", () => document.dispatchEvent(new Event("visibilitychange"))],
    ["the page is shown again", shownAgain],
  ])("reads the configuration again when %s", async (_what, comeBack) => {
    script();
    view = await mount(<ReplyAssistant state={state()} tabs />);
    const before = bridge.of("Config").length;
    await act(async () => comeBack());
    expect(bridge.of("Config").length).toBe(before + 1);
  });

  it("drops a read that started before a save: the saved answer stays", async () => {
    script();
    view = await mount(<ReplyAssistant state={state()} tabs />);
    expect(checkedTier()).toContain("智能回复");
    // The read on return is slow; meanwhile the default policy is switched off and saved.
    const slow = deferred<unknown>();
    bridge.on("Config", () => slow.promise);
    await act(async () => window.dispatchEvent(new Event("focus")));
    const off = { ...config(), defaults: { ...config().defaults, directTier: "off" } };
    bridge.on("Config", () => config());
    bridge.on("SaveConfig", () => structuredClone(off));
    await act(async () => {
      view!.container.querySelector<HTMLInputElement>('input[name="direct-tier"]')!.click();
    });
    expect(bridge.of("SaveConfig")).toHaveLength(1);
    expect(checkedTier()).toContain("关闭");
    await act(async () => slow.resolve(config()));
    expect(checkedTier()).toContain("关闭");
  });

  it("saves a source removed elsewhere while its editor was open as edited, not dropped", async () => {
    script();
    view = await mount(<ReplyAssistant state={state()} tabs />);
    await click(byText(view.container.querySelector(".tabs")!, "模型与资料源"));
    const crm = config().externalMcps![0] as { id: string; name: string };
    await click(byText(sourceRow(crm.name), "编辑"));
    const name = [...view.container.querySelectorAll<HTMLElement>(".source-editor label.field")]
      .find((f) => f.textContent?.startsWith("资料源名称"))!.querySelector("input")!;
    await typeKeys(name, "订单系统二");
    bridge.on("Config", () => ({ ...config(), externalMcps: [] }));
    bridge.on("SaveConfig", (patch) => ({ ...config(), ...(patch as object) }));
    await act(async () => window.dispatchEvent(new Event("focus")));
    await click(byText(view.container.querySelector(".source-editor")!, "保存服务"));
    const [[patch]] = bridge.of("SaveConfig").map((c) => c.args) as Array<[{ externalMcps: Array<{ id: string; name: string }> }]>;
    expect(patch.externalMcps.map((s) => [s.id, s.name])).toEqual([[crm.id, "订单系统二"]]);
  });
});

describe("a contact's detail", () => {
  it("saves what was typed into its entry, and 恢复默认 removes the entry", async () => {
    script();
    const cfg = config();
    const [stored] = cfg.conversations!;
    const name = (answers.ListDirectConversations as { matches: Array<{ conversationId: string; name: string }> }).matches
      .find((m) => m.conversationId === stored.conversationId)!.name;
    const save = vi.fn(async () => true);
    view = await mount(<DirectTab config={cfg} flags={flags} save={save} disabled={false} onDetail={() => undefined} />);
    await click(byText(row(name), "设置"));
    const relation = [...view.container.querySelectorAll<HTMLElement>("label.field")]
      .find((el) => el.textContent?.includes("对方是谁 / 关系"))!.querySelector("input")!;
    await typeKeys(relation, "同事");
    await click(byText(view.container, "保存更改"));
    const [patch, note] = save.mock.calls[0] as unknown as [{ conversations: Array<{ conversationId: string; tier: string; profile: { relation: string } }> }, string];
    const entry = patch.conversations.find((c) => c.conversationId === stored.conversationId)!;
    expect([entry.tier, entry.profile.relation, note]).toEqual([stored.tier, "同事", "「" + name + "」的私聊规则已保存。"]);

    await click(byText(row(name), "设置"));
    await click(byText(view.container, "恢复默认"));
    await click(byText(view.container.querySelector("[role=dialog]")!, "确认恢复"));
    const [reset] = save.mock.calls[1] as unknown as [{ conversations: Array<{ conversationId: string }> }];
    expect(reset.conversations.map((c) => c.conversationId)).not.toContain(stored.conversationId);
    expect(reset.conversations).toHaveLength(cfg.conversations!.length - 1);
  });
});

describe("a save that met a change made elsewhere", () => {
  const refusal = () => view!.container.querySelector<HTMLElement>(".save-outcome .error-box")?.textContent ?? "";
  it("says a choice that saves at once shows what is stored, with no 返回 to go to", async () => {
    script();
    view = await mount(<ReplyAssistant state={state()} tabs />);
    bridge.on("Config", () => ({ ...config(), defaults: { ...config().defaults, directTier: "cloud" } }));
    await act(async () => {
      view!.container.querySelector<HTMLInputElement>('input[name="direct-tier"]')!.click();
    });
    expect(refusal()).toContain("「私聊默认策略」已在别处更改");
    expect(refusal()).not.toContain("返回");
    expect(checkedTier()).toContain("标准回复");
    expect(bridge.of("SaveConfig")).toHaveLength(0);
  });

  it("sends a detail's user back to the list for what is stored", async () => {
    script();
    view = await mount(<ReplyAssistant state={state()} tabs />);
    const [stored] = config().conversations!;
    const name = (answers.ListDirectConversations as { matches: Array<{ conversationId: string; name: string }> }).matches
      .find((m) => m.conversationId === stored.conversationId)!.name;
    await click(byText(row(name), "设置"));
    const relation = [...view.container.querySelectorAll<HTMLElement>("label.field")]
      .find((el) => el.textContent?.includes("对方是谁 / 关系"))!.querySelector("input")!;
    await typeKeys(relation, "同事");
    const elsewhere = config();
    elsewhere.conversations![0] = { ...stored, profile: { ...stored.profile, relation: "客户" } };
    bridge.on("Config", () => structuredClone(elsewhere));
    await click(byText(view.container, "保存更改"));
    expect(refusal()).toContain("「" + name + "的私聊规则」已在别处更改");
    expect(refusal()).toContain("返回可查看最新内容");
  });
});

describe("the contact list", () => {
  async function list() {
    script();
    view = await mount(<DirectTab config={config()} flags={flags} save={vi.fn(async () => true)} disabled={false} onDetail={() => undefined} />);
    return view.container;
  }
  const empty = () => view!.container.querySelector(".list-empty")?.textContent ?? null;

  it("says so when a search or a filter leaves no one", async () => {
    vi.useFakeTimers();
    const root = await list();
    expect(empty()).toBeNull();
    await typeKeys(root.querySelector<HTMLInputElement>(".list-toolbar input")!, "王五");
    await advance(1000);
    expect(root.querySelectorAll(".rule-item")).toHaveLength(0);
    expect(empty()).toBe("没有名称含「王五」的联系人。");
    await typeKeys(root.querySelector<HTMLInputElement>(".list-toolbar input")!, "");
    await advance(1000);
    await click(byText(root.querySelector(".list-toolbar")!, "已单独关闭"));
    expect(root.querySelectorAll(".rule-item")).toHaveLength(0);
    expect(empty()).toBe("没有单独关闭的联系人。");
  });

  it("gives each row its name as the tooltip and keeps each fact of its summary whole", async () => {
    await list();
    for (const m of (answers.ListDirectConversations as { matches: Array<{ name: string }> }).matches) {
      const name = row(m.name).querySelector<HTMLElement>(".rule-name")!;
      expect(name.title).toBe(m.name);
    }
    const parts = [...row("张三").querySelectorAll(".summary-part")].map((p) => p.textContent);
    expect(parts.length).toBeGreaterThan(0);
    expect(parts.slice(1).every((p) => p!.startsWith(" · "))).toBe(true);
  });
});

describe("the rule lists while the data service's directory builds", () => {
  // A rule stored as the real one, for a conversation that the captured lists do not hold.
  const GONE = "wxid_left_long_ago";
  it.each([
    ["私聊", "ListDirectConversations", "未在已同步私聊中", (cfg: AssistantConfig) => void cfg.conversations!.push({ ...cfg.conversations![0], conversationId: GONE })],
    ["群聊", "ListGroupConversations", "未在已同步群聊中", (cfg: AssistantConfig) => void cfg.groups!.push({ ...cfg.groups![0], conversationId: GONE, displayName: "" })],
  ])("mark a configured %s missing from the list only once the list is whole", async (_kind, method, mark, addGone) => {
    vi.useFakeTimers();
    script();
    const cfg = config();
    addGone(cfg);
    const id = GONE;
    const without = structuredClone(answers[method]) as { ready: boolean };
    bridge.on(method, () => ({ ...structuredClone(without), ready: false }));
    bridge.on("ConversationNames", () => ({ [id]: "不在列表里的会话" }));
    const save = vi.fn(async () => true);
    view = await mount(
      method === "ListDirectConversations" ? (
        <DirectTab config={cfg} flags={flags} save={save} disabled={false} onDetail={() => undefined} />
      ) : (
        <GroupsTab config={cfg} save={save} disabled={false} onDetail={() => undefined} />
      ),
    );
    await advance(50);
    expect(view.container.textContent).toContain("目录仍在建立");
    expect(row("不在列表里的会话").textContent).not.toContain(mark);
    bridge.on(method, () => structuredClone(without));
    await advance(5000);
    expect(view.container.textContent).not.toContain("目录仍在建立");
    expect(row("不在列表里的会话").textContent).toContain(mark);
  });
});

describe("a group's detail", () => {
  async function openGroup(members: () => unknown = () => []) {
    script();
    bridge.on("ListGroupSenders", members);
    const cfg = config();
    const group = cfg.groups![0];
    view = await mount(<GroupsTab config={cfg} save={vi.fn(async () => true)} disabled={false} onDetail={() => undefined} />);
    await click(byText(row((group as unknown as { displayName: string }).displayName), "设置"));
    return group;
  }

  it("says the members could not be read, and why, when the data service does not know the request", async () => {
    // The bridge's refusal of a control request the data service does not know, as the real programs give it.
    await openGroup(() => {
      throw new Error('[unknown Quornell sync control command "list_group_senders"]');
    });
    await click(byText(view!.container, "+ 添加关注人"));
    const picker = view!.container.querySelector<HTMLElement>(".sender-picker")!;
    const failure = picker.querySelector<HTMLElement>(".members-error")!;
    expect(failure.querySelector(".error-text")?.textContent).toBe(
      "读不到该群的成员：这个版本的微信同步服务不支持读取群成员，所以列不出可选的成员。已添加的关注人照常生效。",
    );
    expect(failure.querySelector(".error-detail pre")?.textContent).toBe('unknown Quornell sync control command "list_group_senders"');
    expect(picker.textContent).not.toContain("该群暂无已识别的发言人");
  });

  it("shows a schedule's run answer beside its own button", async () => {
    const group = await openGroup();
    bridge.on("RunGroupNow", () => null); // a status answer: no record
    const form = view!.container.querySelector<HTMLElement>(".schedule-form")!;
    await click(byText(form, "立即生成到草稿条"));
    expect(bridge.of("RunGroupNow").map((c) => c.args)).toEqual([[group.conversationId, "summary", group.schedules![0].id]]);
    const notes = [...view!.container.querySelectorAll<HTMLElement>(".run-answers .note")];
    expect(notes.map((n) => [n.textContent, form.contains(n)])).toEqual([
      ["已提交该条总结任务，完成后可在进群按 Tab / Shift+Tab 查看草稿。", true],
    ]);
  });
});

describe("the WeChat source at each sync stage, as the real manager writes it", () => {
  const HOST = "数据服务在运行，但还没有可用的微信消息事件：请按本页下方的步骤确认微信来源已登录并完成同步。";
  const want: Record<string, RegExp> = {
    discovering: /，请稍候。$/,
    no_candidates: /^未找到可读取的账号数据。请在「微信同步」中完成微信登录后重新发现账号。$/,
    select_account: /^请在「微信同步」中选择要同步的账号。$/,
    select_scope: /^请在「微信同步」中选择同步范围。$/,
    checkpoint_decision: /^请在「微信同步」中决定同步方式。$/,
    syncing: /。同步完成后即可生成草稿。$/,
    failed: /^同步失败：.+，详见「微信同步」。$/,
  };
  it.each(STAGES.map((s) => [s]))("the data step says what the %s stage asks, never the host's steps below", (stage) => {
    const source = wechatSource(overviewAt(stage));
    expect(source).toBeDefined();
    const text = dataStepDetail(HOST, "warn", source);
    expect(text).not.toContain("本页下方");
    if (want[stage]) expect(text).toMatch(want[stage]);
    expect(dataStepDetail("同步服务已就绪。", "ok", source)).toBe("同步服务已就绪。");
  });

  it("points to 微信同步 when there is no WeChat source at all", () => {
    const none = wechatSource({ ...overviewAt<object>("succeeded"), sources: [] });
    expect(dataStepDetail(HOST, "warn", none)).toBe("数据服务在运行，但还没有可用的微信消息事件：请在「微信同步」中确认微信来源已登录并完成同步。");
  });

  it.each(STAGES.map((s) => [s]))("a source at %s shows its failure guide only when it failed", async (stage) => {
    const source = wechatSource(overviewAt(stage))!;
    view = await mount(<SourceProblem source={source as never} />);
    const failure = (source as { status?: { failure?: unknown } }).status?.failure;
    expect(view.container.querySelector(".failure-guide") !== null).toBe(failure !== undefined);
    if (!failure && !(source as { error?: unknown }).error) expect(view.container.textContent).toBe("");
  });
});
