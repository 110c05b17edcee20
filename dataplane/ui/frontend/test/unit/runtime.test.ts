import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { call, callReply, Manager, on, resetEvents, resetSession, sessionLost, setToken, startRuntime } from "../../src/runtime";

function answer(status: number, body: unknown) {
  return new Response(typeof body === "string" ? body : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

describe("bridge calls", () => {
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    setToken("");
    resetSession();
  });
  afterEach(() => vi.unstubAllGlobals());

  it("takes the token from the fragment once, drops the fragment and sends the token with every call", async () => {
    history.replaceState(null, "", "/?x=1#token=ab12cd");
    startRuntime();
    expect(location.hash).toBe("");
    expect(location.search).toBe("?x=1");
    startRuntime(); // nothing left to read: the token stays
    fetchMock.mockImplementation(async () => answer(200, { ok: true, result: "dark" }));

    await expect(Manager.Overview()).resolves.toBe("dark");
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe("/api/call");
    expect(init.method).toBe("POST");
    expect(init.headers).toMatchObject({ "X-Quornell-Token": "ab12cd", "Content-Type": "application/json" });
    expect(JSON.parse(init.body)).toEqual({ service: "ManagerService", method: "Overview", args: [] });

    await callReply("HistoryChanges", 5, 50);
    expect(JSON.parse(fetchMock.mock.calls[1][1].body)).toEqual({
      service: "ReplyAssistantService",
      method: "HistoryChanges",
      args: [5, 50],
    });
  });

  it.each([
    ["a result", answer(200, { ok: true, result: { running: true } }), { ok: { running: true } }],
    ["no result", answer(200, { ok: true }), { ok: null }],
    ["the method's error", answer(200, { ok: false, error: "not_logged_in" }), { err: "not_logged_in" }],
    ["a refusal's text", answer(401, { ok: false, error: "missing or wrong token" }), { err: "missing or wrong token" }],
    ["an HTTP failure without JSON", answer(502, "<html>bad gateway</html>"), { err: "settings bridge answered HTTP 502" }],
    ["ok true on an error status", answer(500, { ok: true, result: 1 }), { err: "settings bridge answered HTTP 500" }],
  ])("answers %s", async (_name, response, expected) => {
    fetchMock.mockResolvedValue(response);
    const result = call("ManagerService", "Theme");
    if ("ok" in expected) await expect(result).resolves.toEqual(expected.ok);
    else await expect(result).rejects.toThrow(expected.err);
  });

  it("a refused token ends the session once: later calls fail without asking the program", async () => {
    const seen: number[] = [];
    const { onSessionLost } = await import("../../src/runtime");
    const off = onSessionLost(() => seen.push(seen.length));
    fetchMock.mockResolvedValueOnce(answer(200, { ok: false, error: "not_logged_in" }));
    await expect(call("ManagerService", "Theme")).rejects.toThrow("not_logged_in");
    expect(sessionLost()).toBe(false);
    fetchMock.mockResolvedValue(answer(401, { ok: false, error: "missing or wrong token" }));
    await expect(callReply("State")).rejects.toMatchObject({ name: "SessionLostError" });
    await expect(callReply("SettingsReadiness")).rejects.toMatchObject({ name: "SessionLostError" });
    expect(sessionLost()).toBe(true);
    expect(seen).toEqual([0]);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    off();
  });

  it("turns a failed connection into a rejection with a text", async () => {
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    await expect(call("ManagerService", "Theme")).rejects.toThrow("settings bridge unreachable: Failed to fetch");
  });
});

class FakeEventSource {
  static last: FakeEventSource | null = null;
  listeners = new Map<string, Array<(ev: MessageEvent) => void>>();
  closed = false;
  constructor(public url: string) {
    FakeEventSource.last = this;
  }
  addEventListener(name: string, fn: (ev: MessageEvent) => void) {
    this.listeners.set(name, [...(this.listeners.get(name) ?? []), fn]);
  }
  close() {
    this.closed = true;
  }
  emit(name: string, data: string) {
    for (const fn of this.listeners.get(name) ?? []) fn(new MessageEvent(name, { data }));
  }
}

describe("pushed events", () => {
  beforeEach(() => {
    vi.stubGlobal("EventSource", FakeEventSource);
    FakeEventSource.last = null;
    resetEvents();
    setToken("t0k");
  });
  afterEach(() => vi.unstubAllGlobals());

  it("opens one stream with the token and hands each event to its own subscribers until they cancel", () => {
    const overviews: unknown[] = [];
    const logins: unknown[] = [];
    const stopA = on("overview", (d) => overviews.push(["a", d]));
    on("overview", (d) => overviews.push(["b", d]));
    on("wechat-login", (d) => logins.push(d));
    const es = FakeEventSource.last!;
    expect(es.url).toBe("/api/events?token=t0k");

    es.emit("overview", '{"rootExists":true}');
    stopA();
    stopA();
    es.emit("overview", "{}");
    es.emit("overview", "not json");
    es.emit("wechat-login", '{"running":true,"lines":[]}');

    expect(overviews).toEqual([["a", { rootExists: true }], ["b", { rootExists: true }], ["b", {}]]);
    expect(logins).toEqual([{ running: true, lines: [] }]);
    expect(FakeEventSource.last).toBe(es);
  });

  it("keeps delivering to the others when one subscriber throws", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const got: unknown[] = [];
    on("model-install", () => {
      throw new Error("boom");
    });
    on("model-install", (d) => got.push(d));
    FakeEventSource.last!.emit("model-install", '{"done":true}');
    expect(got).toEqual([{ done: true }]);
    expect(errors).toHaveBeenCalledOnce();
  });
});
