// The browser side of settings_polling.py: the settings window's pages in headless Chromium on the settings
// app's address, left alone to poll. After WARMUP_SECONDS it prints "begin", records every bridge call the
// pages make for SECONDS (its method and its round trip as Chromium timed it), prints "end", then the
// record as one JSON line.
const driver = await import(process.env.QUORNELL_PAGES_DRIVER);

const warmup = Number(process.env.WARMUP_SECONDS || "10") * 1000;
const seconds = Number(process.env.SECONDS || "60") * 1000;

const { browser, page, errors } = await driver.openSettings();
let recording = false;
const calls = [];
page.on("requestfinished", (request) => {
  if (!recording || !request.url().endsWith("/api/call")) return;
  let name = "?";
  try {
    const body = JSON.parse(request.postData() || "{}");
    name = `${body.service}.${body.method}`;
  } catch {
    // not a call of the pages
  }
  const timing = request.timing();
  calls.push({ name, ms: timing.responseEnd });
});
let failed = 0;
page.on("requestfailed", (request) => {
  if (recording && request.url().endsWith("/api/call")) failed += 1;
});

await page.waitForTimeout(warmup);
recording = true;
process.stdout.write("begin\n");
const began = Date.now();
await page.waitForTimeout(seconds);
recording = false;
const wall = (Date.now() - began) / 1000;
process.stdout.write("end\n");
const sidebar = await driver.sidebarEntries(page);
await browser.close();
driver.report({ wall, calls, failed, errors, sidebar });
