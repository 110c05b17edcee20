// Drives the dashboard that a running settings app serves (its URL with the token as the first argument)
// through one named flow; exits non-zero with the failure when a step does not hold.
import assert from "node:assert/strict";
import path from "node:path";
import { chromium } from "playwright-core";

const [url, flow, shots] = process.argv.slice(2);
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
    await page.locator(".error-box", { hasText: "请求未被接受" }).waitFor();
    if (shots) await page.screenshot({ path: path.join(shots, "real-sources-light.png"), fullPage: true });
  } else {
    throw new Error(`unknown flow ${flow}`);
  }
  assert.deepEqual(errors, []);
  console.log("ok");
} finally {
  await browser.close();
}
