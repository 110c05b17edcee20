// What the reply pages say when something fails, read where the user reads it, at 1280×800 in both palettes:
// a configured contact that is no longer synced; a default-policy choice refused because another program
// changed it; the group's members that cannot be read; a plan's run answer beside its button; a group rule
// deleted elsewhere; a source address with a user name and password in it; then 生成记录 at 800×600.
const { layout, openSettings, report, shot, shotThemes, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true, viewport: { width: 1280, height: 800 } });
const result = {};
const tab = (label) => page.locator(".tabs button", { hasText: label }).click({ timeout: 60_000 });

/** Whether the element lies inside the viewport. */
async function inView(locator) {
  const box = await locator.boundingBox();
  const { height } = page.viewportSize();
  return box !== null && box.y >= 0 && box.y + box.height <= height;
}

try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await tab("私聊规则");
  const gone = page.locator(".rule-item", { hasText: process.env.GONE });
  await gone.waitFor({ timeout: 60_000 });
  // The mark comes with the whole synced list.
  await page.locator(".rule-item", { hasText: process.env.ZHANG }).waitFor({ timeout: 60_000 });
  result.goneRow = await gone.innerText();
  result.syncedRow = await page.locator(".rule-item", { hasText: process.env.ZHANG }).innerText();
  await shotThemes(page, "real-reply-unsynced-contact");

  // Another program sets the default policy; the page still shows the old one and the user picks another.
  await step("admin-tier");
  const policy = page.locator(".card", { has: page.locator(".card-title", { hasText: "私聊默认策略" }) });
  await policy.locator("label", { hasText: "标准回复（云端模型）" }).locator("input").click();
  await page.locator("[role=dialog]", { hasText: "对所有私聊生成草稿" }).getByRole("button", { name: "确定" }).click();
  const refusal = policy.locator(".save-outcome .error-box");
  await refusal.waitFor({ timeout: 60_000 });
  result.policyRefusal = await refusal.innerText();
  const close = refusal.getByRole("button", { name: "关闭" });
  await close.scrollIntoViewIfNeeded();
  result.closeLines = (await layout(close))[0].lines;
  await shotThemes(page, "real-reply-policy-refused");

  await tab("群聊规则");
  await page.locator(".rule-item", { hasText: process.env.GROUP_NAME }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  await page.locator("button", { hasText: "+ 添加关注人" }).click();
  const picker = page.locator(".sender-picker").first();
  await picker.locator(".members-error, .sender-list").or(picker.getByText("该群暂无已识别的发言人。")).first().waitFor({ timeout: 60_000 });
  result.members = await picker.innerText();
  await picker.locator(".error-detail summary", { hasText: "技术详情" }).click();
  result.membersDetail = await picker.locator(".error-detail pre").innerText();
  await shotThemes(page, "real-reply-members-unread");

  // The saved plan's run: its answer shows beside its button, in view.
  const form = page.locator(".schedule-form");
  const run = form.getByRole("button", { name: "立即生成到草稿条" });
  await run.scrollIntoViewIfNeeded();
  await run.click();
  const answer = form.locator(".run-answers .note");
  await answer.waitFor({ timeout: 60_000 });
  result.runAnswer = { text: await answer.innerText(), inView: await inView(answer) };
  await shotThemes(page, "real-reply-plan-run-answer");

  // The rule is deleted elsewhere; the user changes it here and saves.
  await step("admin-remove-group");
  await page.locator("label.switch", { hasText: "响应 @所有人" }).locator("input").click({ force: true });
  await page.locator(".detail-header button", { hasText: "保存更改" }).click();
  const deleted = page.locator(".save-outcome .error-box");
  await deleted.waitFor({ timeout: 60_000 });
  result.deletedRefusal = await deleted.innerText();
  await shotThemes(page, "real-reply-rule-deleted-elsewhere");
  await page.locator(".detail-header button", { hasText: "← 返回" }).click();
  await page.locator("[role=dialog]", { hasText: "当前修改尚未保存" }).getByRole("button", { name: "放弃修改" }).click();

  await tab("模型与资料源");
  await page.locator("button", { hasText: "+ 添加资料源" }).click({ timeout: 60_000 });
  const editor = page.locator(".source-editor");
  await editor.locator("label.field", { hasText: "资料源名称" }).locator("input").pressSequentially("订单系统");
  const address = editor.locator("label.field", { hasText: "服务连接地址" });
  await address.locator("input").pressSequentially(process.env.CREDENTIAL_URL);
  result.addressError = await address.locator(".field-error").innerText({ timeout: 10_000 }).catch(() => "");
  result.saveDisabled = await editor.getByRole("button", { name: "保存服务" }).isDisabled();
  await shotThemes(page, "real-reply-source-address");
  await editor.getByRole("button", { name: "取消" }).click();

  // 生成记录 in a small window: its headers and short values each on one line.
  await page.setViewportSize({ width: 800, height: 600 });
  await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
  await page.locator(".history-table tbody .history-row").first().waitFor({ timeout: 90_000 });
  result.headers = await layout(page.locator(".history-table thead th"));
  result.cells = await layout(page.locator(".history-table tbody .history-row").first().locator("td:not(.history-draft):not(:first-child)"));
  await shotThemes(page, "real-history-800x600");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-reply-failures-shown-failure").catch(() => undefined);
  console.error(JSON.stringify(result), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
