// Logged out: only 输入法 and 关于 open, the other pages show the guide; a wrong password, then a login.
const { openSettings, report, shotThemes, sidebarEntries } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, setupSeen } = await openSettings({ theme: process.env.THEME || "light" });
const result = {};
try {
  // The guide stands in place, or over the page once the first setup snapshot opened it by itself.
  await page.locator(".setup-guide").first().waitFor({ timeout: 180_000 });
  await setupSeen;
  result.entries = await sidebarEntries(page);
  result.guideHeading = await page.locator(".setup-guide h1").textContent();
  await page.locator(".sidebar .nav-entry", { hasText: "输入法" }).click();
  await page.locator(".ime-page:not([hidden])").waitFor({ timeout: 30_000 });
  result.imeShown = await page.locator(".ime-page").isVisible();
  await page.locator(".sidebar .nav-entry", { hasText: "登录 Quornell" }).click();
  await page.locator(".guide-overlay").waitFor();
  const form = page.locator(".account-panel form");
  // The login step follows once the host has reported the input method, disk and screen ready. Logged out,
  // the host runs no screen component of its own accord: the user's re-check starts it.
  await page.locator(".setup-guide").getByText("可以读取微信数据目录。").waitFor({ timeout: 60_000 });
  await page.locator(".setup-guide button", { hasText: "重新检查权限" }).click();
  result.loginOffered = await form.waitFor({ timeout: 90_000 }).then(() => true, () => false);
  await shotThemes(page, "real-guide-logged-out");
  if (!result.loginOffered) result.guide = await page.locator(".setup-guide").innerText();
  if (result.loginOffered) {
    await form.locator('input[type="email"]').fill("me@example.com");
    await form.locator('input[type="password"]').fill("wrong-password-1");
    await form.locator('button[type="submit"]').click();
    await page.getByText("邮箱或密码不正确，请检查后重试。").waitFor({ timeout: 60_000 });
    result.wrongPassword = "shown";
    await shotThemes(page, "real-guide-wrong-password");
    await form.locator('input[type="password"]').fill(process.env.PASSWORD);
    await form.locator('button[type="submit"]').click();
    await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
    await page.locator(".guide-overlay").waitFor();
    result.afterLogin = await sidebarEntries(page);
    result.overlay = await page.locator(".guide-overlay").isVisible();
    await shotThemes(page, "real-guide-logged-in");
  }
  result.errors = errors;
} finally {
  await browser.close();
}
report(result);
