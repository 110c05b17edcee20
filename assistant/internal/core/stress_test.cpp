// Many threads at once against one Core while its timers fire: context changes, titles, draft and
// coverage changes, picks and requests. Meant for the ThreadSanitizer build; in every build it checks that no message goes
// out with an epoch older than one already sent on the same link.
#include <atomic>
#include <thread>

#include "assistant/internal/core/doubles_test.h"

namespace quornell::core::testing {
namespace {

using namespace std::chrono_literals;

void expect_rising_epochs(const std::vector<proto::Msg>& msgs, const char* link) {
  uint64_t last = 0;
  for (const auto& m : msgs) {
    if (m.t == "ime.cancel" && m.reason == kCancelStale) continue;  // carries the pick's own epoch
    EXPECT_GE(m.epoch, last) << link << " " << m.t;
    last = std::max(last, m.epoch);
  }
}

TEST_F(CoreTest, ConcurrentChangesKeepEpochsInOrder) {
  connect();
  for (int c = 0; c < 3; ++c) matcher_.set("Chat c" + std::to_string(c), "c" + std::to_string(c));
  constexpr int kRounds = 300;
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the chat in front changes and its title comes back
    for (int i = 0; i < kRounds; ++i) {
      core_->OnIMEContext(i % 7 == 0 ? "other_app" : "activate", static_cast<uint64_t>(i + 100));
      core_->OnScreenTitle(title_msg("Chat c" + std::to_string(i % 3)));
    }
  });
  threads.emplace_back([&] {  // late and stale titles from another thread
    for (int i = 0; i < kRounds; ++i) {
      proto::Msg m = title_msg("Chat c" + std::to_string(i % 3));
      if (i % 2) m.epoch = m.epoch > 0 ? m.epoch - 1 : 0;
      core_->OnScreenTitle(m);
    }
  });
  threads.emplace_back([&] {  // drafts come and go
    for (int i = 0; i < kRounds; ++i) {
      const std::string c = "c" + std::to_string(i % 3);
      if (i % 5 == 0) {
        drafts_.clear(c);
      } else {
        drafts_.add(c, "d" + std::to_string(i), std::chrono::seconds(1 + i % 4));
      }
      core_->OnDraftChanged(c);
    }
  });
  threads.emplace_back([&] {  // coverage is revoked, pages are turned
    for (int i = 0; i < kRounds; ++i) {
      if (i % 10 == 0) coverage_.revoke("c" + std::to_string(i % 3));
      core_->CoverageChanged();
      proto::Msg page;
      page.t = "hint.page";
      page.epoch = core_->Epoch();
      page.delta = i % 2 ? 1 : -1;
      core_->OnPage(page);
      proto::Msg tab;
      tab.t = "ime.tab";
      tab.epoch = core_->Epoch();
      tab.caret = proto::Caret{true, true, true};
      core_->OnIMETab(tab);
      core_->OnScreenTitle(title_msg("Chat c" + std::to_string(i % 3), "verify"));
      proto::Msg done;
      done.t = "ime.inserted";
      done.token = std::to_string(i / 3);
      done.ok = i % 4 != 0;
      core_->OnIMEInserted(done);
      proto::Msg gen;
      gen.t = "ime.generate";
      gen.id = i + 1;
      gen.ime_gen = static_cast<uint64_t>(i + 100);
      gen.caret = proto::Caret{true, true, true};
      gen.empty = true;
      core_->OnIMEGenerate(gen);
      (void)core_->ActiveForegroundConversation();
      (void)core_->ConnectionSnapshot();
    }
  });
  std::thread timers([&] {  // list expiries, outcome displays and retries fire meanwhile
    while (running.load()) clock_.advance(250ms);
  });
  for (auto& t : threads) t.join();
  running = false;
  timers.join();
  expect_rising_epochs(ime_.take(), "ime");
  expect_rising_epochs(screen_.take(), "screen");
  make();  // Core goes while nothing runs: its tasks are joined
}

}  // namespace
}  // namespace quornell::core::testing
