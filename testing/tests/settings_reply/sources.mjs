// The group detail against the assistant: the configured source linked to the group and to a new schedule,
// the schedule given its own style and scope, and the rule saved.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
const result = {};
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "群聊规则" }).click({ timeout: 60_000 });
  await page.locator(".rule-item", { hasText: process.env.GROUP_NAME }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  const linked = page.locator(".source-picker", { hasText: "关联外部资料源" });
  result.offered = await linked.locator("label").allTextContents();
  await linked.locator("label", { hasText: process.env.SOURCE_NAME }).locator("input").check();
  await page.locator("button", { hasText: "+ 添加定时计划" }).click();
  const form = page.locator(".schedule-form");
  await form.locator(".source-picker label", { hasText: process.env.SOURCE_NAME }).locator("input").check();
  await form.locator("summary", { hasText: "更多选项（此计划专属风格与跨会话范围）" }).click();
  await form.locator(".field", { hasText: "风格预设" }).locator("select").selectOption({ label: "专业得体（工作/客户群）" });
  await form.locator(".field", { hasText: "跨会话隐私隔离" }).locator("select").selectOption({ label: "仅当前群" });
  await shot(page, "real-group-sources");
  await page.locator(".detail-header button", { hasText: "保存更改" }).click();
  await page.getByText("群聊规则已保存。").waitFor({ timeout: 60_000 });
  result.saves = calls.filter((c) => c.method === "SaveConfig").map((c) => c.args[0]);
  result.errors = errors;
} catch (err) {
  await shot(page, "real-group-sources-failure").catch(() => undefined);
  console.error(JSON.stringify(calls), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
