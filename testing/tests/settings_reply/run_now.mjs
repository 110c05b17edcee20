// The group detail against the assistant: a schedule added, saved, then renamed without saving and run with
// "立即生成到草稿条", so that the run can only use the saved rule.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
const result = {};
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "群聊规则" }).click({ timeout: 60_000 });
  const item = page.locator(".rule-item", { hasText: process.env.GROUP_NAME });
  await item.locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  await page.locator("label.switch", { hasText: "已暂停" }).locator("input").click({ force: true });
  await page.locator("button", { hasText: "+ 添加定时计划" }).click();
  const form = page.locator(".schedule-form");
  const name = form.locator(".field", { hasText: "计划名称" }).locator("input");
  await name.fill(process.env.PLAN_NAME);
  await form.locator("label.switch", { hasText: "参考微信聊天记录" }).locator("input").click({ force: true });
  await form.locator(".field", { hasText: "生成指令 / 补充要求" }).locator("textarea").fill(process.env.PLAN_PROMPT);
  // A new plan runs daily at 18:00 and catches up for 12 hours, so saved in such an evening it would also
  // run by itself at the next schedule pass. Its time is moved six hours ahead: today's run is still to come,
  // or yesterday's is past catching up.
  const ahead = new Date(Date.now() + 6 * 3600_000);
  let at = `${String(ahead.getHours()).padStart(2, "0")}:${String(ahead.getMinutes()).padStart(2, "0")}`;
  if (at === "18:00") at = `${String((ahead.getHours() + 1) % 24).padStart(2, "0")}:00`;
  const times = form.locator(".time-tags");
  await times.getByRole("button", { name: "+ 添加时间" }).click();
  await times.locator('input[type="time"]').fill(at);
  await times.locator('input[type="time"]').press("Enter");
  await times.getByRole("button", { name: `删除 18:00` }).click();
  await times.locator(".time-tag", { hasText: at }).waitFor();
  await page.locator(".detail-header button", { hasText: "保存更改" }).click();
  await page.getByText("群聊规则已保存。").waitFor({ timeout: 60_000 });
  // An edit after the save stays on the page: the run goes by the saved rule.
  await name.fill("未保存的名字");
  await form.locator("button", { hasText: "立即生成到草稿条" }).click();
  await page.getByText("已提交该条总结任务，完成后可在进群按 Tab / Shift+Tab 查看草稿。").waitFor({ timeout: 60_000 });
  await shot(page, "real-group-run-now");
  result.saves = calls.filter((c) => c.method === "SaveConfig").map((c) => c.args[0]);
  result.runs = calls.filter((c) => c.method === "RunGroupNow").map((c) => c.args);
  result.errors = errors;
} catch (err) {
  await shot(page, "real-group-run-now-failure").catch(() => undefined);
  console.error(JSON.stringify(calls), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
