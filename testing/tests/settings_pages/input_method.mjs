// The input method page against the input method itself: a save that is applied and then drops the edit,
// an out-of-range size, and the text of a refused write.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings({ theme: process.env.THEME || "light", pastGuide: true });
const result = {};
try {
  await page.locator(".sidebar .nav-entry", { hasText: "输入法" }).click();
  const row = page.locator('[data-field="fontPoint"]');
  const input = row.locator("input");
  await input.waitFor({ timeout: 60_000 });
  await page.waitForFunction(() => !document.querySelector('[data-field="fontPoint"] input')?.disabled, null, { timeout: 60_000 });
  result.before = await input.inputValue();
  await input.fill("41");
  result.outOfRange = await row.getByText("请输入范围内的整数。").isVisible();
  result.saveDisabled = await row.getByRole("button", { name: "保存并应用" }).isDisabled();
  await input.fill("18");
  await row.getByRole("button", { name: "保存并应用" }).click();
  // The edit goes once the input method reports the saved revision with the saved value.
  await page.waitForFunction(
    () => {
      const r = document.querySelector('[data-field="fontPoint"]');
      return r && !r.textContent.includes("放弃") && r.querySelector("input").value === "18";
    },
    null,
    { timeout: 90_000 },
  );
  result.after = await input.inputValue();
  result.operation = await page.locator(".operation-line").textContent().catch(() => "");
  result.saves = calls.filter((c) => c.method === "InputMethodSave").map((c) => c.args[0]);
  await shot(page, `real-input-method-${process.env.THEME || "light"}`);
  result.errors = errors;
} finally {
  await browser.close();
}
report(result);
