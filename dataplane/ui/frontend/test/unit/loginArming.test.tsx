import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { mount, type Mounted } from "./render";
import { overviewAt } from "./pageFixtures";
import type { Overview, SourceStatus } from "../../src/dashboard/state";

// The login card's progress arrives as "wechat-login" events of the program: the test sends them.
const listeners = vi.hoisted(() => new Map<string, (data: unknown) => void>());
vi.mock("../../src/runtime", async (importOriginal) => ({
  ...(await (await import("./fakeBridge")).runtimeMock(importOriginal)),
  on: (name: string, listener: (data: unknown) => void) => {
    listeners.set(name, listener);
    return () => listeners.delete(name);
  },
}));

const { SourcesPage } = await import("../../src/dashboard/Sources");

let view: Mounted | undefined;
beforeEach(() => {
  bridge.reset();
  listeners.clear();
  bridge.on("Manager.LoginEnvironment", () => []);
  bridge.on("Manager.WechatLoginState", () => ({ running: false, done: false, error: "", lines: [] }));
  bridge.on("Manager.Control", () => ({ ok: true }));
});
afterEach(() => {
  view?.unmount();
  view = undefined;
});

/** The manager's overview at `stage`, its source's status changed by `change`. */
function overview(stage: "failed" | "select_account", change: (status: SourceStatus, synced: SourceStatus) => void): Overview {
  const ov = overviewAt<Overview>(stage);
  change(ov.sources![0].status!, overviewAt<Overview>("succeeded").sources![0].status!);
  return ov;
}

const page = (ov: Overview) => <SourcesPage overview={ov} state={{ phase: "running", text: "运行中", tone: "ok" }} refresh={() => undefined} />;

describe("the managed sources page after a WeChat login", () => {
  it.each([
    {
      card: "the first step's card",
      // Before the first sync the keys are missing: the login is the first step, and the page goes on by itself.
      ov: () => overview("failed", (st) => (st.failure = { ...st.failure, code: "needs_login" })),
      sent: ["retry"],
    },
    {
      card: "the maintenance card",
      // A synced source found again, with one account to choose: a login for maintenance leaves the choice to the user.
      ov: () =>
        overview("select_account", (st, synced) => {
          st.candidates = st.candidates!.filter((c) => !c.error);
          st.completion = synced.completion;
          st.selectedScope = synced.selectedScope;
        }),
      sent: [],
    },
  ])("a login done in $card sends $sent", async ({ ov, sent }) => {
    const shown = ov();
    view = await mount(page(shown));
    expect(view.container.querySelectorAll(".login-card").length).toBe(1);
    await act(async () => listeners.get("wechat-login")!({ running: false, done: true, error: "", lines: [] }));
    await act(async () => view!.root.render(page(structuredClone(shown))));
    expect(bridge.of("Manager.Control").map((c) => (c.args[0] as { command: string }).command)).toEqual(sent);
  });
});
