// The managed settings window in headless Chromium against a scripted program: each page in both palettes
// (screenshots into the build folder) and the paths that need a real layout engine.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { TEST_TIMEOUT, artifacts, buildSettingsPages, launchBrowser, newPage, serveFiles } from "./setup.mjs";

const ORIGIN = "http://127.0.0.1:4174";
const TOKEN = "7e".repeat(32);

const field = (saved, revision = "r1", extra = {}) => ({ editable: true, saved, effective: saved, source: "explicit", revision, ...extra });

/** The program's answers by method; a test replaces single ones. */
function defaults({ loggedIn = true } = {}) {
  return {
    Host: () => ({ managed: true, product: "Quornell" }),
    Theme: () => "light",
    SetTheme: ([t]) => t,
    AppInfo: () => ({ version: "1.6.0+20261216" }),
    State: () => ({
      present: true,
      compatible: true,
      status: { accountLoggedIn: loggedIn, accountSupported: true, configUsable: true, extMcpSupported: true, agentSupported: true, anthropicSupported: true },
    }),
    AccountStatus: () => (loggedIn ? { loggedIn: true, officialActive: true, email: "lin@example.com", accountStatus: "active" } : { loggedIn: false }),
    Overview: () => ({
      root: "/Users/lin/Library/Application Support/Quornell/data",
      rootExists: true,
      dataInitialized: true,
      catalogRegistered: true,
      syncBinaryFound: true,
      mcpBinaryFound: true,
      service: { running: true },
      sources: [{ sourceId: "wechat", storeId: "s1", status: { stage: "ready", revision: 3, selectedScope: "14d", importedMessages: 1200 } }],
      model: { available: false },
      ocr: { installed: false, ready: false },
    }),
    SettingsReadiness: () => ({
      state: "limited",
      title: "语义检索准备中",
      detail: "本地检索模型未安装，回复会少一些历史上下文。",
      actionPage: "wechat",
      reasons: ["local_model_missing", "vector_unavailable"],
      checks: [
        { id: "ime", title: "输入法", state: "ready" },
        { id: "screen", title: "屏幕录制", state: "granted" },
        { id: "vector", title: "语义检索", state: "missing" },
      ],
    }),
    SettingsSetup: () => ({ progress: { inputCompleted: true, assistantCompleted: false, revision: 2 }, instanceId: "h1", autoPrompt: false, inputCheck: "passed", assistantCheck: "failed" }),
    SettingsNavigation: () => ({ page: "assistant", instanceId: "h1" }),
    SettingsNavigate: () => null,
    SettingsNavigationAck: () => null,
    HostStatus: () => ({
      steps: [
        { id: "location", title: "应用位置", level: "ok", detail: "Quornell 位于“应用程序”文件夹。", action: "" },
        { id: "ime", title: "输入法", level: "ok", detail: "Quornell 输入法已安装并启用。", action: "open_keyboard" },
        { id: "disk", title: "完全磁盘访问权限", level: "ok", detail: "已授权。", action: "open_disk" },
        { id: "screen", title: "屏幕录制", level: "bad", detail: "", action: "" },
        { id: "data", title: "微信数据", level: "warn", detail: "正在同步最近消息。", action: "" },
        { id: "outbound", title: "外发", level: "ok", detail: "外发开关是开的", action: "go_assistant" },
      ],
      givenUp: [],
      dataService: "owned",
      restart: { state: "idle", includesInputMethod: true },
      restartSupported: true,
      screenRecovery: { state: "idle" },
      screenRecoverySupported: true,
    }),
    InputMethodSettings: () => ({
      instanceId: "i1",
      caps: ["ime.candidate-controls", "ime.shortcut-settings"],
      runtime: { engine: "ready", sourceEnabled: "yes" },
      operation: null,
      settings: {
        fontPoint: field(16),
        pageSize: { ...field(7, "r1", { targetToken: "t1" }), effective: 5, source: "schema_patch" },
        candidateMode: field(0),
        candidateTab: field(0),
        candidateAutoExpand: field(1),
        generateShortcut: field(0),
      },
    }),
    Config: () => ({
      providers: [{ id: "p1", kind: "openai-compatible", baseURL: "https://api.deepseek.com/v1", model: "deepseek-flash", apiKey: "sk-****c9" }],
      generation: { providerId: "p1" },
      voiceRecognition: { enabled: false },
      externalMcps: [{ id: "orders", name: "订单查询", enabled: true, transport: "streamable-http", url: "https://mcp.example.com/orders", authType: "bearer", authSecret: "****", allowedTools: ["find_order"], timeoutSeconds: 10, maxRetries: 0, maxCallsPerRun: 3, maxResponseBytes: 16384 }],
      agent: { nodePath: "", dshPath: "", timeoutSeconds: 90, maxToolCalls: 12 },
      logging: { enabled: true, level: "info" },
    }),
    ListProviderModels: () => ({ ok: true, models: ["deepseek-flash", "deepseek-reasoner"] }),
    MediaConfig: () => ({ instanceId: "a1", configRevision: 4, imageInputSupported: true, media: { version: 1, audio: { enabled: true }, imageOCR: { enabled: false }, imageInput: { enabled: false } } }),
  };
}

class Program {
  constructor(options) {
    this.answers = defaults(options);
    this.calls = [];
  }
  on(method, answer) {
    this.answers[method] = answer;
  }
  of(method) {
    return this.calls.filter((c) => c.method === method);
  }
  async handle(route) {
    const body = JSON.parse(route.request().postData() || "{}");
    this.calls.push(body);
    const answer = this.answers[body.method];
    if (!answer) return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: "unscripted" }) });
    let reply;
    try {
      reply = { ok: true, result: (await answer(body.args ?? [])) ?? null };
    } catch (err) {
      reply = { ok: false, error: err.message };
    }
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
  }
}

let browser;
let dist;

before(async () => {
  dist = mkdtempSync(path.join(tmpdir(), "quornell-managed-"));
  await buildSettingsPages(dist);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (dist) rmSync(dist, { recursive: true, force: true });
});

async function open(program, theme = "light") {
  program.on("Theme", () => theme);
  const { context, page, errors } = await newPage(browser, { viewport: { width: 1080, height: 760 } });
  await serveFiles(page, {
    origin: ORIGIN,
    root: dist,
    api: (route, url) => (url.pathname === "/api/call" ? program.handle(route) : false),
  });
  await page.goto(`${ORIGIN}/#token=${TOKEN}`);
  await page.locator(".managed-window").waitFor();
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  return { page, context, errors };
}

const shot = (page, name) => page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
const sidebar = (page) => page.locator(".sidebar");
// The assistant page opens on its first tab; the models and sources cards sit on their own tab. The media card
// counts as unsaved while it reads its settings, so leaving the page before that read ends asks the
// unsaved-changes question: the tab is ready once the card's switches are enabled.
const openModelsTab = async (page) => {
  await page.locator(".assistant-page .tabs").getByRole("button", { name: "模型与资料源", exact: true }).click();
  await page.locator(".models-tab").waitFor();
  await page.waitForFunction(() => {
    const card = [...document.querySelectorAll(".models-tab .card")].find((c) => c.textContent.includes("语音与图片理解"));
    const toggle = card?.querySelector('input[role="switch"]');
    return toggle && !toggle.disabled;
  });
};

describe("managed window pages", () => {
  it("draws every page in both palettes", TEST_TIMEOUT, async () => {
    for (const theme of ["light", "dark"]) {
      const program = new Program();
      const { page, context, errors } = await open(program, theme);
      await openModelsTab(page);
      await page.locator("summary", { hasText: "高级：使用自己的模型服务" }).click();
      await shot(page, `managed-assistant-${theme}`);
      for (const [label, name, ready] of [
        ["生成记录", "history", ".history-page"],
        ["微信同步", "wechat", ".wechat-page"],
        ["输入法", "input-method", '[data-field="fontPoint"]'],
        ["状态与维护", "diagnostics", ".step-row"],
        ["关于", "general", ".general-page"],
      ]) {
        await sidebar(page).getByRole("button", { name: label, exact: true }).click();
        await page.locator(ready).first().waitFor();
        await shot(page, `managed-${name}-${theme}`);
      }
      await page.locator(".account-entry").click();
      await page.locator(".account-page .account-panel").waitFor();
      await shot(page, `managed-account-${theme}`);
      await page.getByRole("button", { name: "返回" }).click();
      await page.getByRole("button", { name: "继续设置" }).click();
      await page.locator(".guide-overlay").waitFor();
      await shot(page, `managed-guide-${theme}`);
      assert.deepEqual(errors, []);
      await context.close();

      const out = new Program({ loggedIn: false });
      out.on("HostStatus", () => ({ steps: [{ id: "ime", title: "输入法", level: "bad", detail: "尚未安装。", action: "install_ime" }], screenRecoverySupported: true }));
      out.on("SettingsSetup", () => ({ progress: { revision: 1 }, instanceId: "h1", autoPrompt: true, inputCheck: "failed" }));
      const logged = await open(out, theme);
      await logged.page.locator(".setup-guide").first().waitFor();
      await shot(logged.page, `managed-guide-logged-out-${theme}`);
      await logged.context.close();
    }
  });

  it("keeps an input-method edit through the unsaved-changes question and refuses an out-of-range size", TEST_TIMEOUT, async () => {
    const program = new Program();
    const { page, context } = await open(program);
    await sidebar(page).getByRole("button", { name: "输入法", exact: true }).click();
    const size = page.locator('[data-field="fontPoint"] input');
    await size.fill("41");
    await page.getByText("请输入范围内的整数。").waitFor();
    assert.equal(await page.locator('[data-field="fontPoint"]').getByRole("button", { name: "保存并应用" }).isDisabled(), true);
    await size.fill("18");
    await sidebar(page).getByRole("button", { name: "关于", exact: true }).click();
    await page.getByRole("dialog", { name: "当前修改尚未保存" }).getByRole("button", { name: "暂存并离开" }).click();
    await page.locator(".general-page").waitFor();
    await sidebar(page).getByRole("button", { name: "输入法", exact: true }).click();
    assert.equal(await size.inputValue(), "18");
    // The page refuses to be unloaded while the edit is held.
    const refused = await page.evaluate(() => {
      const ev = new Event("beforeunload", { cancelable: true });
      window.dispatchEvent(ev);
      return ev.defaultPrevented;
    });
    assert.equal(refused, true);
    await context.close();
  });

  it("the model card's save sends no official provider and empty keys for the others", TEST_TIMEOUT, async () => {
    const program = new Program();
    const base = program.answers.Config();
    base.providers = [
      { id: "quornell-official", kind: "openai-compatible", baseURL: "https://gw.quornell.app/v1", model: "auto", apiKey: "qk-****" },
      { id: "p1", kind: "openai-compatible", baseURL: "https://api.deepseek.com/v1", model: "deepseek-flash", apiKey: "sk-****c9" },
      { id: "p2", kind: "openai-compatible", baseURL: "https://api.openai.com/v1", model: "gpt-4o-mini", apiKey: "sk-****77" },
    ];
    program.on("Config", () => base);
    program.on("SaveConfig", ([patch]) => ({ ...base, ...patch }));
    const { page, context } = await open(program);
    await openModelsTab(page);
    await page.locator("summary", { hasText: "高级：使用自己的模型服务" }).click();
    await page.locator(".preset", { hasText: "Kimi" }).click();
    program.on("ListProviderModels", () => ({ ok: true, models: ["moonshot-v1-8k", "moonshot-v1-32k", "kimi-latest-turbo"] }));
    await page.locator('input[type="password"]').first().fill("sk-typed-key");
    await page.keyboard.press("Tab");
    await page.getByText("已获取 3 个可用模型，已自动推荐 kimi-latest-turbo（可下拉切换）。").waitFor();
    await page.locator(".models-tab .card", { hasText: "模型配置" }).getByRole("button", { name: "保存", exact: true }).click();
    await page.getByText("模型配置已保存。").waitFor();
    const [patch] = program.of("SaveConfig").at(-1).args;
    assert.deepEqual(patch.providers.map((p) => [p.id, p.apiKey]), [
      ["p1", "sk-typed-key"],
      ["p2", ""],
    ]);
    assert.deepEqual([patch.providers[0].baseURL, patch.providers[0].model], ["https://api.moonshot.cn/v1", "kimi-latest-turbo"]);
    assert.equal(patch.generation.providerId, "p1");
    await context.close();
  });
});
