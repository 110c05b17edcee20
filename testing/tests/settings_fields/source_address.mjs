// The source editor's address typed key by key against the assistant: nothing said while the text is still the
// start of a valid address; a space in the host and a port out of range each named with the key that makes
// them, "https://" alone on leaving. Saved without tools, the source says why no rule offers it, and so does a
// group's 关联外部资料源.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const { browser, page, errors } = await openSettings({ pastGuide: true });
const result = {};
const editor = () => page.locator(".source-editor");
const address = () => editor().locator("label.field", { hasText: "服务连接地址" });
const said = async () => ((await address().locator(".field-error").count()) > 0 ? address().locator(".field-error").innerText() : "");

// Types `text` one key at a time and answers what the field said after each key that made it say something new.
async function typeWatching(text) {
  const input = address().locator("input");
  await input.click();
  await input.press("Control+A");
  await input.press("Backspace");
  const seen = [];
  for (const ch of text) {
    await input.press(ch === " " ? "Space" : ch);
    const now = await said();
    if (now !== (seen.at(-1)?.said ?? "")) seen.push({ typed: await input.inputValue(), said: now });
  }
  return seen;
}

try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "模型与资料源" }).click({ timeout: 60_000 });
  await page.locator("button", { hasText: "+ 添加资料源" }).click({ timeout: 60_000 });
  await editor().locator("label.field", { hasText: "资料源名称" }).locator("input").pressSequentially(process.env.SOURCE_NAME);

  result.valid = await typeWatching("https://cal.example.com/mcp");
  result.start = await typeWatching("https://");
  await address().locator("input").press("Tab");
  result.startLeft = await said();
  result.space = await typeWatching("https://cal example.com/mcp");
  await shot(page, "real-source-address-space");
  result.port = await typeWatching("https://cal.example.com:99999/mcp");
  result.portSaveDisabled = await editor().locator("button", { hasText: "保存服务" }).isDisabled();
  await shot(page, "real-source-address-port");

  await typeWatching(process.env.SOURCE_URL);
  await editor().locator("button", { hasText: "保存服务" }).click();
  await page.getByText("外部资料源配置已保存。").waitFor({ timeout: 60_000 });
  result.row = await page.locator(".source-row", { hasText: process.env.SOURCE_NAME }).innerText();
  await shot(page, "real-source-no-tools");
  result.stored = await step("sources");

  await page.locator(".tabs button", { hasText: "群聊规则" }).click();
  await page.locator(".rule-item", { hasText: process.env.GROUP_NAME }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  const picker = page.locator(".source-picker", { hasText: "关联外部资料源" });
  result.picker = (await picker.count()) > 0 ? await picker.innerText() : "";
  await shot(page, "real-source-not-offered");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-source-address-failure").catch(() => undefined);
  console.error(await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
