import { describe, expect, it } from "vitest";
import { checkControlAnswer, coverageState, managedLoginStep, serviceState, type Overview } from "../../src/dashboard/state";
import { loginErrorText, loginLineText } from "../../src/dashboard/LoginCard";
import { currentStep, nextStep, setupSummary, stepsDone } from "../../src/dashboard/Setup";
import { installProgressLine } from "../../src/dashboard/IndexPage";
import { dashboardPages } from "../../src/App";

const ready: Overview = {
  root: "/data",
  rootExists: true,
  dataInitialized: true,
  catalogRegistered: true,
  initializedSources: ["wechat"],
  wechatKeysPresent: true,
  service: { running: true },
  sources: [{ sourceId: "wechat", status: { stage: "ready" } }],
};

describe("login output lines", () => {
  it.each([
    ['{"stage":"verifying"}', false, "扫码完成，正在校验并建立本机只读连接"],
    ['{"stage":"failed","error":"boom"}', false, "失败：boom"],
    ['{"stage":"failed","error":"boom"}', true, "无法完成微信连接检查或操作。请重新检查运行环境；若持续失败，请前往「状态与维护」。"],
    ['{"stage":"failed","error":"source_access_denied"}', true, loginErrorText("source_access_denied", true)],
    ['{"stage":"later"}', false, '{"stage":"later"}'],
    ["plain output", false, "plain output"],
    ["plain output", true, "正在处理登录，请等待状态更新。"],
    ["[1,2]", true, "正在处理登录，请等待状态更新。"],
  ])("%s (managed %s) → %s", (line, managed, text) => expect(loginLineText(line, managed)).toBe(text));
});

describe("setup next step", () => {
  const agents = [
    { id: "a", name: "A", registered: true },
    { id: "b", name: "B", registered: true },
    { id: "c", name: "C" },
  ];
  const step = (ov: Partial<Overview>, list = agents) => nextStep(setupSummary({ ...ready, ...ov }, list))?.text ?? null;

  it.each([
    ["not ready", { catalogRegistered: false }, "先初始化数据目录（第 1 步）。"],
    ["keys missing, whatever the service", { wechatKeysPresent: false, service: { running: false } }, "微信库已创建，还需要登录微信取钥（第 3 步），之后才能同步微信。"],
    ["service stopped", { service: { running: false } }, "先点这里启动后台服务；启动后再到“消息来源”页选择账号和同步范围（服务不运行时来源页是空的）。"],
    ["a choice is due", { sources: [{ sourceId: "wechat", status: { stage: "select_scope" } }] }, "服务已运行。请到“消息来源”页为各来源选择账号和同步范围。"],
    ["partially synced", { sources: [{ sourceId: "wechat", status: { stage: "syncing", partitionRecovery: { state: "active" } } }] }, "部分同步已可用，但存在隔离会话；受影响会话不能生成，不表示全部消息已追平。"],
    ["all ready with two products", {}, "全部就绪：已有 2 个客户端注册了 quornell。可在“MCP服务”页继续增删。"],
    ["still preparing", { sources: [{ sourceId: "wechat", status: { stage: "preparing" } }] }, null],
  ])("%s", (_name, ov, text) => expect(step(ov)).toBe(text));

  it("without registered products asks for the MCP page", () => {
    expect(step({}, [])).toBe("同步已在进行或完成。最后到“MCP服务”页注册 quornell，让你的 Agent 能查询。");
  });

  it("the current step is the first required one not done", () => {
    const ov = { ...ready, service: { running: false }, model: { available: false } };
    const s = setupSummary(ov, []);
    expect(currentStep(stepsDone(ov, s, false))).toBe("start");
    expect(currentStep(stepsDone({ ...ov, dataInitialized: false }, setupSummary({ ...ov, dataInitialized: false }, []), false))).toBe("data");
  });
});

describe("data-service state", () => {
  it.each([
    ["standalone running", false, {}, null, "运行中"],
    ["standalone running with an error", false, { service: { running: true, error: "x" } }, null, "运行中（有告警）"],
    ["standalone stopped with an error", false, { service: { running: false, error: "x" } }, null, "后台服务状态不可用"],
    ["uninitialised", true, { dataInitialized: false }, { dataPhase: "reachable", dataService: "owned" }, "未初始化"],
    ["managed starting, owned", true, { service: { running: false } }, { dataPhase: "starting", dataService: "owned", dataStartedAgo: 12.7 }, "后台服务正在启动"],
    ["managed starting, borrowed", true, { service: { running: false } }, { dataPhase: "starting", dataService: "borrowed" }, "后台服务状态无法确认"],
    ["managed reachable, borrowed", true, {}, { dataPhase: "reachable", dataService: "borrowed" }, "运行中"],
    ["managed stopped but running", true, {}, { dataPhase: "stopped", dataService: "stopped" }, "后台服务状态无法确认"],
    ["managed without host status", true, {}, null, "后台服务状态无法确认"],
  ])("%s", (_name, managed, ov, host, text) => {
    expect(serviceState({ ...ready, ...ov }, managed, host).text).toBe(text);
  });

  it("says how long a managed start has run, in whole seconds", () => {
    const st = serviceState({ ...ready, service: { running: false } }, true, { dataPhase: "starting", dataService: "owned", dataStartedAgo: 12.7 });
    expect(st.detail).toBe("正在校验本地数据，启动完成后将显示同步状态。（已启动 12 秒）");
  });
});

describe("managed steps after a login", () => {
  it.each([
    [{ stage: "select_account", candidates: [{ candidateId: "c1" }] }, { command: "select_candidate", candidateId: "c1" }, false],
    [{ stage: "select_account", candidates: [{ candidateId: "c1" }, { candidateId: "c2" }] }, null, false],
    [{ stage: "select_scope" }, { command: "confirm_scope", scope: "14d" }, true],
    [{ stage: "failed", failure: { code: "needs_login" } }, { command: "retry" }, false],
    [{ stage: "failed", failure: { code: "other" } }, null, false],
    [{ stage: "syncing" }, null, true],
  ])("%j", (status, request, disarm) => expect(managedLoginStep(status)).toEqual({ request, disarm }));
});

describe("small helpers", () => {
  it("a refused control answer without an error says the request was not accepted", () => {
    expect(() => checkControlAnswer({ ok: false })).toThrow("请求未被接受");
    expect(() => checkControlAnswer({ ok: false, error: "stale_revision" })).toThrow("stale_revision");
    expect(checkControlAnswer({ ok: true })).toEqual({ ok: true });
  });

  it("install progress: 230 of 454 MiB is 51 %; without a total only the MiB done", () => {
    expect(installProgressLine({ file: "model.onnx", doneMiB: 230, totalMiB: 454 })).toBe("model.onnx 230.0 MiB / 454.0 MiB（51%）");
    expect(installProgressLine({ doneMiB: 12.34, totalMiB: 0 })).toBe("12.3 MiB");
    expect(installProgressLine({ doneMiB: 500, totalMiB: 454 })).toMatch(/（100%）$/);
  });

  it("the assistant's entry stands sixth only while it is present", () => {
    expect(dashboardPages(true).map((p) => p.label)[5]).toBe("回复助手");
    expect(dashboardPages(true)).toHaveLength(8);
    expect(dashboardPages(false).map((p) => p.id)).not.toContain("assistant");
  });

  it("coverage passes ready only when its record is complete", () => {
    const cov = { version: 1, instanceId: "i", revision: 3, state: "ready", verifiedThrough: "2026-01-01T00:00:00Z", messageCommit: 5, indexedThrough: 5, blockedConversationIds: [] };
    const src = (c: object) => ({ sourceId: "wechat", storeId: "s", status: { generationCoverage: { ...cov, ...c } } });
    expect(coverageState(src({}))).toBe("ready");
    expect(coverageState(src({ indexedThrough: 4 }))).toBe("unknown");
    expect(coverageState(src({ state: "partial" }))).toBe("unknown");
    expect(coverageState(src({ state: "partial", blockedConversationIds: ["c"] }))).toBe("partial");
  });
});
