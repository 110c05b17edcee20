// The browser side of the settings pages' integration tests: headless Chromium on the settings app's own
// address, a few waits the scenarios share, and screenshots into the artifacts folder.
import { mkdirSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";

const require = createRequire(path.join(process.env.NODE_PATH || process.cwd(), "x.js"));
const { chromium } = require("playwright-core");

export const url = process.env.QUORNELL_SETTINGS_URL;
export const artifacts = process.env.QUORNELL_FRONTEND_ARTIFACTS || path.resolve("../../../build/frontend-screenshots");

/** Opens the settings window's page; `theme` is put into the page's storage before it starts. With
 * `pastGuide`, a script that works on the pages themselves first lets the window read the setup progress
 * and closes the guide when that opened it over the page. */
export async function openSettings({ theme, viewport = { width: 1080, height: 760 }, pastGuide = false } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.QUORNELL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ viewport });
  // Each wait ends at its event; on two loaded cores with sanitizer-built programs one click can take a minute.
  context.setDefaultTimeout(120_000);
  if (theme) await context.addInitScript((t) => localStorage.setItem("quornell.theme", t), theme);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  const calls = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/call")) {
      try {
        calls.push(JSON.parse(r.postData() || "{}"));
      } catch {
        // not a call of the page
      }
    }
  });
  // The first setup snapshot may open the guide over the page by itself; a script that clicks in the
  // page waits for it first (`setupSeen`, which resolves with that snapshot).
  const setupSeen = page.waitForResponse(
    async (r) => r.url().endsWith("/api/call") && (r.request().postData() || "").includes('"SettingsSetup"') &&
      snapshotOf(await r.json().catch(() => null)) !== null,
    { timeout: 90_000 },
  ).then(async (r) => {
    const snapshot = snapshotOf(await r.json());
    await page.waitForTimeout(0);
    return snapshot;
  });
  setupSeen.catch(() => undefined);
  await page.goto(url);
  await page.locator(".managed-window").waitFor({ timeout: 60_000 });
  if (pastGuide) await closeOpenedGuide(page);
  return { browser, context, page, errors, calls, setupSeen };
}

// A setup snapshot as the window takes one from the bridge's answer {ok, result}: the result, unless the
// call failed or the result carries an error; else null.
function snapshotOf(answer) {
  const snapshot = answer && answer.ok === true ? answer.result : null;
  if (!snapshot || typeof snapshot !== "object") return null;
  if ((typeof snapshot.error === "string" && snapshot.error !== "") || snapshot.ok === false) return null;
  return snapshot;
}

// The guide opens by itself only on the first setup snapshot the window reads, and only when that asks for
// it, in the render that marks the content as having read it: once that mark is there the guide is open or
// will not open by itself.
async function closeOpenedGuide(page) {
  await page.locator("main.content[data-setup-read]").waitFor({ state: "attached", timeout: 90_000 });
  const overlay = page.locator(".guide-overlay");
  // The window may close it meanwhile (a navigation of its own): clicks are tried until it is gone.
  const close = overlay.getByRole("button", { name: "退出引导" });
  const deadline = Date.now() + 30_000;
  while ((await overlay.count()) > 0) {
    if (Date.now() > deadline) {
      await shot(page, "guide-not-closed").catch(() => undefined);
      const text = await overlay.innerText({ timeout: 1_000 }).catch(() => "");
      throw new Error("the setup guide opened over the page and did not close: " + text.slice(0, 500));
    }
    await close.click({ timeout: 2_000 }).catch(() => undefined);
  }
}

/** For each element: its text, the line boxes it is laid out in, and whether it is cut (and how). */
export async function layout(locator) {
  return locator.evaluateAll((els) => els.map((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    // Boxes of one line start within half a line of each other (a badge sits a little lower than text).
    const half = parseFloat(getComputedStyle(el).lineHeight) / 2 || 8;
    const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top).sort((a, b) => a - b);
    const lines = tops.filter((t, i) => i === 0 || t - tops[i - 1] > half).length;
    // The box whose own content holds the text: the one that cuts it.
    const holder = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim()) ? el : el.querySelector("*:not(:empty)") ?? el;
    const style = getComputedStyle(holder);
    return {
      text: el.textContent, lines, title: el.title,
      cut: holder.scrollWidth > holder.clientWidth,
      ellipsis: style.textOverflow === "ellipsis" && !style.display.includes("flex") && style.overflow === "hidden",
    };
  }));
}

export function sidebarEntries(page) {
  return page.locator(".sidebar .nav-entry").allTextContents();
}

export async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

/** The page as it stands in both palettes (`name`-light.png, `name`-dark.png); the page's own theme after. */
export async function shotThemes(page, name) {
  const was = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await shot(page, `${name}-${theme}`);
  }
  await page.evaluate((t) => (t === null ? document.documentElement.removeAttribute("data-theme")
    : document.documentElement.setAttribute("data-theme", t)), was);
}

/** Sends requests to the input method's sim host (one JSON line each) and resolves with its answers. */
export function simHost(socket, requests) {
  return new Promise((resolve, reject) => {
    const answers = [];
    let buffer = "";
    const conn = net.createConnection(socket, () => {
      for (const r of requests) conn.write(JSON.stringify(r) + "\n");
    });
    conn.setTimeout(30_000, () => conn.destroy(new Error("the sim host did not answer")));
    conn.on("data", (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf("\n")) >= 0) {
        answers.push(JSON.parse(buffer.slice(0, end)));
        buffer = buffer.slice(end + 1);
      }
      if (answers.length === requests.length) {
        conn.end();
        resolve(answers);
      }
    });
    conn.on("error", reject);
  });
}

/** A bound call as the page makes it, sent from the script itself; resolves with the bridge's {ok, result, error}. */
export async function callApp(service, method, ...args) {
  const address = new URL(url);
  const token = address.hash.replace(/^#token=/, "");
  const answer = await fetch(`${address.origin}/api/call`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Quornell-Token": token },
    body: JSON.stringify({ service, method, args }),
    signal: AbortSignal.timeout(60_000),
  });
  return answer.json();
}

/** One request of type `t` on the host's socket after a hello asking `caps`; resolves with [hello_ack, answer]. */
export async function hostRequest(socket, caps, t, fields = {}) {
  return new Promise((resolve, reject) => {
    const answers = [];
    let buffer = "";
    const conn = net.createConnection(socket, () => conn.write(JSON.stringify({ t: "hello", id: 1, caps }) + "\n"));
    conn.setTimeout(30_000, () => conn.destroy(new Error("the host did not answer")));
    conn.on("data", (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf("\n")) >= 0) {
        const answer = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        answers.push(answer);
        if (answers.length === 1) {
          conn.write(JSON.stringify({ t, id: 2, instanceId: answer.instanceId, ...fields }) + "\n");
        } else {
          conn.end();
          resolve(answers);
        }
      }
    });
    conn.on("error", reject);
  });
}

let stdinReader;
let stdinLines;
/** Asks the Python side to do `name` (run.browser(..., steps={name: fn})) and resolves with what fn returned. */
export async function step(name) {
  if (!stdinLines) {
    const { createInterface } = await import("node:readline");
    stdinReader = createInterface({ input: process.stdin });
    stdinLines = stdinReader[Symbol.asyncIterator]();
  }
  process.stdout.write(JSON.stringify({ step: name }) + "\n");
  const { value, done } = await stdinLines.next();
  if (done) throw new Error(`no answer to the step ${name}`);
  const answer = JSON.parse(value);
  if (answer.error) throw new Error(`the step ${name} failed: ${answer.error}`);
  return answer.result;
}

/** Prints the scenario's result as the last line, for the Python side. */
export function report(result) {
  process.stdout.write(JSON.stringify(result) + "\n");
  // A script that asked for steps reads its standard input, which would keep it running.
  stdinReader?.close();
  if (stdinReader) process.stdin.destroy();
}
