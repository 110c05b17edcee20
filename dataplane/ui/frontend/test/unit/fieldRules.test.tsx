// What the reply pages' fields say of what is typed into them, and what they show once it is stored: the
// source address rule and when its message shows, the "/…/" keywords, a source no rule can link, the group
// defaults after a save, and a number another window changed since it was typed over. The configurations
// are the real assistant's answer (answers.json).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { byText, click, field, input, leave, mount, typeKeys, type Mounted } from "./render";
import { capturedAnswers } from "./pageFixtures";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { shownAddressError, sourceAddressError } = await import("../../src/reply/modelsText");
const { keywordPatternError } = await import("../../src/reply/rules");
const { changedElsewhere, keepTypedOver } = await import("../../src/reply/storedEdit");
const { GroupsTab } = await import("../../src/reply/Groups");
const { GlobalTab } = await import("../../src/reply/Global");
const { ModelsAndSourcesTab } = await import("../../src/reply/ModelsSources");
type AssistantConfig = import("../../src/reply/rules").AssistantConfig;

/** `error` is empty where nothing is to be said, else holds `said`. */
const expectSaid = (error: string, said: string) => (said === "" ? expect(error).toBe("") : expect(error).toContain(said));

const storedConfig = () => structuredClone(capturedAnswers().Config) as AssistantConfig;

describe("the source address rule", () => {
  it.each([
    ["https://cal.example.com/mcp", ""],
    ["https://cal.example.com:8443/mcp", ""],
    ["http://127.0.0.1:8080/mcp", ""],
    ["http://[::1]:9/mcp", ""],
    ["https://cal example.com/mcp", "主机名里不能有空格（“cal example.com”）"],
    ["https://cal.example.com:99999/mcp", "端口号 99999 超出范围：端口须在 1–65535 之间。"],
    ["https://cal.example.com:0/mcp", "端口号 0 超出范围"],
    ["https://cal.example.com:8x/mcp", "端口号只能是数字（“:8x”）"],
    ["https://cal<x>.example.com/mcp", "主机名里不能有“<”"],
    ["https://cal.example.com/my mcp", "地址里不能有空格"],
    ["https://u:secret@cal.example.com/mcp", "地址里不能带用户名或密码"],
    ["https:///mcp", "地址里缺少主机名"],
    ["http://cal.example.com/mcp", "必须以 https:// 开头"],
  ])("%j: %j", (url, said) => expectSaid(sourceAddressError(url), said));

  // Typed key by key: nothing is said while the text is still the start of a valid address; the message comes
  // with the key after which it can no longer become one, or on leaving the field.
  it.each([
    ["https://cal.example.com/mcp", null],
    ["http://127.0.0.1:8080/mcp", null],
    ["https://cal example.com/mcp", "https://cal e"],
    ["https://cal.example.com:99999/mcp", "https://cal.example.com:99999"],
    ["htps://cal.example.com/mcp", "htp"],
  ])("typing %j says its first message at %j", (url, at) => {
    const prefixes = [...url].map((_, i) => url.slice(0, i + 1));
    const first = prefixes.find((p) => shownAddressError(p, false) !== "") ?? null;
    expect(first).toBe(at);
  });

  it.each([
    ["https://", "地址里缺少主机名"],
    ["h", "必须以 https:// 开头"],
    ["http://127.0.0", "必须以 https:// 开头"],
  ])("left with %j says %j", (url, said) => {
    expect(shownAddressError(url, false)).toBe("");
    expect(shownAddressError(url, true)).toContain(said);
  });
});

describe("a \"/…/\" keyword", () => {
  it.each([
    ["上线", ""],
    ["/紧急|P0/", ""],
    ["/(?i)urgent/", ""], // RE2's flag group
    ["/(?P<who>张三|李四)/", ""], // RE2's named group
    ["/[abc/", "「/[abc/」不是有效的正则表达式"],
    ["/(abc/", "「/(abc/」不是有效的正则表达式"],
    ["/a**/", "不是有效的正则表达式"],
    ["/(?=上线)/", "「/(?=上线)/」用了不支持的写法"],
    ["/(a)\\1/", "用了不支持的写法"],
  ])("%j: %j", (kw, said) => expectSaid(keywordPatternError(kw), said));
});

describe("the stored value a typed field was typed over", () => {
  // [what, form read before, typed, form read now, then: typed again and read again (or nothing), fields said]
  it.each<[string, Record<string, string>, Record<string, string>, Record<string, string>, Record<string, string>[], string[][]]>([
    ["a typed field another window changed", { recent: "20" }, { recent: "30" }, { recent: "25" }, [], [["recent"]]],
    ["an untyped field another window changed", { recent: "20", size: "5" }, { recent: "30", size: "5" }, { recent: "20", size: "7" }, [], []],
    ["a field whose store came to what was typed", { recent: "20" }, { recent: "30" }, { recent: "30" }, [], []],
    // Saved here as 30 (the store answers 30), then typed again as 31: nothing changed elsewhere.
    ["a field typed again after its save", { recent: "20" }, { recent: "30" }, { recent: "30" }, [{ recent: "31" }], []],
  ])("%s", (_what, before, typed, now, again, said) => {
    let over = keepTypedOver(before, typed, before, now);
    let mine = typed;
    for (const next of again) {
      over = keepTypedOver(now, next, over, now);
      mine = next;
    }
    expect(changedElsewhere(over, mine, now).map((c) => c.path)).toEqual(said);
  });
});

let view: Mounted | undefined;
beforeEach(() => bridge.reset());
afterEach(() => {
  view?.unmount();
  view = undefined;
});

describe("fields over the stored configuration", () => {
  it("shows the stored defaults after a save of 0 in the group defaults, and holds the save until something is typed", async () => {
    bridge.on("ListGroupConversations", () => ({ ready: true, matches: [] }));
    let config = storedConfig();
    const save = vi.fn(async (patch: Partial<AssistantConfig>) => {
      // As the assistant stores it: 0 is its default.
      config = { ...config, groupDefaults: { ...config.groupDefaults, ...patch.groupDefaults, maxDrafts: 6, keywordMaxPerHour: 10 } };
      return true;
    });
    const render = () => <GroupsTab config={config} save={save} disabled={false} onDetail={() => undefined} />;
    view = await mount(render());
    await typeKeys(input(view.container, "单群草稿上限"), "0");
    await typeKeys(input(view.container, "关键词每小时上限"), "0");
    await click(byText(view.container, "保存全局默认参数"));
    const { act } = await import("react");
    await act(async () => view!.root.render(render()));
    expect(save.mock.calls[0][0].groupDefaults).toMatchObject({ maxDrafts: 6, keywordMaxPerHour: 10 });
    expect([input(view.container, "单群草稿上限").value, input(view.container, "关键词每小时上限").value]).toEqual(["6", "10"]);
    expect(byText(view.container, "保存全局默认参数").hasAttribute("disabled")).toBe(true);
  });

  it("says once at the save that another window changed the number typed over, then saves the typed one", async () => {
    let config = storedConfig();
    const save = vi.fn(async (..._args: unknown[]) => true);
    const render = () => <GlobalTab config={config} outbound={false} save={save} run={async () => true} disabled={false} />;
    view = await mount(render());
    const recent = view.container.querySelector<HTMLInputElement>(".number-setting input")!;
    await typeKeys(recent, "30");
    // Another window stores 25; this page reads the configuration again on coming back.
    config = { ...config, context: { ...config.context, recentMessages: 25 } };
    const { act } = await import("react");
    await act(async () => view!.root.render(render()));
    expect(recent.value).toBe("30");
    const button = view.container.querySelector<HTMLElement>(".number-setting button")!;
    await click(button);
    expect(save).not.toHaveBeenCalled();
    expect(view.container.querySelector(".number-setting .field-note")?.textContent).toBe("另一个窗口已改为 25。仍要保存为 30，请再点「保存」。");
    await click(button);
    expect(save).toHaveBeenCalledTimes(1);
    expect((save.mock.calls[0][0] as AssistantConfig).context?.recentMessages).toBe(30);
    expect(view.container.querySelector(".number-setting .field-note")).toBeNull();
  });

  it("says why a source saved without tools is not offered, in its row and in a rule's sources", async () => {
    const config = storedConfig();
    // The assistant leaves an empty list out of its answer.
    const { allowedTools: _none, ...noTools } = config.externalMcps![0];
    config.externalMcps = [noTools as never];
    bridge.on("MediaConfig", () => capturedAnswers().MediaConfig);
    view = await mount(<ModelsAndSourcesTab config={config as never} status={{ extMcpSupported: true }} save={vi.fn() as never} />);
    expect(view.container.querySelector(".source-row")?.textContent).toContain("还没有允许调用的工具，规则的「关联外部资料源」里不会列出它");
    view.unmount();
    bridge.on("ListGroupConversations", () => capturedAnswers().ListGroupConversations);
    bridge.on("ListGroupSenders", () => []);
    view = await mount(<GroupsTab config={{ ...config, groups: [] }} save={vi.fn()} disabled={false} onDetail={() => undefined} />);
    await click(byText(view.container.querySelector(".rule-item")!, "设置"));
    expect(view.container.querySelector(".source-picker")?.textContent).toContain("未列出：「订单系统」（没有允许调用的工具）。");
  });

  it("shows the address rule's message in the source editor only once the address can no longer become valid, or on leaving", async () => {
    bridge.on("MediaConfig", () => capturedAnswers().MediaConfig);
    view = await mount(<ModelsAndSourcesTab config={storedConfig() as never} status={{ extMcpSupported: true }} save={vi.fn() as never} />);
    await click(byText(view.container, "+ 添加资料源"));
    const url = input(view.container, "服务连接地址");
    const error = () => field(view!.container, "服务连接地址").querySelector(".field-error")?.textContent ?? "";
    await typeKeys(url, "https://");
    expect(error()).toBe("");
    await leave(url);
    expect(error()).toContain("地址里缺少主机名");
    await typeKeys(url, "https://cal e");
    expect(error()).toContain("主机名里不能有空格");
  });
});
