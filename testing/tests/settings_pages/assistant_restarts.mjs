// 状态与维护 while the real host restarts the assistant: after a kill -9, across a SIGSTOP and SIGCONT, and
// given up by the host and restarted from the page. Every text the banners, the sidebar's health entry and the
// assistant's rows take is noted as it appears; what the page shows while the assistant is given up is read,
// and the guide over it.
const { openSettings, report, shot, shotThemes, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const health = page.locator(".sidebar .health-entry");
const row = (id) => page.locator(`.diagnostics-page .host-setup .step-row[data-step=${id}]`);

// Notes the texts of the banners, the health entry and the assistant's rows each time they change.
async function watch() {
  await page.evaluate(() => {
    const seen = (window.__seen = []);
    let last = "";
    const visible = (el) => el.offsetParent !== null;
    const text = (sel) => [...document.querySelectorAll(sel)].filter(visible).map((el) => el.innerText.replace(/\s+/g, " ").trim());
    const note = () => {
      const now = {
        health: text(".sidebar .health-entry").join(""),
        banners: text(".readiness-banner .banner-text strong"),
        rows: text(".diagnostics-page .host-setup .step-row[data-step=outbound], .diagnostics-page .host-setup .step-row[data-step=ime]"),
      };
      const key = JSON.stringify(now);
      if (key !== last) {
        last = key;
        seen.push(now);
      }
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

const seen = () => page.evaluate(() => window.__seen.splice(0));
const healthIs = (label) =>
  page.waitForFunction((l) => document.querySelector(".sidebar .health-entry")?.textContent === l, label, { timeout: 180_000 });
const visibleText = () => page.locator(".content").innerText();

try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).click();
  await row("outbound").waitFor({ timeout: 60_000 });
  // Settled: the host has its status of the assistant, and the window a full report, whatever it says.
  await page.waitForFunction(() => document.querySelector(".host-setup .step-row[data-step=outbound]")?.innerText.includes("已开启"), null, { timeout: 60_000 });
  await page.waitForFunction(() => !["", "正在连接回复助手…"].includes(document.querySelector(".sidebar .health-entry")?.textContent ?? ""), null, { timeout: 60_000 });
  result.settled = { health: await health.innerText(), outbound: await row("outbound").innerText() };
  const settled = () => healthIs(result.settled.health);
  await watch();

  result.killed = await step("kill-assistant");
  await settled();
  result.afterKill = await seen();

  result.stopped = await step("stop-assistant");
  await healthIs("回复助手没有响应");
  await step("cont-assistant");
  await settled();
  result.afterStop = await seen();
  await shot(page, "real-assistant-restarts-back");

  result.givenUp = await step("give-up-assistant");
  await page.locator(".assistant-silent").getByText("回复助手已停止").waitFor({ timeout: 60_000 });
  // The rows follow the host's status, read every 2 s.
  await page.waitForFunction(() => (document.querySelector(".host-setup")?.innerText ?? "").includes("回复助手恢复后再检查"), null, { timeout: 60_000 }).catch(() => undefined);
  result.down = {
    outbound: await row("outbound").innerText(),
    ime: await row("ime").innerText(),
    card: await page.locator(".diagnostics-page .readiness-detail").innerText(),
    text: await visibleText(),
    restartButtons: await page.getByRole("button", { name: "重启后台组件…" }).filter({ visible: true }).count(),
  };
  await shotThemes(page, "real-assistant-given-up-diagnostics");
  await page.locator(".diagnostics-page .header-actions button", { hasText: "设置引导" }).click();
  const guide = page.locator(".setup-guide");
  await guide.locator(".step-row").first().waitFor({ timeout: 60_000 });
  await guide.locator(".step-row", { hasText: "微信聊天记录同步" }).waitFor({ timeout: 60_000 });
  result.guide = {
    account: await guide.locator("summary", { hasText: "2. Quornell 账号" }).innerText(),
    rows: await guide.locator(".step-row").allInnerTexts(),
  };
  await shot(page, "real-assistant-given-up-guide");
  await guide.getByRole("button", { name: "退出引导" }).click();

  // Restarted from the page: the host may refuse to restart an input method it cannot identify (one it did
  // not start); then its own retry of the given-up assistant brings it back.
  const restartCard = page.locator(".diagnostics-page .host-restart");
  await restartCard.getByRole("button", { name: "重启后台组件…" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "确认重启" }).click();
  const failure = restartCard.locator(".error-box");
  result.restartFailure = await Promise.race([
    failure.waitFor({ timeout: 240_000 }).then(() => failure.innerText()),
    settled().then(() => ""),
  ]);
  if (result.restartFailure) {
    await shot(page, "real-assistant-restart-failed");
    result.retried = await step("host-retry");
  }
  await settled();
  await page.waitForFunction(() => document.querySelector(".host-setup .step-row[data-step=outbound]")?.innerText.includes("已开启"), null, { timeout: 60_000 });
  await page.waitForFunction(() => document.querySelector(".host-setup .step-row[data-step=ime]")?.innerText.includes("正常"), null, { timeout: 60_000 }).catch(() => undefined);
  result.back = { outbound: await row("outbound").innerText(), ime: await row("ime").innerText() };
  // A failure of the restart goes with the next status that reads normal for it (one poll every 2 s).
  result.failureGone = await failure.waitFor({ state: "detached", timeout: 30_000 }).then(() => true, () => false);
  result.restartCard = await restartCard.innerText();
  await shot(page, "real-assistant-restarted-diagnostics");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-assistant-restarts-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
