// The model card over a stored address that carries a password: the field shows it masked and says why it
// cannot stay; an address typed key by key with a password is refused beside the field, one without is not.
const { openSettings, report, shot } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
const result = {};
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".assistant-page .tabs").getByRole("button", { name: "模型与资料源", exact: true }).click({ timeout: 60_000 });
  await page.locator("summary", { hasText: "高级：使用自己的模型服务" }).click({ timeout: 60_000 });
  const card = page.locator(".models-tab .card", { hasText: "模型配置" });
  const address = card.locator(".field", { hasText: "接口地址" });
  await address.locator("input").waitFor({ timeout: 60_000 });
  const seen = async () => ({
    value: await address.locator("input").inputValue(),
    error: (await address.locator(".field-error").allInnerTexts()).join(""),
    test: await card.getByRole("button", { name: "测试连接", exact: true }).isEnabled(),
    save: await card.getByRole("button", { name: "保存", exact: true }).isEnabled(),
  });
  await address.scrollIntoViewIfNeeded();
  result.stored = await seen();
  result.storedPage = await page.locator("body").innerText();
  await shot(page, "real-model-address-stored");
  await card.locator('input[type="password"]').pressSequentially("sk-typed-0123456789");
  const typed = {};
  for (const url of [process.env.QUORNELL_TYPED_WITH_PASSWORD, "https://api.example.com/v1"]) {
    await address.locator("input").fill("");
    await address.locator("input").pressSequentially(url);
    typed[url] = await seen();
    await shot(page, "real-model-address-typed-" + Object.keys(typed).length);
  }
  result.typed = typed;
  result.calls = calls.filter((c) => c.method === "TestProvider" || c.method === "SaveConfig").map((c) => c.method);
  result.values = await page.locator("input").evaluateAll((all) => all.map((i) => i.value));
  result.errors = errors;
} catch (err) {
  await shot(page, "real-model-address-failure").catch(() => undefined);
  throw err;
} finally {
  await browser.close();
}
report(result);
