// The dashboard, the reply-assistant page and the generation history in headless Chromium, against a
// scripted bridge that answers /api/call and /api/events as the settings program would. Screenshots of every
// page in both themes land in the artifacts folder.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { TEST_TIMEOUT, artifacts, buildPage, frontend, here, launchBrowser, newPage, serveFiles } from "./setup.mjs";

const ORIGIN = "http://127.0.0.1:4174";
const TOKEN = "5a".repeat(32);
const ok = (result = null) => ({ ok: true, result });

/** Plays the program: answers calls by script (a function of the args), records every call. */
class Bridge {
  constructor(script = {}) {
    this.calls = [];
    // Calls the page has sent, counted as it sends them (`open`).
    this.sent = 0;
    this.script = { Theme: () => ok("light"), Host: () => ok({ managed: false, product: "Quornell" }), ...script };
    this.events = [];
    this.waiters = [];
  }
  on(method, reply) {
    this.script[method] = reply;
  }
  count(method) {
    return this.calls.filter((c) => c.method === method).length;
  }
  /** Resolves with the n-th call of `method` (from 1). */
  nth(method, n = 1) {
    const found = this.calls.filter((c) => c.method === method)[n - 1];
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => this.waiters.push({ method, n, resolve }));
  }
  async handle(route) {
    const body = JSON.parse(route.request().postData() || "{}");
    const record = { service: body.service, method: body.method, args: body.args };
    this.calls.push(record);
    this.waiters = this.waiters.filter((w) => {
      if (w.method !== record.method || this.count(w.method) < w.n) return true;
      w.resolve(this.calls.filter((c) => c.method === w.method)[w.n - 1]);
      return false;
    });
    const reply = this.script[record.method];
    const answer = reply ? reply(record.args) : ok(null);
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  }
}

/** Resolves once every call the page has sent has reached `bridge`. */
async function settled(bridge) {
  while (bridge.calls.length < bridge.sent) await new Promise((r) => setTimeout(r, 20));
}

let browser;
let dist;
let pages;

before(async () => {
  dist = mkdtempSync(path.join(tmpdir(), "quornell-pages-"));
  pages = mkdtempSync(path.join(tmpdir(), "quornell-pages-harness-"));
  await buildPage(frontend, dist);
  await buildPage(path.join(here, "pages"), pages);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const dir of [dist, pages]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function open(root, bridge, { theme = "light", hash = "", clock = false } = {}) {
  bridge.on("Theme", () => ok(theme));
  const { context, page, errors } = await newPage(browser, { viewport: { width: 1100, height: 800 }, colorScheme: theme });
  if (clock) await page.clock.install();
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/call") bridge.sent += 1;
  });
  await serveFiles(page, {
    origin: ORIGIN,
    root,
    api: (route, url) => {
      if (url.pathname === "/api/call") return bridge.handle(route);
      if (url.pathname !== "/api/events") return false;
      const body = bridge.events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join("");
      if (bridge.eventsOnce) bridge.events = [];
      return route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream" }, body: "retry: 300\n" + body });
    },
  });
  await page.goto(`${ORIGIN}/#token=${TOKEN}${hash}`);
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  return { page, context, errors };
}

const shot = (page, name, theme) => page.screenshot({ path: path.join(artifacts, `${name}-${theme}.png`), fullPage: true });

/** The WeChat source of the manager's overview at a sync stage (QUORNELL_PAGE_FIXTURES, written by ctest first). */
function managerSource(stage) {
  const dir = process.env.QUORNELL_PAGE_FIXTURES;
  if (!dir) throw new Error("QUORNELL_PAGE_FIXTURES names no folder: run these tests through ctest");
  return JSON.parse(readFileSync(path.join(dir, `overview-${stage}.json`), "utf8")).sources[0];
}

const readyOverview = {
  root: "/home/u/Quornell",
  platform: "darwin",
  rootExists: true,
  dataInitialized: true,
  catalogRegistered: true,
  initializedSources: ["wechat"],
  wechatKeysPresent: true,
  syncBinaryFound: true,
  mcpBinaryFound: true,
  service: { running: true },
  model: { available: false, bundled: true, path: "/home/u/Quornell/Models/multilingual-e5-small" },
  ocr: { installed: false, ready: false, backend: "apple-vision" },
  // The WeChat source as the manager writes it once synced (testing/page_fixtures.py), at the stage "ready"
  // with 180 days chosen and its index still being built.
  sources: [
    {
      ...managerSource("succeeded"),
      storeId: "st1",
      status: { ...managerSource("succeeded").status, stage: "ready", revision: 7, importedMessages: 12345, selectedScope: "180d", vector: managerSource("syncing").status.vector },
    },
  ],
};

const agents = [
  { id: "claude-code", name: "Claude Code", path: "~/.claude.json", registered: true },
  { id: "hermes", name: "Hermes", path: "~/.hermes/config.yaml", registered: true },
  { id: "workbuddy", name: "WorkBuddy", path: "~/.workbuddy/mcp.json", unrecorded: true },
];

function dashboardBridge(overview, extra = {}) {
  return new Bridge({
    Overview: () => ok(overview),
    AppInfo: () => ok({ version: "1.2.0", buildDate: "2026-01-01", commit: "abc123" }),
    State: () => ok({ present: false }),
    Agents: () => ok(agents),
    LegacyClients: () => ok([]),
    DiscoverRoots: () => ok([]),
    LoginEnvironment: () => ok([{ id: "clt", label: "命令行工具", status: "ok", detail: "已安装" }]),
    WechatLoginState: () => ok({ running: false, done: false, error: "", lines: [] }),
    ModelInstallState: () => ok({ running: false, done: false, error: "" }),
    Logs: () => ok("2026-01-01 sync ok\n"),
    McpHolders: () => ok([]),
    ...extra,
  });
}

const navigate = (page, label) => page.locator(".sidebar-nav button", { hasText: new RegExp(`^${label}$`) }).click();

describe("standalone dashboard", () => {
  it("opens 首次设置 once for an uninitialised root, then stays on 总览", TEST_TIMEOUT, async () => {
    const bridge = dashboardBridge({ ...readyOverview, dataInitialized: false, catalogRegistered: false, initializedSources: [], service: { running: false }, sources: [] });
    const { page, context, errors } = await open(dist, bridge);
    await page.locator(".setup-page").waitFor();
    assert.match(await page.locator(".next-step").innerText(), /先初始化数据目录（第 1 步）。/);
    await navigate(page, "总览");
    await page.locator(".dashboard-page").waitFor();
    await bridge.nth("Overview", 1);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    assert.equal(await page.locator(".setup-page").count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  for (const theme of ["light", "dark"]) {
    it(`shows every page (${theme})`, TEST_TIMEOUT, async () => {
      const bridge = dashboardBridge(readyOverview);
      const { page, context, errors } = await open(dist, bridge, { theme });
      await page.locator(".dashboard-page").waitFor();
      await shot(page, "dashboard-overview", theme);
      for (const [label, cls, name] of [
        ["首次设置", ".setup-page", "dashboard-setup"],
        ["消息来源", ".sources-page", "dashboard-sources"],
        ["MCP服务", ".mcp-page", "dashboard-mcp"],
        ["索引与模型", ".index-page", "dashboard-index"],
        ["诊断", ".diagnostics-page", "dashboard-diagnostics"],
        ["设置", ".settings-page", "dashboard-settings"],
      ]) {
        await navigate(page, label);
        await page.locator(cls).waitFor();
        await shot(page, name, theme);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("all ready with two products; the sources page offers only 全部历史 after 180d; a refused control says so", TEST_TIMEOUT, async () => {
    const bridge = dashboardBridge(readyOverview, { Control: () => ok({ ok: false }) });
    const { page, context } = await open(dist, bridge);
    await navigate(page, "首次设置");
    await page.locator(".next-step", { hasText: "全部就绪：已有 2 个客户端注册了 quornell。可在“MCP服务”页继续增删。" }).waitFor();
    assert.equal(await page.locator(".next-step button").count(), 0);
    await navigate(page, "消息来源");
    const widen = page.locator("button", { hasText: /^扩大到/ });
    assert.deepEqual(await widen.allInnerTexts(), ["扩大到全部历史…"]);
    await page.locator("button", { hasText: "立即同步" }).click();
    await page.locator(".error-box", { hasText: "请求未被接受" }).waitFor();
    const control = await bridge.nth("Control");
    assert.deepEqual(
      { ...control.args[0], requestId: typeof control.args[0].requestId },
      { command: "sync_now", sourceId: "wechat", storeId: "st1", expectedRevision: 7, requestId: "string" },
    );
    await context.close();
  });

  it("the assistant's entry comes and goes with its state", TEST_TIMEOUT, async () => {
    let present = true;
    const bridge = dashboardBridge(readyOverview, { State: () => ok({ present, compatible: true, status: { configUsable: true } }), Config: () => ok({}) });
    const { page, context } = await open(dist, bridge);
    const entries = page.locator(".sidebar-nav button");
    await page.locator(".sidebar-nav button", { hasText: "回复助手" }).waitFor();
    assert.equal(await entries.count(), 8);
    assert.equal(await entries.nth(5).innerText(), "回复助手");
    await navigate(page, "回复助手");
    await page.locator(".assistant-page").waitFor();
    present = false;
    const seen = bridge.count("State");
    await bridge.nth("State", seen + 1);
    await page.locator(".dashboard-page").waitFor({ state: "visible" });
    assert.equal(await entries.count(), 7);
    await context.close();
  });

  for (const theme of ["light", "dark"]) {
    it(`the assistant page opens with its status card, whose warnings open their panes (${theme})`, TEST_TIMEOUT, async () => {
      const status = {
        configUsable: true,
        imeOnline: false,
        screenOnline: true,
        screenPermission: "denied",
        dataplaneReady: true,
        agentSupported: true,
        agent: { available: false, reason: "provider_unavailable" },
      };
      const bridge = dashboardBridge(readyOverview, {
        State: () => ok({ present: true, compatible: true, status }),
        Config: () => ok({}),
        OpenSystemSettings: () => ok(null),
      });
      const { page, context, errors } = await open(dist, bridge, { theme });
      await page.locator(".sidebar-nav button", { hasText: "回复助手" }).waitFor();
      await navigate(page, "回复助手");
      const card = page.locator(".assistant-page .card", { hasText: "状态与权限" });
      await card.waitFor();
      // The card comes first, above the assistant's sections.
      assert.equal(await page.locator(".assistant-page .card").first().locator(".card-title").innerText(), "状态与权限");
      assert.deepEqual(await card.locator(".row").allInnerTexts().then((rows) => rows.map((r) => r.replace(/\s+/g, " ").trim())), [
        "输入法（Quornell） 未连接",
        "屏幕助手 在线",
        "屏幕录制权限 未授权",
        "Quornell 新消息事件 就绪",
        "配置文件 可用",
        "智能检索 不可用 请先配置可用的模型服务。",
      ]);
      await shot(page, "dashboard-assistant-status", theme);
      await card.getByRole("button", { name: "打开键盘设置" }).click();
      await card.getByRole("button", { name: "打开屏幕录制设置" }).click();
      assert.deepEqual((await bridge.nth("OpenSystemSettings", 2)) && bridge.calls.filter((c) => c.method === "OpenSystemSettings").map((c) => c.args), [
        ["input-sources"],
        ["screen-recording"],
      ]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("the attach dialog stays blocked while an MCP server holds the database, and sends the init action", TEST_TIMEOUT, async () => {
    let holders = [{ pid: 4242, client: "Claude Code" }];
    const bridge = dashboardBridge(
      { ...readyOverview, initializedSources: [], service: { running: false }, sources: [] },
      { McpHolders: () => ok(holders), SourceAction: (args) => ({ ok: false, error: `unsupported source action "${args[0]}"` }) },
    );
    const { page, context } = await open(dist, bridge);
    await navigate(page, "首次设置");
    await page.locator("button", { hasText: "接入微信" }).click();
    const dialog = page.locator(".dialog");
    await dialog.locator("text=Claude Code（进程 4242）").waitFor();
    assert.equal(await dialog.locator("button", { hasText: /^接入$/ }).isDisabled(), true);
    await shot(page, "setup-attach-dialog", "light");
    holders = [];
    await dialog.locator("button", { hasText: "重新检测" }).click();
    await dialog.locator("text=未发现占用数据库的 MCP 进程").waitFor();
    await dialog.locator("button", { hasText: /^接入$/ }).click();
    const call = await bridge.nth("SourceAction");
    assert.deepEqual(call.args, ["init", "wechat"]);
    await page.locator(".error-box", { hasText: 'unsupported source action "init"' }).waitFor();
    await context.close();
  });

  it("login without a trusted Python prepares it once, then starts with the first trusted one", TEST_TIMEOUT, async () => {
    let prepared = false;
    const bridge = dashboardBridge(
      { ...readyOverview, wechatKeysPresent: false },
      {
        FindPythons: () => ok(prepared ? [{ path: "/usr/bin/python3", trusted: false }, { path: "/home/u/.quornell-py/bin/python3", trusted: true }] : []),
        PreparePython: () => ((prepared = true), ok(null)),
      },
    );
    const { page, context } = await open(dist, bridge);
    await navigate(page, "首次设置");
    await page.locator("button", { hasText: "扫码连接微信…" }).click();
    await page.locator(".dialog button", { hasText: "确认并开始" }).click();
    const start = await bridge.nth("StartWechatLogin");
    assert.deepEqual(start.args, ["/home/u/.quornell-py/bin/python3"]);
    assert.equal(bridge.count("PreparePython"), 1);
    await context.close();
  });

  it("install progress reads 51 % and the MCP plan registers exactly its targets", TEST_TIMEOUT, async () => {
    const bridge = dashboardBridge(readyOverview, {
      PlanAgents: (args) => ok({ remove: args[1], command: "/home/u/Quornell/bin/quornell-mcp", args: ["--root", "/home/u/Quornell"], targets: agents.filter((a) => args[0].includes(a.id)) }),
      ApplyAgents: (args) => ok(args[0].map((id) => ({ id, name: id, changed: true, backup: `/tmp/${id}.bak` }))),
    });
    bridge.on("ModelInstallState", () => ok({ running: true, done: false, error: "", progress: { file: "model.onnx", fileNumber: 2, fileCount: 3, doneMiB: 230, totalMiB: 454 } }));
    const { page, context } = await open(dist, bridge);
    await navigate(page, "索引与模型");
    await page.locator(".install-line", { hasText: "230.0 MiB / 454.0 MiB（51%）" }).waitFor();
    await shot(page, "index-installing", "light");
    // The install ends: the event says so and the overview read after it shows the model.
    bridge.on("Overview", () => ok({ ...readyOverview, model: { ...readyOverview.model, available: true } }));
    bridge.events.push(["model-install", { running: false, done: true, error: "" }]);
    await page.locator(".note", { hasText: "模型已安装并校验完成。若仍不可用，可在总览中点击“重启”。" }).waitFor();
    await page.locator(".card", { hasText: "本地智能搜索组件" }).locator(".badge", { hasText: "已就绪" }).waitFor();
    await navigate(page, "MCP服务");
    await page.locator(".agent-row", { hasText: "Hermes" }).locator("input").check();
    await page.locator("button", { hasText: "注册所选…" }).click();
    await page.locator(".dialog", { hasText: "确认注册 MCP" }).waitFor();
    // The selection changes behind the open dialog; the plan's targets stay what is written.
    await page.locator(".agent-row", { hasText: "WorkBuddy" }).locator("input").evaluate((el) => el.click());
    assert.equal(await page.locator(".agent-row", { hasText: "WorkBuddy" }).locator("input").isChecked(), true);
    await page.locator(".dialog button", { hasText: "确认写入" }).click();
    const apply = await bridge.nth("ApplyAgents");
    assert.deepEqual(apply.args, [["hermes"], false]);
    await page.locator(".card", { hasText: "执行结果" }).waitFor();
    await context.close();
  });
});

describe("managed sources page", () => {
  it("after a login on the page, a single candidate is selected once", TEST_TIMEOUT, async () => {
    const source = (status) => ({ ...readyOverview, sources: [{ sourceId: "wechat", storeId: "st1", status: { revision: 4, ...status } }] });
    // The manager's records at each stage: a failure that needs a login, one readable account, the scope counts.
    const failed = managerSource("failed").status;
    let overview = source({ ...failed, failure: { ...failed.failure, code: "needs_login" } });
    const bridge = dashboardBridge(null, { Overview: () => ok(overview), Control: () => ok({ ok: true }) });
    bridge.eventsOnce = true;
    const { page, context, errors } = await open(pages, bridge, { hash: "&page=sources&managed=1" });
    await page.locator(".card", { hasText: "第 1 步 · 连接本机微信" }).waitFor();
    await shot(page, "managed-sources", "light");
    const accounts = managerSource("select_account").status;
    overview = source({ ...accounts, candidates: accounts.candidates.filter((c) => !c.error) });
    const reads = bridge.count("Overview");
    bridge.events.push(["wechat-login", { running: false, done: true, error: "", lines: [] }]);
    const control = await bridge.nth("Control");
    assert.ok(bridge.count("Overview") > reads);
    assert.equal(control.args[0].command, "select_candidate");
    assert.equal(control.args[0].candidateId, "wxid_lin8f3k2q_5c1e");
    // The same stage seen again sends nothing more; the next stage confirms 14 days.
    const afterSelect = bridge.count("Overview");
    await bridge.nth("Overview", afterSelect + 1).catch(() => {});
    await page.evaluate(() => undefined);
    assert.equal(bridge.count("Control"), 1);
    overview = source(managerSource("select_scope").status);
    await page.locator("button", { hasText: "立即同步" }).click();
    const second = await bridge.nth("Control", 3);
    assert.deepEqual([bridge.calls.filter((c) => c.method === "Control").map((c) => c.args[0].command)], [["select_candidate", "sync_now", "confirm_scope"]]);
    assert.equal(second.args[0].scope, "14d");
    assert.deepEqual(errors, []);
    await context.close();
  });
});

const record = (order, extra = {}) => ({
  id: `r${order}`,
  order,
  revision: order,
  conversationId: `wxid_${order}`,
  conversationKind: "direct",
  name: `联系人${order}`,
  trigger: "auto",
  triggerSource: "new_message",
  messageAt: new Date(Date.now() - 60_000).toISOString(),
  startedAt: new Date(Date.now() - 58_000).toISOString(),
  generatingAt: new Date(Date.now() - 57_000).toISOString(),
  finishedAt: new Date(Date.now() - 52_000).toISOString(),
  state: "reply",
  candidates: [{ id: `c${order}`, text: `好的，稍后回复你（${order}）` }],
  attempts: [],
  ...extra,
});

describe("generation history", () => {
  for (const theme of ["light", "dark"]) {
    it(`reads changes each second, stops while hidden and shows the queue-full banner (${theme})`, TEST_TIMEOUT, async () => {
      let since = 0;
      const bridge = new Bridge({
        HistoryList: () => ok({ records: [record(1), record(2, { state: "failed", failureReason: "model_failed", candidates: [], name: "_阿强" })], deleted: [], revision: 2, highWater: 2, nextBefore: 1, nextSince: 2, hasMore: false }),
        HistoryChanges: (args) => {
          since = args[0];
          return ok({ records: since === 2 ? [record(3)] : [], deleted: [], revision: 3, highWater: 3, nextBefore: 3, nextSince: 3, hasMore: false });
        },
        HistoryHealthGet: () => ok({ state: "degraded", reason: "queue_full" }),
      });
      const { page, context, errors } = await open(pages, bridge, { theme, hash: "&page=history", clock: true });
      await page.locator(".history-health", { hasText: "生成记录保存异常（记录队列已满）" }).waitFor();
      await page.locator("tr[data-id=r1]").waitFor();
      await page.clock.runFor(1000);
      await page.locator("tr[data-id=r3]").waitFor();
      assert.deepEqual(await page.locator("tr[data-id]").evaluateAll((rows) => rows.map((r) => r.dataset.id)), ["r3", "r2", "r1"]);
      // Only the name screen reading may miss carries the marker.
      assert.deepEqual(await page.locator("tr[data-id] .name-marker").evaluateAll((m) => m.map((e) => e.closest("tr").dataset.id)), ["r2"]);
      await page.locator("tr[data-id=r2]").click();
      await page.getByText("名称识别提示：以符号开头，易识别失败").waitFor();
      await shot(page, "generation-history", theme);
      // Only direct chats are held: the group filter finds nothing and says so, not "no records yet".
      const kind = page.locator(".history-toolbar select").first();
      await kind.selectOption({ label: "群聊" });
      await page.locator(".history-page", { hasText: "当前筛选无结果" }).waitFor();
      assert.equal(await page.locator(".history-page", { hasText: "尚无生成记录" }).count(), 0);
      await kind.selectOption({ label: "全部" });
      await page.locator("tr[data-id=r3]").waitFor();

      await page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      // A call the page made before it was hidden may reach the bridge after: the count is taken once every
      // call the page sent has arrived.
      await settled(bridge);
      const before = bridge.calls.length;
      const marker = bridge.nth("HistoryChanges", bridge.count("HistoryChanges") + 1);
      // Five rounds of the page loop on the page's clock: a hidden page asks nothing.
      await page.clock.runFor(5000);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(bridge.calls.length, before);
      await page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await marker;
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("recovers from a store reset while older records are read, without a partial window", TEST_TIMEOUT, async () => {
    // Forty records; after the reset the store lost r20 and r5 failed.
    let reset = "no";
    const held = () => Array.from({ length: 40 }, (_, i) => record(i + 1)).filter((r) => reset !== "done" || r.order !== 20)
      .map((r) => (reset === "done" && r.order === 5 ? { ...r, state: "failed", failureReason: "model_failed", candidates: [] } : r));
    const list = ({ before }) => {
      const below = held().filter((r) => !before || r.order < before);
      const records = below.slice(-25);
      const hasMore = below.length > records.length;
      return ok({ records, deleted: [], revision: reset === "done" ? 50 : 40, highWater: 40, nextBefore: records[0]?.order ?? 0, nextSince: 0, hasMore });
    };
    const bridge = new Bridge({
      HistoryList: (args) => list(args[0]),
      HistoryChanges: () => {
        if (reset !== "due") return ok({ records: [], deleted: [], revision: reset === "done" ? 50 : 40, highWater: 40, nextBefore: 0, nextSince: 0, hasMore: false });
        reset = "done";
        return ok({ records: [], deleted: [], revision: 50, highWater: 40, nextBefore: 0, nextSince: 0, hasMore: false, reset: true });
      },
      HistoryHealthGet: () => ok({ state: "healthy" }),
    });
    const { page, context, errors } = await open(pages, bridge, { hash: "&page=history", clock: true });
    await page.locator("tr[data-id=r40]").waitFor();
    await page.locator("button", { hasText: "加载更早记录" }).click();
    await page.locator("tr[data-id=r1]").waitFor();
    // From here on: the fewest rows and every live-line text the page shows.
    await page.evaluate(() => {
      const seen = (window.__seen = { fewest: Infinity, texts: [] });
      const note = () => {
        seen.fewest = Math.min(seen.fewest, document.querySelectorAll("tr[data-id]").length);
        const t = document.querySelector(".history-live-text")?.textContent ?? "";
        if (seen.texts.at(-1) !== t) seen.texts.push(t);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    reset = "due";
    const recovered = bridge.nth("HistoryList", 4);
    for (let i = 0; i < 10 && bridge.count("HistoryList") < 4; i++) await page.clock.runFor(1000);
    await recovered;
    await page.locator("tr[data-id=r5]", { hasText: "失败" }).waitFor();
    await page.locator(".history-live-text", { hasText: "实时更新" }).waitFor();
    // Re-read page by page from above the newest held record, down to the oldest.
    assert.deepEqual(bridge.calls.filter((c) => c.method === "HistoryList").map((c) => c.args[0].before), [0, 16, 41, 15]);
    const ids = await page.locator("tr[data-id]").evaluateAll((rows) => rows.map((r) => r.dataset.id));
    assert.deepEqual(ids, Array.from({ length: 40 }, (_, i) => `r${40 - i}`).filter((id) => id !== "r20"));
    const seen = await page.evaluate(() => window.__seen);
    assert.equal(seen.fewest, 39);
    assert.ok(seen.texts.includes("正在重新同步当前窗口…"), JSON.stringify(seen.texts));
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("reply assistant", () => {
  const config = {
    conversations: [{ sourceId: "wechat", conversationId: "wxid_a", tier: "cloud", profile: {} }],
    defaults: { directTier: "off" },
    groups: [],
    groupDefaults: { customTemplates: [] },
    context: { recentMessages: 20, crossStyle: false, asyncPrewarm: true, asyncSummary: { enabled: false, idleMinutes: 30 } },
    generation: { backfillHours: 48, providerId: "p1" },
    providers: [{ id: "p1" }],
    draftDisplay: { pageSize: 5, maxAgeDays: 7 },
  };
  for (const theme of ["light", "dark"]) {
    it(`shows its tabs and saves the rules (${theme})`, TEST_TIMEOUT, async () => {
      const saves = [];
      const bridge = new Bridge({
        Config: () => ok(config),
        SaveConfig: (args) => (saves.push(args[0]), ok({ ...config, ...args[0] })),
        ListDirectConversations: () =>
          ok({
            ready: true,
            matches: [
              { conversationId: "wxid_a", name: "阿明", lastMessageAt: "2026-01-01T00:00:00Z" },
              { conversationId: "wxid_l1", name: "李雷", lastMessageAt: "2025-12-31T00:00:00Z" },
              { conversationId: "wxid_l2", name: "李 雷", lastMessageAt: "2025-12-30T00:00:00Z" },
              { conversationId: "wxid_q", name: "_阿强", lastMessageAt: "2025-12-29T00:00:00Z" },
            ],
          }),
        ListGroupConversations: () => ok({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群(12)", lastMessageAt: "2026-01-01T00:00:00Z" }] }),
        ListGroupSenders: () => ok([{ senderId: "wxid_b", senderName: "老王" }]),
        TestGroupRule: () => ok({ verdict: "reply", text: "收到，我来跟进。", messageCount: 12 }),
      });
      const { page, context, errors } = await open(pages, bridge, { theme, hash: "&page=assistant" });
      await page.locator(".rule-item", { hasText: "阿明" }).waitFor();
      await shot(page, "assistant-direct", theme);
      await page.locator(".segmented button", { hasText: "需改备注（3）" }).click();
      assert.deepEqual(await page.locator(".rule-item .badge").allTextContents(), ["无法识别", "无法识别", "易失败"]);
      await page.locator(".segmented button", { hasText: "全部联系人（4）" }).click();
      await page.locator(".rule-item", { hasText: "阿明" }).locator("button").click();
      await page.locator(".rule-detail label", { hasText: "沿用默认（关闭）" }).locator("input").check();
      await page.locator("button", { hasText: "保存更改" }).click();
      await page.locator(".note", { hasText: "已恢复按私聊默认策略处理。" }).waitFor();
      assert.deepEqual(saves.at(-1), { conversations: [] });

      await page.locator(".tabs button", { hasText: "群聊规则" }).click();
      await page.locator(".rule-item", { hasText: "项目群" }).locator("button").click();
      await page.locator("button", { hasText: "+ 添加定时计划" }).click();
      await page.locator("button", { hasText: "预览回复效果" }).click();
      await page.locator(".preview-box", { hasText: "参考 12 条消息" }).waitFor();
      await shot(page, "assistant-group-detail", theme);
      await page.locator("button", { hasText: "保存更改" }).click();
      await page.locator(".note", { hasText: "群聊规则已保存。" }).waitFor();
      const group = saves.at(-1).groups[0];
      assert.equal(group.conversationId, "g1@chatroom");
      assert.deepEqual(group.schedule, group.schedules[0]);
      await page.locator("button", { hasText: "← 返回" }).click();
      await shot(page, "assistant-groups", theme);

      await page.locator(".tabs button", { hasText: "全局与模板" }).click();
      const maxAge = page.locator(".number-setting", { hasText: "草稿显示最近天数" });
      await maxAge.locator("input").fill("0");
      await maxAge.locator("button").click();
      await page.locator(".note", { hasText: "草稿显示范围已保存为不限天数。" }).waitFor();
      assert.deepEqual(saves.at(-1), { draftDisplay: { pageSize: 5, maxAgeDays: 0 } });
      await page.locator(".switch", { hasText: "后台滚动对话摘要" }).click();
      await page.locator(".note", { hasText: "已打开后台滚动对话摘要。" }).waitFor();
      assert.deepEqual(saves.at(-1).context, { ...config.context, asyncSummary: { enabled: true, idleMinutes: 30 } });
      await shot(page, "assistant-global", theme);
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it("links external sources to a group and gives a schedule its own style and scope", TEST_TIMEOUT, async () => {
    const source = (id, enabled, allowedTools) => ({ id, name: "资料源 " + id, enabled, transport: "streamable-http", url: `https://${id}.example/mcp`,
      authType: "none", allowedTools, timeoutSeconds: 10, maxRetries: 0, maxCallsPerRun: 3, maxResponseBytes: 16384 });
    const withSources = { ...config, externalMcps: [source("crm", true, ["orders.get"]), source("cal", true, ["events.list"]), source("off", false, ["x"])] };
    const saves = [];
    const bridge = new Bridge({
      Config: () => ok(withSources),
      SaveConfig: (args) => (saves.push(args[0]), ok({ ...withSources, ...args[0] })),
      ListDirectConversations: () => ok({ ready: true, matches: [] }),
      ListGroupConversations: () => ok({ ready: true, matches: [{ conversationId: "g1@chatroom", name: "项目群", lastMessageAt: "2026-01-01T00:00:00Z" }] }),
      ListGroupSenders: () => ok([]),
    });
    const { page, context, errors } = await open(pages, bridge, { hash: "&page=assistant" });
    await page.locator(".tabs button", { hasText: "群聊规则" }).click();
    await page.locator(".rule-item", { hasText: "项目群" }).locator("button").click();
    const linked = page.locator(".source-picker", { hasText: "关联外部资料源" });
    assert.deepEqual(await linked.locator("label").allTextContents(), ["资料源 crm", "资料源 cal"]);
    await linked.locator("label", { hasText: "资料源 cal" }).locator("input").check();
    await linked.scrollIntoViewIfNeeded();
    for (const theme of ["light", "dark"]) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      await shot(page, "assistant-group-source-picker", theme);
    }
    await page.evaluate(() => (document.documentElement.dataset.theme = "light"));
    await page.locator("button", { hasText: "+ 添加定时计划" }).click();
    const form = page.locator(".schedule-form");
    await form.locator(".source-picker label", { hasText: "资料源 crm" }).locator("input").check();
    await form.locator("summary", { hasText: "更多选项（此计划专属风格与跨会话范围）" }).click();
    await form.locator(".field", { hasText: "风格预设" }).locator("select").selectOption({ label: "专业得体（工作/客户群）" });
    await form.locator(".field", { hasText: "风格 / 指令补充（选填）" }).locator("textarea").fill("结论先行");
    await form.locator(".field", { hasText: "跨会话隐私隔离" }).locator("select").selectOption({ label: "指定会话" });
    await form.locator(".schedule-more .field", { hasText: "额外允许检索的会话 ID" }).locator("input").fill("g2@chatroom, g3@chatroom");
    await shot(page, "assistant-group-sources", "light");
    await page.locator("button", { hasText: "保存更改" }).click();
    await page.locator(".note", { hasText: "群聊规则已保存。" }).waitFor();
    const rule = saves.at(-1).groups[0];
    assert.deepEqual(rule.externalMcpIds, ["cal"]);
    const own = rule.schedules[0];
    assert.deepEqual([own.externalMcpIds, own.stylePreset, own.stylePrompt, own.crossScope, own.allowedConversations],
      [["crm"], "professional", "结论先行", "allowlist", ["g2@chatroom", "g3@chatroom"]]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
