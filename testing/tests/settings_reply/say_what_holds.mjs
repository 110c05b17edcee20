// At 800×600: edits typed on one tab of 回复助手 while another is shown, then the sidebar; the contact list
// searched and filtered to nothing; a default-policy choice refused because another program changed it; the
// rows of a long-named contact and their summaries; the sidebar's health entry.
const { layout, openSettings, report, shot, shotThemes, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true, viewport: { width: 800, height: 600 } });
const result = {};
const tab = (label) => page.locator(".tabs button", { hasText: label }).click({ timeout: 60_000 });
const recent = () => page.locator(".number-setting", { hasText: "最近对话参考条数" }).locator("input");
const search = page.locator(".list-toolbar input").first();
const empty = page.locator(".list-empty");

try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();

  // A number typed on 全局与模板, then 私聊规则 shown and the sidebar clicked.
  await tab("全局与模板");
  await recent().click();
  await recent().press("Control+A");
  await recent().pressSequentially("30");
  await tab("私聊规则");
  await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
  const dialog = page.locator("[role=dialog]", { hasText: "当前修改尚未保存" });
  await dialog.waitFor({ timeout: 30_000 });
  result.question = await dialog.locator("p").innerText();
  await shotThemes(page, "real-reply-leave-named");
  await dialog.getByRole("button", { name: "继续编辑" }).click();
  await dialog.waitFor({ state: "detached" });
  result.stayed = { shown: await recent().isVisible(), value: await recent().inputValue() };
  await shot(page, "real-reply-leave-stayed");

  // The contact list: a search that matches no one, and a filter that holds no one.
  await tab("私聊规则");
  await page.locator(".rule-item", { hasText: process.env.ZHANG }).waitFor({ timeout: 60_000 });
  result.rows = await layout(page.locator(".rule-item .rule-name"));
  result.parts = await layout(page.locator(".rule-item .summary-part"));
  result.buttons = await layout(page.locator(".rule-item > .btn"));
  await shotThemes(page, "real-reply-contacts-800");
  await search.click();
  await search.pressSequentially(process.env.NOBODY);
  await empty.waitFor({ timeout: 30_000 });
  result.searchEmpty = { text: await empty.innerText(), rows: await page.locator(".rule-item").count() };
  await shot(page, "real-reply-search-empty");
  await search.press("Control+A");
  await search.press("Backspace");
  await page.locator(".rule-item").first().waitFor();
  await page.locator(".list-toolbar button", { hasText: "已单独关闭" }).click();
  await empty.waitFor({ timeout: 30_000 });
  result.filterEmpty = { text: await empty.innerText(), rows: await page.locator(".rule-item").count() };
  await shot(page, "real-reply-filter-empty");

  // Another program sets the default policy; a choice made here is refused on a card with no 返回.
  await step("admin-tier");
  const policy = page.locator(".card", { has: page.locator(".card-title", { hasText: "私聊默认策略" }) });
  await policy.locator("label", { hasText: "关闭（仅单独开启的联系人）" }).locator("input").click();
  const refusal = policy.locator(".save-outcome .error-box");
  await refusal.waitFor({ timeout: 60_000 });
  result.policyRefusal = await refusal.innerText();
  result.policyHasBack = await policy.getByRole("button", { name: /返回/ }).count();
  await shotThemes(page, "real-reply-policy-refused-800");

  result.health = (await layout(page.locator(".sidebar .health-entry")))[0];

  // 关于 while the background service runs; 状态与维护's screen step; the guide's lead beside its step 3.
  await page.locator(".sidebar .nav-entry", { hasText: "关于" }).click();
  // The typed number still holds 回复助手: the question names it again, and it is dropped.
  await dialog.waitFor({ timeout: 30_000 });
  result.discardQuestion = await dialog.locator("p").innerText();
  await dialog.getByRole("button", { name: "放弃修改" }).click();
  await page.locator(".general-page summary", { hasText: "版本与服务状态" }).click({ timeout: 60_000 });
  result.service = await page.locator(".general-page .row", { hasText: "后台服务" }).locator(".row-value").innerText();
  await shot(page, "real-about-800");
  await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).click();
  const screen = page.locator('.host-setup .step-row[data-step="screen"]');
  await screen.locator(".badge").waitFor({ timeout: 60_000 });
  result.screen = { badge: await screen.locator(".badge").innerText(), text: await screen.innerText() };
  await page.locator(".diagnostics-page").getByRole("button", { name: "设置引导" }).click();
  const guide = page.locator(".setup-guide");
  await guide.waitFor({ timeout: 30_000 });
  const step3 = guide.locator(".card", { has: page.locator(".card-title", { hasText: "3. 微信数据同步" }) });
  result.guide = { lead: await guide.locator(".page-lead").innerText(), step3: await step3.locator(".card-header .badge").innerText() };
  await shotThemes(page, "real-guide-lead-800");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-reply-say-what-holds-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
