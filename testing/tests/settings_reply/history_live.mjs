// The generation history page against the assistant: two runs started from outside the page arrive as rows
// through the page's change reads; then the assistant is killed, the host starts it again, and the page
// reads its window again and follows the restarted assistant.
import { readFileSync } from "node:fs";

const { openSettings, report, shot, url } = await import(process.env.QUORNELL_PAGES_DRIVER);

const origin = new URL(url).origin;
const token = new URL(url).hash.split("token=")[1];
async function call(method, ...args) {
  const res = await fetch(origin + "/api/call", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quornell-Token": token },
    body: JSON.stringify({ service: "ReplyAssistantService", method, args }),
  });
  return res.json();
}

const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
// Each history answer as the page received it, in order.
const answers = [];
const waiters = [];
/** Resolves once `pred` holds over the answers received so far, or fails after `ms`. */
function until(pred, ms, what) {
  if (pred()) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(what + ": " + JSON.stringify(answers))), ms);
    waiters.push(() => {
      if (!pred()) return false;
      clearTimeout(timer);
      resolve();
      return true;
    });
  });
}
page.on("response", async (res) => {
  if (!res.url().endsWith("/api/call")) return;
  let method = "";
  try {
    method = JSON.parse(res.request().postData() || "{}").method;
  } catch {
    return;
  }
  if (method !== "HistoryList" && method !== "HistoryChanges") return;
  const entry = { method };
  answers.push(entry);
  try {
    const body = await res.json();
    entry.ok = body.ok;
    entry.reset = !!body.result?.reset;
  } catch {
    entry.ok = false;
  }
  for (let i = waiters.length - 1; i >= 0; i--) if (waiters[i]()) waiters.splice(i, 1);
});
const result = {};
const rows = page.locator(".history-table tbody tr:not(.history-detail)");
const lists = () => calls.filter((c) => c.method === "HistoryList").length;
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "生成记录" }).click();
  await page.getByText("尚无生成记录").waitFor({ timeout: 60_000 });
  // Every text the live line shows from here on.
  await page.evaluate(() => {
    const seen = (window.__liveTexts = []);
    const note = () => {
      const t = document.querySelector(".history-live-text")?.textContent ?? "";
      if (seen[seen.length - 1] !== t) seen.push(t);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const listsBefore = lists();
  for (const [n, text] of [[1, process.env.FIRST], [2, process.env.SECOND]]) {
    const run = await call("RunGroupNow", process.env.GROUP, "summary", process.env.SCHEDULE);
    if (!run.ok) throw new Error("RunGroupNow: " + JSON.stringify(run));
    await rows.filter({ hasText: text }).waitFor({ timeout: 90_000 });
    await page.waitForFunction((k) => document.querySelectorAll(".history-table tbody tr:not(.history-detail)").length === k, n);
  }
  result.listsWhileFollowing = lists() - listsBefore;
  await shot(page, "real-history-live");

  const before = answers.length;
  const pid = JSON.parse(readFileSync(process.env.HOST_STATE, "utf8")).assistant;
  process.kill(pid, "SIGKILL");
  result.killed = pid;
  // While the assistant is gone the change reads fail; once the host has started it again the page reads
  // its window afresh (the restarted store answers a held revision with a reset, and a page mounted again
  // lists from the start). The window may take the page away before any of its reads failed (its own read
  // of the assistant's state fails too), so a fresh list is what marks the end: the page lists only then,
  // never while it follows.
  const readAgain = () => answers.slice(before).some((b) => b.method === "HistoryList" && b.ok);
  await until(readAgain, 120_000, "no fresh list after the restart");
  await page.waitForFunction(() => document.querySelector(".history-live-text")?.textContent === "实时更新", null, { timeout: 60_000 });
  // The answers after the kill, repeats folded.
  result.afterKill = answers.slice(before).map((a) => (a.reset ? "reset" : a.method + (a.ok ? "" : ":failed")))
    .filter((x, i, all) => x !== all[i - 1]);
  result.liveTexts = await page.evaluate(() => window.__liveTexts);
  result.rows = await rows.locator(".history-draft").allTextContents();
  await shot(page, "real-history-after-reset");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-history-failure").catch(() => undefined);
  console.error(JSON.stringify(answers), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
