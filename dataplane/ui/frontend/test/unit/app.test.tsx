import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import App from "../../src/App";
import { acceptHostAnswer, hostInfo, resetHost } from "../../src/host";
import { mount, type Mounted } from "./render";

// jsdom has no EventSource; the dashboard subscribes to pushed events when it mounts.
class QuietEventSource {
  addEventListener(): void {}
  close(): void {}
}
(globalThis as { EventSource?: unknown }).EventSource ??= QuietEventSource;

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  resetHost();
});

describe("host information", () => {
  it.each([
    [{ managed: false, product: "Quornell" }, { managed: false, product: "Quornell" }],
    [{ managed: false }, { managed: true, product: "Quornell" }],
    [{ managed: false, product: "" }, { managed: true, product: "Quornell" }],
    [null, { managed: true, product: "Quornell" }],
    ["standalone", { managed: true, product: "Quornell" }],
    [{ managed: "false", product: "Quornell" }, { managed: false, product: "Quornell" }],
  ])("takes an answer only when it names the product: %j", (answer, expected) => {
    acceptHostAnswer(answer);
    expect(hostInfo()).toEqual(expected);
  });
});

describe("App", () => {
  it("shows the managed window until the host says standalone", async () => {
    mounted = await mount(<App />);
    await act(async () => {
      await import("../../src/ManagedSettings");
    });
    await act(async () => {});
    expect(mounted.container.querySelector(".managed-window")).not.toBeNull();
    await act(async () => acceptHostAnswer({ managed: false, product: "Quornell" }));
    expect(mounted.container.querySelector(".managed-window")).toBeNull();
    expect(mounted.container.querySelector(".dashboard")?.textContent).toContain("Quornell");
  });
});
