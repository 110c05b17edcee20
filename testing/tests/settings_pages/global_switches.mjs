// The global tab against the assistant: the prewarm and rolling-summary switches as the configuration has
// them, each turned on from the page; both themes are shot (the theme is the settings app's, chosen in the
// sidebar).
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const result = {};
for (const theme of ["light", "dark"]) {
  const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
  try {
    await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
    await page.locator(".sidebar button", { hasText: theme === "dark" ? "深色" : "浅色" }).click();
    await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
    await page.locator(".tabs button", { hasText: "全局与模板" }).click({ timeout: 60_000 });
    const prewarm = page.getByRole("switch", { name: "本地上下文预热缓存" });
    const summary = page.getByRole("switch", { name: "后台滚动对话摘要" });
    await prewarm.waitFor({ timeout: 60_000 });
    await summary.waitFor({ timeout: 60_000 });
    await summary.scrollIntoViewIfNeeded();
    await shot(page, `real-global-switches-${theme}`);
    if (theme === "dark") {
      result.errors = errors;
      break;
    }
    result.shown = { prewarm: await prewarm.isChecked(), summary: await summary.isChecked() };
    // The switches follow the saved configuration, so each click waits for the switch to show the save.
    const on = (label) => page.locator("label.switch", { hasText: label }).locator("input:checked").waitFor({ timeout: 60_000 });
    await prewarm.click({ force: true });
    await page.getByText("已打开本地上下文预热缓存。").waitFor({ timeout: 60_000 });
    await on("本地上下文预热缓存");
    await summary.click({ force: true });
    await page.getByText("已打开后台滚动对话摘要。").waitFor({ timeout: 60_000 });
    await on("后台滚动对话摘要");
    result.patches = calls.filter((c) => c.method === "SaveConfig").map((c) => c.args[0]);
  } catch (err) {
    await shot(page, `real-global-switches-${theme}-failure`).catch(() => undefined);
    console.error(JSON.stringify(calls.filter((c) => c.method === "SaveConfig")), await page.locator(".content").innerText().catch(() => ""));
    throw err;
  } finally {
    await browser.close();
  }
}
report(result);
