// One step of a new user's road through the settings window, chosen by STEP; each step leaves its pages in
// both palettes in the artifacts folder (e2e-<step>-…-light.png / -dark.png) and reports what the pages said.
const { openSettings, report, shot, shotThemes, sidebarEntries, step: askTest } = await import(process.env.QUORNELL_PAGES_DRIVER);

const step = process.env.STEP;
const long = { timeout: 120_000 };
const { browser, page, errors, calls } = await openSettings({ theme: "light" });
const result = { step };

// The window opens the page it showed last (its saved navigation position) on the answer of its first
// navigation poll, which may come after a step's first click: a step acts once the answer of a later poll
// is in (the polls follow each other), so the first one is behind it.
for (let n = 0; n < 2; n++) {
  await page.waitForResponse(
    (r) => r.url().endsWith("/api/call") && (r.request().postData() || "").includes('"SettingsNavigation"'),
    { timeout: 120_000 },
  );
}

async function nav(label) {
  await page.locator(".sidebar .nav-entry", { hasText: label }).first().click();
}

// Opens a page from the sidebar; the guide may open in place once the window has read the setup progress,
// so it is closed whenever it stands in the way.
async function show(label, ready) {
  const deadline = Date.now() + 120_000;
  while (Date.now() < deadline) {
    // The window may close the guide itself meanwhile: a click that finds no guide is no failure.
    const close = page.locator(".setup-guide button", { hasText: "退出引导" });
    if (await close.isVisible()) await close.click({ timeout: 2_000 }).catch(() => undefined);
    await nav(label);
    if (await ready.waitFor({ timeout: 5_000 }).then(() => true, () => false)) return;
  }
  throw new Error("the page " + label + " did not open");
}

// A click that the guide, opening over the page on its own, may intercept: the guide is closed and the click
// tried again.
async function clickPast(locator) {
  const deadline = Date.now() + 120_000;
  while (Date.now() < deadline) {
    // The window may close the guide itself meanwhile: a click that finds no guide is no failure.
    const close = page.locator(".setup-guide button", { hasText: "退出引导" });
    if (await close.isVisible()) await close.click({ timeout: 2_000 }).catch(() => undefined);
    if (await locator.click({ timeout: 5_000 }).then(() => true, () => false)) return;
  }
  throw new Error("could not click " + locator);
}

async function assistantTab(name) {
  await show("回复助手", page.locator(".assistant-page .tabs"));
  await clickPast(page.locator(".assistant-page .tabs").getByRole("button", { name, exact: true }));
}

async function openGroup() {
  await assistantTab("群聊规则");
  await clickPast(page.locator(".rule-item", { hasText: process.env.GROUP_NAME }).first().getByRole("button", { name: "设置" }));
  await page.locator(".rule-detail").waitFor(long);
}

const steps = {
  // The guide: the three environment rows ready (the screen row after a re-check), then the login.
  async guide() {
    await page.locator(".setup-guide").waitFor(long);
    await page.locator(".setup-guide").getByText("可以读取微信数据目录。").waitFor(long);
    const recheck = page.locator(".setup-guide button", { hasText: "重新检查权限" });
    const form = page.locator(".account-panel form");
    if (!(await form.isVisible())) await recheck.click(long).catch(() => undefined);
    await form.waitFor(long);
    result.before = await page.locator(".setup-guide").innerText();
    await shotThemes(page, "e2e-2-guide-ready");
    await form.locator('input[type="email"]').fill(process.env.EMAIL);
    await form.locator('input[type="password"]').fill(process.env.PASSWORD);
    await form.locator('button[type="submit"]').click();
    await page.locator(".sidebar .account-entry").waitFor(long);
    await page.locator(".setup-guide").getByText("3. 微信数据同步").waitFor(long);
    result.entries = await sidebarEntries(page);
    result.after = await page.locator(".setup-guide").innerText();
    await shotThemes(page, "e2e-2-guide-logged-in");
  },
  // The WeChat page: the data folder prepared by the page itself, then the source's stage once the host's
  // data service answers: it waits for the login. "扫码连接微信…" and the dialog confirmed, the running card
  // shows each line of the login (the test lets the next one come once the card shows this one); then the
  // page chooses the account and the 14-day scope by itself, and the login card under the maintenance
  // disclosure says the login is done.
  async wechat() {
    await page.locator(".sidebar .account-entry").waitFor(long);
    await show("微信同步", page.locator(".wechat-page"));
    const wechat = page.locator(".wechat-page");
    await wechat.getByText("微信 · 同步阶段").first().waitFor({ timeout: 180_000 });
    // The source answers as soon as the data service does; the host's own view of it (its phase, read every
    // 2 s) follows after its next check. Until both agree the page says the service state is unconfirmed.
    await wechat.getByText("账号和同步范围会在服务可达后显示。").waitFor({ state: "detached", timeout: 180_000 });
    // Enabled once the environment checks are read and none of those shown fails.
    const connect = wechat.locator(".login-card button:not([disabled])", { hasText: "扫码连接微信…" });
    await connect.waitFor(long);
    result.before = await wechat.innerText();
    await shotThemes(page, "e2e-2-wechat-login-checks");
    await connect.click(long);
    await page.getByText("将弹出独立的微信授权登录窗口").waitFor(long);
    await shotThemes(page, "e2e-2-wechat-login-dialog");
    await page.getByRole("button", { name: "确认并开始" }).click(long);
    const running = wechat.locator(".login-card.running");
    result.shown = [];
    const texts = JSON.parse(process.env.LOGIN_TEXTS);
    for (let n = 0; n < texts.length; n++) {
      await running.getByText(texts[n]).waitFor({ timeout: 180_000 });
      result.shown.push(await running.innerText());
      if (n === 0) await shotThemes(page, "e2e-2-wechat-login-running");
      await askTest("login-line-" + (n + 1));
    }
    await wechat.getByText("第 1 步 · 连接本机微信").waitFor({ state: "detached", timeout: 180_000 });
    const account = wechat.locator(".row", { hasText: "账号" }).first().locator(".row-value");
    const scope = wechat.locator(".row", { hasText: "同步范围" }).first().locator(".row-value");
    await account.getByText(process.env.ACCOUNT).waitFor({ timeout: 180_000 });
    await scope.getByText("最近 14 天").waitFor({ timeout: 180_000 });
    result.account = await account.innerText();
    result.scope = await scope.innerText();
    result.text = await wechat.innerText();
    await shotThemes(page, "e2e-2-wechat-synced");
    await wechat.locator("summary", { hasText: "账号维护、扩容与重新取钥" }).click(long);
    const done = wechat.locator(".login-card .login-done");
    await done.waitFor(long);
    await done.scrollIntoViewIfNeeded();
    result.done = await done.innerText();
    await shotThemes(page, "e2e-2-wechat-login-done");
  },
  // "模型与资料源": the user's own https service, its model list, a connection test and the save.
  async model() {
    await page.locator(".sidebar .account-entry").waitFor(long);
    await assistantTab("模型与资料源");
    const adv = page.locator("summary", { hasText: "高级：使用自己的模型服务" });
    if (await adv.isVisible()) await adv.click(long);
    const card = page.locator(".models-tab .card", { hasText: "模型配置" });
    await card.locator(".preset", { hasText: "自定义" }).click(long);
    await card.locator(".field", { hasText: "接口地址" }).locator("input").fill(process.env.MODEL_URL);
    await card.locator('input[type="password"]').fill(process.env.MODEL_KEY);
    await card.getByRole("button", { name: "刷新模型列表" }).click(long);
    // The list fetched, the card recommends a model and offers the list as a choice.
    await card.getByText(/已获取 \d+ 个可用模型/).waitFor(long);
    await card.locator("select").filter({ has: page.locator("option", { hasText: process.env.MODEL_NAME }) }).first()
      .selectOption(process.env.MODEL_NAME);
    result.listed = await card.locator(".message-line").textContent();
    await card.getByRole("button", { name: "测试连接" }).click(long);
    await card.getByText(/连接成功|连接失败/).first().waitFor(long);
    result.tested = await card.locator(".message-line").textContent();
    await shotThemes(page, "e2e-3-model-tested");
    await card.getByRole("button", { name: "保存", exact: true }).click();
    // The save's outcome shows beside its button: the note, or the error that names what was refused.
    const outcome = card.locator(".save-outcome .note > span, .save-outcome .error-box > div").first();
    await outcome.waitFor(long);
    result.message = await outcome.textContent();
    result.text = await page.locator(".content").innerText();
    await shotThemes(page, "e2e-3-model-saved");
  },
  // The health entry and no banner, then the guide's last step.
  async finish() {
    await page.locator(".sidebar .health-entry", { hasText: "运行正常" }).waitFor({ timeout: 180_000 });
    result.health = await page.locator(".sidebar .health-entry").innerText();
    result.banner = await page.locator(".readiness-banner").count();
    await shotThemes(page, "e2e-4-healthy");
    // The window opens the guide by itself on its first setup snapshot when that asks for it, which may
    // come at any moment, even over the button of 状态与维护 that opens it: until its last step shows, the
    // guide is opened from there whenever it is not open.
    const done = page.locator(".setup-guide button", { hasText: "完成设置，开始使用" });
    const deadline = Date.now() + 120_000;
    while (!(await done.isVisible())) {
      if (Date.now() > deadline) throw new Error("the guide's last step did not show");
      if (!(await page.locator(".setup-guide").isVisible())) {
        await show("状态与维护", page.locator(".diagnostics-page:not([hidden])"));
        await page.locator(".diagnostics-page button", { hasText: "设置引导" }).click({ timeout: 5_000 }).catch(() => undefined);
      }
      await done.waitFor({ timeout: 5_000 }).catch(() => undefined);
    }
    await shotThemes(page, "e2e-4-guide-complete");
    await done.click();
    // The guide says the progress is saved as it asks for the assistant's page, which opens once the window
    // has stored its navigation position, a round trip later: the step waits for the page with the guide
    // gone, or for any other message, which is a refusal.
    const opened = page.locator(".content:not(:has(.setup-guide)) .assistant-page");
    const refused = page.locator(".setup-guide .message-line").filter({ hasNotText: "设置进度已保存。" });
    await opened.or(refused).first().waitFor(long);
    result.message = (await refused.isVisible()) ? await refused.textContent() : null;
    result.shown = await opened.isVisible();
    result.calls = calls.filter((c) => c.method === "SettingsSetupUpdate").map((c) => c.args[0]);
  },
  // The outbound switch on (with its confirmation), the group enabled with "@我时生成".
  async group() {
    await page.locator(".sidebar .account-entry").waitFor(long);
    await assistantTab("全局与模板");
    const master = page.locator(".switch", { hasText: "允许联网生成草稿（总开关）" }).locator("input");
    await master.waitFor(long);
    if (!(await master.isChecked())) {
      await master.click({ force: true });
      await page.getByRole("button", { name: "确认开启" }).click(long);
      await page.getByText("外发已打开。").waitFor(long);
    }
    await openGroup();
    const detail = page.locator(".rule-detail");
    const on = detail.locator(".detail-header .switch input");
    if (!(await on.isChecked())) await on.click({ force: true });
    const mention = detail.locator(".switch", { hasText: "@我时生成" }).locator("input");
    if (!(await mention.isChecked())) await mention.click({ force: true });
    await detail.getByRole("button", { name: "保存更改" }).click();
    await page.getByText("群聊规则已保存。").waitFor(long);
    result.text = await detail.innerText();
    await shotThemes(page, "e2e-5-group-enabled");
  },
  // The history page with the given texts.
  async history() {
    await page.locator(".sidebar .account-entry").waitFor(long);
    await show("生成记录", page.locator(".history-page"));
    for (const text of JSON.parse(process.env.WAIT_TEXTS)) {
      await page.locator(".history-table").getByText(text).first().waitFor({ timeout: 180_000 });
    }
    result.text = await page.locator(".history-page").innerText();
    await shotThemes(page, "e2e-" + process.env.SHOT);
  },
  // "重启后台组件" on 状态与维护.
  async restart() {
    await page.locator(".sidebar .account-entry").waitFor(long);
    await show("状态与维护", page.locator(".diagnostics-page:not([hidden])"));
    const button = page.locator(".diagnostics-page button", { hasText: "重启后台组件" });
    await button.click(long);
    await page.getByRole("button", { name: "确认重启" }).click(long);
    const outcome = page.locator(".host-restart").getByText(/重启已完成|后台组件已重新启动/).or(page.locator(".host-restart .error-box"));
    await outcome.first().waitFor({ timeout: 180_000 });
    const refused = page.locator(".host-restart .error-box");
    result.refused = (await refused.isVisible()) ? await refused.innerText() : null;
    result.text = await page.locator(".diagnostics-page").innerText();
    await shotThemes(page, "e2e-7-restarted");
  },
  // The master switch off; "立即生成到草稿条" in the group then says the outbound switch is off.
  async switchOff() {
    await page.locator(".sidebar .account-entry").waitFor(long);
    await assistantTab("全局与模板");
    const master = page.locator(".switch", { hasText: "允许联网生成草稿（总开关）" }).locator("input");
    await master.waitFor(long);
    if (await master.isChecked()) await master.click({ force: true });
    await page.getByText("外发已关闭。").waitFor(long);
    await openGroup();
    await page.locator(".rule-detail").getByRole("button", { name: "立即生成到草稿条" }).first().click();
    await page.locator(".rule-detail .note").waitFor(long);
    result.note = await page.locator(".rule-detail .note").first().innerText();
    result.text = await page.locator(".content").innerText();
    await shotThemes(page, "e2e-8-switch-off");
  },
};

try {
  await steps[step]();
  result.errors = errors;
} catch (err) {
  await shot(page, "e2e-failure-" + step).catch(() => undefined);
  console.error(String(err));
  console.error(await page.locator("body").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
