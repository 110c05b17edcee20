// The assistant cannot use its message progress: the sidebar's health entry names the pause on every page,
// and 回复助手 and 状态与维护 show the same line, which names the damaged file.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const healthEntry = page.locator(".sidebar .health-entry");
const pausedLine = async () =>
  page.locator(".pages > div:not([hidden]) .state-paused").filter({ visible: true }).allInnerTexts();
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs").waitFor({ timeout: 60_000 });
  // The entry follows the assistant's status as it is read every 3 s.
  result.healthShown = await page
    .waitForFunction(() => document.querySelector(".sidebar .health-entry")?.textContent === "自动起草已暂停", null, { timeout: 60_000 })
    .then(() => true, () => false);
  result.health = { label: await healthEntry.innerText(), tooltip: await healthEntry.getAttribute("title") };
  result.assistant = await pausedLine();
  await shot(page, "real-state-paused-assistant");
  await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).click();
  await page.locator(".diagnostics-page .state-paused").waitFor({ timeout: 60_000 });
  result.diagnostics = await pausedLine();
  result.healthOnDiagnostics = await healthEntry.innerText();
  await shot(page, "real-state-paused-diagnostics");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-state-paused-failure").catch(() => undefined);
  throw err;
} finally {
  await browser.close();
}
report(result);
