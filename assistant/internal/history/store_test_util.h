// Test helpers for the history store: a store on a fresh folder with a fake clock, event builders and
// small owner-side reads.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/history/store.h"
#include "assistant/internal/history/store_open_test_util.h"
#include "assistant/internal/history/testdir_test_util.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::history::testing {

inline base::Context bg() { return base::Context::background(); }

inline Event startEvent(const std::string& id, base::Time startedAt = {}, const std::string& conv = "conv-1") {
  Event e;
  e.Kind = "start";
  e.ID = id;
  e.Record.ID = id;
  e.Record.Scope = "root/wechat/store";
  e.Record.ConversationID = conv;
  e.Record.Trigger = "auto";
  e.Record.State = "preparing";
  e.Record.StartedAt = startedAt;
  return e;
}

inline Event kindEvent(const std::string& kind, const std::string& id) {
  Event e;
  e.Kind = kind;
  e.ID = id;
  return e;
}

inline Candidate candidate(const std::string& id, base::Time created, std::chrono::nanoseconds life) {
  return Candidate{id, "reply text " + id, created, created.add(life), ""};
}

inline Event finishReply(const std::string& id, std::vector<Candidate> cands) {
  Event e = kindEvent("finish", id);
  e.State = "reply";
  e.Candidates = std::move(cands);
  return e;
}

inline Event attemptEvent(const std::string& id, const std::string& attempt, const std::string& cand,
                          const std::string& state) {
  Event e = kindEvent("attempt", id);
  e.Attempt = Attempt{attempt, cand, {}, state};
  return e;
}

inline OutboundEntry outbound(const std::string& conv) {
  OutboundEntry o;
  o.ConversationID = conv;
  o.Purpose = "generate";
  o.Result = "accepted";
  return o;
}

// A log function that keeps every "history_health" line as "state/reason".
struct RecordingLog {
  std::mutex mu;
  std::vector<std::string> lines;
  servicelog::LogFn fn() {
    return [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      std::string line(event);
      for (const auto& v : kv) line += " " + v.render();
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// What the owner holds, read on the owner thread.
struct OwnerView {
  uint64_t revision = 0, highWater = 0, changeBase = 0;
  bool metaIncomplete = false;
  base::Time now, nextExpiry, lastSweep;
  size_t changes = 0;
};

class StoreFixture : public ::testing::Test {
 protected:
  std::string folder() const { return dir.path() + "/state/generation-history"; }

  Store& open() {
    store.reset();
    auto opened = openOnClock(folder(), clock, hooks);
    EXPECT_TRUE(opened.error.empty()) << opened.error.message();
    store = std::move(opened.store);
    store->SetDiagnosticLog(log.fn());
    return *store;
  }
  void reopen() {
    store->Close();
    open();
  }

  // Waits until everything queued before has been served (a full request queue is refused at once, so
  // this tries again, for a bounded time).
  void sync() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto st = store->run(bg(), Operation{"custom", false, [](Owner&) { return base::ok(); }});
      if (st) return;
      ASSERT_EQ(st.error().message(), "history_timeout");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  }

  std::optional<Record> record(const std::string& id) {
    auto r = store->call<std::optional<Record>>(bg(), "custom", [id](Owner& o) { return o.db().getRecord(id); });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }

  OwnerView view() {
    auto r = store->call<OwnerView>(bg(), "custom", [](Owner& o) -> base::Result<OwnerView> {
      OwnerView v;
      v.revision = o.meta().Revision;
      v.highWater = o.meta().HighWater;
      v.changeBase = o.changeBase();
      v.metaIncomplete = o.meta().Incomplete;
      v.now = o.now();
      v.nextExpiry = o.nextExpiry();
      v.lastSweep = o.meta().LastSweep;
      v.changes = o.changes().size();
      return v;
    });
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : OwnerView{};
  }

  TempDir dir;
  // The store's own tests insert bare active-candidate rows, so the open-time checks of the other tables
  // are left out unless a test asks for them.
  StoreHooks hooks;
  base::FakeClock clock{base::Time::from_unix(1'760'000'000)};
  RecordingLog log;
  std::unique_ptr<Store> store;
};

// The names the store tests use unqualified; a test file brings them in with
// `using namespace testing::store_names;` in its own namespace.
namespace store_names {
using namespace std::chrono_literals;
using testing::attemptEvent;
using testing::bg;
using testing::candidate;
using testing::finishReply;
using testing::kindEvent;
using testing::startEvent;
}  // namespace store_names

}  // namespace quornell::history::testing
