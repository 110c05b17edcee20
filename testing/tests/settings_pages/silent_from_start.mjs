// Beside a data service the host only borrows, which names no WeChat source and gives no events: 状态与维护's
// data and screen steps. Then the host gives the assistant up, and a window opened meanwhile shows the notice,
// the sidebar, and 状态与维护 with its restart.
const { openSettings, report, shot, shotThemes, sidebarEntries, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const result = {};
const allErrors = [];

async function upkeepOf(page) {
  await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).click({ timeout: 60_000 });
  const upkeep = page.locator(".diagnostics-page");
  await upkeep.waitFor({ timeout: 30_000 });
  await upkeep.locator('.step-row[data-step="data"]').waitFor({ timeout: 60_000 });
  return upkeep;
}

let { browser, page, errors } = await openSettings({ pastGuide: true, viewport: { width: 800, height: 600 } });
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  const upkeep = await upkeepOf(page);
  const data = upkeep.locator('.step-row[data-step="data"] .step-detail');
  // The host names the data service running without events once it has read the borrowed one.
  await page.waitForFunction(() => /数据服务在运行/.test(document.querySelector('.step-row[data-step="data"] .step-detail')?.textContent ?? ""),
    null, { timeout: 90_000 });
  result.dataStep = await data.innerText();
  const screen = upkeep.locator('.step-row[data-step="screen"]');
  result.screen = { badge: await screen.locator(".badge").innerText(), text: await screen.innerText() };
  await shotThemes(page, "real-diagnostics-no-source");
  allErrors.push(...errors);
} catch (err) {
  await shot(page, "real-diagnostics-no-source-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}

result.givenUp = await step("give-up-assistant");
({ browser, page, errors } = await openSettings({ viewport: { width: 800, height: 600 } }));
const notice = page.locator(".assistant-silent");
try {
  await notice.getByText("回复助手已停止").waitFor({ timeout: 90_000 });
  result.notice = await notice.innerText();
  result.entries = await sidebarEntries(page);
  result.health = await page.locator(".sidebar .health-entry").innerText();
  await shotThemes(page, "real-silent-from-start");
  const upkeep = await upkeepOf(page);
  result.restartCard = await upkeep.locator(".card", { hasText: "恢复后台组件" }).count();
  await shotThemes(page, "real-silent-from-start-diagnostics");
  allErrors.push(...errors);
  result.errors = allErrors;
} catch (err) {
  await shot(page, "real-silent-from-start-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
