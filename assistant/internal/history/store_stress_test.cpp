// Many threads at once against one store: producers, readers, deleters, and a Close racing them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/history/store_test_util.h"

namespace quornell::history {
namespace {

using namespace testing::store_names;

class HistoryStress : public testing::StoreFixture {};

// Four producers submit a start and a finish for 60 ids each while three other threads keep
// calling the store. Only a start takes an order key, so the high water must end at 4 * 60 = 240.
TEST_F(HistoryStress, ConcurrentProducersAndReaders) {
  open();
  constexpr int kProducers = 4, kRuns = 60;
  std::atomic<bool> producing{true};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([this, p] {
      for (int i = 0; i < kRuns; ++i) {
        std::string id = "p" + std::to_string(p) + "-" + std::to_string(i);
        Event finish = kindEvent("finish", id);
        finish.State = "no_reply";
        for (const Event& e : {startEvent(id), finish}) {
          while (!store->Submit(e)) std::this_thread::yield();
        }
      }
    });
  }
  std::atomic<int> answered{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([this, r, &producing, &answered] {
      while (producing.load()) {
        base::Context ctx = bg().with_timeout(std::chrono::seconds(30));
        // One thread reads the health, one deletes an id that does not exist, and one runs its own
        // function on the owner thread; none of them may disturb the producers' records.
        bool ok = r == 0   ? store->HealthStatus(ctx).has_value()
                  : r == 1 ? store->Delete(ctx, "missing").has_value()
                           : store->call<uint64_t>(ctx, "custom", [](Owner& o) -> base::Result<uint64_t> {
                               return o.meta().HighWater;
                             }).has_value();
        // Single calls may fail under this load, so only the successes are counted and one is
        // enough at the end.
        if (ok) answered.fetch_add(1);
      }
    });
  }
  // The producers are the first kProducers entries of the vector. The flag drops only after
  // sync(), so the callers stay active until the queued events are applied.
  for (int p = 0; p < kProducers; ++p) threads[p].join();
  sync();
  producing.store(false);
  for (size_t i = kProducers; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(view().highWater, uint64_t{kProducers * kRuns});
  for (int p = 0; p < kProducers; ++p) {
    auto r = record("p" + std::to_string(p) + "-" + std::to_string(kRuns - 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, "no_reply");
  }
  EXPECT_GT(answered.load(), 0);
}

// Callers must get a definite answer while Close() runs: a Delete either succeeds or fails as
// unavailable or timed out, and none may hang, or the joins below would never return.
TEST_F(HistoryStress, CloseRacingCallers) {
  open();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &stop] {
      for (int i = 0; !stop.load(); ++i) {
        (void)store->Submit(startEvent("t" + std::to_string(t) + "-" + std::to_string(i)));
        auto st = store->Delete(bg(), "x");
        if (!st) {
          EXPECT_TRUE(base::is(st.error(), ErrUnavailable) || base::is(st.error(), ErrTimeout));
        }
      }
    });
  }
  while (view().highWater < 20) std::this_thread::yield();
  // Closed while the threads still run; stop is raised only afterwards, so they can also call the
  // closed store.
  store->Close();
  stop.store(true);
  for (auto& th : threads) th.join();
  EXPECT_FALSE(store->Submit(startEvent("after")));
  EXPECT_TRUE(store->unavailable());
}

}  // namespace
}  // namespace quornell::history
