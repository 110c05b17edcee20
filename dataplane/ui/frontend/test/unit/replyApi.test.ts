import { afterEach, describe, expect, it, vi } from "vitest";
import { agentReasonText, AGENT_REASON_TEXT, Assistant, assistantError, createHostGate } from "../../src/replyApi";
import { setToken } from "../../src/runtime";
import { deferred, drain, type Deferred } from "./deferred";

function scriptedHost() {
  const calls: Array<{ method: string; answer: Deferred<unknown> }> = [];
  const gate = createHostGate(<T,>(method: string) => {
    const answer = deferred<unknown>();
    calls.push({ method, answer });
    return answer.promise as Promise<T>;
  });
  return { gate, calls, methods: () => calls.map((c) => c.method) };
}

describe("host status and host actions", () => {
  it("shares one status request among the callers while it is in flight", async () => {
    const h = scriptedHost();
    const a = h.gate.status();
    const b = h.gate.status();
    await drain();
    expect(h.methods()).toEqual(["HostStatus"]);
    h.calls[0].answer.resolve({ imeOnline: true });
    await expect(a).resolves.toEqual({ imeOnline: true });
    await expect(b).resolves.toEqual({ imeOnline: true });

    const c = h.gate.status();
    await drain();
    expect(h.methods()).toEqual(["HostStatus", "HostStatus"]);
    h.calls[1].answer.reject(new Error("host not running"));
    await expect(c).rejects.toThrow("host not running");
    // A failed request is not kept either.
    void h.gate.status();
    await drain();
    expect(h.methods()).toHaveLength(3);
  });

  it("runs one host action at a time: a second fails at once with busy, a later one goes", async () => {
    const h = scriptedHost();
    const restart = h.gate.action("HostRestartBackground");
    await expect(h.gate.action("HostInstallInputMethod")).rejects.toThrow(/^busy$/);
    await expect(h.gate.action("HostRestartBackground")).rejects.toThrow("busy");
    await drain();
    expect(h.methods()).toEqual(["HostRestartBackground"]);
    h.calls[0].answer.reject(new Error("deadline exceeded"));
    await expect(restart).rejects.toThrow("deadline exceeded");

    const recheck = h.gate.action("HostRecheckScreenPermission");
    await drain();
    h.calls[1].answer.resolve(null);
    await expect(recheck).resolves.toBeNull();
  });

  it("asks for the status only after a running action ended, its failure ignored", async () => {
    const h = scriptedHost();
    const action = h.gate.action("HostRestartBackground").catch((e) => e);
    const status = h.gate.status();
    await drain();
    expect(h.methods()).toEqual(["HostRestartBackground"]);
    h.calls[0].answer.reject(new Error("restart failed"));
    await drain();
    expect(h.methods()).toEqual(["HostRestartBackground", "HostStatus"]);
    h.calls[1].answer.resolve({ ok: 1 });
    await expect(status).resolves.toEqual({ ok: 1 });
    await action;
  });

  it("starts an action only after the status request in flight, and counts it as running meanwhile", async () => {
    const h = scriptedHost();
    const status = h.gate.status();
    const install = h.gate.action("HostInstallInputMethod");
    await expect(h.gate.action("HostRestartBackground")).rejects.toThrow("busy");
    await drain();
    expect(h.methods()).toEqual(["HostStatus"]);
    h.calls[0].answer.reject(new Error("timeout"));
    await expect(status).rejects.toThrow("timeout");
    await drain();
    expect(h.methods()).toEqual(["HostStatus", "HostInstallInputMethod"]);
    h.calls[1].answer.resolve(null);
    await install;
  });
});

describe("assistant wrappers", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("forwards the arguments with the defaults the pages rely on", async () => {
    const bodies: unknown[] = [];
    vi.stubGlobal("fetch", async (_url: string, init: RequestInit) => {
      bodies.push(JSON.parse(String(init.body)));
      return new Response('{"ok":true,"result":null}', { status: 200 });
    });
    setToken("t");
    await Assistant.historyChanges(7);
    await Assistant.historyChanges(7, 10);
    await Assistant.runGroupNow("g1", "summary");
    await Assistant.testGroupRule({ id: "r" }, "reply", "s2");
    await Assistant.accountRefresh();
    await Assistant.extMcpTools({ name: "x" });
    expect(bodies).toEqual([
      { service: "ReplyAssistantService", method: "HistoryChanges", args: [7, 50] },
      { service: "ReplyAssistantService", method: "HistoryChanges", args: [7, 10] },
      { service: "ReplyAssistantService", method: "RunGroupNow", args: ["g1", "summary", ""] },
      { service: "ReplyAssistantService", method: "TestGroupRule", args: [{ id: "r" }, "reply", "s2"] },
      { service: "ReplyAssistantService", method: "AccountRefresh", args: [false] },
      { service: "ReplyAssistantService", method: "ExtMCPTools", args: [{ name: "x" }] },
    ]);
  });
});

describe("assistantError", () => {
  it.each([
    ["reply assistant rejected the request: config_unusable", "回复助手的配置文件不可用（权限不是 0600、属主不对或内容损坏）。请先修复配置文件，回复助手在此之前不会生成草稿。"],
    ["[conversation_index_building]", "会话名索引还在建立，暂时不能查找。这不代表没有这个会话，请稍后再试。"],
    ["provider: invalid verdict from model", "模型返回格式异常，请稍后再试。"],
    ["admin.config.set [rejected] limit", "回复助手拒绝了这次修改：内容不符合要求（例如取值越界，或把遮盖后的密钥原样写回）。配置没有改变。"],
    // An entry earlier in the table wins when a text carries two codes.
    ["not_logged_in after session_expired", "账号登录已过期，请重新登录以继续使用官方 AI 服务。"],
    ["reply assistant is not running", "Quornell 后台服务没有运行，或回复助手已退出。"],
    // The assistant's refusal of a configuration change, as the admin client words it.
    ["reply assistant rejected the request: rejected", "回复助手拒绝了这次修改：内容不符合要求（例如取值越界，或把遮盖后的密钥原样写回）。配置没有改变。"],
    // Another text that merely ends in "rejected" is not that refusal.
    ["admin request: rejected", "无法完成回复助手操作，请检查配置或前往「状态与维护」查看。"],
    ["reply assistant rejected the request: rejected_by_peer", "无法完成回复助手操作，请检查配置或前往「状态与维护」查看。"],
    ["", "无法完成回复助手操作，请检查配置或前往「状态与维护」查看。"],
  ])("maps %j", (text, expected) => {
    expect(assistantError(text)).toBe(expected);
    expect(assistantError(new Error(text))).toBe(expected);
  });

  it("names what was refused, and a page that exists in either window", () => {
    expect(assistantError("reply assistant rejected the request: rejected", true, "全局群聊默认参数")).toBe(
      "回复助手拒绝了对「全局群聊默认参数」的修改：内容不符合要求（例如取值越界，或把遮盖后的密钥原样写回）。配置没有改变。",
    );
    expect(assistantError("boom", false)).toBe("无法完成回复助手操作，请检查配置或前往“诊断”页查看。");
  });

  it("fills the restart hint of the window it is shown in", () => {
    expect(assistantError("invalid_request", true)).toBe(
      "Quornell 后台服务不认识这个请求：它可能是旧版本，请在「状态与维护」中重启后台组件。",
    );
    expect(assistantError("invalid_request", false)).toBe(
      "Quornell 后台服务不认识这个请求：它可能是旧版本，请在总览中点击“重启”。",
    );
  });
});

describe("agent reason texts", () => {
  it("adds the restart hint to a tool violation in the managed window only", () => {
    expect(agentReasonText("tool_violation", true)).toBe(
      "检测到受限操作，智能检索已停用。修复后须重启后台组件，可在「状态与维护」中重启后台组件。",
    );
    expect(agentReasonText("tool_violation", false)).toBe("检测到受限操作，智能检索已停用。修复后须重启后台组件。");
    expect(agentReasonText("timeout", true)).toBe(AGENT_REASON_TEXT.timeout);
    expect(agentReasonText("toString", true)).toBeUndefined();
    expect(agentReasonText("something_new", false)).toBeUndefined();
  });
});
