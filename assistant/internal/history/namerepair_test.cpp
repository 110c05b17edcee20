#include "assistant/internal/history/namerepair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assistant/internal/history/tables_test_util.h"

namespace quornell::history::testing {
namespace {

struct FakeStore {
  std::vector<NameTarget> records;  // by order
  int queries = 0;
  std::vector<Event> events;
  NameRepair::Port port() {
    return NameRepair::Port{
        .missing = [this](const base::Context&, const std::string&, uint64_t cursor) -> base::Result<NamePage> {
          ++queries;
          NamePage page;
          for (const auto& t : records) {
            if (t.Order <= cursor) continue;
            if (page.Targets.size() == kNamePageSize) {
              page.More = true;
              break;
            }
            page.Targets.push_back(t);
          }
          return page;
        },
        .submit = [this](const Event& e) {
          events.push_back(e);
          return true;
        },
    };
  }
};

class HistoryNameRepair : public TablesFixture {};

TEST_F(HistoryNameRepair, ThirtyRecordsOfOneConversationNeedOneLookUpPerBatch) {
  open();
  for (int i = 1; i <= 30; ++i) {
    Event e;
    e.Kind = "start";
    e.ID = "r" + std::to_string(i);
    e.Record.ID = e.ID;
    e.Record.Scope = kScope;
    e.Record.ConversationID = "conv-1";
    e.Record.Trigger = "auto";
    e.Record.State = "preparing";
    ASSERT_TRUE(store->Submit(e));
  }
  sync();
  int lookups = 0;
  NameRepair repair(NameRepair::forStore(*store), [] { return NameScope{"root", "store"}; },
                    [&](const base::Context&, const std::string& storeId, const std::string& conv) -> base::Result<std::string> {
                      ++lookups;
                      EXPECT_EQ(storeId, "store");
                      return "Name of " + conv;
                    },
                    clock);
  repair.runBatch(ctx());
  EXPECT_EQ(lookups, 1);
  sync();
  auto left = MissingNames(*store, ctx(), kScope, 0);
  ASSERT_TRUE(left) << errText(left);
  EXPECT_EQ(left->Targets.size(), 5u);
  EXPECT_FALSE(left->More);
  repair.runBatch(ctx());
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(repair.cursor(), 0u);  // the end of the list: start over next time
  sync();
  EXPECT_TRUE(MissingNames(*store, ctx(), kScope, 0)->Targets.empty());
  EXPECT_EQ(errText(MissingNames(*store, ctx(), "", 0)), "invalid_request");
}

TEST_F(HistoryNameRepair, NoScopeNoQuery) {
  FakeStore fake;
  int lookups = 0;
  for (NameScope s : {NameScope{"", "store"}, NameScope{"root", ""}}) {
    NameRepair repair(fake.port(), [s] { return s; }, [&](auto&, auto&, auto&) -> base::Result<std::string> {
      ++lookups;
      return "x";
    }, clock);
    repair.runBatch(ctx());
  }
  EXPECT_EQ(fake.queries, 0);
  EXPECT_EQ(lookups, 0);
}

TEST_F(HistoryNameRepair, UnusableNamesAreCachedEmptyForTheBatch) {
  FakeStore fake;
  fake.records = {{"a1", "slow", 1}, {"a2", "slow", 2}, {"b1", "long", 3}, {"c1", "edge", 4}};
  std::map<std::string, int> asked;
  NameRepair repair(fake.port(), [] { return NameScope{"root", "store"}; },
                    [&](const base::Context&, const std::string&, const std::string& conv) -> base::Result<std::string> {
                      ++asked[conv];
                      if (conv == "slow") {
                        clock.advance(3s);  // past the 2 s look-up time-out
                        return "late name";
                      }
                      if (conv == "long") return std::string(513, 'n');
                      return std::string(512, 'n');
                    },
                    clock);
  repair.runBatch(ctx());
  EXPECT_EQ(asked["slow"], 1);
  ASSERT_EQ(fake.events.size(), 1u);
  EXPECT_EQ(fake.events[0].ID, "c1");
  EXPECT_EQ(fake.events[0].Kind, "name");
  EXPECT_EQ(fake.events[0].NameSource, "late");
}

TEST_F(HistoryNameRepair, ScopeChangeEndsTheBatchAndRestarts) {
  FakeStore fake;
  fake.records = {{"a", "c1", 1}, {"b", "c2", 2}, {"c", "c3", 3}};
  std::string storeId = "s1";
  NameRepair repair(fake.port(), [&] { return NameScope{"root", storeId}; },
                    [&](const base::Context&, const std::string&, const std::string& conv) -> base::Result<std::string> {
                      if (conv == "c1") storeId = "s2";  // the data service's store changes mid-batch
                      return "n";
                    },
                    clock);
  repair.runBatch(ctx());
  EXPECT_TRUE(fake.events.empty());
  EXPECT_EQ(repair.cursor(), 0u);
  repair.runBatch(ctx());  // new scope: from the beginning
  EXPECT_EQ(fake.events.size(), 3u);
}

TEST_F(HistoryNameRepair, LoopRunsEveryFiveSecondsUntilCancelled) {
  FakeStore fake;
  std::atomic<int> batches{0};
  auto port = fake.port();
  auto missing = port.missing;
  port.missing = [&, missing](const base::Context& c, const std::string& s, uint64_t cur) {
    ++batches;
    return missing(c, s, cur);
  };
  NameRepair repair(port, [] { return NameScope{"root", "store"}; },
                    [](auto&, auto&, auto&) -> base::Result<std::string> { return "n"; }, clock);
  base::Context loop = base::Context::background().child();
  std::thread t([&] { repair.run(loop); });
  // The batch's own 2 s time-outs are timers too: advance tick by tick until the next batch has run.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int ticks = 0;
  while (batches.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    if (!clock.wait_pending(1, 100ms)) continue;
    clock.advance(5s);
    ++ticks;
  }
  EXPECT_EQ(batches.load(), 3);
  EXPECT_GE(ticks, 2);  // never more batches than ticks plus the first one
  loop.cancel();
  t.join();
}

}  // namespace
}  // namespace quornell::history::testing
