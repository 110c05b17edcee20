// A group whose runs cannot use the agent: the preview says which step stopped it, its raw text under
// 技术详情; the members that could not be read are read again in place; the run's record in 生成记录 names
// the agent, not a model call.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true, viewport: { width: 1280, height: 800 } });
const result = {};
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "群聊规则" }).click({ timeout: 60_000 });
  await page.locator(".rule-item", { hasText: process.env.GROUP_NAME }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });

  const preview = page.getByRole("button", { name: "预览回复效果" });
  await preview.click();
  const failed = page.locator(".run-answers .error-text[role=alert]");
  await failed.waitFor({ timeout: 120_000 });
  result.preview = await failed.locator(".error-text").first().innerText();
  await failed.locator("summary", { hasText: "技术详情" }).click();
  result.previewDetail = await failed.locator("details pre").innerText();
  await failed.scrollIntoViewIfNeeded();
  await shot(page, "real-reply-preview-agent-unusable");

  await page.locator("button", { hasText: "+ 添加关注人" }).click();
  const picker = page.locator(".sender-picker").first();
  const unread = picker.locator(".members-error");
  await unread.waitFor({ timeout: 60_000 });
  result.members = await unread.innerText();
  await shot(page, "real-reply-members-unread-retry");
  await step("members-readable");
  await unread.getByRole("button", { name: "重新读取" }).click();
  await picker.locator(".sender-list").waitFor({ timeout: 60_000 });
  result.membersAgain = await picker.locator(".sender-list").innerText();
  await shot(page, "real-reply-members-read-again");

  await step("run-summary");
  await page.locator(".detail-header button", { hasText: "← 返回" }).click();
  await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
  const row = page.locator(".history-table tbody .history-row").first();
  await row.waitFor({ timeout: 90_000 });
  await page.locator(".history-table tbody .history-row", { hasText: "智能检索不可用" }).or(
    page.locator(".history-table tbody .history-row", { hasText: "模型调用失败" })).first().waitFor({ timeout: 90_000 });
  result.record = (await row.innerText()).replace(/\s+/g, " ").trim();
  await shot(page, "real-history-agent-unusable");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-reply-agent-unusable-failure").catch(() => undefined);
  console.error(JSON.stringify(result), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
