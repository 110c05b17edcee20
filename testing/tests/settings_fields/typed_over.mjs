// Two windows on 全局与模板: A types 30 into 最近对话参考条数, B saves 25 there (and 3 as the page size), A
// reads the configuration again on coming back to the tab. A's first save says that another window changed it
// and stores nothing; the second stores A's 30.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const A = await openSettings({ pastGuide: true });
const B = await openSettings({ pastGuide: true });
const result = {};
const recent = (page) => page.locator(".number-setting", { hasText: "最近对话参考条数" });
const pageSize = (page) => page.locator(".number-setting", { hasText: "草稿提示条每页显示条数" });

async function openGlobal(page) {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "全局与模板" }).click({ timeout: 60_000 });
  await recent(page).locator("input").waitFor();
}

async function typeInto(setting, text) {
  const input = setting.locator("input");
  await input.click();
  await input.press("Control+A");
  await input.press("Backspace");
  await input.pressSequentially(text);
}

try {
  await openGlobal(A.page);
  await openGlobal(B.page);
  await typeInto(recent(A.page), "30");
  await typeInto(recent(B.page), "25");
  await recent(B.page).locator("button", { hasText: "保存" }).click();
  await B.page.getByText("最近对话参考条数已保存为 25 条。").waitFor({ timeout: 60_000 });
  await typeInto(pageSize(B.page), "3");
  await pageSize(B.page).locator("button", { hasText: "保存" }).click();
  await B.page.getByText("草稿提示条每页显示条数已保存为 3 条。").waitFor({ timeout: 60_000 });

  // A comes back to the tab: the configuration is read again (the page size A did not type into shows B's
  // 3), and A's typed 30 stays.
  await A.page.locator(".tabs button", { hasText: "私聊规则" }).click();
  await A.page.locator(".tabs button", { hasText: "全局与模板" }).click();
  await A.page.waitForFunction(() => {
    const field = [...document.querySelectorAll(".number-setting")].find((f) => f.textContent.includes("草稿提示条每页显示条数"));
    return field?.querySelector("input")?.value === "3";
  }, null, { timeout: 60_000 });
  result.shown = await recent(A.page).locator("input").inputValue();
  await recent(A.page).locator("button", { hasText: "保存" }).click();
  // What the save says beside the field: the change made elsewhere, or (had it saved) its outcome.
  const note = recent(A.page).locator(".field-note");
  const said = recent(A.page).locator(".field-note, .save-outcome .note, .save-outcome .error-box").first();
  await said.waitFor({ timeout: 60_000 });
  result.told = await said.innerText();
  await shot(A.page, "real-reply-typed-over-changed");
  result.afterTold = await step("recent");
  if ((await note.count()) > 0) {
    await recent(A.page).locator("button", { hasText: "保存" }).click();
    await A.page.getByText("最近对话参考条数已保存为 30 条。").waitFor({ timeout: 60_000 });
    result.noteGone = (await note.count()) === 0;
    result.afterSave = await step("recent");
  }
  result.errors = [...A.errors, ...B.errors];
} catch (err) {
  await shot(A.page, "real-reply-typed-over-a-failure").catch(() => undefined);
  await shot(B.page, "real-reply-typed-over-b-failure").catch(() => undefined);
  console.error(await A.page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await A.browser.close();
  await B.browser.close();
}
report(result);
