// The input method's "打开设置…" menu item: the open window turns to its input method page and acknowledges
// the host's intent.
const { openSettings, report, shotThemes, simHost } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ theme: process.env.THEME || "light" });
const result = {};
try {
  await page.locator(".guide-in-place .setup-guide").waitFor({ timeout: 60_000 });
  // The first setup snapshot may open the guide by itself: the menu's request comes after it.
  await page.waitForResponse((r) => r.url().endsWith("/api/call") && JSON.parse(r.request().postData() || "{}").method === "SettingsSetup", { timeout: 60_000 });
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
