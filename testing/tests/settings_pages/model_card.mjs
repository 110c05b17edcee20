// The model card against the assistant: a provider of the user's own saved from the page.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
const result = {};
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".assistant-page .tabs").getByRole("button", { name: "模型与资料源", exact: true }).click({ timeout: 60_000 });
  await page.locator("summary", { hasText: "高级：使用自己的模型服务" }).click({ timeout: 60_000 });
  const card = page.locator(".models-tab .card", { hasText: "模型配置" });
  await card.locator(".preset", { hasText: "自定义" }).click();
  await card.locator(".field", { hasText: "接口地址" }).locator("input").fill("https://127.0.0.1:9/v1");
  await card.locator(".field", { hasText: "模型" }).last().locator("input").fill("m-own");
  await card.locator('input[type="password"]').fill("sk-own-0123456789");
  // Clicking 保存 leaves the key field, which starts a model list fetch; the click still saves.
  await card.getByRole("button", { name: "保存", exact: true }).click();
  // The save's outcome shows beside its button: the note, or the error that names what was refused.
  const outcome = card.locator(".save-outcome .note > span, .save-outcome .error-box > div").first();
  await outcome.waitFor({ timeout: 60_000 });
  result.message = await outcome.textContent();
  result.patch = calls.filter((c) => c.method === "SaveConfig").map((c) => c.args[0]).at(-1);
  await shot(page, "real-model-card");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-model-card-failure").catch(() => undefined);
  console.error(JSON.stringify(calls.filter((c) => c.method === "SaveConfig")), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
