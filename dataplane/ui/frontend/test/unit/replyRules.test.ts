import { describe, expect, it } from "vitest";
import {
  groupDefaultsForSave,
  groupDisplayName,
  groupNameUnstable,
  newGroupRule,
  newGroupSchedule,
  ruleForSave,
  ruleSchedules,
  saveContact,
  saveGroupRule,
  splitList,
  NUMBER_SETTINGS,
  parseSetting,
  type ContactEntry,
} from "../../src/reply/rules";
import { contactItems, filterContacts, riskBadge } from "../../src/reply/Contacts";

describe("typed lists", () => {
  it.each([
    ["上线，排期\n/紧急|P0/", ["上线", "排期", "/紧急|P0/"]],
    [" a , ,b\r\n\n", ["a", "b"]],
    ["", []],
  ])("%j splits into %j", (text, list) => expect(splitList(text)).toEqual(list));
});

describe("saving a contact", () => {
  const stored: ContactEntry[] = [
    { sourceId: "wechat", conversationId: "wxid_a", tier: "agent" },
    { sourceId: "wechat", conversationId: "wxid_b", tier: "off" },
  ];
  const form = (extra: object) => ({ conversationId: "wxid_a", choice: "inherit" as const, profile: {}, externalMcpIds: [], schedules: [], ...extra });

  it("inherit with nothing set removes the entry", () => {
    const r = saveContact(stored, form({ profile: { relation: "  " } }), "cloud");
    expect(r.removed).toBe(true);
    expect(r.contacts.map((c) => c.conversationId)).toEqual(["wxid_b"]);
  });

  it.each([
    ["off", "cloud"],
    ["agent", "agent"],
  ])("inherit with a profile while the default is %s stores %s, in place", (def, tier) => {
    const r = saveContact(stored, form({ profile: { relation: "同事" } }), def);
    expect(r.contacts[0]).toMatchObject({ conversationId: "wxid_a", tier, profile: { relation: "同事" } });
    expect(r.contacts).toHaveLength(2);
  });

  it("a new contact is appended with its own tier", () => {
    const r = saveContact(stored, form({ conversationId: "wxid_c", choice: "off" }), "cloud");
    expect(r.contacts.map((c) => [c.conversationId, c.tier])).toEqual([["wxid_a", "agent"], ["wxid_b", "off"], ["wxid_c", "off"]]);
  });

  it("lists a configured contact that is no longer synced under its id", () => {
    const items = contactItems([{ conversationId: "wxid_a", name: "阿明" }], stored);
    expect(items.map((i) => [i.id, i.name, i.synced])).toEqual([["wxid_a", "阿明", true], ["wxid_b", "wxid_b", false]]);
  });

  // Each name of one list: the badge, the note after the warning sign, and whether "需改备注" keeps it.
  const synced = [
    { conversationId: "c1", name: "王小明" },
    { conversationId: "c2", name: "李雷" },
    { conversationId: "c3", name: "李 雷" },
    { conversationId: "c4", name: "Анна" },
    { conversationId: "c5", name: "😀" },
    { conversationId: "c6", name: "_阿强" },
    { conversationId: "c7", name: "Tom(tom_01)" },
  ];
  it.each([
    ["c1", null, "可正常识别", false],
    ["c2", "无法识别", "存在 2 个重名会话，无法自动识别", true],
    ["c3", "无法识别", "存在 2 个重名会话，无法自动识别", true],
    ["c4", "易失败", "含外语或花体符号，易识别失败", true],
    ["c5", "无法识别", "纯表情或符号，无法自动识别", true],
    ["c6", "易失败", "以符号开头，易识别失败", true],
    ["c7", null, "可正常识别", false],
  ])("contact %s: badge %s, note %s, needs a new remark %s", (id, badge, label, rename) => {
    const items = contactItems(synced, []);
    const item = items.find((i) => i.id === id)!;
    expect(riskBadge(item.risk)?.text ?? null).toBe(badge);
    expect(item.risk.label).toBe(label);
    expect(filterContacts(items, "rename", "").some((i) => i.id === id)).toBe(rename);
  });

  it("counts a configured contact that is not synced among the names it checks", () => {
    const items = contactItems([{ conversationId: "wxid_x", name: "wxid_b" }], stored);
    expect(items.map((i) => i.risk.code)).toEqual(["duplicate", "ok", "duplicate"]);
  });

  it("filters by search text together with the filter", () => {
    const items = contactItems(synced, [{ sourceId: "wechat", conversationId: "c2", tier: "off" }]);
    expect(filterContacts(items, "all", "李").map((i) => i.id)).toEqual(["c2", "c3"]);
    expect(filterContacts(items, "off", "李").map((i) => i.id)).toEqual(["c2"]);
    expect(filterContacts(items, "rename", " tom ").map((i) => i.id)).toEqual([]);
  });
});

describe("group rules", () => {
  it("saves the first schedule as `schedule`, or {enabled: false} without one, and places the rule last", () => {
    const s = { ...newGroupSchedule(1, 0), times: ["08:00, 18:00"] };
    const one = ruleForSave(newGroupRule("g1@chatroom"), "上线，排期", "c1，c2", [s]);
    expect(one.schedule).toEqual({ ...s, times: ["08:00", "18:00"], allowedConversations: [] });
    expect(one.keywords).toEqual(["上线", "排期"]);
    expect(one.allowedConversations).toEqual(["c1", "c2"]);
    expect(ruleForSave(newGroupRule("g1@chatroom"), "", "", []).schedule).toEqual({ enabled: false });
    const groups = saveGroupRule([newGroupRule("g1@chatroom"), newGroupRule("g2@chatroom")], one);
    expect(groups.map((g) => g.conversationId)).toEqual(["g2@chatroom", "g1@chatroom"]);
  });

  it.each([
    ["an enabled single schedule", { schedule: { enabled: true } }, [["default", "定时总结"]]],
    ["an untouched disabled one", { schedule: { enabled: false, range: "since_last", template: "brief" } }, []],
    ["a disabled one with a prompt", { schedule: { enabled: false, customPrompt: "x" } }, [["default", "定时总结"]]],
    ["a list without ids", { schedules: [{ enabled: true }, { enabled: false, name: "周报" }] }, [["default", "定时总结"], ["sched_2", "周报"]]],
  ])("older rules: %s", (_name, rule, shown) => {
    expect(ruleSchedules(rule as never).map((s) => [s.id, s.name])).toEqual(shown);
  });

  it.each([
    ["项目群(23)", "项目群", false],
    ["项目群（12345@chatroom）", "项目群", false],
    ["张三、李四、王五", "张三、李四、王五", true],
    ["12345@chatroom", "12345@chatroom", true],
  ])("group name %s shows as %s (unstable %s)", (name, shown, unstable) => {
    expect(groupDisplayName(name)).toBe(shown);
    expect(groupNameUnstable(groupDisplayName(name))).toBe(unstable);
  });

  it("group defaults: blanks become the stated values, other keys stay", () => {
    const saved = groupDefaultsForSave({ customTemplates: [{ id: "u_1" }] }, { maxConcurrentTasks: "", aggregateWaitSeconds: " ", draftTTLHours: "0", keywordMaxPerHour: "7" });
    expect(saved).toMatchObject({ maxConcurrentTasks: 1, aggregateWaitSeconds: 0, keywordCooldownSeconds: 0, draftTTLHours: 48, keywordMaxPerHour: 7, customTemplates: [{ id: "u_1" }] });
  });
});

describe("global numbers", () => {
  const maxAge = NUMBER_SETTINGS.find((s) => s.id === "maxAge")!;
  it("0 days means no limit, and the whole section is sent", () => {
    expect(parseSetting("0", maxAge)).toBe(0);
    expect(maxAge.note(0)).toBe("草稿显示范围已保存为不限天数。");
    expect(maxAge.patch({ draftDisplay: { pageSize: 3 } }, 0)).toEqual({ draftDisplay: { pageSize: 3, maxAgeDays: 0 } });
  });
  it.each(["366", "-1", "1.5", "", "七"])("%j is refused", (t) => expect(parseSetting(t, maxAge)).toBeNull());
});

describe("rules the pages keep in view", () => {
  it("lists a group rule whose group is no longer synced under its id, without a name check", async () => {
    const { groupItems } = await import("../../src/reply/Groups");
    const rules = [newGroupRule("g1@chatroom"), { ...newGroupRule("gone@chatroom"), enabled: true }];
    const items = groupItems([{ conversationId: "g1@chatroom", name: "项目群" }], rules);
    expect(items.map((i) => [i.id, i.name, i.synced, i.rule?.enabled, i.unstable])).toEqual([
      ["g1@chatroom", "项目群", true, false, false],
      ["gone@chatroom", "gone@chatroom", false, true, false],
    ]);
  });

  it.each([
    ["other", "other"],
    ["wechat", "wechat"],
    [undefined, "wechat"], // as the demo writes it, without a source
    ["", "wechat"],
  ])("a contact stored with source %j is saved with %j, the other entries as they were", (sourceId, saved) => {
    const stored: ContactEntry[] = [
      { sourceId, conversationId: "c1", tier: "cloud" },
      { sourceId: "other", conversationId: "o1", tier: "agent" },
    ];
    const r = saveContact(stored, { conversationId: "c1", choice: "off", profile: {}, externalMcpIds: [], schedules: [] }, "cloud");
    expect(r.contacts.map((c) => [c.conversationId, c.sourceId, c.tier])).toEqual([["c1", saved, "off"], ["o1", "other", "agent"]]);
  });

  it("leaves contacts of another source out of the WeChat list", () => {
    const stored: ContactEntry[] = [
      { sourceId: "other", conversationId: "o1", tier: "cloud" },
      { conversationId: "c9", tier: "cloud" },
    ];
    expect(contactItems([], stored).map((i) => i.id)).toEqual(["c9"]);
  });

  it.each([
    ["local", true, "本地模型（尚未支持）"],
    ["agent", false, "智能回复（尚未支持）"],
    ["agent", true, "智能回复"],
    ["cloud", false, "标准回复"],
    ["off", false, "已单独关闭"],
  ])("a contact's tier %s (agents supported: %s) reads %s", async (tier, agents, label) => {
    const { contactTierLabel } = await import("../../src/reply/rules");
    expect(contactTierLabel(tier, agents)).toBe(label);
  });

  it("removing a source drops its id from every contact, group rule, plan and their schedules", async () => {
    const { sourceUnlinkPatch } = await import("../../src/reply/SourcePicker");
    const config = {
      conversations: [
        { sourceId: "other", conversationId: "c1", tier: "cloud", externalMcpIds: ["crm", "kb"] },
        { conversationId: "c2", tier: "cloud", schedules: [{ id: "s1", externalMcpIds: ["crm"] }, { id: "s2" }] },
      ],
      groups: [{ conversationId: "g1", externalMcpIds: ["kb"], schedule: { id: "d", externalMcpIds: ["crm"] }, schedules: [{ id: "d", externalMcpIds: ["crm"] }] }],
      plans: [{ id: "p1", displayName: "周报", externalMcpIds: ["crm"], schedules: [{ id: "ps", externalMcpIds: ["kb", "crm"] }] }],
      externalMcps: [{ id: "crm" }, { id: "kb" }],
    };
    expect(sourceUnlinkPatch(config, "crm")).toEqual({
      conversations: [
        { sourceId: "other", conversationId: "c1", tier: "cloud", externalMcpIds: ["kb"] },
        { conversationId: "c2", tier: "cloud", schedules: [{ id: "s1", externalMcpIds: [] }, { id: "s2" }] },
      ],
      groups: [{ conversationId: "g1", externalMcpIds: ["kb"], schedule: { id: "d", externalMcpIds: [] }, schedules: [{ id: "d", externalMcpIds: [] }] }],
      plans: [{ id: "p1", displayName: "周报", externalMcpIds: [], schedules: [{ id: "ps", externalMcpIds: ["kb"] }] }],
    });
    // Sections without a link stay out of the save.
    expect(sourceUnlinkPatch({ conversations: config.conversations, groups: [] }, "none")).toEqual({});
  });
});
