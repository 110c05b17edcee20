import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bridge } from "./fakeBridge";
import { click, mount, type Mounted } from "./render";

vi.mock("../../src/runtime", async (importOriginal) => (await import("./fakeBridge")).runtimeMock(importOriginal));

const { LogCard } = await import("../../src/managed/shellParts");

let view: Mounted | undefined;
beforeEach(() => bridge.reset());
afterEach(() => {
  view?.unmount();
  view = undefined;
});

describe("the diagnostics log card", () => {
  it("saves the switch over the level as stored now, not the level it read when the page opened", async () => {
    let current = { logging: { enabled: true, level: "info" } };
    bridge.on("Config", () => current);
    bridge.on("SaveConfig", (patch) => patch);
    view = await mount(<LogCard />);
    // Another window chose 详细 meanwhile.
    current = { logging: { enabled: true, level: "debug" } };
    await click(view.container.querySelector<HTMLElement>("[role=switch]")!);
    expect(bridge.of("SaveConfig").map((c) => c.args[0])).toEqual([{ logging: { enabled: false, level: "debug" } }]);
  });
});
