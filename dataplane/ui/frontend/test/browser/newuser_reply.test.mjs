// The reply-assistant pages as a new user meets them, in headless Chromium against the real programs: the
// host with its children, the settings app and the assistant, on the demo's world (testing/reply_pages_scene.py:
// its configuration, fake-sync's contact and group lists). Clicks and typing go key by key; every wait is
// on the page or an answer, never on time.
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
/** Sentences of English (three words in a row) in the visible content: a raw program error. */
async function rawEnglish() {
  const text = await page.locator(".content").innerText();
  return text.split("\n").filter((line) => /[A-Za-z]{2,}[ :]+[a-z]{2,} +[a-z]{2,}/.test(line));
}
/** With QUORNELL_REPLY_SHOTS, the whole page in both palettes as reply-<name>-light.png and reply-<name>-dark.png there. */
async function picture(name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  // The pages scroll inside the window's content pane: a window as tall as that content shows all of it.
  const tall = await page.evaluate(() => {
    const pane = document.querySelector(".content");
    return Math.max(document.documentElement.scrollHeight, pane ? pane.scrollHeight + pane.getBoundingClientRect().top : 0);
  });
  await page.setViewportSize({ width: VIEWPORT.width, height: Math.max(VIEWPORT.height, Math.ceil(tall)) });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    await page.screenshot({ path: path.join(shots, `reply-${name}-${theme}.png`), fullPage: true });
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
  await page.setViewportSize(VIEWPORT);
}

describe("the reply-assistant pages of a new user", () => {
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
    // A pattern the assistant cannot compile: the one bound the page leaves to it.
    await typeInto(page.locator(".field", { hasText: "关键词监听" }).locator("textarea"), "/(紧急/");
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
