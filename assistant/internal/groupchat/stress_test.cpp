// Timers of the real clock racing events, manual tasks, schedule passes and Close. Run under
// ThreadSanitizer too; a lock-order fault shows as a hang.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/groupchat/engine_impl.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::groupchat {
namespace {

// Runs a real engine for twenty rounds while three event threads, a schedule thread and a
// main-thread poller call into it at once. InstantTail answers with one message under a fresh
// sequence and keeps just an atomic counter, so concurrent fetches share it without a lock. In
// each round Close comes first, then the stop flag, then the joins, so the threads go on calling
// into an engine that is closing or closed.
class InstantTail : public TailFetcher {
 public:
  base::Result<std::vector<TailMessage>> FetchTail(const base::Context&, std::string_view, int) override {
    const int64_t seq = ++seq_;
    return std::vector<TailMessage>{{seq, false, "成员", "上线了", base::Time{}}};
  }

 private:
  std::atomic<int64_t> seq_{0};
};

TEST(EngineStress, TimersEventsAndCloseRace) {
  testsupport::TempDir dir("qgroup-");
  const std::string path = dir.file("config.json");
  std::string groups;
  // The four groups, g0@chatroom to g3@chatroom, are configured with zero wait and zero cooldown,
  // so that timer work falls close to the events that cause it.
  for (int g = 0; g < 4; ++g) {
    if (g > 0) groups += ",";
    groups += R"({"conversationId":"g)" + std::to_string(g) +
              R"(@chatroom","enabled":true,"mentionMe":true,"keywords":["上线"],"aggregateWaitSeconds":0,)"
              R"("keywordCooldownSeconds":0,"keywordMaxPerHour":120,"schedules":[)"
              R"({"id":"i","enabled":true,"mode":"interval","intervalMinutes":15}]})";
  }
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is set and the store opens it.
  std::ofstream(path) << R"({"outboundEnabled":true,"groups":[)" << groups << "]}";
  ::chmod(path.c_str(), 0600);
  auto store = std::move(config::Store::Open(path).store);
  InstantTail tail;

  for (int round = 0; round < 20; ++round) {
    auto e = New(store.get(), nullptr, nullptr, &tail, nullptr, nullptr, nullptr, nullptr, {}, {},
                 dir.file("state/w.json"), "", {}, {});
    auto* engine = static_cast<GroupEngine*>(e.get());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int64_t i = 1; !stop.load(); ++i) {
          dataplanectl::Event ev;
          ev.kind = "new";
          // For one i the three threads pick different groups: at i = 4 they hit g0, g1 and g2. No
          // group therefore gets the same sort_seq twice, though sequences can arrive out of
          // order.
          ev.conversation_id = "g" + std::to_string((i + t) % 4) + "@chatroom";
          ev.conversation_kind = "group";
          ev.sort_seq = i;
          ev.from_self = false;
          ev.mentioned_self = (i % 3 == 0);
          engine->HandleEvent(ev);
          if (i % 50 == 0) (void)engine->RunNow(ev.conversation_id, i % 100 == 0 ? "summary" : "reply", "");
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop.load()) {
        engine->CheckSchedules(base::Context::background());
        (void)engine->TakeWaitingTasks();
      }
    });
    std::this_thread::yield();
    for (int spin = 0; spin < 2000; ++spin) (void)engine->WaitingTasks();
    // Close runs while the producers are still looping; setting stop first would let them leave
    // and take the race away.
    engine->Close();
    stop = true;
    // The threads use the raw engine pointer, so they must be joined before e is reset.
    for (auto& th : threads) th.join();
    for (const queuedTask& task : engine->WaitingTasks()) EXPECT_FALSE(task.conv_id.empty());
    e.reset();  // joins the keyword checks that timers started
  }
}

}  // namespace
}  // namespace quornell::groupchat
