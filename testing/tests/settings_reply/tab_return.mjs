// One window. 张三's detail holds a typed field while another window removes the source 张三 links to; the
// user leaves for another page keeping the edit and comes back: the link is gone from the detail, the typed
// text is there, and the save writes no link back. A source added over admin.sock while the page is open is
// listed once the user comes back to 模型与资料源, above the editor (kept for its typed name) on that tab.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const tab = (label) => page.locator(".tabs button", { hasText: label }).click({ timeout: 60_000 });
const purpose = () => page.locator("label.field", { hasText: "平时主要聊什么（选填）" }).locator("input");
const nameField = () => page.locator(".source-editor label.field", { hasText: "资料源名称" }).locator("input");
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  // An editor with a typed name holds 模型与资料源 while another tab is shown; the source comes meanwhile.
  await tab("模型与资料源");
  await page.locator("button", { hasText: "+ 添加资料源" }).click({ timeout: 60_000 });
  await nameField().pressSequentially(process.env.ADDED);
  await tab("私聊规则");
  await step("admin-add");
  await tab("模型与资料源");
  const row = page.locator(".source-row", { hasText: process.env.ADDED });
  result.listed = await row.waitFor({ timeout: 30_000 }).then(() => true, () => false);
  result.editorName = await nameField().inputValue();
  await shot(page, "real-reply-tab-return-sources");

  await tab("私聊规则");
  await page.locator(".rule-item", { hasText: process.env.ZHANG }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  await purpose().click();
  await purpose().pressSequentially("合同");

  // Another window removes the source 张三 links to, and the link with it.
  await step("remove-source");
  // The user leaves for another page, keeping the edit, and comes back.
  await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
  await page.locator("[role=dialog]", { hasText: "当前修改尚未保存" }).locator("button", { hasText: "暂存并离开" }).click();
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  const linked = page.locator(".rule-detail .source-picker label", { hasText: process.env.REMOVED });
  result.unlinked = await linked.waitFor({ state: "detached", timeout: 30_000 }).then(() => true, () => false);
  result.typed = await purpose().inputValue();
  await shot(page, "real-reply-back-to-contact");
  await page.locator(".detail-header button", { hasText: "保存更改" }).click();
  const outcome = page.locator(".save-outcome .note, .save-outcome .error-box").first();
  await outcome.waitFor({ timeout: 60_000 });
  result.outcome = await outcome.innerText();
  result.saved = await step("stored");

  result.errors = errors;
} catch (err) {
  await shot(page, "real-reply-tab-return-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
