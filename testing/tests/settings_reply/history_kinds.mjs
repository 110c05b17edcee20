// The generation history's type filter against the assistant: with a group's record and a contact's record
// listed, 群聊 and then 私聊 are chosen in 类型 and the rows each leaves are read.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const rows = page.locator(".history-table tbody tr:not(.history-detail)");
/** Chooses `label` in the 类型 filter and returns the text of every row it leaves. The choice is a discrete
 * event, so the list is drawn anew before selectOption returns. */
async function onlyKind(label) {
  const kind = page.locator(".history-toolbar label", { hasText: "类型" }).locator("select");
  await kind.click();
  await kind.selectOption({ label });
  await page.locator(".history-toolbar label", { hasText: "类型" }).locator("select option:checked", { hasText: label }).waitFor({ state: "attached" });
  return (await rows.allInnerTexts()).map((t) => t.replace(/\s+/g, " ").trim());
}
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
  await rows.filter({ hasText: process.env.GROUP_TEXT }).waitFor({ timeout: 90_000 });
  await rows.filter({ hasText: process.env.DIRECT_TEXT }).waitFor({ timeout: 90_000 });
  result.all = await rows.count();
  result.group = await onlyKind("群聊");
  await shot(page, "real-history-group-kind");
  result.direct = await onlyKind("私聊");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-history-kinds-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
