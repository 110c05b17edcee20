// Edits typed on 回复助手 (a number on 全局与模板, 张三's relation) while the assistant ends at each start until
// the host gives it up: the window says the assistant is down and offers the restart, never a logged-out
// account; a save meanwhile says it found no assistant, until the assistant is back; the user restarts it from
// there and saves what was typed on the new assistant.
const { openSettings, report, shot, shotThemes, sidebarEntries, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const tab = (label) => page.locator(".tabs button", { hasText: label }).click({ timeout: 60_000 });
const recent = () => page.locator(".number-setting", { hasText: "最近对话参考条数" }).locator("input");
const relation = () => page.locator("label.field", { hasText: "对方是谁 / 关系（选填）" }).locator("input");
const notice = page.locator(".assistant-silent");

/** What the window shows of the account and the edits. */
async function seen() {
  return {
    entries: await sidebarEntries(page),
    guide: await page.locator(".setup-guide").count(),
    relation: (await relation().count()) ? await relation().inputValue() : null,
    recent: (await recent().count()) ? await recent().inputValue() : null,
  };
}

try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  result.entries = await sidebarEntries(page);
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await tab("全局与模板");
  await recent().click();
  await recent().press("Control+A");
  await recent().pressSequentially("30");
  await tab("私聊规则");
  await page.locator(".rule-item", { hasText: process.env.ZHANG }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  await relation().click();
  await relation().pressSequentially(process.env.RELATION);

  result.givenUp = await step("give-up-assistant");
  // The window reads the host's status every 2 s; a missed notice leaves what the window shows instead.
  result.downShown = await notice.getByText("回复助手已停止").waitFor({ timeout: 60_000 }).then(() => true, () => false);
  result.down = await seen();
  result.health = await page.locator(".sidebar .health-entry").innerText();
  await shotThemes(page, "real-assistant-given-up");
  // A save meanwhile finds no assistant and says so beside the button; that is over once the assistant is back.
  const gone = page.locator(".rule-detail .save-outcome", { hasText: "Quornell 后台服务没有运行，或回复助手已退出。" });
  if (result.downShown) {
    await page.locator(".detail-header button", { hasText: "保存更改" }).click();
    result.goneShown = await gone.waitFor({ timeout: 60_000 }).then(() => true, () => false);
    await notice.locator("button", { hasText: "重启后台组件" }).click();
    await page.locator("[role=dialog]", { hasText: "重启后台组件" }).locator("button", { hasText: "确认重启" }).click();
    await notice.waitFor({ state: "detached", timeout: 180_000 });
    result.back = await seen();
    // The next state the window reads (every 3 s) is the assistant's answer.
    result.goneAfterBack = await gone.waitFor({ state: "detached", timeout: 30_000 }).then(() => false, () => true);
    await shot(page, "real-assistant-back");
    await page.locator(".detail-header button", { hasText: "保存更改" }).click();
    await page.getByText("「" + process.env.ZHANG + "」的私聊规则已保存。").waitFor({ timeout: 60_000 });
    result.saved = true;
  }
  result.errors = errors;
} catch (err) {
  await shot(page, "real-assistant-down-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
