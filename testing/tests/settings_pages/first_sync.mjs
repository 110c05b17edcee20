// A first sync stage by stage: the test moves the data service to each stage (STAGES, in order); at each one
// the script reads the WeChat data row of 状态与维护 and step 3 of the guide as the host shows them then, and
// the stage card of 微信同步. At REFUSE_AT the script asks the data service to sync now twice; it refuses both
// (the test scripts how), and the script reads what the page says beside the button each time.
const { openSettings, report, shotThemes, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = { stages: [] };
const diagnostics = page.locator(".diagnostics-page:not([hidden])");
const dataRow = diagnostics.locator('.step-row[data-step="data"]');
const guide = page.locator(".setup-guide");
const guideStep = guide.locator(".card").filter({ has: page.locator(".card-title", { hasText: "3. 微信数据同步" }) });
const READY = "同步服务已就绪";
const STAGE_TEXT = { discovering: "正在发现账号", select_account: "请选择账号", select_scope: "请选择同步范围", syncing: "正在同步", failed: "失败", succeeded: "同步完成" };

/** Resolves once `n` more answers of the host's status have reached the page. */
async function hostPolls(n) {
  for (let i = 0; i < n; i++) {
    await page.waitForResponse((r) => r.url().endsWith("/api/call") && (r.request().postData() || "").includes('"HostStatus"'));
  }
}

/** The page once the host's view of this stage is shown: the ready text for a synced store, else two more
 * host answers after the assistant read the stage. */
async function settled(locator, synced) {
  if (synced) await locator.getByText(READY, { exact: false }).waitFor();
  else await hostPolls(2);
  return locator.innerText();
}

try {
  for (const stage of JSON.parse(process.env.STAGES)) {
    const assistantReady = await step("stage-" + stage);
    const synced = stage === "succeeded";
    await page.locator(".sidebar .nav-entry", { hasText: "微信同步" }).click();
    const card = page.locator(".card", { has: page.locator(".card-title", { hasText: "微信 · 同步阶段" }) });
    await card.waitFor();
    await card.locator(".badge", { hasText: STAGE_TEXT[stage] }).waitFor();
    const wechat = { card: await card.innerText(), details: await card.locator("summary", { hasText: "技术详情" }).count() };
    if (stage === process.env.REFUSE_AT) {
      wechat.refused = [];
      for (let i = 0; i < 2; i++) {
        await page.getByRole("button", { name: "立即同步" }).click();
        const box = page.locator(".error-box", { hasText: i === 0 ? "state_revision_conflict" : "sync_in_progress" });
        await box.waitFor();
        wechat.refused.push(await box.innerText());
        await shotThemes(page, "real-first-sync-refused-" + i);
      }
    }
    await shotThemes(page, "real-first-sync-wechat-" + stage);
    await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).click();
    await dataRow.waitFor();
    const row = await settled(dataRow, synced);
    await diagnostics.getByRole("button", { name: "设置引导" }).click();
    await guideStep.waitFor();
    const shown = await settled(guideStep, synced);
    const finishOffered = await guide.getByRole("button", { name: "完成设置，开始使用" }).count() > 0;
    await shotThemes(page, "real-first-sync-" + stage);
    result.stages.push({ stage, assistantReady, dataRow: row, guideStep: shown, finishOffered, wechat });
    await guide.getByRole("button", { name: "退出引导" }).click();
    await guide.waitFor({ state: "detached" });
  }
  result.errors = errors;
} catch (err) {
  await shotThemes(page, "real-first-sync-failure").catch(() => undefined);
  console.error(JSON.stringify(result), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
