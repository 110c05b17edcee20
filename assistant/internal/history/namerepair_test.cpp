#include "assistant/internal/history/namerepair.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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

// Forwards to a FakeClock and tells the test each time the loop starts its sleep until the next tick: the
// only timer of a batch over an empty list that is not a 2 s step time-out. The test then advances only
// while the loop sleeps, so every advance is one tick and nothing races the loop's own timers.
class TickWatch : public base::Clock {
 public:
  explicit TickWatch(base::FakeClock& fake) : fake_(fake) {}
  base::Time now() const override { return fake_.now(); }
  base::MonoTime mono() const override { return fake_.mono(); }
  std::unique_ptr<base::Timer> after(std::chrono::nanoseconds d, std::function<void()> fn) override {
    auto timer = fake_.after(d, std::move(fn));  // set before the test hears of it and advances
    if (d != kNameStepTimeout) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      cv_.notify_all();
    }
    return timer;
  }
  // The length of the loop's n-th sleep (from 1), once it has begun.
  std::chrono::nanoseconds sleep(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps_.size() >= n; });
    return sleeps_[n - 1];
  }

 private:
  base::FakeClock& fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST_F(HistoryNameRepair, LoopRunsOneBatchPerTickUntilCancelled) {
  FakeStore fake;
  TickWatch watch(clock);
  std::vector<base::MonoTime> batches;  // written by the loop while the test waits on its sleep
  auto port = fake.port();
  port.missing = [&, missing = port.missing](const base::Context& c, const std::string& s, uint64_t cur) {
    batches.push_back(clock.mono());
    if (batches.size() == 2) clock.advance(12s);  // a long batch: the ticks it overlaps are dropped
    return missing(c, s, cur);
  };
  NameRepair repair(port, [] { return NameScope{"root", "store"}; },
                    [](auto&, auto&, auto&) -> base::Result<std::string> { return "n"; }, watch);
  base::MonoTime start = clock.mono();
  base::Context loop = base::Context::background().child();
  std::thread t([&] { repair.run(loop); });

  EXPECT_EQ(watch.sleep(1), 5s);  // the first batch ran at once
  clock.advance(5s);
  EXPECT_EQ(watch.sleep(2), 3s);  // ran 5 s to 17 s: the 10 s and 15 s ticks are dropped, next at 20 s
  clock.advance(3s);
  EXPECT_EQ(watch.sleep(3), 5s);
  loop.cancel();
  t.join();

  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0], start);
  EXPECT_EQ(batches[1], start + 5s);
  EXPECT_EQ(batches[2], start + 20s);
  EXPECT_EQ(fake.queries, 3);
}

}  // namespace
}  // namespace quornell::history::testing
