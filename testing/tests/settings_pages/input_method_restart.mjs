// The input method page across a restart of the input method: the edit held while it restarts is kept, the
// page says so, the edit conflicts with the new instance until it is rebased, and then saves.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
const result = {};
const row = page.locator('[data-field="fontPoint"]');
const input = row.locator("input");
const save = row.getByRole("button", { name: "保存并应用" });
try {
  await page.locator(".sidebar .nav-entry", { hasText: "输入法" }).click();
  await input.waitFor({ timeout: 60_000 });
  await page.waitForFunction(() => !document.querySelector('[data-field="fontPoint"] input')?.disabled, null, { timeout: 60_000 });
  const before = Number(await input.inputValue());
  const wanted = String(before === 20 ? 21 : 20);
  await input.fill(wanted);
  // The earlier save's operation may still be followed (the button then waits for it); the restart ends it.
  result.saveBefore = await save.isEnabled();
  const instances = calls.filter((c) => c.method === "InputMethodSettings").length;

  await step("restart-input-method");
  await page.getByText("输入法已重新启动。旧操作不会重放；编辑值已保留，请核对当前设置。").waitFor({ timeout: 90_000 });
  result.notice = true;
  await row.getByText("输入法配置已更新，你的编辑已保留。").waitFor({ timeout: 30_000 });
  result.conflict = true;
  result.kept = await input.inputValue();
  result.saveInConflict = await save.isEnabled();
  result.readsAfterRestart = calls.filter((c) => c.method === "InputMethodSettings").length > instances;
  await shot(page, "real-input-method-restarted");

  await row.getByRole("button", { name: "基于最新配置继续保存" }).click();
  result.conflictAfterRebase = await row.getByText("输入法配置已更新，你的编辑已保留。").count();
  await save.click();
  await page.waitForFunction(
    (v) => {
      const r = document.querySelector('[data-field="fontPoint"]');
      return r && !r.textContent.includes("放弃") && r.querySelector("input").value === v;
    },
    wanted,
    { timeout: 90_000 },
  );
  result.wanted = wanted;
  result.after = await input.inputValue();
  result.saves = calls.filter((c) => c.method === "InputMethodSave").map((c) => c.args);
  result.errors = errors;
} catch (err) {
  await shot(page, "real-input-method-restart-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
