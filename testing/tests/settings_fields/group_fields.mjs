// The group detail's fields typed key by key against the assistant: a bad "/…/" keyword named beside the
// field, a plan's 间隔分钟 left with 1, 100000 or nothing, a 高级参数 field out of its range; the rule saved
// once they are right. Then the group defaults: 0 saved into two of them shows what the assistant stored.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const errorsOf = (scope) => scope.locator(".field-error").allInnerTexts();

async function retype(input, text) {
  await input.click();
  await input.press("Control+A");
  await input.press("Backspace");
  await input.pressSequentially(text);
}

try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "群聊规则" }).click({ timeout: 60_000 });
  await page.locator(".rule-item", { hasText: process.env.GROUP_NAME }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  const save = page.locator(".detail-header button", { hasText: "保存更改" });

  // Keywords, one key at a time: a pattern whose bracket is never closed.
  const keywords = page.locator("label.field", { hasText: "关键词监听" });
  await keywords.locator("textarea").click();
  await keywords.locator("textarea").pressSequentially("上线");
  await keywords.locator("textarea").press("Enter");
  await keywords.locator("textarea").pressSequentially("/[abc/");
  result.keywordErrors = await errorsOf(keywords);
  result.keywordSaveDisabled = await save.isDisabled();
  await shot(page, "real-group-keyword-pattern");
  await keywords.locator("textarea").press("ArrowLeft");
  await keywords.locator("textarea").pressSequentially("]");
  result.keywordErrorsFixed = await errorsOf(keywords);

  // A plan every so many minutes.
  await page.locator("button", { hasText: "+ 添加定时计划" }).click();
  const form = page.locator(".schedule-form");
  await form.locator(".field", { hasText: "备稿频率" }).locator("select").selectOption("interval");
  const minutes = form.locator("label.field", { hasText: "间隔分钟" });
  const leave = () => form.locator(".field", { hasText: "计划名称" }).locator("input").click();
  result.interval = {};
  for (const typed of ["1", "100000", ""]) {
    await retype(minutes.locator("input"), typed);
    await leave();
    result.interval[typed] = { shown: await minutes.locator("input").inputValue(), said: await minutes.innerText(), saveDisabled: await save.isDisabled() };
    if (typed === "1") await shot(page, "real-group-interval-range");
  }
  await retype(minutes.locator("input"), "45");
  await leave();

  // A limit of this group out of its range, as the interval says its own.
  await page.locator("summary", { hasText: "展开调整单群高级参数" }).click();
  const wait = page.locator("label.field", { hasText: "聚合等待（秒）" });
  await retype(wait.locator("input"), "200");
  result.limitSaid = await errorsOf(wait);
  await retype(wait.locator("input"), "");

  await save.click();
  await page.getByText("群聊规则已保存。").waitFor({ timeout: 60_000 });
  result.rule = await step("rule");

  // The group defaults: 0 into two fields, saved.
  await page.locator(".detail-header button", { hasText: "← 返回" }).click();
  await page.locator("summary", { hasText: "展开修改全局默认值" }).click();
  const defaults = page.locator(".card", { hasText: "全局群聊默认参数" });
  for (const label of ["单群草稿上限", "关键词每小时上限"]) await retype(defaults.locator("label.field", { hasText: label }).locator("input"), "0");
  const saveDefaults = defaults.locator("button", { hasText: "保存全局默认参数" });
  await saveDefaults.click();
  await defaults.getByText("全局群聊默认参数已保存。").waitFor({ timeout: 60_000 });
  // The save ends after its note; then the fields show what it stored (or, should they keep the 0, the wait
  // ends and they are read as they are).
  await page.waitForFunction(() => {
    const inputs = [...document.querySelectorAll(".card label.field")].filter((f) => /单群草稿上限|关键词每小时上限/.test(f.textContent));
    return inputs.length === 2 && inputs.every((f) => f.querySelector("input").value !== "0");
  }, null, { timeout: 30_000 }).catch(() => undefined);
  result.defaultsShown = [];
  for (const label of ["单群草稿上限", "关键词每小时上限"]) {
    result.defaultsShown.push(await defaults.locator("label.field", { hasText: label }).locator("input").inputValue());
  }
  result.defaultsSaveDisabled = await saveDefaults.isDisabled();
  await shot(page, "real-group-defaults-stored");
  result.defaults = await step("defaults");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-group-fields-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
