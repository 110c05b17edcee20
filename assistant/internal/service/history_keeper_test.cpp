// The history taken again whenever it cannot be used, on a fake clock: held at start-up by a predecessor,
// and failed while open.
#include "assistant/internal/service/history_keeper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::service {
namespace {

using namespace std::chrono_literals;

struct Try {
  std::chrono::nanoseconds at;  // since the keeper started
  bool ok = false;
  bool held = false;
};

class HistoryKeeper : public ::testing::Test {
 protected:
  void TearDown() override {
    ctx_.cancel();
    if (keeper_.joinable()) keeper_.join();
  }
  std::string folder() const { return dir_.file("state/generation-history"); }
  history::Store::Opened Open() {
    history::Store::Options options;
    options.wall = &store_clock_;
    options.elapsed = &store_clock_;
    return history::Store::open(folder(), options);
  }
  void Start(history::Store& store) {
    start_ = clock_.mono();
    HistoryKeeping k;
    k.path = folder();
    k.log = [this](std::string_view event, std::initializer_list<servicelog::Value>) { Note([&] { lines_.emplace_back(event); }); };
    k.tried = [this](const base::Status& st) {
      Try t{clock_.mono() - start_, bool(st), !st && base::is(st.error(), history::ErrHeld)};
      Note([&] { tries_.push_back(t); });
    };
    k.opened = [this] { Note([&] { ++opened_; }); };
    keeper_ = std::thread([this, &store, k] { keep_history_open(store, clock_, ctx_, k); });
  }
  // Lets the keeper's wait run out and waits for the try that follows.
  void Step() {
    ASSERT_TRUE(clock_.wait_pending(1)) << "the keeper never waited";
    const size_t before = Tries().size();
    clock_.advance(*clock_.next_due() - clock_.mono());
    Await([&] { return tries_.size() > before; });
  }
  template <class F>
  void Note(F change) {
    {
      std::lock_guard l(mu_);
      change();
    }
    cv_.notify_all();
  }
  template <class P>
  void Await(P done) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, 60s, done)) << "the keeper never got there";
  }
  std::vector<Try> Tries() {
    std::lock_guard l(mu_);
    return tries_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

  testsupport::TempDir dir_{"quornell-keeper-"};
  base::FakeClock store_clock_;
  base::FakeClock clock_;  // the keeper's alone: its waits are the only timers on it
  base::Context ctx_ = base::Context::background().child();
  base::MonoTime start_;
  std::thread keeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Try> tries_;
  std::vector<std::string> lines_;
  int opened_ = 0;
};

// Held by a predecessor, the history is tried on the back-off until it is let go; failed later while open,
// it is tried again the same way; one line for each outage and each opening.
TEST_F(HistoryKeeper, TheHistoryIsTriedOnABackOffWheneverItCannotBeUsed) {
  auto predecessor = Open();
  ASSERT_TRUE(predecessor.error.empty()) << predecessor.error.message();
  auto late = Open();
  ASSERT_TRUE(base::is(late.error, history::ErrHeld)) << late.error.message();
  Start(*late.store);
  while (clock_.mono() - start_ < 400s) Step();
  std::vector<Try> tries = Tries();
  ASSERT_GE(tries.size(), 10u);
  EXPECT_EQ(tries[0].at, 1s);
  EXPECT_EQ(tries[1].at, 3s);
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_LE(tries[i].at - tries[i - 1].at, 30s) << i;
  EXPECT_EQ(tries.back().at - tries[tries.size() - 2].at, 30s);  // the longest wait
  for (const Try& t : tries) EXPECT_TRUE(!t.ok && t.held);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"state_unavailable"}));

  predecessor.store->Close();
  Step();
  Await([&] { return opened_ == 1; });
  EXPECT_TRUE(Tries().back().ok);
  EXPECT_FALSE(late.store->unavailable());
  EXPECT_EQ(late.store->healthValue().Reason, "store_unavailable");  // the outage's gap stays
  EXPECT_EQ(Lines(), (std::vector<std::string>{"state_unavailable", "state_ready"}));

  // The folder's mode changed while the history is open: the next request finds it, and it is tried again.
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
  EXPECT_EQ(late.store->HealthCheck(base::Context::background()).second.message(), "history_unavailable");
  Await([&] { return lines_.size() == 3; });
  const std::chrono::nanoseconds failed = clock_.mono() - start_;
  Step();
  EXPECT_EQ(Tries().back().at, failed + 1s);
  EXPECT_FALSE(Tries().back().ok || Tries().back().held);
  ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);  // put back
  Step();
  Await([&] { return opened_ == 2; });
  EXPECT_EQ(Tries().back().at, failed + 3s);
  EXPECT_FALSE(late.store->unavailable());
  history::Event start{.Kind = "start", .ID = "run"};
  start.Record = history::Record{.ID = "run", .Scope = "root/wechat/store", .ConversationID = "c1",
                                 .Trigger = "auto", .State = "preparing"};
  EXPECT_TRUE(late.store->Submit(start));  // events are taken again
  EXPECT_EQ(Lines(), (std::vector<std::string>{"state_unavailable", "state_ready", "state_unavailable",
                                               "state_ready"}));

  ctx_.cancel();  // the service stops: the keeper returns
  keeper_.join();
  EXPECT_EQ(Tries().size(), tries.size() + 3);
}

// A store closed while the history is open ends the keeper's wait.
TEST_F(HistoryKeeper, AClosedStoreEndsTheKeeper) {
  auto opened = Open();
  ASSERT_TRUE(opened.error.empty()) << opened.error.message();
  Start(*opened.store);
  opened.store->Close();
  keeper_.join();
  EXPECT_TRUE(Tries().empty());
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace quornell::service
