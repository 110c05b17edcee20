// The host pages on 状态与维护 with the real host: the environment rows, a screen re-check, a restart cycle
// to its success line, and the system-settings buttons.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings({ theme: process.env.THEME || "light", pastGuide: true });
const result = {};
try {
  await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).click({ timeout: 60_000 });
  await page.locator(".host-setup .step-row").first().waitFor({ timeout: 60_000 });
  result.rows = await page.locator(".host-setup .step-row").evaluateAll((rows) => rows.map((r) => r.dataset.step));
  const openButtons = page.locator(".host-setup").getByRole("button", { name: /打开系统设置|打开键盘设置/ });
  for (let i = 0; i < (await openButtons.count()); i++) await openButtons.nth(i).click();
  result.panes = calls.filter((c) => c.method === "OpenSystemSettings").map((c) => c.args[0]);

  const restart = page.getByRole("button", { name: "重启后台组件…" });
  await page.waitForFunction(() => {
    const b = [...document.querySelectorAll("button")].find((x) => x.textContent.includes("重启后台组件…"));
    return b && !b.disabled;
  }, null, { timeout: 60_000 });
  await shot(page, `real-diagnostics-${process.env.THEME || "light"}`);
  await restart.click();
  await page.getByRole("dialog").getByRole("button", { name: "确认重启" }).click();
  await page.getByText("重启已完成。输入法、同步与权限状态会自动刷新。").waitFor({ timeout: 240_000 });
  result.restarted = true;
  result.errors = errors;
} finally {
  await browser.close();
}
report(result);
