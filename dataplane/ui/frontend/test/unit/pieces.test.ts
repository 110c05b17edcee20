import { describe, expect, it } from "vitest";
import { refusedRequestText, syncFailureGuide } from "../../src/ui/failureGuide";
import { incompatibleReport, versionLine } from "../../src/ui/versionBox";
import { groupHolders } from "../../src/ui/holderCheck";
import { controlRequest } from "../../src/ui/control";
import { indexState, syncStageText, widerScopes } from "../../src/ui/texts";

const managed = { managed: true, product: "Quornell" };
const standalone = { managed: false, product: "Quornell" };

describe("sync failure guide", () => {
  it("ends a control timeout with the restart hint of the window", () => {
    expect(syncFailureGuide({ code: "control_request_timeout" }, managed).action).toBe(
      "服务可能繁忙；稍后刷新，仍无响应时可在「状态与维护」中重启后台组件。",
    );
    expect(syncFailureGuide({ code: "control_request_timeout" }, standalone).action).toBe(
      "服务可能繁忙；稍后刷新，仍无响应时可在总览中点击“重启”。",
    );
  });

  it("names the managed window's pages in its actions", () => {
    expect(syncFailureGuide({ code: "catalog_initialization_required" }, managed).action).toBe(
      "请先在“微信同步”中完成初始化。",
    );
    expect(syncFailureGuide({ code: "weird", retryable: false }, managed).action).toBe(
      "这个错误不会自动恢复；请到“状态与维护”页导出信息，处理后在“微信同步”页点“重试”。",
    );
    expect(syncFailureGuide({ code: "weird", retryable: false }, standalone).action).toBe(
      "这个错误不会自动恢复；请到“诊断”页导出信息，处理后在“消息来源”页点“重试”。",
    );
  });

  const generic = "操作没有完成，后台服务报告了错误。请稍后重试；仍失败时可在「状态与维护」中重启后台组件，或在「技术详情」中查看原因。";
  it.each([
    ["", { text: "请求未被接受" }],
    ["state_revision_conflict", { text: "state_revision_conflict：状态已被其他操作更新。本页已读取最新状态，请核对后再重试刚才的操作。" }],
    // The service's code comes first, then what it saw: the code is matched, its words stay behind the detail.
    ["state_revision_conflict: expected revision 3, have 4", {
      text: "state_revision_conflict：状态已被其他操作更新。本页已读取最新状态，请核对后再重试刚才的操作。",
      detail: "state_revision_conflict: expected revision 3, have 4",
    }],
    ["catalog_initialization_required", { text: "catalog_initialization_required：数据目录尚未初始化。请先在“微信同步”中完成初始化。" }],
    // A code the guide does not know gets the generic text, never the guide's words for a failed sync.
    ["sync_in_progress", { text: "sync_in_progress：" + generic }],
    ["sync_in_progress: source wechat is syncing", { text: "sync_in_progress：" + generic, detail: "sync_in_progress: source wechat is syncing" }],
    ["toString", { text: "toString：" + generic }],
    // No code at its start: the generic text, the service's words behind it.
    ["Source is busy", { text: "请求未被接受：" + generic, detail: "Source is busy" }],
  ])("a refused control request with the error %j reads %j in the managed window", (code, text) => {
    expect(refusedRequestText(code, managed)).toEqual(text);
  });

  it("gives unknown codes a generic title and the action by whether they retry", () => {
    const g = syncFailureGuide({ code: "weird", retryable: true }, standalone);
    expect(g.title).toBe("同步失败");
    expect(g.action).toBe("服务会自动重试；若长期未恢复，请到“诊断”页导出信息。");
    expect(syncFailureGuide({ code: "toString" }, standalone).title).toBe("同步失败");
  });

  it.each([
    [{ retryable: true, retryAt: new Date(2026, 0, 2, 10, 5, 0).toISOString() }, "将自动重试：今天 10:05:00（5 分钟后）"],
    [{ retryable: true }, "将自动重试"],
    [{ retryable: true, retryAt: "" }, "将自动重试"],
    [{ retryable: false, retryAt: new Date(2026, 0, 2, 10, 5).toISOString() }, "不会自动重试"],
  ])("retry line %#", (failure, line) => {
    expect(syncFailureGuide(failure, standalone, new Date(2026, 0, 2, 10, 0, 0)).retryLine).toBe(line);
  });

  it("fills the product, offers the privacy settings and shows the version box for unsupported data", () => {
    const denied = syncFailureGuide({ code: "source_access_denied" }, managed);
    expect(denied.title).toBe("macOS 没有允许 Quornell 读取微信数据");
    expect(denied.action).toContain("中打开 Quornell，退出并重新打开 Quornell；若后台仍不可用，可在「状态与维护」中重启后台组件。");
    expect(denied.privacyButton).toBe(true);
    expect(denied.versionBox).toBe(false);

    expect(syncFailureGuide({ code: "x", rawError: "Invalid Encrypted Database" }, managed).versionBox).toBe(true);
    expect(syncFailureGuide({ code: "x", cause: "format UNSUPPORTED" }, managed).versionBox).toBe(true);
    expect(syncFailureGuide({ code: "unsupported_version" }, managed).versionBox).toBe(true);
  });

  it("lists the technical details one per line, the cause only when it differs", () => {
    expect(syncFailureGuide({ code: "c", rawError: "r", cause: "r", path: "/p" }, managed).details).toBe("c\nr\n/p");
    expect(syncFailureGuide({ code: "c", rawError: "r", cause: "k" }, managed).details).toBe("c\nr\nk");
  });
});

describe("incompatible-version report", () => {
  it("joins the version and the failure's lines, dropping empty ones", () => {
    const info = { version: "1.0.51+abc1234", commit: "abc1234" };
    expect(incompatibleReport(info, { stage: "syncing", code: "x", rawError: "bad db", cause: "bad db" }, "微信")).toBe(
      "Quornell 1.0.51+abc1234\n来源：微信\n阶段：syncing\n错误码：x\n错误：bad db",
    );
    expect(incompatibleReport(null, { code: "x", cause: "why" })).toBe("错误码：x\n原因：why");
    // The failure guide hands on the source's id: the report names the source as the pages do.
    expect(incompatibleReport(null, { code: "x" }, "wechat")).toBe("来源：微信\n错误码：x");
  });

  it.each([
    [{ version: "1.0.51+abc", commit: "abc" }, "Quornell 1.0.51+abc"],
    [{ version: "1.0.51", commit: "abc" }, "Quornell 1.0.51+abc"],
    [{ version: "dev", commit: "" }, "Quornell dev"],
    [{ version: "" }, ""],
  ])("version line %#", (info, line) => {
    expect(versionLine(info)).toBe(line);
  });
});

describe("small shared rules", () => {
  it("groups MCP holders by client in the order first seen", () => {
    expect(
      groupHolders([
        { pid: 10, client: "A" },
        { pid: 20, client: "B" },
        { pid: 11, client: "A" },
      ]),
    ).toEqual([
      { client: "A", pids: [10, 11] },
      { client: "B", pids: [20] },
    ]);
  });

  it("adds the source's store, revision and a fresh request id only when the store is known", () => {
    const source = { sourceId: "wechat", storeId: "s1", status: { revision: 7 } };
    expect(controlRequest("reindex", {}, source, () => "id-1")).toEqual({
      command: "reindex",
      sourceId: "wechat",
      storeId: "s1",
      expectedRevision: 7,
      requestId: "id-1",
    });
    expect(controlRequest("expand_scope", { scope: "30d" }, { sourceId: "wechat", storeId: "" })).toEqual({
      command: "expand_scope",
      scope: "30d",
    });
    const a = controlRequest("retry", {}, source);
    const b = controlRequest("retry", {}, source);
    expect(a.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(a.requestId).not.toBe(b.requestId);
  });

  it("reads the text tables, unknown values as they are", () => {
    expect(widerScopes("14d").map((s) => s.value)).toEqual(["30d", "180d", "all"]);
    expect(widerScopes("all")).toEqual([]);
    expect(indexState("lagging")).toEqual({ label: "追赶中", tone: "warn" });
    expect(indexState("frozen")).toEqual({ label: "frozen", tone: "warn" });
    expect(syncStageText("partial")).toBe("部分同步，存在隔离会话");
    expect(syncStageText("constructor")).toBe("constructor");
  });
});
