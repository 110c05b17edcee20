// Fills a generation-history folder with N finished reply records, as a long-running assistant would leave
// them, so that the start-up of the real assistant can be measured over a large history:
//
//     history_fill <generation-history folder> <count>
//
// The records spread over the last 20 days (inside the 30-day retention), one per run, in 200 direct chats;
// each holds one candidate (expired once its day is over), one attempt-free outbound entry and a name. The
// folder is created (its parent must exist) and must not hold a history yet.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "assistant/internal/history/database.h"
#include "shared/base/clock.h"
#include "shared/base/time.h"

namespace quornell::history {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kChunk = 5000;  // records per transaction
constexpr int kChats = 200;

Record filled(uint64_t i, uint64_t count, base::Time now) {
  Record r;
  r.ID = "fill-" + std::to_string(i);
  r.Order = i;
  r.Revision = i;
  r.Scope = "/bench/state/generation-history/wechat/S1";
  r.ConversationID = "chat-" + std::to_string(i % kChats);
  r.ConversationKind = "direct";
  r.Name = "Friend " + std::to_string(i % kChats);
  r.NameSource = "directory";
  r.Trigger = "auto";
  r.TriggerSource = "new_message";
  // The oldest first, the newest a minute ago.
  const double span = std::chrono::duration<double>(std::chrono::hours(24 * 20)).count();
  const double ago = span * (1.0 - static_cast<double>(i) / static_cast<double>(count));
  r.StartedAt = now.add(-1min - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(ago)));
  r.MessageAt = r.StartedAt.add(-5s);
  r.GeneratingAt = r.StartedAt.add(200ms);
  r.FinishedAt = r.StartedAt.add(1500ms);
  r.State = "reply";
  Candidate c;
  c.ID = "cand-" + std::to_string(i);
  c.Text = "好的，我大概七点到，路上有点堵，你们先点菜吧";
  c.CreatedAt = r.FinishedAt;
  c.ExpiresAt = r.FinishedAt.add(24h);
  if (!(now < c.ExpiresAt)) c.InvalidReason = "expired";
  r.Candidates = {c};
  OutboundEntry o;
  o.At = r.GeneratingAt;
  o.ConversationID = r.ConversationID;
  o.Purpose = "generate";
  o.RequestSeq = i;
  o.Provider = "p1";
  o.Model = "m1";
  o.RequestBytes = 2400;
  o.ResponseBytes = 180;
  o.Result = "accepted";
  r.Outbound = {o};
  return r;
}

int fill(const std::string& folder, uint64_t count) {
  const base::Time now = base::system_clock().now();
  auto db = Database::open(folder);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }
  auto init = (*db)->initialize(now);
  if (!init) {
    std::fprintf(stderr, "initialize: %s\n", init.error().message().c_str());
    return 1;
  }
  if (init->existed) {
    std::fprintf(stderr, "%s already holds a history\n", folder.c_str());
    return 1;
  }
  Snapshot header = init->header;
  for (uint64_t from = 1; from <= count; from += kChunk) {
    const uint64_t to = std::min(count, from + kChunk - 1);
    auto st = (*db)->transaction([&]() -> base::Status {
      for (uint64_t i = from; i <= to; ++i) {
        if (auto put = (*db)->putRecord(filled(i, count, now)); !put) return put;
      }
      header.Revision = to;
      header.HighWater = to;
      header.Observed = now;
      header.LastSweep = now.add(-1h);
      return (*db)->saveMeta(header);
    });
    if (!st) {
      std::fprintf(stderr, "records %llu-%llu: %s\n", static_cast<unsigned long long>(from),
                   static_cast<unsigned long long>(to), st.error().message().c_str());
      return 1;
    }
  }
  (*db)->close();
  return 0;
}

}  // namespace
}  // namespace quornell::history

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: history_fill <generation-history folder> <count>\n");
    return 2;
  }
  return quornell::history::fill(argv[1], std::strtoull(argv[2], nullptr, 10));
}
