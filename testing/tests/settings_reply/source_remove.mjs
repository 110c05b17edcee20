// 移除 on a source that rules link to asks first, naming how many rules lose it and which schedules fall back
// to their rule's sources; cancelling keeps everything, confirming removes the source and its links.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "模型与资料源" }).click({ timeout: 60_000 });
  const row = page.locator(".source-row", { hasText: process.env.SOURCE_NAME });
  await row.locator("button", { hasText: "移除" }).click({ timeout: 60_000 });
  const dialog = page.locator("[role=dialog]", { hasText: "移除外部资料源" });
  await dialog.waitFor({ timeout: 30_000 });
  result.dialog = await dialog.innerText();
  await shot(page, "real-reply-remove-linked-source");
  await dialog.locator("button", { hasText: "取消" }).click();
  await dialog.waitFor({ state: "detached" });
  result.afterCancel = await step("stored");
  await row.locator("button", { hasText: "移除" }).click();
  await dialog.locator("button", { hasText: "确认移除" }).click();
  await page.getByText("已移除外部资料源。").waitFor({ timeout: 60_000 });
  result.errors = errors;
} catch (err) {
  await shot(page, "real-reply-remove-source-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
