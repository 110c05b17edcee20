// Typed edits on one tab of the reply-assistant page survive a switch to another tab and back: a new source's
// name and address, a global number. They still hold the page: leaving by the sidebar asks.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const tab = (label) => page.locator(".tabs button", { hasText: label }).click({ timeout: 60_000 });
const editor = () => page.locator(".source-editor");
const recent = () => page.locator(".number-setting", { hasText: "最近对话参考条数" }).locator("input");
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await tab("模型与资料源");
  await page.locator("button", { hasText: "+ 添加资料源" }).click({ timeout: 60_000 });
  await editor().locator("label.field", { hasText: "资料源名称" }).locator("input").pressSequentially(process.env.SOURCE_NAME);
  await editor().locator("label.field", { hasText: "服务连接地址" }).locator("input").pressSequentially(process.env.SOURCE_URL);
  await tab("全局与模板");
  await recent().click();
  await recent().press("Control+A");
  await recent().pressSequentially("30");
  await tab("私聊规则");
  await tab("模型与资料源");
  await editor().waitFor();
  result.source = [
    await editor().locator("label.field", { hasText: "资料源名称" }).locator("input").inputValue(),
    await editor().locator("label.field", { hasText: "服务连接地址" }).locator("input").inputValue(),
  ];
  await shot(page, "real-reply-tab-kept-source");
  await tab("全局与模板");
  result.recent = await recent().inputValue();
  await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
  const dialog = page.locator("[role=dialog]", { hasText: "当前修改尚未保存" });
  await dialog.waitFor({ timeout: 30_000 });
  result.asked = true;
  await dialog.locator("button", { hasText: "继续编辑" }).click();
  result.errors = errors;
} catch (err) {
  await shot(page, "real-reply-tabs-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
