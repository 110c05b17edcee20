import { describe, expect, it } from "vitest";
import { StoredChanged, applyEdit, rebaseEdit, storedChangedText } from "../../src/reply/storedEdit";

type C = Record<string, unknown>;
const contact = (id: string, tier: string, extra: C = {}) => ({ sourceId: "wechat", conversationId: id, tier, ...extra });
const zhang = contact("wxid_zhang", "cloud");
const li = contact("wxid_li", "cloud");
const wang = contact("wxid_wang", "agent");

describe("an edit applied to the configuration as stored now", () => {
  it.each<[string, C, C, C, C]>([
    // [what, held by the page, patch built from it, stored now, patch sent]
    ["a contact saved elsewhere stays beside the one saved here",
      { conversations: [] }, { conversations: [li] }, { conversations: [zhang] }, { conversations: [zhang, li] }],
    ["entries set elsewhere keep their place; an entry removed elsewhere stays removed",
      { conversations: [zhang, li] }, { conversations: [zhang, contact("wxid_li", "off")] },
      { conversations: [wang, li] }, { conversations: [wang, contact("wxid_li", "off")] }],
    ["a removal here removes only that entry",
      { groups: [{ conversationId: "g1", enabled: true }] }, { groups: [] },
      { groups: [{ conversationId: "g1", enabled: true }, { conversationId: "g2", enabled: true }] },
      { groups: [{ conversationId: "g2", enabled: true }] }],
    ["a record's other fields take their stored values",
      { draftDisplay: { pageSize: 3, maxAgeDays: 7 } }, { draftDisplay: { pageSize: 5, maxAgeDays: 7 } },
      { draftDisplay: { pageSize: 3, maxAgeDays: 30 } }, { draftDisplay: { pageSize: 5, maxAgeDays: 30 } }],
    ["templates added elsewhere stay when one is added here",
      { groupDefaults: { maxDrafts: 6, customTemplates: [] } },
      { groupDefaults: { maxDrafts: 6, customTemplates: [{ id: "u_1", name: "日报" }] } },
      { groupDefaults: { maxDrafts: 8, customTemplates: [{ id: "u_2", name: "周报" }] } },
      { groupDefaults: { maxDrafts: 8, customTemplates: [{ id: "u_2", name: "周报" }, { id: "u_1", name: "日报" }] } }],
    ["stored secrets go empty (kept), a typed one is sent, the official provider is left to the assistant",
      { providers: [{ id: "a", apiKey: "sk-…1234" }, { id: "quornell-official", apiKey: "…" }] },
      { providers: [{ id: "a", apiKey: "" }, { id: "b", apiKey: "sk-new" }] },
      { providers: [{ id: "a", apiKey: "sk-…1234", model: "m2" }, { id: "quornell-official", apiKey: "…", model: "x" }] },
      { providers: [{ id: "a", apiKey: "", model: "m2" }, { id: "b", apiKey: "sk-new" }] }],
    ["a source left alone is sent as stored, its secret empty",
      { externalMcps: [{ id: "crm", enabled: true, authSecret: "abc…wxyz" }] },
      { externalMcps: [{ id: "crm", enabled: false, authSecret: "" }] },
      { externalMcps: [{ id: "crm", enabled: true, authSecret: "abc…wxyz" }, { id: "kb", enabled: true, authSecret: "…" }] },
      { externalMcps: [{ id: "crm", enabled: false, authSecret: "" }, { id: "kb", enabled: true, authSecret: "" }] }],
    ["the same change made in both places is no conflict",
      { conversations: [zhang] }, { conversations: [contact("wxid_zhang", "off")] },
      { conversations: [contact("wxid_zhang", "off")] }, { conversations: [contact("wxid_zhang", "off")] }],
  ])("%s", (_what, held, patch, stored, sent) => {
    expect(applyEdit(held, patch, stored, "x")).toEqual(sent);
  });

  it.each<[string, C, C, C, RegExp]>([
    ["the entry edited here changed in store",
      { conversations: [zhang] }, { conversations: [contact("wxid_zhang", "off")] }, { conversations: [contact("wxid_zhang", "agent")] },
      /^「张三的私聊规则」已在别处更改.*仍要以你的修改为准，请再次保存。$/],
    // Saving again after the page read the store adds the entry back: the notice says it was deleted.
    ["the entry edited here was removed in store",
      { groups: [{ conversationId: "g1", enabled: false }] }, { groups: [{ conversationId: "g1", enabled: true }] }, { groups: [] },
      /^「张三的私聊规则」已在别处删除.*仍要保留你的修改，请再次保存，它会重新加入。$/],
    ["the entry removed here changed in store",
      { conversations: [zhang] }, { conversations: [] }, { conversations: [contact("wxid_zhang", "cloud", { profile: { tone: "正式" } })] },
      /^「张三的私聊规则」已在别处更改/],
    ["an entry created here was created in store too",
      { conversations: [] }, { conversations: [li] }, { conversations: [contact("wxid_li", "agent")] }, /^「张三的私聊规则」已在别处更改/],
    ["the field edited here changed in store",
      { draftDisplay: { pageSize: 3, maxAgeDays: 7 } }, { draftDisplay: { pageSize: 5, maxAgeDays: 7 } }, { draftDisplay: { pageSize: 4, maxAgeDays: 7 } },
      /^「张三的私聊规则」已在别处更改/],
  ])("stops and says so when %s", (_what, held, patch, stored, text) => {
    expect(() => applyEdit(held, patch, stored, "张三的私聊规则")).toThrow(StoredChanged);
    expect(() => applyEdit(held, patch, stored, "张三的私聊规则")).toThrow(text);
  });

  it("asks a control that saves at once to be used again, not for a save", () => {
    expect(storedChangedText("私聊默认策略", false, "请重新选择")).toMatch(/仍要以你的修改为准，请重新选择。$/);
    expect(storedChangedText("私聊默认策略", false, "请重新选择")).not.toContain("再次保存");
  });
});

describe("an editor's form once the configuration was read again", () => {
  const plan = (id: string, extra: C = {}) => ({ id, name: "周报", times: ["09:30"], ...extra });
  it.each<[string, unknown, unknown, unknown, unknown]>([
    // [what, form as read before, form with what was typed, form as read now, form shown]
    ["fields not typed into take their stored value, typed ones stay",
      { choice: "cloud", profile: {} }, { choice: "cloud", profile: { purpose: "项目" } },
      { choice: "off", profile: { relation: "客户" } }, { choice: "off", profile: { relation: "客户", purpose: "项目" } }],
    ["a typed field stays even when it changed in store too",
      { relation: "" }, { relation: "同事" }, { relation: "客户" }, { relation: "同事" }],
    ["a field cleared by the user stays cleared",
      { relation: "客户", purpose: "报价" }, { purpose: "报价" }, { relation: "客户", purpose: "合同" }, { purpose: "合同" }],
    ["a link dropped in store goes, one ticked by the user stays",
      { ids: ["crm", "kb"] }, { ids: ["crm", "kb", "cal"] }, { ids: ["kb"] }, { ids: ["kb", "cal"] }],
    ["a link unticked by the user stays unticked, one added in store comes",
      { ids: ["crm"] }, { ids: [] }, { ids: ["crm", "kb"] }, { ids: ["kb"] }],
    ["entries go field by field: a schedule edited here keeps its edit and takes the stored change",
      { schedules: [plan("a"), plan("b")] }, { schedules: [plan("a", { name: "月报" }), plan("b")] },
      { schedules: [plan("a", { times: ["18:00"] }), plan("b", { times: ["08:00"] })] },
      { schedules: [plan("a", { name: "月报", times: ["18:00"] }), plan("b", { times: ["08:00"] })] }],
    ["a schedule added here stays, one removed in store goes, one added in store comes in its place",
      { schedules: [plan("a"), plan("b")] }, { schedules: [plan("a"), plan("b"), plan("n")] },
      { schedules: [plan("x"), plan("a")] }, { schedules: [plan("x"), plan("a"), plan("n")] }],
    ["a schedule edited here that store removed stays in sight",
      { schedules: [plan("a")] }, { schedules: [plan("a", { name: "月报" })] }, { schedules: [] },
      { schedules: [plan("a", { name: "月报" })] }],
    ["watched senders pair by their id",
      { vip: [{ senderId: "u1", senderName: "甲" }] }, { vip: [{ senderId: "u1", senderName: "甲" }, { senderId: "u2", senderName: "乙" }] },
      { vip: [{ senderId: "u1", senderName: "甲（改名）" }] }, { vip: [{ senderId: "u1", senderName: "甲（改名）" }, { senderId: "u2", senderName: "乙" }] }],
  ])("%s", (_what, base, mine, stored, shown) => {
    expect(rebaseEdit(base, mine, stored)).toEqual(shown);
  });

  it("shows the stored value where nothing was typed", () => {
    const stored: C = { choice: "off", profile: { relation: "老板" } };
    expect(rebaseEdit<C>({ choice: "cloud", profile: {} }, { choice: "cloud", profile: {} }, stored)).toEqual(stored);
  });
});
