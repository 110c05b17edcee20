// The managed settings window as a new user walks it, in headless Chromium against the real programs: the
// host with its children and the fakes of testing/, the settings app in managed mode and the input method
// under its sim host (testing/serve_settings_pages.py starts them). The pages are the ones built from this
// folder, served on the settings app's own address; every call goes to the real settings app. Screenshots of
// every page in both palettes land in the artifacts folder ("managed-walk").
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { createInterface } from "node:readline";
import { TEST_TIMEOUT, artifacts, buildSettingsPages, frontend, launchBrowser, newPage, serveFiles } from "./setup.mjs";

const program = process.env.QUORNELL_SETTINGS_PROGRAM || "";
const SERVE = path.resolve(frontend, "../../../testing/serve_settings_pages.py");
const SHOTS = path.join(artifacts, "managed-walk");
// Every wait ends at its event. The input method deploys Rime when it starts, which on loaded cores with
// sanitizer-built programs can take minutes, so the bound is generous.
const WAIT = { timeout: 180_000 };

/** The programs behind the window: one JSON line each way with serve_settings_pages.py. */
class Programs {
  async start() {
    this.proc = spawn(process.env.QUORNELL_PYTHON || "python3", [SERVE, "--bin", path.dirname(program)], {
      stdio: ["pipe", "pipe", "inherit"],
    });
    this.lines = createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
    return this.next();
  }
  async next() {
    const { value, done } = await this.lines.next();
    if (done) throw new Error("serve_settings_pages.py ended");
    return JSON.parse(value);
  }
  async do(what) {
    this.proc.stdin.write(JSON.stringify({ do: what }) + "\n");
    const answer = await this.next();
    assert.equal(answer.ok, true, JSON.stringify(answer));
    return answer;
  }
  stop() {
    if (!this.proc) return Promise.resolve();
    return new Promise((resolve) => {
      this.proc.once("exit", resolve);
      this.proc.stdin.end();
    });
  }
}

let browser;
let dist;
let programs;
let url = "";
let simSocket = "";
let skip = "";

before(async () => {
  if (!program) {
    skip = "QUORNELL_SETTINGS_PROGRAM is not set";
    return;
  }
  programs = new Programs();
  const first = await programs.start();
  if (first.skip) {
    skip = first.skip;
    return;
  }
  assert.ok(first.url, JSON.stringify(first));
  url = first.url;
  simSocket = first.simSocket;
  dist = mkdtempSync(path.join(tmpdir(), "quornell-newuser-"));
  await buildSettingsPages(dist);
  browser = await launchBrowser();
  mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  await browser?.close();
  await programs?.stop();
  if (dist) rmSync(dist, { recursive: true, force: true });
});

/** The window on the settings app's address, its files from this build; the guide closed when it opened. */
async function openWindow() {
  const { context, page, errors } = await newPage(browser, { viewport: { width: 1280, height: 800 } });
  await serveFiles(page, { origin: new URL(url).origin, root: dist });
  await page.goto(url);
  await page.locator(".managed-window").waitFor(WAIT);
  await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).waitFor(WAIT);
  // The guide opens by itself only in the render that marks the first setup snapshot as read: once the mark
  // is there, the guide is open or will not open by itself. Closed by the user unless the window closed it.
  await page.locator("main.content[data-setup-read]").waitFor({ state: "attached", ...WAIT });
  const overlay = page.locator(".guide-overlay");
  const end = Date.now() + WAIT.timeout;
  while ((await overlay.count()) > 0) {
    if (Date.now() > end) throw new Error("the guide's overlay did not close");
    await overlay.getByRole("button", { name: "退出引导" }).click({ timeout: 2_000 }).catch(() => undefined);
  }
  return { context, page, errors };
}

const nav = (page, label) => page.locator(".sidebar").getByRole("button", { name: label, exact: true }).click();

/** Texts of three or more English words in a row on the visible page (closed disclosures excluded). */
async function rawEnglish(page) {
  const text = await page.locator("main.content").innerText();
  return text.match(/[A-Za-z]+(?:[ :,]+[A-Za-z]+){2,}/g) ?? [];
}

/** The page in both palettes, at its whole length (the content area unrolled for the picture). */
async function shotThemes(page, name) {
  const unrolled = await page.addStyleTag({ content: ".window { height: auto !important; min-height: 100vh; } .window .content { overflow: visible !important; }" });
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await page.screenshot({ path: path.join(SHOTS, `${name}-${theme}.png`), fullPage: true });
  }
  await unrolled.evaluate((el) => el.remove());
}

/** Types `text` into `input` key by key, after selecting what it holds. */
async function typeInto(page, input, text) {
  await input.click();
  await input.press("ControlOrMeta+A");
  await page.keyboard.type(text);
}

/** Types `text` into one of the input method's fields until the field holds it. An answer of the input
 * method later than the window's poll bound leaves its fields disabled and empty until the next answer
 * (on loaded cores that is every few seconds), and keys pressed meanwhile land nowhere: a person sees the
 * text missing and types it again. */
async function typeIntoSetting(page, input, text) {
  for (const end = Date.now() + WAIT.timeout; ; ) {
    await typeInto(page, input, text);
    if ((await input.inputValue()) === text) return;
    assert.ok(Date.now() < end, `the field did not take "${text}"`);
  }
}

/** Waits until the 候选字号 field is editable and shows `value`. */
const fontPointShows = (page, value) =>
  page.waitForFunction((v) => {
    const input = document.querySelector('[data-field="fontPoint"] input');
    return !!input && !input.disabled && input.value === v;
  }, value, WAIT);

/** One request to the input method's sim host; resolves with its answer. */
function simRequest(request) {
  return new Promise((resolve, reject) => {
    let buffer = "";
    const conn = net.createConnection(simSocket, () => conn.write(JSON.stringify(request) + "\n"));
    conn.setTimeout(30_000, () => conn.destroy(new Error("the sim host did not answer")));
    conn.on("data", (chunk) => {
      buffer += chunk;
      if (!buffer.includes("\n")) return;
      conn.end();
      resolve(JSON.parse(buffer.slice(0, buffer.indexOf("\n"))));
    });
    conn.on("error", reject);
  });
}

/**
 * Waits for the input method to report the save applied. The sim's clock stands still unless it is moved:
 * time passes between the page's reads of the operation, 200 ms at a time, as it does on a real machine.
 */
async function appliedWhileTimePasses(page) {
  const applied = page.locator(".operation-line", { hasText: "已生效，下次打字即使用新设置" });
  for (const end = Date.now() + 60_000; !(await applied.isVisible()); ) {
    assert.ok(Date.now() < end, "the save was not applied: " + (await page.locator(".ime-page").innerText()));
    const read = page.waitForResponse((r) => r.url().endsWith("/api/call") && /"InputMethod(Operation|Settings)"/.test(r.request().postData() || ""), WAIT);
    assert.equal((await simRequest({ cmd: "clock.advance", ms: 200 })).ok, true);
    await read;
  }
}

describe("the managed window as a new user walks it", () => {
  it("holds the composed sections on 微信同步, 状态与维护 and 关于, its pages speak Chinese, 立即同步 is accepted", TEST_TIMEOUT, async (t) => {
    if (skip) return t.skip(skip);
    const { context, page, errors } = await openWindow();
    // The brand mark, not a letter.
    assert.equal(await page.locator(".sidebar-brand svg").count(), 1);
    assert.equal((await page.locator(".sidebar-brand").innerText()).trim(), "Quornell");
    const english = {};

    await nav(page, "微信同步");
    await page.locator(".wechat-page .card", { hasText: "微信 · 同步阶段" }).waitFor(WAIT);
    const advanced = page.locator(".wechat-page details", { hasText: "高级：数据目录、本地检索模型与索引" });
    await advanced.locator("summary").click();
    await advanced.locator(".card", { hasText: "数据目录" }).first().waitFor();
    await advanced.locator(".card", { hasText: "本地智能搜索组件" }).waitFor();
    const syncNow = page.locator(".wechat-page").getByRole("button", { name: "立即同步" });
    await syncNow.click();
    await page.waitForFunction(() => {
      const b = [...document.querySelectorAll(".wechat-page button")].find((x) => x.textContent === "立即同步");
      return b && !b.disabled;
    });
    assert.equal(await page.locator(".wechat-page .error-box").count(), 0, await page.locator(".wechat-page").innerText());
    english.wechat = await rawEnglish(page);
    await shotThemes(page, "wechat");

    await nav(page, "状态与维护");
    const environment = page.locator(".diagnostics-page details", { hasText: "组件环境与后台日志" });
    await environment.waitFor(WAIT);
    await environment.locator("summary").click();
    await environment.locator(".card", { hasText: "组件状态" }).waitFor();
    await environment.locator(".card", { hasText: "后台服务日志（末尾）" }).waitFor();
    await page.locator(".diagnostics-page .step-row").first().waitFor(WAIT);
    english.diagnostics = await rawEnglish(page);
    await shotThemes(page, "diagnostics");

    await nav(page, "关于");
    const about = page.locator(".general-page .card", { hasText: "关于 Quornell" });
    await about.waitFor(WAIT);
    for (const label of ["版本", "运行方式", "发送方式", "版本与服务状态"]) assert.match(await about.innerText(), new RegExp(label));
    english.general = await rawEnglish(page);
    await shotThemes(page, "general");

    // A search for a name no record carries says so.
    await nav(page, "生成记录");
    await typeInto(page, page.locator(".history-page input[type=search]"), "没有这个人");
    await page.locator(".history-page", { hasText: "当前筛选无结果" }).waitFor(WAIT);
    await page.locator(".history-page input[type=search]").fill("");
    for (const [label, name, ready] of [
      ["生成记录", "history", ".history-page :is(.empty-state, .history-row)"],
      ["回复助手", "assistant", ".assistant-page"],
      ["输入法", "input-method", '[data-field="fontPoint"] input:not([disabled])'],
    ]) {
      await nav(page, label);
      await page.locator(ready).first().waitFor(WAIT);
      english[name] = await rawEnglish(page);
      await shotThemes(page, name);
    }
    await page.locator(".account-entry").click();
    await page.locator(".account-page").waitFor();
    await shotThemes(page, "account");
    // An assistant state slower than the window's poll bound reads as no account for a moment, and that
    // closes the account page: it is opened again until its 返回 is clicked.
    const end = Date.now() + WAIT.timeout;
    while (!(await page.locator(".account-page").getByRole("button", { name: "返回", exact: true }).click({ timeout: 5_000 }).then(() => true, () => false))) {
      if (Date.now() > end) throw new Error("the account page's 返回 could not be clicked");
      if (!(await page.locator(".account-page").isVisible())) await page.locator(".account-entry").click({ timeout: 5_000 }).catch(() => undefined);
    }
    await nav(page, "状态与维护");
    await page.locator(".diagnostics-page").getByRole("button", { name: "设置引导" }).click();
    await page.locator(".guide-overlay").waitFor();
    await shotThemes(page, "guide");
    english.guide = await rawEnglish(page);

    // Program and product names stand in Latin letters; no sentence does.
    for (const [name, found] of Object.entries(english)) assert.deepEqual(found, [], `${name}: ${found.join(" | ")}`);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("saves 候选字号 twice in a row; both saves end, the page stays editable", TEST_TIMEOUT, async (t) => {
    if (skip) return t.skip(skip);
    const { context, page, errors } = await openWindow();
    await nav(page, "输入法");
    const row = page.locator('[data-field="fontPoint"]');
    const size = row.locator("input");
    await page.waitForFunction(() => document.querySelector('[data-field="fontPoint"] input')?.disabled === false, null, WAIT);
    for (const value of ["18", "20"]) {
      await typeIntoSetting(page, size, value);
      // The click waits for 保存并应用 to be enabled: a page locked after the first save never gets there.
      const save = row.getByRole("button", { name: "保存并应用" });
      const accepted = page.waitForResponse((r) => r.url().endsWith("/api/call") && (r.request().postData() || "").includes('"InputMethodSave"'), WAIT);
      await save.click();
      assert.equal((await (await accepted).json()).ok, true);
      // The page follows this save now, not the one before it.
      await page.waitForFunction(() => document.querySelector(".operation-line")?.textContent !== "已生效，下次打字即使用新设置", null, WAIT);
      await appliedWhileTimePasses(page);
      // The edit is saved: the row holds the new value with nothing left to save.
      await row.getByRole("button", { name: "放弃" }).waitFor({ state: "detached", ...WAIT });
      await fontPointShows(page, value);
    }
    await page.locator("summary", { hasText: "高级：词库维护" }).click();
    // Nothing is in progress any more: the maintenance buttons are offered again.
    await page.waitForFunction(() => [...document.querySelectorAll(".ime-page button")].some((b) => b.textContent === "刷新词库配置…" && !b.disabled), null, WAIT);
    assert.deepEqual(await rawEnglish(page), []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the partial-sync notice for a partly synced store", TEST_TIMEOUT, async (t) => {
    if (skip) return t.skip(skip);
    await programs.do("partial-sync");
    const { context, page } = await openWindow();
    await nav(page, "微信同步");
    await page.locator(".wechat-page .card", { hasText: "部分同步，存在隔离会话" }).first().waitFor(WAIT);
    await nav(page, "状态与维护");
    await page.locator(".diagnostics-page").getByRole("button", { name: "设置引导" }).click();
    // The guide shows the dashboard's own notice: the isolated conversations counted, and where the others stand.
    const notice = page.locator(".guide-overlay .notice", { hasText: "部分同步，存在隔离会话（2 个会话）。" });
    await notice.waitFor(WAIT);
    assert.match(await notice.innerText(), /正常会话的同步进展见“正常会话覆盖至”。/);
    await shotThemes(page, "guide-partial");
    await context.close();
  });

  it("says on 状态与维护 that drafting waits while the progress file is refused, and not once it is moved aside and the assistant takes it by itself", TEST_TIMEOUT, async (t) => {
    if (skip) return t.skip(skip);
    const { path: file } = await programs.do("damage-progress");
    const { context, page, errors } = await openWindow();
    await nav(page, "状态与维护");
    const line = page.locator(".diagnostics-page .state-paused");
    await line.waitFor(WAIT);
    const text = await line.innerText();
    assert.match(text, /^自动起草私聊回复已暂停，因为回复助手的状态无法使用/);
    assert.ok(text.includes(`消息进度文件「${file}」已损坏`), text);
    await shotThemes(page, "state-paused");
    await programs.do("mend-progress");
    await line.waitFor({ state: "detached", ...WAIT });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("says when a given-up assistant is tried again, and its restart in the guide brings it back at once", TEST_TIMEOUT, async (t) => {
    if (skip) return t.skip(skip);
    assert.deepEqual((await programs.do("give-up-assistant")).givenUp, ["assistant"]);
    const { context, page, errors } = await newPage(browser, { viewport: { width: 1280, height: 800 } });
    await serveFiles(page, { origin: new URL(url).origin, root: dist });
    await page.goto(url);
    // Without the assistant nothing says whether anyone is logged in: the window says that it is down and
    // offers the restart, and neither the guide nor the login entry claims a logged-out account.
    const silent = page.locator(".assistant-silent");
    await silent.getByText("回复助手已停止").waitFor(WAIT);
    // The window opens on 状态与维护, offered while nobody is known to be logged in: the notice points at the
    // restart card there instead of holding a second restart of its own.
    const restart = page.locator(".host-restart").filter({ visible: true });
    await restart.getByRole("button", { name: "重启后台组件…" }).waitFor(WAIT);
    // The page says when the host tries it again, once, beside its one restart.
    const said = await page.locator(".content").innerText();
    assert.equal(said.split("Quornell 会在约 5 分钟后自动重新尝试。").length - 1, 1, said);
    assert.equal(await page.getByRole("button", { name: "重启后台组件…" }).filter({ visible: true }).count(), 1);
    assert.equal(await page.locator(".setup-guide").count(), 0);
    assert.equal(await page.locator(".sidebar .nav-entry", { hasText: "登录 Quornell" }).count(), 0);
    await shotThemes(page, "given-up");
    await restart.getByRole("button", { name: "重启后台组件…" }).click();
    await page.getByRole("button", { name: "确认重启" }).click();
    // Back, the assistant reports the account logged in again and the window's pages return (状态与维护 is
    // offered all along).
    await page.locator(".sidebar .account-entry").waitFor(WAIT);
    await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).waitFor(WAIT);
    assert.deepEqual((await programs.do("host-status")).status.givenUp, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("after a reload says once that the session ended, and no page claims a fault", TEST_TIMEOUT, async (t) => {
    if (skip) return t.skip(skip);
    const { context, page, errors } = await openWindow();
    await nav(page, "输入法");
    await page.locator('[data-field="fontPoint"] input').waitFor(WAIT);
    await page.reload();
    await page.locator(".session-ended").waitFor(WAIT);
    // The first refused call replaced the whole window: no page is left to claim a fault of its own.
    const text = await page.locator("body").innerText();
    assert.equal(text.split("会话已失效，请从 Quornell 重新打开设置。").length - 1, 1, text);
    for (const claim of ["登录 Quornell", "请重新打开 Quornell", "请在系统设置中启用并切换一次", "当前输入法版本尚不支持", "无法读取"]) {
      assert.equal(text.includes(claim), false, `${claim} in ${text}`);
    }
    await shotThemes(page, "session-ended");
    assert.deepEqual(errors, []);
    await context.close();
  });
});
