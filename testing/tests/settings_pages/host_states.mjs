// The host pages and the media switches while the real programs are in states a user meets rarely: a data
// service the host did not start (restart refused on the page), a screen re-check already running when the
// user asks for one (the host's "screen_recheck_in_progress" counts as accepted), and a media save against a
// revision that changed meanwhile.
const { openSettings, report, shot, callApp, hostRequest } = await import(process.env.QUORNELL_PAGES_DRIVER);

const BORROWED = "后台数据服务正由其他程序运行，不能在此重启。请先停止外部服务后再试。";
const TIMED_OUT = "等待屏幕组件连接或报告权限超时，请稍后重新检查。";
const IN_PROGRESS = "正在检查屏幕权限，请等待本次检查结束。";

const { browser, page, errors, calls } = await openSettings({ pastGuide: true });
const result = {};
const enabled = (name) =>
  page.waitForFunction((n) => {
    const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === n);
    return b && !b.disabled;
  }, name, { timeout: 90_000 });
try {
  await page.locator(".sidebar .account-entry").waitFor({ timeout: 90_000 });
  await page.locator(".sidebar .nav-entry", { hasText: "状态与维护" }).click();
  await page.locator(".host-setup .step-row").first().waitFor({ timeout: 60_000 });

  // Borrowed: the restart button stays disabled, with the reason beside it.
  await page.getByText(BORROWED).first().waitFor({ timeout: 60_000 });
  result.borrowedShown = true;
  result.restartDisabled = await page.getByRole("button", { name: "重启后台组件…" }).isDisabled();
  await shot(page, "real-diagnostics-borrowed");

  // A re-check runs already (asked on the host's socket) while the page still shows none: from the first
  // host status read through the route on, every read gets that answer again until the page sends its own
  // request. (Holding the reads instead would hold the request too: a host action waits for the status
  // read in flight.)
  await enabled("重新检查权限");
  let stale = null;
  let replaying = true;
  let captured;
  const firstRead = new Promise((resolve) => (captured = resolve));
  await page.route("**/api/call", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    // Status reads wait for a host action to end, so every read after the page's request sees the host.
    if (body.method === "HostRecheckScreenPermission") replaying = false;
    if (!replaying || body.method !== "HostStatus") return route.continue();
    if (stale !== null) return route.fulfill({ status: 200, contentType: "application/json", body: stale });
    const response = await route.fetch();
    const text = await response.text();
    if (stale === null) stale = text;
    captured();
    return route.fulfill({ response, body: text });
  });
  // Status reads run one at a time, so a read that started before the route has ended by now.
  await firstRead;
  const [, first] = await hostRequest(process.env.HOST_SOCKET, ["host.screen.recheck"], "host.screen.recheck");
  result.firstRecheck = first.ok === true;
  const answered = page.waitForResponse((r) => (r.request().postData() || "").includes('"HostRecheckScreenPermission"'));
  await page.locator(".host-setup").getByRole("button", { name: "重新检查权限" }).click();
  result.recheckAnswer = await (await answered).json();
  await page.unroute("**/api/call");
  // Accepted: the polls show the host's check running, and the refusal's own text never appears.
  await page.getByRole("button", { name: "正在检查权限…" }).waitFor({ timeout: 30_000 });
  result.checkingShown = true;
  result.inProgressText = await page.getByText(IN_PROGRESS).count();
  // The host's re-check waits for a screen helper that never connects, then ends with its code.
  await page.getByText(TIMED_OUT).first().waitFor({ timeout: 120_000 });
  result.recheckEnded = true;
  result.recheckCalls = calls.filter((c) => c.method === "HostRecheckScreenPermission").length;
  await shot(page, "real-diagnostics-recheck-ended");

  // Media: the switches' revision goes stale behind the page.
  await page.locator(".sidebar .nav-entry", { hasText: "回复助手" }).click();
  await page.locator(".assistant-page .tabs").getByRole("button", { name: "模型与资料源", exact: true }).click({ timeout: 60_000 });
  const card = page.locator(".card", { hasText: "语音与图片理解" });
  const voice = card.getByRole("switch").first();
  const voiceSwitch = card.locator("label.switch").first(); // what the user clicks: the drawn track
  await page.waitForFunction(() => {
    const c = [...document.querySelectorAll(".card")].find((x) => x.textContent.includes("语音与图片理解"));
    const s = c?.querySelector('input[role="switch"]');
    return s && !s.disabled;
  }, null, { timeout: 60_000 });
  const shown = await voice.isChecked();
  const read = await callApp("ReplyAssistantService", "MediaConfig");
  const snap = read.result;
  const media = { version: 1, audio: { enabled: !shown }, imageOCR: snap.media.imageOCR ?? { enabled: false } };
  if (snap.imageInputSupported) media.imageInput = snap.media.imageInput ?? { enabled: false };
  const behind = await callApp("ReplyAssistantService", "SaveMediaConfig", {
    instanceId: snap.instanceId, requestId: crypto.randomUUID(), expectedRevision: snap.configRevision, media,
  });
  result.behindSaved = behind.ok === true && behind.result?.saved === true;
  await voiceSwitch.click();
  await card.getByText("配置已变化，请重新尝试切换。").waitFor({ timeout: 60_000 });
  result.staleText = true;
  // The card reads again: it shows the value saved behind it, and a new switch saves on the new revision.
  await page.waitForFunction((want) => {
    const c = [...document.querySelectorAll(".card")].find((x) => x.textContent.includes("语音与图片理解"));
    const s = c?.querySelector('input[role="switch"]');
    return s && !s.disabled && s.checked === want;
  }, !shown, { timeout: 60_000 });
  result.reread = true;
  await voiceSwitch.click();
  await page.waitForFunction((want) => {
    const c = [...document.querySelectorAll(".card")].find((x) => x.textContent.includes("语音与图片理解"));
    const s = c?.querySelector('input[role="switch"]');
    return s && !s.disabled && s.checked === want;
  }, shown, { timeout: 60_000 });
  const saves = calls.filter((c) => c.method === "SaveMediaConfig").map((c) => c.args[0]);
  result.mediaSaves = saves.map((s) => ({ expectedRevision: s.expectedRevision, audio: s.media.audio.enabled }));
  result.revisions = { before: snap.configRevision, behind: behind.result?.configRevision };
  result.finalMedia = (await callApp("ReplyAssistantService", "MediaConfig")).result?.media;
  await shot(page, "real-media-stale");
  result.errors = errors;
} catch (err) {
  await shot(page, "real-host-states-failure").catch(() => undefined);
  console.error(JSON.stringify(result), await page.locator(".content").innerText().catch(() => ""));
  throw err;
} finally {
  await browser.close();
}
report(result);
