// Two settings windows read the configuration; A then saves 李四, and later 张三. B, on its older read, edits
// each after A: its save is refused, and its detail then shows what A stored in every field B did not type into, so
// that saving again keeps A's values. B's refused 恢复默认 stays B's choice: the form shows it, and 保存更改
// applies it to the entry as stored.
const { openSettings, report, shot, step } = await import(process.env.QUORNELL_PAGES_DRIVER);

const A = await openSettings({ pastGuide: true });
const B = await openSettings({ pastGuide: true });
const result = {};
const LI = process.env.LI;
const ZHANG = process.env.ZHANG;

async function openRules(page) {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".tabs button", { hasText: "私聊规则" }).click({ timeout: 60_000 });
  await page.locator(".rule-item", { hasText: LI }).waitFor({ timeout: 60_000 });
}

async function openContact(page, name) {
  await page.locator(".rule-item", { hasText: name }).locator("button", { hasText: "设置" }).click({ timeout: 60_000 });
  await page.locator(".detail-header h2", { hasText: name }).waitFor();
}

const field = (page, label) => page.locator("label.field", { hasText: label }).locator("input");
const RELATION = "对方是谁 / 关系（选填）";
const PURPOSE = "平时主要聊什么（选填）";

async function typeInto(page, label, text) {
  await field(page, label).click();
  await field(page, label).pressSequentially(text);
}

async function save(page, note) {
  await page.locator(".detail-header button", { hasText: "保存更改" }).click();
  await page.getByText(note).waitFor({ timeout: 60_000 });
}

// Saves and answers the note the save ended with.
async function saveNote(page) {
  await page.locator(".detail-header button", { hasText: "保存更改" }).click();
  const note = page.locator(".save-outcome .note");
  await note.waitFor({ timeout: 60_000 });
  return note.innerText();
}

// What the detail shows: the chosen tier and the two profile fields.
async function shown(page) {
  return {
    tier: await page.locator(".choice-list label", { has: page.locator("input[name=contact-tier]:checked") }).innerText(),
    relation: await field(page, RELATION).inputValue(),
    purpose: await field(page, PURPOSE).inputValue(),
  };
}

async function refusal(page) {
  const box = page.locator(".save-outcome .error-box");
  await box.waitFor({ timeout: 60_000 });
  return box.innerText();
}

try {
  await openRules(A.page);
  await openRules(B.page);

  // A stores 李四 as a customer.
  await openContact(A.page, LI);
  await typeInto(A.page, RELATION, "客户");
  await save(A.page, "「" + LI + "」的私聊规则已保存。");

  // B types what the chats are about into 李四: refused, then the detail shows A's relation beside it.
  await openContact(B.page, LI);
  await typeInto(B.page, PURPOSE, "项目");
  await B.page.locator(".detail-header button", { hasText: "保存更改" }).click();
  result.liRefusal = await refusal(B.page);
  result.liShown = await shown(B.page);
  await shot(B.page, "real-reply-refused-shows-stored");
  result.liNote = await saveNote(B.page);

  // A switches 张三 off with a relation, after B's refusal read the configuration.
  await openContact(A.page, ZHANG);
  await A.page.locator("label", { hasText: "关闭（不自动生成）" }).locator("input").check();
  await typeInto(A.page, RELATION, "老板");
  await save(A.page, "「" + ZHANG + "」的私聊规则已保存。");

  // B resets 张三, which A changed: refused; the form shows the reset, and saving it resets the stored entry.
  await openContact(B.page, ZHANG);
  result.zhangOpened = await shown(B.page);
  await B.page.locator(".card", { hasText: "为默认策略" }).locator("button", { hasText: "恢复默认" }).click();
  await B.page.locator("[role=dialog]").locator("button", { hasText: "确认恢复" }).click();
  result.zhangRefusal = await refusal(B.page);
  result.zhangShown = await shown(B.page);
  await shot(B.page, "real-reply-refused-reset-kept");
  result.zhangNote = await saveNote(B.page);
  result.stored = await step("stored");
  result.errors = [...A.errors, ...B.errors];
} catch (err) {
  await shot(A.page, "real-reply-stale-base-a-failure").catch(() => undefined);
  await shot(B.page, "real-reply-stale-base-b-failure").catch(() => undefined);
  console.error(await B.page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await A.browser.close();
  await B.browser.close();
}
report(result);
