// The history window's merge: 200 held records, change pages of 50 (updates, new records, deletes).
// Run: npx vitest bench --run
import { bench, describe } from "vitest";
import { HistoryWindow, type HistoryApi, type HistoryPage, type HistoryRecord } from "../src/managed/GenerationHistory";

const rec = (order: number, revision = order): HistoryRecord => ({
  id: `r${order}`,
  order,
  revision,
  conversationId: `wxid_${order % 37}`,
  name: `联系人 ${order % 37}`,
  state: "reply",
  triggerSource: "new_message",
  startedAt: "2026-01-01T00:00:00Z",
  finishedAt: "2026-01-01T00:00:04Z",
  candidates: [{ id: `c${order}`, text: "好的，我晚点回复你。" }],
});

let next: HistoryPage;
const api: HistoryApi = {
  list: async () => next,
  changes: async () => next,
  remove: async () => null,
  clear: async () => null,
};

function page(records: HistoryRecord[], deleted: string[] = []): HistoryPage {
  return { records, deleted, revision: 1, highWater: 10_000, nextBefore: 0, nextSince: 2, hasMore: false };
}

async function filledWindow(following: boolean): Promise<HistoryWindow> {
  const win = new HistoryWindow(api);
  next = page(Array.from({ length: 200 }, (_, i) => rec(i + 1)));
  await win.poll();
  win.setFollowing(following);
  return win;
}

// 30 updates of held records, 15 new ones, 5 deletes: the mix of a busy second. Every page carries newer
// revisions, so each round really replaces what it names.
let round = 0;
function changes(): HistoryPage {
  round++;
  const base = 200 + round * 15;
  return page(
    [
      ...Array.from({ length: 30 }, (_, i) => rec(base - 60 + i, 1_000_000 + round)),
      ...Array.from({ length: 15 }, (_, i) => rec(base + 1 + i)),
    ],
    Array.from({ length: 5 }, (_, i) => `r${base - 150 + i}`),
  );
}

describe("history window merge, 200 held, 50 changes a page", () => {
  let following: HistoryWindow;
  let reading: HistoryWindow;
  bench(
    "following the newest",
    async () => {
      next = changes();
      await following.poll();
    },
    { setup: async () => void (following = await filledWindow(true)) },
  );
  bench(
    "reading further down (clipped)",
    async () => {
      next = changes();
      await reading.poll();
    },
    { setup: async () => void (reading = await filledWindow(false)) },
  );
});
