// Two settings windows and the admin socket saving rules of one configuration: window A read it before B
// saved 张三's rule and before three entries and a draft setting were set over admin.sock; A's saves of 李四's
// rule and of a draft number keep all of them. Then B changes 张三 again while A has 张三 open: A's save says so
// and overwrites nothing.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const A = await openSettings({ pastGuide: true });
const B = await openSettings({ pastGuide: true });
const result = {};

async function openRules(page) {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "私聊规则" }).click({ timeout: 60_000 });
}

async function openContact(page, name) {
  await page.locator(".rule-item", { hasText: name }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  await page.locator(".detail-header h2", { hasText: name }).waitFor();
}

async function typeInto(page, label, text) {
  const input = page.locator("label.field", { hasText: label }).locator("input");
  await input.click();
  await input.pressSequentially(text);
}

try {
  await openRules(A.page);
  await openRules(B.page);
  await A.page.locator(".rule-item", { hasText: process.env.LI }).waitFor({ timeout: 60_000 });

  // B saves 张三's rule after A read the configuration.
  await openContact(B.page, process.env.ZHANG);
  await B.page.locator("label", { hasText: "关闭（不自动生成）" }).locator("input").check();
  await typeInto(B.page, "对方是谁 / 关系（选填）", "客户");
  await B.page.locator(".detail-header button", { hasText: "保存更改" }).click();
  await B.page.getByText("「" + process.env.ZHANG + "」的私聊规则已保存。").waitFor({ timeout: 60_000 });

  result.adminSet = await step("admin-set");

  // A saves 李四's rule, built from its copy that has neither.
  await openContact(A.page, process.env.LI);
  await typeInto(A.page, "平时主要聊什么（选填）", "订单售后");
  await A.page.locator(".detail-header button", { hasText: "保存更改" }).click();
  await A.page.getByText("「" + process.env.LI + "」的私聊规则已保存。").waitFor({ timeout: 60_000 });

  // And a draft number of the global tab, whose section also holds a value set over admin.sock.
  await A.page.locator(".tabs button", { hasText: "全局与模板" }).click();
  const pageSize = A.page.locator(".number-setting", { hasText: "草稿提示条每页显示条数" });
  await pageSize.locator("input").click();
  await pageSize.locator("input").press("Control+A");
  await pageSize.locator("input").pressSequentially("3");
  await pageSize.locator("button", { hasText: "保存" }).click();
  await A.page.getByText("草稿提示条每页显示条数已保存为 3 条。").waitFor({ timeout: 60_000 });
  result.afterSaves = await step("stored");

  // A opens 张三 (as its last answer has it) and types; B changes 张三 meanwhile.
  await A.page.locator(".tabs button", { hasText: "私聊规则" }).click();
  await openContact(A.page, process.env.ZHANG);
  await typeInto(A.page, "平时主要聊什么（选填）", "合同");
  await openContact(B.page, process.env.ZHANG);
  await typeInto(B.page, "平时主要聊什么（选填）", "报价");
  await B.page.locator(".detail-header button", { hasText: "保存更改" }).click();
  await B.page.getByText("「" + process.env.ZHANG + "」的私聊规则已保存。").waitFor({ timeout: 60_000 });
  await A.page.locator(".detail-header button", { hasText: "保存更改" }).click();
  const outcome = A.page.locator(".save-outcome .error-box, .save-outcome .note").first();
  await outcome.waitFor({ timeout: 60_000 });
  result.refusal = await outcome.innerText();
  // The detail stays open with what was typed.
  const purpose = A.page.locator("label.field", { hasText: "平时主要聊什么（选填）" }).locator("input");
  result.typed = (await purpose.count()) > 0 ? await purpose.inputValue() : null;
  await shot(A.page, "real-reply-stored-changed");
  result.afterRefusal = await step("stored");
  result.errors = [...A.errors, ...B.errors];
} catch (err) {
  await shot(A.page, "real-reply-two-windows-a-failure").catch(() => undefined);
  await shot(B.page, "real-reply-two-windows-b-failure").catch(() => undefined);
  console.error(JSON.stringify(A.calls), await A.page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await A.browser.close();
  await B.browser.close();
}
report(result);
