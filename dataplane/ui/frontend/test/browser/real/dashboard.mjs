// Drives the dashboard that a running settings app serves (its URL with the token as the first argument)
// through one named flow; exits non-zero with the failure when a step does not hold.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

// `marks`: the folder where a flow makes the files that move the fake data service to its next stage.
const [url, flow, shots, marks] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.QUORNELL_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const nav = (page, label) => page.locator(".sidebar-nav button", { hasText: new RegExp(`^${label}$`) }).click();
/** Resolves at the n-th next bridge call of `method`. */
function nextCalls(page, method, n) {
  let seen = 0;
  return new Promise((resolve) => {
    const listen = (req) => {
      if (!req.url().endsWith("/api/call") || JSON.parse(req.postData() || "{}").method !== method) return;
      if (++seen === n) {
        page.off("request", listen);
        resolve();
      }
    };
    page.on("request", listen);
  });
}

const shot = (page, name) => (shots ? page.screenshot({ path: path.join(shots, name), fullPage: true }) : undefined);
const mark = (name) => writeFileSync(path.join(marks, name), "");
/** The sources page's card titled `title`. */
const card = (page, title) =>
  page.locator(".sources-page .card").filter({ has: page.locator(".card-title", { hasText: new RegExp(`^${title}$`) }) });

/** No record field of the page reads as a value the data service never sent. */
async function readable(page) {
  const text = await page.locator(".sources-page").innerText();
  assert.doesNotMatch(text, /NaN|undefined|\[object Object\]/);
  return text;
}

/** The scroll areas of the page (the document and the elements that scroll) wider than they are shown. */
function sideways(page) {
  return page.evaluate(() =>
    [document.scrollingElement, ...document.querySelectorAll("*")]
      .filter((el) => el && el.scrollWidth > el.clientWidth && (el === document.scrollingElement || ["auto", "scroll"].includes(getComputedStyle(el).overflowX)))
      .map((el) => `${el.tagName.toLowerCase()}.${el.className} ${el.scrollWidth}>${el.clientWidth}`),
  );
}

// The first sync as a user walks it: the data service discovers the accounts, the user picks the one that
// can be read, then a scope, and watches the sync reach its end.
async function firstSync(page) {
  await page.locator(".dashboard-page").waitFor();
  await nav(page, "消息来源");
  const stage = card(page, "微信 · 同步阶段");
  await stage.locator(".badge", { hasText: "正在发现账号" }).waitFor();
  mark("saw-discovering");

  const accounts = card(page, "选择要同步的账号");
  await accounts.waitFor();
  const rows = accounts.locator(".candidate");
  assert.equal(await rows.count(), 2);
  const lin = rows.nth(0);
  assert.equal(await lin.locator("strong").innerText(), "林晓（星河科技）");
  assert.match(await lin.innerText(), /消息库 2\.20 GiB　·　最近更新 \S/);
  const wang = rows.nth(1);
  assert.equal(await wang.locator("strong").innerText(), "王磊（个人）");
  assert.match(await wang.innerText(), /消息库 700\.0 MiB　·　最近更新 /);
  assert.match(await wang.innerText(), /不可选：该目录未通过路径安全检查/);
  assert.equal(await wang.getByRole("button", { name: "选择" }).isDisabled(), true);
  await readable(page);
  await shot(page, "first-sync-accounts.png");
  // At 800×600 the long account folder wraps inside its card: nothing scrolls the page sideways.
  await page.setViewportSize({ width: 800, height: 600 });
  assert.deepEqual(await sideways(page), [], "scrolls sideways at 800×600");
  await shot(page, "first-sync-accounts-800.png");
  await page.setViewportSize({ width: 1100, height: 800 });
  // The data service refuses the first choice: its code and what it means show in the card, beside the button.
  await lin.getByRole("button", { name: "选择" }).click();
  const refused = accounts.locator(".error-box", { hasText: "state_revision_conflict：状态已被其他操作更新。本页已读取最新状态，请核对后再重试刚才的操作。" });
  await refused.waitFor();
  assert.equal(await page.locator(".sources-page .error-box").count(), 1, "the refusal shows elsewhere too");
  await shot(page, "first-sync-refused.png");
  await lin.getByRole("button", { name: "选择" }).click();

  const scopes = card(page, "选择同步范围");
  await scopes.waitFor();
  assert.match(await stage.innerText(), /账号\s*林晓（星河科技）/);
  const month = scopes.locator(".row", { hasText: "最近 30 天" });
  assert.match(await month.innerText(), /约 9,377 条消息/);
  assert.match(await scopes.locator(".row", { hasText: "全部历史" }).innerText(), /约 126,551 条消息/);
  await readable(page);
  await shot(page, "first-sync-scopes.png");
  await month.getByRole("button", { name: "按此范围同步" }).click();

  await stage.locator(".badge", { hasText: "正在同步" }).waitFor();
  await stage.getByText("1,200 / 9,377", { exact: false }).waitFor();
  assert.match(await stage.innerText(), /同步范围\s*最近 30 天/);
  await readable(page);
  await shot(page, "first-sync-progress.png");
  mark("saw-progress");

  await stage.locator(".badge", { hasText: "同步完成" }).waitFor();
  const done = await readable(page);
  assert.match(done, /最近同步/);
  assert.match(done, /已导入消息\s*9,377/);
  await shot(page, "first-sync-done.png");
}

try {
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url);
  if (flow === "uninitialised") {
    await page.locator(".setup-page").waitFor();
    await nav(page, "总览");
    // Two rounds of the assistant poll: overview events of the app arrive in between.
    await nextCalls(page, "State", 2);
    assert.equal(await page.locator(".setup-page").count(), 0, "the shell went back to 首次设置");
    await page.locator(".dashboard-page .notice", { hasText: "数据目录尚未完成初始化。" }).waitFor();
  } else if (flow === "ready") {
    await page.locator(".dashboard-page").waitFor();
    await nav(page, "消息来源");
    await page.locator(".sources-page .card", { hasText: "补齐更早的历史" }).waitFor();
    assert.deepEqual(await page.locator("button", { hasText: /^扩大到/ }).allInnerTexts(), ["扩大到全部历史…"]);
    await page.locator("button", { hasText: "立即同步" }).click();
    await page.locator(".sources-page .actions + .error-box", { hasText: "请求未被接受" }).waitFor();
    assert.equal(await page.locator(".sources-page .error-box").count(), 1, "the refusal shows elsewhere too");
    if (shots) await page.screenshot({ path: path.join(shots, "real-sources-light.png"), fullPage: true });
  } else if (flow === "first-sync") {
    await firstSync(page);
  } else {
    throw new Error(`unknown flow ${flow}`);
  }
  assert.deepEqual(errors, []);
  console.log("ok");
} finally {
  await browser.close();
}
