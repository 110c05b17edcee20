// Logged out with the input method ready: "暂不登录，仅使用输入法" completes the input step on the host's
// setup progress (its revision and instance) and closes the guide.
const { openSettings, report, shot, callApp } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings();
const result = {};
try {
  // The window may open on the page saved last (输入法): the login entry opens the guide there too. A
  // navigation of the window's own (the input method's open request of the script before, still being
  // delivered) may close it again meanwhile: the entry is pressed again then.
  const only = page.locator(".setup-guide button", { hasText: "暂不登录，仅使用输入法" }).first();
  const deadline = Date.now() + 120_000;
  for (;;) {
    if (!(await page.locator(".setup-guide").first().isVisible())) {
      await page.locator(".sidebar .nav-entry", { hasText: "登录 Quornell" }).click({ timeout: 10_000 }).catch(() => undefined);
    }
    const usable = await page.waitForFunction(() => {
      const b = [...document.querySelectorAll(".setup-guide button")].find((x) => x.textContent.includes("暂不登录，仅使用输入法"));
      return b && !b.disabled;
    }, null, { timeout: 5_000 }).then(() => true, () => false);
    if (usable) {
      result.before = (await callApp("ReplyAssistantService", "SettingsSetup")).result;
      const answered = page.waitForResponse((r) => (r.request().postData() || "").includes('"SettingsSetupUpdate"'), { timeout: 60_000 });
      answered.catch(() => undefined);  // awaited below only when its click was made
      // That navigation can also close the guide between the check and the click: the click then finds
      // no button, and the guide is opened again.
      if (await only.click({ timeout: 10_000 }).then(() => true, () => false)) {
        result.answer = await (await answered).json();
        break;
      }
    }
    if (Date.now() > deadline) throw new Error("the guide's input-only button could not be pressed");
  }
  await page.locator(".setup-guide").first().waitFor({ state: "detached", timeout: 60_000 }).catch(() => undefined);
  result.guideOpen = await page.locator(".setup-guide").count();
  result.updates = calls.filter((c) => c.method === "SettingsSetupUpdate").map((c) => c.args);
  result.after = (await callApp("ReplyAssistantService", "SettingsSetup")).result;
  await shot(page, "real-guide-input-only");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-guide-input-only-failure").catch(() => undefined);
  console.error(JSON.stringify(result), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
