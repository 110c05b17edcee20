// The reply-assistant pages as a new user meets them, in headless Chromium against the real programs: the
// host with its children, the settings app and the assistant, on the demo's world (testing/reply_pages_scene.py:
// its configuration, fake-sync's contact and group lists). The data service is still starting when the pages
// open and comes up when the first test says so. Clicks and typing go key by key; text typed through an input
// method goes through Chromium's own composition (CDP's Input.imeSetComposition and Input.insertText); every
// wait is on the page or an answer, never on time.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { frontend } from "./setup.mjs";

const repo = path.resolve(frontend, "../../..");
const bin = process.env.QUORNELL_BIN_DIR;
const shots = process.env.QUORNELL_REPLY_SHOTS || "";
const VIEWPORT = { width: 1280, height: 800 };
// Every wait ends at its event; the bound only has to hold on two loaded cores with sanitizer-built programs.
const WAIT = { timeout: 90_000 };

let scene;
let sceneLines;
let remote;
let skip = "";
let driver;
let browser;
let page;
let errors;

/** Starts the scene and resolves with its first line (the address, or why it cannot run here). */
function startScene() {
  scene = spawn("python3", [path.join(repo, "testing", "reply_pages_scene.py"), "--bin", bin], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: scene.stdout });
  sceneLines = lines;
  return new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    scene.once("exit", (code) => reject(new Error(`the scene ended (${code}) before it was up`)));
  });
}

before(async () => {
  if (!bin) {
    skip = "QUORNELL_BIN_DIR is not set";
    return;
  }
  const up = await startScene();
  if (up.skip) {
    skip = up.skip;
    return;
  }
  process.env.QUORNELL_SETTINGS_URL = up.url;
  driver = await import(path.join(repo, "testing", "lib", "quornell_testing", "settings_pages.mjs"));
  ({ browser, page, errors } = await driver.openSettings({ viewport: VIEWPORT, pastGuide: true }));
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
}, { timeout: 240_000 });

after(async () => {
  await browser?.close();
  remote?.stdin.end();
  if (scene && scene.exitCode === null) {
    const done = new Promise((resolve) => scene.once("exit", resolve));
    scene.stdin.end();
    await done;
  }
});

const tab = (label) => page.locator(".tabs button", { hasText: label }).click();
const saveAnswer = () =>
  page.waitForResponse((r) => r.url().endsWith("/api/call") && (r.request().postData() || "").includes('"SaveConfig"'), WAIT);
const config = async () => {
  const got = await driver.callApp("ReplyAssistantService", "Config");
  assert.equal(got.ok, true, JSON.stringify(got));
  return got.result;
};
/** Tells the scene to let the data service answer; resolves once the assistant reports it ready. */
function dataServiceUp() {
  const up = new Promise((resolve) => sceneLines.once("line", (line) => resolve(JSON.parse(line))));
  scene.stdin.write("data-up\n");
  return up;
}
/** Composes `pinyin` letter by letter in the focused field through the input method, then commits `text`. */
async function compose(pinyin, text, whileComposing) {
  const cdp = await page.context().newCDPSession(page);
  for (let n = 1; n <= pinyin.length; n++) {
    const part = pinyin.slice(0, n);
    await cdp.send("Input.imeSetComposition", { text: part, selectionStart: part.length, selectionEnd: part.length });
    await whileComposing?.(part);
  }
  await cdp.send("Input.insertText", { text });
  await cdp.detach();
}
/** The content area's scroll position: the window scrolls there, not in the document. */
const contentScroll = () => page.locator(".content").evaluate((el) => el.scrollTop);
/** Types into the field key by key, after clearing it. */
async function typeInto(locator, text) {
  await locator.click();
  await locator.fill("");
  await locator.pressSequentially(text);
}
/** Back to the tab's list from a detail, discarding its edits. */
async function toList() {
  const back = page.locator(".detail-header button", { hasText: "← 返回" });
  if (!(await back.count())) return;
  await back.click();
  const discard = page.locator(".dialog button", { hasText: "放弃修改" });
  if (await discard.count()) await discard.click();
  await page.locator(".tabs").waitFor();
}
/** The element's box lies within the window's visible area. */
async function inView(locator) {
  const box = await locator.boundingBox();
  assert.ok(box, "the element has no box");
  assert.ok(box.y >= 0 && box.y + box.height <= VIEWPORT.height, `outside the view: ${JSON.stringify(box)}`);
}
/** A tool name without a break, longer than the window is wide. */
const LONG_TOOL = "orders.lookup_by_customer_reference_number_and_fulfilment_warehouse_region_code_v2";
/** The scroll areas of the window (the document and the elements that scroll) wider than they are shown. */
function sideways() {
  return page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll("*")]
      .filter((el) => el && el.scrollWidth > el.clientWidth && (el === document.scrollingElement || ["auto", "scroll"].includes(getComputedStyle(el).overflowX)))
      .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${el.scrollWidth}>${el.clientWidth}`),
  );
}
/** Sentences of English (three words in a row) in the visible content: a raw program error. */
async function rawEnglish() {
  const text = await page.locator(".content").innerText();
  return text.split("\n").filter((line) => /[A-Za-z]{2,}[ :]+[a-z]{2,} +[a-z]{2,}/.test(line));
}
/** With QUORNELL_REPLY_SHOTS, the whole page in both palettes as reply-<name>-light.png and reply-<name>-dark.png there. */
async function picture(name, viewport = VIEWPORT) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  // The pages scroll inside the window's content pane: a window as tall as that content shows all of it.
  const tall = await page.evaluate(() => {
    const pane = document.querySelector(".content");
    return Math.max(document.documentElement.scrollHeight, pane ? pane.scrollHeight + pane.getBoundingClientRect().top : 0);
  });
  await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, Math.ceil(tall)) });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    await page.screenshot({ path: path.join(shots, `reply-${name}-${theme}.png`), fullPage: true });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  await page.setViewportSize(viewport);
}

describe("the reply-assistant pages of a new user", () => {
  it("reads 私聊规则 again once the data service comes up", async (t) => {
    if (skip) return t.skip(skip);
    // The list was read at mount, while the data service was not up: 张三 stands there by its id.
    await page.locator(".error-text", { hasText: "微信同步服务还没有运行" }).first().waitFor(WAIT);
    await page.locator(".rule-item", { hasText: "c1" }).waitFor(WAIT);
    assert.equal(await page.locator(".rule-item", { hasText: "张三" }).count(), 0);
    await picture("direct-data-down");
    assert.deepEqual(await dataServiceUp(), { dataUp: true });
    // Nobody clicks 刷新联系人: the page reads the list again by itself.
    await page.locator(".rule-item", { hasText: "张三" }).waitFor(WAIT);
    assert.equal(await page.locator(".error-text", { hasText: "微信同步服务还没有运行" }).count(), 0);
    assert.equal(await page.locator(".rule-item .rule-name", { hasText: /^c1$/ }).count(), 0);
  });

  it("filters the contact and group lists on committed text, not on the letters an input method composes", async (t) => {
    if (skip) return t.skip(skip);
    const contacts = page.locator(".rule-item");
    await page.locator('input[placeholder="搜索联系人"]').click();
    await compose("zhang", "张三", async (part) => {
      assert.equal(await page.locator('input[placeholder="搜索联系人"]').inputValue(), part);
      assert.equal(await contacts.filter({ hasText: "李" }).count(), 1, `the list kept while "${part}" is composed`);
    });
    await contacts.filter({ hasText: "李" }).waitFor({ state: "detached", ...WAIT });
    assert.equal(await contacts.count(), 1);
    assert.match(await contacts.first().innerText(), /张三/);
    await page.locator('input[placeholder="搜索联系人"]').fill("");
    await contacts.filter({ hasText: "李" }).waitFor(WAIT);

    await tab("群聊规则");
    await page.locator(".rule-item", { hasText: "周报群" }).waitFor(WAIT);
    await page.locator('input[placeholder="搜索群聊"]').click();
    await compose("zhoubao", "周报", async (part) => {
      assert.equal(await page.getByText("暂无匹配的已同步群聊。").count(), 0, `nothing filtered while "${part}" is composed`);
    });
    await page.locator(".rule-item", { hasText: "项目群" }).first().waitFor({ state: "detached", ...WAIT });
    assert.equal(await page.locator(".rule-item").count(), 1);
    await page.locator('input[placeholder="搜索群聊"]').fill("");
    await page.locator(".rule-item", { hasText: "项目群" }).first().waitFor(WAIT);
  });

  it("opens a group from a scrolled list at the detail's top, its header on one line, and warns about a shared name", async (t) => {
    if (skip) return t.skip(skip);
    await toList();
    await tab("群聊规则");
    await page.locator('input[placeholder="搜索群聊"]').fill("");
    const pane = page.locator(".content");
    const item = page.locator(".rule-item", { hasText: "华东区域销售" });
    await item.waitFor(WAIT);
    // The list scrolled so that the group's row stands at the top of the view.
    await pane.evaluate((el) => {
      const row = [...el.querySelectorAll(".rule-item")].find((r) => r.textContent.includes("华东区域销售"));
      el.scrollTop += row.getBoundingClientRect().top - el.getBoundingClientRect().top - 8;
    });
    assert.ok((await contentScroll()) > 0, "the list is scrolled");
    await item.locator("button", { hasText: "设置" }).click();
    const header = page.locator(".detail-header");
    await header.waitFor(WAIT);
    await page.waitForFunction(() => document.querySelector(".content")?.scrollTop === 0, null, WAIT);
    await inView(header.locator("button", { hasText: "保存更改" }));
    // A long name gives way: 返回 and the badge keep one line each; the tooltip holds the whole name.
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    };
    assert.equal(await header.locator("button", { hasText: "← 返回" }).evaluate(lines), 1);
    assert.equal(await header.locator(".badge", { hasText: "群聊" }).evaluate(lines), 1);
    assert.match(await header.locator("h2").getAttribute("title"), /^华东区域销售.*门店负责人）$/);
    await picture("group-long-name");
    await toList();

    await page.locator(".rule-item", { hasText: "项目群" }).first().locator("button", { hasText: "设置" }).click();
    const warning = page.locator(".rule-detail .notice", { hasText: "⚠ 存在 2 个重名会话，无法自动识别。" });
    await warning.waitFor(WAIT);
    assert.match(await warning.innerText(), /建议在微信中改成唯一备注名/);
    await picture("group-duplicate-name");
    await toList();
  });

  it("asks before leaving by the sidebar only while a detail or a source editor holds typed edits", async (t) => {
    if (skip) return t.skip(skip);
    const question = page.locator(".dialog", { hasText: "当前修改尚未保存" });
    const leave = async () => {
      await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
    };
    const back = () => page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
    await toList();
    await tab("私聊规则");
    await page.locator('input[placeholder="搜索联系人"]').fill("");
    await page.locator(".rule-item", { hasText: "张三" }).locator("button", { hasText: "设置" }).click();
    // Opened, nothing changed: the sidebar leaves at once.
    await leave();
    await page.locator(".history-page").waitFor(WAIT);
    assert.equal(await question.count(), 0);
    await back();
    await typeInto(page.locator(".field", { hasText: "对方是谁" }).locator("input"), "老同学");
    await leave();
    await question.waitFor(WAIT);
    await question.locator("button", { hasText: "放弃修改" }).click();
    await page.locator(".history-page").waitFor(WAIT);
    await back();
    // The discarded edit went with its detail.
    await page.locator(".rule-item", { hasText: "张三" }).waitFor(WAIT);
    assert.equal(await page.locator(".detail-header").count(), 0);

    await tab("群聊规则");
    await page.locator(".rule-item", { hasText: "周报群" }).locator("button", { hasText: "设置" }).click();
    await typeInto(page.locator(".field", { hasText: "关键词监听" }).locator("textarea"), "上线");
    await leave();
    await question.locator("button", { hasText: "继续编辑" }).click();
    assert.equal(await page.locator(".field", { hasText: "关键词监听" }).locator("textarea").inputValue(), "上线");
    await toList();

    await tab("模型与资料源");
    await page.locator("button", { hasText: "+ 添加资料源" }).click();
    await page.locator(".source-editor").waitFor(WAIT);
    await leave();
    await page.locator(".history-page").waitFor(WAIT);
    assert.equal(await question.count(), 0, "an editor opened and left unchanged holds nothing");
    await back();
    await page.locator(".source-editor button", { hasText: "取消" }).click();
  });

  it("asks 生成记录 for the committed name only, never for the letters an input method composes", async (t) => {
    if (skip) return t.skip(skip);
    const isHistoryRead = (r) => r.url().endsWith("/api/call") && /"History(List|Changes)"/.test(r.postData() || "");
    const asked = [];
    let committedRead;
    const committed = new Promise((resolve) => (committedRead = resolve));
    const note = (r) => {
      if (!isHistoryRead(r)) return;
      const body = JSON.parse(r.postData());
      if (body.method !== "HistoryList") return;
      asked.push(body.args?.[0]?.conversation ?? "");
      if (asked.at(-1) === "李") committedRead();
    };
    await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
    const search = page.locator('input[placeholder="搜索联系人或群聊名称…"]');
    await search.waitFor(WAIT);
    page.on("request", note);
    try {
      await search.click();
      await compose("li", "李", async (part) => {
        // The window reads every second: one read goes out while the letters stand composed.
        await page.waitForRequest(isHistoryRead, WAIT);
        assert.equal(await page.getByText("当前筛选无结果").count(), 0, `no filter while "${part}" is composed`);
      });
      let timer;
      const bound = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("no read for 李: " + JSON.stringify(asked))), WAIT.timeout)));
      await Promise.race([committed, bound]).finally(() => clearTimeout(timer));
      assert.deepEqual(asked.filter((q) => q === "l" || q === "li"), [], "no read for the composed letters");
    } finally {
      page.off("request", note);
    }
    await search.fill("");
    await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  });

  it("keeps a data source saved without tools, and the tab it is on", async (t) => {
    if (skip) return t.skip(skip);
    await tab("模型与资料源");
    await page.locator("button", { hasText: "+ 添加资料源" }).click();
    const editor = page.locator(".source-editor");
    await typeInto(editor.locator(".field", { hasText: "资料源名称" }).locator("input"), "订单系统");
    // A port of this machine where nothing listens: the test reaches no server.
    await typeInto(editor.locator(".field", { hasText: "服务连接地址" }).locator("input"), "https://127.0.0.1:1/mcp");
    await editor.locator("button", { hasText: "访问令牌（Token）" }).click();
    await typeInto(editor.locator(".field", { hasText: "密钥" }).locator("input"), "tok-123456789");
    const answer = saveAnswer();
    await editor.locator("button", { hasText: "保存服务" }).click();
    assert.equal((await (await answer).json()).ok, true);
    // The saved entry's editor closes; its outcome stays in view where the editor stood.
    await editor.waitFor({ state: "detached", ...WAIT });
    const saved = page.locator(".save-outcome", { hasText: "外部资料源配置已保存。" });
    await saved.waitFor(WAIT);
    await inView(saved);
    await tab("私聊规则");
    await tab("模型与资料源");
    const row = page.locator(".source-row", { hasText: "订单系统" });
    await row.waitFor(WAIT);
    assert.match(await row.innerText(), /已启用 · 0 个可用工具/);
    assert.equal(await page.locator(".sidebar").isVisible(), true);
    assert.deepEqual(errors, []);
  });

  it("says in Chinese why the source's connection test failed, the program's text behind 技术详情", async (t) => {
    if (skip) return t.skip(skip);
    await page.locator(".source-row", { hasText: "订单系统" }).locator("button", { hasText: "编辑" }).click();
    const editor = page.locator(".source-editor");
    assert.equal(await page.locator(".save-outcome").count(), 0, "the editor opened afresh shows no earlier outcome");
    await editor.locator("button", { hasText: "测试连接" }).click();
    const failed = editor.locator(".message-line", { hasText: "连接失败：" });
    await failed.waitFor(WAIT);
    assert.match(await failed.innerText(), /无法连接到这个地址/);
    assert.deepEqual(await rawEnglish(), []);
    await failed.locator("summary", { hasText: "技术详情" }).click();
    assert.match(await failed.locator("pre").innerText(), /[A-Za-z]/, "the program's own text stays available");
    await picture("source-editor");
    await editor.locator("button", { hasText: "取消" }).click();
  });

  it("asks for the header name before saving, and counts only the tools that can be used", async (t) => {
    if (skip) return t.skip(skip);
    // A remote source of five tools, two of which may change data.
    remote = spawn("python3", [path.join(repo, "testing", "fake_remote_mcp.py")], { stdio: ["pipe", "pipe", "inherit"] });
    const [, port] = (await new Promise((resolve) => createInterface({ input: remote.stdout }).once("line", resolve))).split(" ");
    const tool = (name, annotations) => ({ name, description: name, inputSchema: { type: "object" }, ...(annotations && { annotations }) });
    const tools = [tool("orders.get"), tool("orders.find", { readOnlyHint: true }), tool("stock.get"),
      tool("orders.cancel", { destructiveHint: true }), tool("stock.set", { readOnlyHint: false })];
    const scripted = await fetch(`http://127.0.0.1:${port}/_fake/script`, {
      method: "POST",
      body: JSON.stringify({ servers: { "/a": { "tools/list": { result: { tools } } } } }),
    });
    assert.equal(scripted.ok, true);
    await toList();
    await tab("模型与资料源");
    await page.locator("button", { hasText: "+ 添加资料源" }).click();
    const editor = page.locator(".source-editor");
    await typeInto(editor.locator(".field", { hasText: "资料源名称" }).locator("input"), "库存查询");
    await typeInto(editor.locator(".field", { hasText: "服务连接地址" }).locator("input"), `http://127.0.0.1:${port}/a`);
    await editor.locator("button", { hasText: "自定义请求头" }).click();
    await typeInto(editor.locator(".field", { hasText: "密钥" }).locator("input"), "key-123456789");
    const saves = [];
    const noteSave = (r) => r.url().endsWith("/api/call") && (r.postData() || "").includes('"SaveConfig"') && saves.push(r);
    page.on("request", noteSave);
    await editor.locator("button", { hasText: "保存服务" }).click();
    await editor.locator(".message-line", { hasText: "请填写请求头名称。" }).waitFor(WAIT);
    page.off("request", noteSave);
    assert.equal(saves.length, 0, "nothing is sent without a header name");
    await typeInto(editor.locator(".field", { hasText: "请求头名称" }).locator("input"), "X-API-Key");
    await editor.locator("button", { hasText: "测试连接" }).click();
    const reached = editor.locator(".message-line", { hasText: "连接成功" });
    await reached.waitFor(WAIT);
    assert.equal(await reached.innerText(), "连接成功（fake-remote） · 发现 3 个可用工具");
    await picture("source-test");
    await editor.locator("button", { hasText: "取消" }).click();
  });

  it("offers the demo's model provider without an address error", async (t) => {
    if (skip) return t.skip(skip);
    const own = page.locator("summary", { hasText: "高级：使用自己的模型服务" });
    if (await own.count()) await own.click();
    const card = page.locator(".card", { hasText: "模型配置" });
    await card.locator("button", { hasText: "高级设置 ▾" }).click();
    assert.match(await card.locator(".field", { hasText: "接口地址" }).locator("input").inputValue(), /^https:\/\/127\.0\.0\.1:\d+$/);
    assert.equal(await card.getByText("必须以 https:// 开头").count(), 0);
    await picture("models");
  });

  it("edits the demo's contact, whose entry carries no source, and saves a plan's typed interval", async (t) => {
    if (skip) return t.skip(skip);
    await tab("私聊规则");
    await page.locator(".segmented button", { hasText: "已有独立设置（1）" }).waitFor(WAIT);
    await picture("direct");
    await page.locator(".rule-item", { hasText: "张三" }).locator("button", { hasText: "设置" }).click();
    assert.equal(await page.locator('input[name="contact-tier"]').nth(2).isChecked(), true, "标准回复 is the stored tier");
    await typeInto(page.locator(".field", { hasText: "对方是谁" }).locator("input"), "同事");
    // Leaving with unsaved edits asks first.
    await page.locator(".detail-header button", { hasText: "← 返回" }).click();
    await page.locator(".dialog", { hasText: "当前修改尚未保存" }).locator("button", { hasText: "继续编辑" }).click();
    await page.locator("button", { hasText: "+ 添加定时计划" }).click();
    await page.locator(".schedule-card .field", { hasText: "备稿频率" }).locator("select").selectOption("interval");
    await typeInto(page.locator(".field", { hasText: "间隔分钟" }).locator("input"), "30");
    assert.equal(await page.locator(".field", { hasText: "间隔分钟" }).locator("input").inputValue(), "30");
    await picture("contact");
    const answer = saveAnswer();
    await page.locator(".detail-header button", { hasText: "保存更改" }).click();
    assert.equal((await (await answer).json()).ok, true);
    await page.getByText("「张三」的私聊规则已保存。").waitFor(WAIT);
    const entries = (await config()).conversations.filter((c) => c.conversationId === "c1");
    assert.equal(entries.length, 1);
    assert.equal(entries[0].profile.relation, "同事");
    assert.equal(entries[0].schedules[0].intervalMinutes, 30);
  });

  it("warns about a contact name that cannot be read from the screen", async (t) => {
    if (skip) return t.skip(skip);
    await page.locator(".rule-item", { hasText: "李" }).locator("button", { hasText: "设置" }).click();
    await page.locator(".notice", { hasText: "名称过短，无法自动识别" }).waitFor(WAIT);
    assert.equal(await page.locator(".save-outcome").count(), 0, "张三's saved note stays with 张三");
    await page.locator(".detail-header button", { hasText: "← 返回" }).click();
  });

  it("checks the group names, and saves a group plan's typed interval with its outcome in view", async (t) => {
    if (skip) return t.skip(skip);
    await tab("群聊规则");
    const emoji = page.locator(".rule-item", { hasText: "🎉🎉" });
    await emoji.waitFor(WAIT);
    assert.match(await emoji.innerText(), /无法识别/);
    await picture("groups");
    await page.locator(".rule-item", { hasText: "周报群" }).locator("button", { hasText: "设置" }).click();
    await page.locator("button", { hasText: "+ 添加定时计划" }).click();
    await page.locator(".schedule-form .field", { hasText: "备稿频率" }).locator("select").selectOption("interval");
    await typeInto(page.locator(".field", { hasText: "间隔分钟" }).locator("input"), "30");
    await picture("group");
    const answer = saveAnswer();
    await page.locator(".detail-header button", { hasText: "保存更改" }).click();
    assert.equal((await (await answer).json()).ok, true);
    const note = page.locator(".save-outcome", { hasText: "群聊规则已保存。" });
    await note.waitFor(WAIT);
    await inView(note);
    const rule = (await config()).groups.find((g) => g.conversationId === "g1@chatroom");
    assert.equal(rule.schedules[0].intervalMinutes, 30);
  });

  it("names the group rule that the assistant refused", async (t) => {
    if (skip) return t.skip(skip);
    // A pattern the browser's reader takes and the assistant's cannot compile (a repeat of more than 1000):
    // the one bound the page leaves to it.
    await typeInto(page.locator(".field", { hasText: "关键词监听" }).locator("textarea"), "/紧急{1001}/");
    const answer = saveAnswer();
    await page.locator(".detail-header button", { hasText: "保存更改" }).click();
    assert.equal((await (await answer).json()).ok, false);
    const box = page.locator(".save-outcome .error-box");
    await box.waitFor(WAIT);
    assert.match(await box.innerText(), /回复助手拒绝了对「周报群的群聊规则」的修改/);
    await inView(box);
    assert.deepEqual(await rawEnglish(), []);
    await picture("group-refused");
    await toList();
  });

  it("saves the group defaults at the foot of a long page with the outcome in view, and refuses 9 tasks", async (t) => {
    if (skip) return t.skip(skip);
    await toList();
    const card = page.locator(".card", { hasText: "全局群聊默认参数" });
    await card.locator("summary").click();
    await typeInto(card.locator(".field", { hasText: "全局并发上限" }).locator("input"), "9");
    await card.getByText("请输入 1–3 之间的整数。").waitFor();
    assert.equal(await card.locator("button", { hasText: "保存全局默认参数" }).isDisabled(), true);
    await typeInto(card.locator(".field", { hasText: "全局并发上限" }).locator("input"), "2");
    await typeInto(card.locator(".field", { hasText: "聚合等待" }).locator("input"), "20");
    const answer = saveAnswer();
    await card.locator("button", { hasText: "保存全局默认参数" }).click();
    assert.equal((await (await answer).json()).ok, true);
    const note = card.locator(".save-outcome", { hasText: "全局群聊默认参数已保存。" });
    await note.waitFor(WAIT);
    await inView(note);
    const defaults = (await config()).groupDefaults;
    assert.equal(defaults.maxConcurrentTasks, 2);
    assert.equal(defaults.aggregateWaitSeconds, 20);
  });

  it("shows no raw English on any of the four tabs", async (t) => {
    if (skip) return t.skip(skip);
    await toList();
    for (const label of ["私聊规则", "群聊规则", "全局与模板", "模型与资料源"]) {
      await tab(label);
      await page.locator(".assistant-page .card").first().waitFor();
      assert.deepEqual(await rawEnglish(), [], label);
    }
    await tab("全局与模板");
    await picture("global");
    assert.deepEqual(errors, []);
  });
});

// Rules whose group, source or tier the page no longer offers: set up through the assistant's own
// configuration, then met in a window opened afresh (the page reads the configuration once per mount).
describe("rules the user can no longer see elsewhere stay in view and can be undone", () => {
  let remote;

  /** fake-remote-mcp on a free port; resolves with its address. */
  function startRemote() {
    remote = spawn("python3", [path.join(repo, "testing", "fake_remote_mcp.py")], { stdio: ["pipe", "pipe", "inherit"] });
    const lines = createInterface({ input: remote.stdout });
    return new Promise((resolve, reject) => {
      lines.once("line", (line) => resolve("http://127.0.0.1:" + line.split(" ")[1]));
      remote.once("exit", (code) => reject(new Error(`fake-remote-mcp ended (${code})`)));
    });
  }

  before(async () => {
    if (skip) return;
    const address = await startRemote();
    // The server lists one read-only tool, one that may change data and one new tool; "orders.old" is gone.
    const tools = [
      { name: "orders.get", description: "查询订单", annotations: { readOnlyHint: true } },
      { name: "orders.delete", description: "删除订单", annotations: { destructiveHint: true } },
      { name: "orders.new", description: "新工具", annotations: { readOnlyHint: true } },
      { name: LONG_TOOL, description: "按客户编号查询", annotations: { readOnlyHint: true } },
    ];
    await fetch(address + "/_fake/script", { method: "POST", body: JSON.stringify({ servers: { "/a": { "tools/list": { result: { tools } } } } }) });
    const now = await config();
    const crm = {
      id: "crm", name: "客户系统", enabled: true, transport: "streamable-http", url: address + "/a", authType: "none",
      allowedTools: ["orders.get", "orders.delete", "orders.old"], timeoutSeconds: 10, maxRetries: 0, maxCallsPerRun: 3, maxResponseBytes: 16384,
    };
    const linked = (e) => ({ ...e, externalMcpIds: ["crm"] });
    const gone = {
      conversationId: "g9@chatroom", enabled: true, mentionMe: true, mentionAll: false, replyToMe: true, keywords: [], vipSenders: [],
      schedules: [], stylePreset: "default", stylePrompt: "", crossScope: "only_current", allowedConversations: [],
    };
    const got = await driver.callApp("ReplyAssistantService", "SaveConfig", {
      externalMcps: [crm],
      conversations: [
        ...(now.conversations ?? []).map((c) => (c.conversationId === "c1" ? linked(c) : c)),
        { sourceId: "wechat", conversationId: "c2", tier: "local", profile: {}, externalMcpIds: ["gone"] },
        { sourceId: "other", conversationId: "o1", tier: "cloud", profile: {} },
      ],
      groups: [...(now.groups ?? []).map((g) => (g.conversationId === "g1@chatroom" ? linked(g) : g)), gone],
      plans: [{ id: "p1", kind: "direct", displayName: "客户周报", enabled: true, profile: {}, externalMcpIds: ["crm"] }],
    });
    assert.equal(got.ok, true, JSON.stringify(got));
    await browser.close();
    ({ browser, page, errors } = await driver.openSettings({ viewport: VIEWPORT, pastGuide: true }));
    await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  }, { timeout: 240_000 });

  after(() => remote?.kill());
  // The detail's save button once it can be clicked: a save's answer is awaited only from then on.
  const enabledSave = () => page.locator(".detail-header button:not([disabled])", { hasText: "保存更改" });

  it("lists an enabled group rule whose group left the synced list by its id, pauses it and removes it", async (t) => {
    if (skip) return t.skip(skip);
    await tab("群聊规则");
    const item = page.locator(".rule-item", { hasText: "g9@chatroom" });
    // Marked once the list is read: before, nothing says whether the group is synced.
    await item.filter({ hasText: "未在已同步群聊中" }).waitFor(WAIT);
    assert.match(await item.innerText(), /@我 · 引用我 · 未在已同步群聊中/);
    await item.locator("button", { hasText: "设置" }).click();
    await page.locator(".detail-actions .switch input:not([disabled])").waitFor({ state: "attached", ...WAIT });
    await page.locator(".detail-actions .switch", { hasText: "已启用" }).click();
    await page.locator(".detail-actions .switch", { hasText: "已暂停" }).waitFor(WAIT);
    await enabledSave().waitFor(WAIT);
    let answer = saveAnswer();
    await enabledSave().click();
    assert.equal((await (await answer).json()).ok, true);
    await page.locator(".save-outcome", { hasText: "群聊规则已保存。" }).waitFor(WAIT);
    assert.equal((await config()).groups.find((g) => g.conversationId === "g9@chatroom").enabled, false);
    await page.locator("button", { hasText: "删除规则" }).click();
    answer = saveAnswer();
    await page.locator(".dialog", { hasText: "删除群聊规则" }).locator("button", { hasText: "确认删除" }).click();
    assert.equal((await (await answer).json()).ok, true);
    await page.getByText("已删除「g9@chatroom」的群聊规则。").waitFor(WAIT);
    assert.equal(await page.locator(".rule-item", { hasText: "g9@chatroom" }).count(), 0);
    assert.equal((await config()).groups.some((g) => g.conversationId === "g9@chatroom"), false);
  });

  it("shows the allowed tools the server no longer offers for use, saves what is ticked, and counts usable tools", async (t) => {
    if (skip) return t.skip(skip);
    await tab("模型与资料源");
    const row = page.locator(".source-row", { hasText: "客户系统" });
    await row.waitFor(WAIT);
    assert.match(await row.innerText(), /已启用 · 3 个可用工具/);
    await row.locator("button", { hasText: "编辑" }).click();
    const editor = page.locator(".source-editor");
    await editor.locator("button", { hasText: "读取可用工具" }).click();
    const tool = (name) => editor.locator(".tool-row", { hasText: name });
    await tool("orders.old").waitFor(WAIT);
    // At 800×600 the long tool name wraps inside the list: nothing scrolls the window sideways.
    await page.setViewportSize({ width: 800, height: 600 });
    await tool(LONG_TOOL).scrollIntoViewIfNeeded();
    assert.deepEqual(await sideways(), [], "scrolls sideways at 800×600");
    await picture("source-tools-800", { width: 800, height: 600 });
    await page.setViewportSize(VIEWPORT);
    const states = [];
    for (const name of ["orders.get", "orders.delete", "orders.new", "orders.old"]) states.push([name, await tool(name).locator("input").isChecked()]);
    assert.deepEqual(states, [["orders.get", true], ["orders.delete", true], ["orders.new", false], ["orders.old", true]]);
    assert.match(await tool("orders.delete").innerText(), /非只读\/已禁止/);
    assert.match(await tool("orders.old").innerText(), /远端已不再提供/);
    await tool("orders.old").locator("input").click();
    const answer = saveAnswer();
    await editor.locator("button", { hasText: "保存服务" }).click();
    assert.equal((await (await answer).json()).ok, true);
    await editor.waitFor({ state: "detached", ...WAIT });
    assert.deepEqual((await config()).externalMcps.find((s) => s.id === "crm").allowedTools, ["orders.get", "orders.delete"]);
    assert.match(await row.innerText(), /已启用 · 1 个可用工具/);
  });

  it("removing the source asks first, then drops its links from contacts, groups and plans in the same save", async (t) => {
    if (skip) return t.skip(skip);
    await page.locator(".source-row", { hasText: "客户系统" }).locator("button", { hasText: "移除" }).click();
    const dialog = page.locator(".dialog", { hasText: "移除外部资料源" });
    await dialog.waitFor(WAIT);
    assert.match(await dialog.innerText(), /将移除「客户系统」。3 条规则关联了它/);
    const answer = saveAnswer();
    await dialog.locator("button", { hasText: "确认移除" }).click();
    assert.equal((await (await answer).json()).ok, true);
    await page.locator(".save-outcome", { hasText: "已移除外部资料源。" }).waitFor(WAIT);
    const now = await config();
    const links = (list, key) => list.filter((e) => (e.externalMcpIds ?? []).includes("crm")).map((e) => e[key]);
    assert.deepEqual([links(now.conversations, "conversationId"), links(now.groups, "conversationId"), links(now.plans ?? [], "id")], [[], [], []]);
    assert.equal(now.plans.length, 1, "the plan itself stays");
    await tab("私聊规则");
    const zhang = page.locator(".rule-item", { hasText: "张三" });
    await zhang.waitFor(WAIT);
    assert.doesNotMatch(await zhang.innerText(), /资料源/);
  });

  it("reads a contact's tier 'local', shows its link to a missing source to remove, and keeps every entry's source", async (t) => {
    if (skip) return t.skip(skip);
    await page.locator(".segmented button", { hasText: "全部联系人（2）" }).waitFor(WAIT);
    assert.equal(await page.locator(".rule-item", { hasText: "o1" }).count(), 0, "another source's entry is no WeChat contact");
    const li = page.locator(".rule-item", { hasText: "李" });
    assert.match(await li.innerText(), /本地模型（尚未支持） · 1 个资料源/);
    await li.locator("button", { hasText: "设置" }).click();
    const local = page.locator(".choice-list label", { hasText: "本地模型（尚未支持）" }).locator("input");
    assert.equal(await local.isChecked(), true);
    const link = page.locator(".source-picker label", { hasText: "gone（资料源已不存在）" }).locator("input");
    assert.equal(await link.isChecked(), true);
    await link.click();
    await typeInto(page.locator(".field", { hasText: "对方是谁" }).locator("input"), "客户");
    await enabledSave().waitFor(WAIT);
    const answer = saveAnswer();
    await enabledSave().click();
    assert.equal((await (await answer).json()).ok, true);
    await page.getByText("「李」的私聊规则已保存。").waitFor(WAIT);
    const entries = Object.fromEntries((await config()).conversations.map((c) => [c.conversationId, c]));
    assert.deepEqual(
      [entries.c2.tier, entries.c2.sourceId, entries.c2.externalMcpIds ?? [], entries.c2.profile.relation, entries.o1.sourceId],
      ["local", "wechat", [], "客户", "other"],
    );
    assert.deepEqual(errors, []);
  });
});

describe("the rule lists while the data service's directory is still building", () => {
  /** Tells the scene to make the directory a building or a complete one. */
  function directory(state) {
    const answered = new Promise((resolve) => sceneLines.once("line", (line) => resolve(JSON.parse(line))));
    scene.stdin.write("directory-" + state + "\n");
    return answered;
  }
  const unsynced = () => page.locator(".rule-item", { hasText: "未在已同步群聊中" });

  before(async () => {
    if (skip) return;
    // A group and a contact the lists no longer hold; the data service still names both by their ids.
    const now = await config();
    const got = await driver.callApp("ReplyAssistantService", "SaveConfig", {
      conversations: [...(now.conversations ?? []), { sourceId: "wechat", conversationId: "c7", tier: "cloud", profile: {} }],
      groups: [...(now.groups ?? []), {
        conversationId: "g7@chatroom", enabled: true, mentionMe: true, mentionAll: false, replyToMe: false, keywords: [], vipSenders: [],
        schedules: [], stylePreset: "default", stylePrompt: "", crossScope: "only_current", allowedConversations: [],
      }],
    });
    assert.equal(got.ok, true, JSON.stringify(got));
    await browser.close();
    ({ browser, page, errors } = await driver.openSettings({ viewport: VIEWPORT, pastGuide: true }));
    await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  }, { timeout: 240_000 });

  it("names a configured conversation no longer listed as the data service names it by id", async (t) => {
    if (skip) return t.skip(skip);
    await page.locator(".rule-item", { hasText: "老王" }).waitFor(WAIT);
    assert.equal(await page.locator(".rule-item .rule-name", { hasText: /^c7$/ }).count(), 0);
    await tab("群聊规则");
    const gone = page.locator(".rule-item", { hasText: "旧项目群" });
    await gone.filter({ hasText: "未在已同步群聊中" }).waitFor(WAIT);
    assert.match(await gone.innerText(), /@我 · 未在已同步群聊中/);
    assert.equal(await page.locator(".rule-item .rule-name", { hasText: /^g7@chatroom$/ }).count(), 0);
  });

  it("keeps the names last read, marks nothing unsynced and reads again by itself once the directory is ready", async (t) => {
    if (skip) return t.skip(skip);
    assert.deepEqual(await directory("building"), { directory: "building" });
    await page.locator(".card", { hasText: "群聊自动草稿" }).getByRole("button", { name: "刷新群聊" }).click();
    await page.locator(".notice", { hasText: "群聊目录仍在建立，本页会每隔几秒自动重新读取，建好后列表即完整。" }).waitFor(WAIT);
    await page.locator(".rule-item", { hasText: "周报群" }).waitFor(WAIT);
    await page.locator(".rule-item", { hasText: "旧项目群" }).waitFor(WAIT);
    assert.equal(await unsynced().count(), 0, await page.locator(".content").innerText());
    await picture("groups-directory-building");

    // Opened again while the directory builds: the contact list read before stays, named.
    await tab("私聊规则");
    await page.locator(".notice", { hasText: "联系人目录仍在建立，本页会每隔几秒自动重新读取，建好后列表即完整。" }).waitFor(WAIT);
    await page.locator(".rule-item", { hasText: "张三" }).waitFor(WAIT);
    assert.equal(await page.locator(".rule-item .rule-name", { hasText: /^c1$/ }).count(), 0);
    await picture("direct-directory-building");

    // Nobody clicks 刷新: the list reads again until the directory is complete.
    assert.deepEqual(await directory("ready"), { directory: "ready" });
    await page.locator(".notice", { hasText: "联系人目录仍在建立" }).waitFor({ state: "detached", ...WAIT });
    await tab("群聊规则");
    await unsynced().filter({ hasText: "旧项目群" }).waitFor(WAIT);
    assert.equal(await page.locator(".notice", { hasText: "群聊目录仍在建立" }).count(), 0);
    assert.deepEqual(errors, []);
  });
});

describe("a data source the assistant refuses to save", () => {
  it("says 保存失败： and why beside 保存服务, and keeps the editor open", async (t) => {
    if (skip) return t.skip(skip);
    await tab("模型与资料源");
    await page.locator("button", { hasText: "+ 添加资料源" }).click();
    const editor = page.locator(".source-editor");
    await typeInto(editor.locator(".field", { hasText: "资料源名称" }).locator("input"), "库存系统");
    await typeInto(editor.locator(".field", { hasText: "服务连接地址" }).locator("input"), "https://127.0.0.1:1/mcp");
    await editor.locator("button", { hasText: "自定义请求头" }).click();
    // A header name with a space: the page leaves that check to the assistant.
    await typeInto(editor.locator(".field", { hasText: "请求头名称" }).locator("input"), "X Api Key");
    await typeInto(editor.locator(".field", { hasText: "密钥" }).locator("input"), "key-123456789");
    const answer = saveAnswer();
    await editor.locator("button", { hasText: "保存服务" }).click();
    assert.equal((await (await answer).json()).ok, false);
    const box = page.locator(".save-outcome .error-box");
    await box.waitFor(WAIT);
    assert.match(await box.innerText(), /^保存失败：回复助手拒绝了对「外部资料源」的修改/);
    await inView(box);
    assert.equal(await editor.isVisible(), true);
    await picture("source-refused");
    await editor.locator("button", { hasText: "取消" }).click();
    assert.deepEqual(errors, []);
  });
});
