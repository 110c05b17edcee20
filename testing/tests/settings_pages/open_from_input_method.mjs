// The input method's "打开设置…" menu item: the open window turns to its input method page and acknowledges
// the host's intent.
const { openSettings, report, shotThemes, simHost } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, setupSeen } = await openSettings({ theme: process.env.THEME || "light" });
const result = {};
try {
  // Logged out, the guide stands in place, or over the page once the first setup snapshot opened it by
  // itself: the menu's request comes after that snapshot.
  await page.locator(".setup-guide").first().waitFor({ timeout: 60_000 });
  await setupSeen;
  result.imeBefore = await page.locator(".ime-page").isVisible();
  const ack = page.waitForRequest((r) => r.url().endsWith("/api/call") && JSON.parse(r.postData() || "{}").method === "SettingsNavigationAck", { timeout: 60_000 });
  result.menu = await simHost(process.env.SIM_SOCKET, [
    { cmd: "client.open", id: "c1", bundle: "com.tencent.xinWeChat", text: "" },
    { cmd: "menu", id: "c1", item: "打开设置…" },
  ]);
  await page.locator(".ime-page:not([hidden])").waitFor({ timeout: 60_000 });
  result.ack = JSON.parse((await ack).postData()).args;
  result.current = await page.locator('.sidebar .nav-entry[aria-current="page"]').allTextContents();
  await shotThemes(page, "real-open-from-input-method");
  result.errors = errors;
} finally {
  await browser.close();
}
report(result);
