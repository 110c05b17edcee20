// The built settings page and the shell's modules in headless Chromium. The program is played by a scripted
// bridge behind page.route: it serves the page files and answers /api/call as the settings program would.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, existsSync, watch } from "node:fs";
import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { ACTION_TIMEOUT, TEST_TIMEOUT, artifacts, buildPage, frontend, here, launchBrowser, newPage, serveFiles } from "./setup.mjs";

const dist = process.env.QUORNELL_FRONTEND_DIST || path.join(frontend, "dist");
const ORIGIN = "http://127.0.0.1:4173";
const TOKEN = "9f".repeat(32);

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

/** Plays the settings program: records every call and answers by script; unscripted calls are held. */
class Bridge {
  constructor() {
    this.calls = [];
    this.script = new Map();
    this.waiters = [];
  }
  /** `reply` returns the answer body, or undefined to hold the call until its respond() is used. */
  on(method, reply) {
    this.script.set(method, reply);
  }
  methods() {
    return this.calls.map((c) => c.method);
  }
  /** Resolves with the first call of `method` after `from` calls. */
  next(method, from = 0) {
    const found = this.calls.slice(from).find((c) => c.method === method);
    if (found) return Promise.resolve(found);
    const d = deferred();
    this.waiters.push({ method, from, resolve: d.resolve });
    return d.promise;
  }
  async handle(route) {
    const request = route.request();
    const body = JSON.parse(request.postData() || "{}");
    const record = {
      service: body.service,
      method: body.method,
      args: body.args,
      token: request.headers()["x-quornell-token"],
      respond: (answer) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) }),
    };
    this.calls.push(record);
    const index = this.calls.length - 1;
    this.waiters = this.waiters.filter((w) => {
      if (w.method !== record.method || index < w.from) return true;
      w.resolve(record);
      return false;
    });
    const reply = this.script.get(record.method);
    const answer = reply ? reply(record.args) : undefined;
    if (answer !== undefined) await record.respond(answer);
  }
}

/** Serves the page files of `root` on `origin`; calls go to the scripted bridge, or on to the program without one. */
function serve(page, root, bridge, origin = ORIGIN) {
  return serveFiles(page, {
    origin,
    root,
    api: bridge ? (route, url) => (url.pathname === "/api/call" ? bridge.handle(route) : false) : undefined,
    notFound: { contentType: "application/json", body: '{"ok":false,"error":"not found"}' },
  });
}

const ok = (result = null) => ({ ok: true, result });
const fail = (error) => ({ ok: false, error });
const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
const LIGHT_BG = "rgb(246, 246, 248)";
const DARK_BG = "rgb(23, 23, 27)";

let browser;
let harness;

before(async () => {
  assert.ok(existsSync(path.join(dist, "index.html")), `the built page is missing: ${dist}`);
  harness = mkdtempSync(path.join(tmpdir(), "quornell-harness-"));
  await buildPage(path.join(here, "harness"), harness);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (harness) rmSync(harness, { recursive: true, force: true });
});

async function open(root, bridge, { stored, colorScheme = "light" } = {}) {
  const opened = await newPage(browser, { viewport: { width: 1080, height: 720 }, colorScheme, stored });
  await serve(opened.page, root, bridge);
  return opened;
}

describe("page start", () => {
  it("shows the managed window before Host answers, and the dashboard once it says standalone", TEST_TIMEOUT, async () => {
    const bridge = new Bridge();
    bridge.on("Theme", () => ok("system"));
    const { page, context, errors } = await open(dist, bridge);
    await page.goto(`${ORIGIN}/#token=${TOKEN}`);
    const host = await bridge.next("Host");
    await page.locator(".managed-window").waitFor();
    assert.equal(new URL(page.url()).hash, "", "the token is taken out of the address");
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    assert.equal(await page.title(), "Quornell");
    assert.deepEqual(
      // The managed window starts its own reads once it is drawn: the first two calls are the start's.
      bridge.calls.slice(0, 2).map((c) => [c.service, c.method, c.token]),
      [
        ["ManagerService", "Theme", TOKEN],
        ["ReplyAssistantService", "Host", TOKEN],
      ],
    );
    await page.screenshot({ path: path.join(artifacts, "managed-window.png") });

    await host.respond(ok({ managed: false, product: "Quornell" }));
    await page.locator(".dashboard").waitFor();
    assert.equal(await page.locator(".managed-window").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("stays managed when Host fails", TEST_TIMEOUT, async () => {
    const bridge = new Bridge();
    bridge.on("Theme", () => ok("system"));
    bridge.on("Host", () => fail("application not ready"));
    const { page, context } = await open(dist, bridge);
    const answered = page.waitForEvent("requestfinished", (r) => r.url().endsWith("/api/call") && r.postData()?.includes('"Host"'));
    await page.goto(`${ORIGIN}/#token=${TOKEN}`);
    await answered;
    await page.locator(".managed-window").waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.locator(".dashboard").count(), 0);
    await context.close();
  });

  it("applies an unknown stored theme as system, then the program's theme with its palette", TEST_TIMEOUT, async () => {
    const bridge = new Bridge();
    bridge.on("Host", () => ok({ managed: true, product: "Quornell" }));
    const { page, context } = await open(dist, bridge, { stored: "sepia", colorScheme: "dark" });
    await page.goto(`${ORIGIN}/#token=${TOKEN}`);
    const theme = await bridge.next("Theme");
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "system");
    assert.equal(await page.evaluate(() => localStorage.getItem("quornell.theme")), "system");
    assert.equal(await background(page), DARK_BG, "system follows the dark preference");
    await theme.respond(ok("light"));
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    assert.equal(await background(page), LIGHT_BG);
    assert.equal(await page.evaluate(() => localStorage.getItem("quornell.theme")), "light");
    await context.close();
  });
});

describe("shell pieces in the page", () => {
  async function openHarness(bridge, options) {
    bridge.on("Theme", () => ok("light"));
    const opened = await open(harness, bridge, options);
    await opened.page.goto(`${ORIGIN}/#token=${TOKEN}`);
    await opened.page.waitForFunction(() => "shell" in window);
    await bridge.next("Theme");
    await opened.page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    return opened;
  }

  it("saves two quick theme changes in order and ends with the second", TEST_TIMEOUT, async () => {
    const bridge = new Bridge();
    const { page, context } = await openHarness(bridge);
    await page.getByRole("radio", { name: "深色" }).click();
    await page.getByRole("radio", { name: "跟随系统" }).click();
    const first = await bridge.next("SetTheme");
    assert.deepEqual(first.args, ["dark"]);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "system");
    // The second save waits for the first: round-trip a call to be sure it was not sent meanwhile.
    bridge.on("State", () => ok({ present: false }));
    await page.evaluate(() => window.shell.Assistant.state());
    assert.deepEqual(bridge.methods().filter((m) => m === "SetTheme"), ["SetTheme"]);

    const from = bridge.calls.length;
    await first.respond(ok("dark"));
    const second = await bridge.next("SetTheme", from);
    assert.deepEqual(second.args, ["system"]);
    await second.respond(ok("system"));
    await page.evaluate(() => window.shell.Assistant.state());
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "system");
    assert.equal(await page.evaluate(() => localStorage.getItem("quornell.theme")), "system");
    await context.close();
  });

  it("shows a failed reply-assistant call by its user text", TEST_TIMEOUT, async () => {
    const bridge = new Bridge();
    bridge.on("Config", () => fail("reply assistant rejected the request: config_unusable"));
    const { page, context } = await openHarness(bridge);
    await page.getByRole("button", { name: "读取配置" }).click();
    await page.getByRole("alert").waitFor();
    assert.equal(
      (await page.getByRole("alert").locator("pre").textContent()).trim(),
      "回复助手的配置文件不可用（权限不是 0600、属主不对或内容损坏）。请先修复配置文件，回复助手在此之前不会生成草稿。",
    );
    const mapped = await page.evaluate(() =>
      ["reply assistant is not running", "invalid_request", "something else"].map((t) => window.shell.assistantError(t)),
    );
    assert.deepEqual(mapped, [
      "Quornell 后台服务没有运行，或回复助手已退出。",
      "Quornell 后台服务不认识这个请求：它可能是旧版本，请在「状态与维护」中重启后台组件。",
      "无法完成回复助手操作，请检查配置或前往「状态与维护」查看。",
    ]);
    await context.close();
  });

  it("shares one host status request and refuses a second host action with busy", TEST_TIMEOUT, async () => {
    const bridge = new Bridge();
    bridge.on("State", () => ok({ present: true }));
    const { page, context } = await openHarness(bridge);
    const roundTrip = () => page.evaluate(() => window.shell.Assistant.state());

    await page.evaluate(() => {
      window.statuses = Promise.all([window.shell.Assistant.hostStatus(), window.shell.Assistant.hostStatus()]);
    });
    const status = await bridge.next("HostStatus");
    await roundTrip();
    assert.equal(bridge.methods().filter((m) => m === "HostStatus").length, 1);
    await status.respond(ok({ imeOnline: true }));
    assert.deepEqual(await page.evaluate(() => window.statuses), [{ imeOnline: true }, { imeOnline: true }]);

    await page.evaluate(() => {
      window.restart = window.shell.Assistant.hostRestartBackground().then(() => "done", (e) => e.message);
    });
    const restart = await bridge.next("HostRestartBackground");
    const second = await page.evaluate(() =>
      window.shell.Assistant.hostInstallInputMethod().then(() => "ran", (e) => e.message),
    );
    assert.equal(second, "busy");
    await page.evaluate(() => {
      window.after = window.shell.Assistant.hostStatus();
    });
    await roundTrip();
    assert.ok(!bridge.methods().includes("HostInstallInputMethod"));
    assert.equal(bridge.methods().filter((m) => m === "HostStatus").length, 1, "status waits for the action");

    const from = bridge.calls.length;
    await restart.respond(fail("deadline exceeded"));
    assert.equal(await page.evaluate(() => window.restart), "deadline exceeded");
    const later = await bridge.next("HostStatus", from);
    await later.respond(ok({ imeOnline: false }));
    assert.deepEqual(await page.evaluate(() => window.after), { imeOnline: false });
    await context.close();
  });

  it("draws the shared widgets in both palettes", TEST_TIMEOUT, async () => {
    for (const theme of ["light", "dark"]) {
      const bridge = new Bridge();
      const { page, context } = await openHarness(bridge);
      bridge.on("SetTheme", (args) => ok(args[0]));
      await page.evaluate((t) => window.shell.themeStore.update(t), theme);
      assert.equal(await background(page), theme === "dark" ? DARK_BG : LIGHT_BG);
      await page.screenshot({ path: path.join(artifacts, `widgets-${theme}.png`), fullPage: true });
      await context.close();
    }
  });
});

// The settings program itself: its bridge, its token and its embedded pages, in managed mode without a window.
const program = process.env.QUORNELL_SETTINGS_PROGRAM || "";

/** Resolves with the settings address once the program has written it. */
function settingsUrl(file, child) {
  return new Promise((resolve, reject) => {
    const dir = path.dirname(file);
    const check = () => {
      const text = existsSync(file) ? readFileSync(file, "utf8").trim() : "";
      if (!/#token=[0-9a-f]{64}$/.test(text)) return false;
      watcher.close();
      resolve(text);
      return true;
    };
    const watcher = watch(dir, () => check());
    child.once("exit", (code) => {
      watcher.close();
      reject(new Error(`the settings program ended early (status ${code})`));
    });
    check();
  });
}

function preferences(home) {
  const file = path.join(home, "Library", "Application Support", "quornell", "ui", "preferences.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null;
}

describe("with the settings program", { skip: existsSync(program) ? false : "the settings program is not built" }, () => {
  it("serves the page that takes the managed form, saves quick theme changes in order and maps its errors", TEST_TIMEOUT, async () => {
    const home = mkdtempSync(path.join(tmpdir(), "quornell-settings-home-"));
    const urlFile = path.join(home, "settings-url");
    const env = { ...process.env, HOME: home, QUORNELL_SETTINGS_TEST_URL_FILE: urlFile, QUORNELL_UI_MANAGED_BY: "quornell" };
    delete env.QUORNELL_SETTINGS_TEST_WINDOW;
    const suppressions = path.resolve(frontend, "..", "lsan.supp");
    if (existsSync(suppressions)) env.LSAN_OPTIONS = `suppressions=${suppressions}:print_suppressions=0`;
    let stderr = "";
    const child = spawn(program, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    child.stderr.on("data", (d) => (stderr += d));
    const context = await browser.newContext({ viewport: { width: 1080, height: 720 } });
    context.setDefaultTimeout(ACTION_TIMEOUT);
    try {
      const url = await settingsUrl(urlFile, child);
      const origin = new URL(url).origin;

      // Its own page: the token leaves the address and the page stays in the managed form.
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (err) => errors.push(err));
      const hostAnswer = page.waitForResponse((r) => r.url().endsWith("/api/call") && r.request().postData()?.includes('"Host"'));
      await page.goto(url);
      assert.deepEqual(await (await hostAnswer).json(), { ok: true, result: { managed: true, product: "Quornell" } });
      await page.locator(".managed-window").waitFor();
      assert.equal(new URL(page.url()).hash, "");
      assert.deepEqual(errors, []);
      await page.close();

      // The shell's pieces on the program's origin: only the page files come from the test build, every call
      // goes to the program.
      const shell = await context.newPage();
      await serve(shell, harness, null, origin);
      await shell.goto(url);
      await shell.waitForFunction(() => "shell" in window);
      await shell.waitForFunction(() => document.documentElement.dataset.theme === "system");
      await shell.evaluate(() => Promise.all([window.shell.themeStore.update("dark"), window.shell.themeStore.update("light")]));
      assert.deepEqual(preferences(home), { theme: "light" });
      assert.equal(await shell.evaluate(() => document.documentElement.dataset.theme), "light");

      // No assistant runs for this home, so the managed window has no account: the refusal reaches the page
      // as its user text and the data root stays as it was.
      const [raw, shown] = await shell.evaluate(() =>
        window.shell.Manager.SetDataRoot("/tmp/elsewhere").then(() => ["", ""], (e) => [e.message, window.shell.assistantError(e)]),
      );
      assert.equal(raw, "not_logged_in");
      assert.equal(shown, "尚未登录 Quornell 账号。");
      // A refused call stays refused from the page too: a wrong token runs nothing.
      const refused = await shell.evaluate(() =>
        fetch("/api/call", {
          method: "POST",
          headers: { "Content-Type": "application/json", "X-Quornell-Token": "0".repeat(64) },
          body: JSON.stringify({ service: "ManagerService", method: "SetTheme", args: ["dark"] }),
        }).then((r) => r.status),
      );
      assert.equal(refused, 401);
      assert.deepEqual(preferences(home), { theme: "light" });
      await shell.close();
    } finally {
      await context.close();
      child.kill("SIGTERM");
      rmSync(home, { recursive: true, force: true });
    }
    assert.ok(!/ERROR: (Address|Leak)Sanitizer/.test(stderr), stderr);
  });
});
