// Doubles and a fixture of the engine tests: a scripted event source, a configuration file and an engine
// on a fake clock whose launches are recorded.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/dataplanectl/errors.h"
#include "assistant/internal/trigger/reply_engine.h"
#include "shared/base/clock.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::trigger::testing {

using namespace std::chrono_literals;

// Answers polls from a queue (an empty queue answers "ready" with no events) and records each request.
class ScriptedSource : public EventSource {
 public:
  struct Request {
    std::optional<int64_t> after;
    std::string store;
  };
  // Answers come out in push order and are used once. When the queue is dry, `idle` is returned
  // and can be returned again. A poll with a limit other than 100 or a wait other than 1500 fails
  // the test that made it.
  base::Result<dataplanectl::Events> MessageEvents(const base::Context&, std::optional<int64_t> after,
                                                   std::string_view store, int64_t limit, int64_t wait) override {
    std::lock_guard l(mu);
    requests.push_back({after, std::string(store)});
    EXPECT_EQ(limit, 100);
    EXPECT_EQ(wait, 1500);
    if (answers.empty()) return idle;
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  // Takes a Result, so a scripted answer can be an error as well as a batch of events.
  void Push(base::Result<dataplanectl::Events> a) {
    std::lock_guard l(mu);
    answers.push_back(std::move(a));
  }

  std::mutex mu;
  std::deque<base::Result<dataplanectl::Events>> answers;
  std::vector<Request> requests;
  dataplanectl::Events idle;
};

// Builds a ready answer. Answer("S1", 0, 0) reports store S1 with no events, which is enough to
// make the store known.
inline dataplanectl::Events Answer(std::string store, int64_t head, int64_t next,
                                   std::vector<dataplanectl::Event> events = {}) {
  dataplanectl::Events a;
  a.store_id = std::move(store);
  a.ready = true;
  a.head_seq = head;
  a.next_seq = next;
  a.events = std::move(events);
  return a;
}

inline constexpr const char* kDirectCloud =
    R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":5000}})";

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { Build(kDirectCloud); }

  // May be called again within a test to start over with another configuration. The clock, the
  // source, the recorded launches and the paths carry over; only the store and the engine are new.
  void Build(const std::string& config) {
    // The old engine goes first, because it holds a raw pointer to the store replaced below.
    engine.reset();
    const std::string path = dir.file("config.json");
    std::ofstream(path) << config;
    ::chmod(path.c_str(), 0600);
    auto opened = config::Store::Open(path);
    ASSERT_TRUE(opened.status) << opened.status.error().message();
    store = std::move(opened.store);
    EngineDeps d;
    d.Src = &source;
    d.Cfg = store.get();
    d.Clock = &clock;
    d.CursorPath = dir.file("state/cursor.json");
    d.Launch = [this](const LaunchRequest& r) {
      std::lock_guard l(launch_mu);
      launches.push_back({r.conversation_id, clock.now().sub(start), r.pending.size()});
      return true;
    };
    d.Reset = [this] { ++resets; };
    // Runs after the defaults are set and before the engine exists, so an override can replace or
    // clear each of them.
    Customize(d);
    engine = std::make_unique<ReplyEngine>(std::move(d));
  }
  virtual void Customize(EngineDeps&) {}

  // A message event of conversation "c1" sent now by the other side.
  dataplanectl::Event Incoming(int64_t seq, std::string identity, std::string kind = "text") {
    dataplanectl::Event e;
    e.event_seq = seq;
    e.kind = "new";
    e.conversation_id = "c1";
    e.conversation_kind = "direct";
    e.message_kind = std::move(kind);
    e.sent_at = clock.now();
    e.sort_seq = seq;
    e.from_self = false;
    e.message_identity_id = std::move(identity);
    e.message_version_id = "v1";
    return e;
  }
  // Sort position and time are set apart from the event sequence. Own(5, 3, t) is delivered as
  // event 5 but sorts as 3, with the time t.
  dataplanectl::Event Own(int64_t seq, int64_t sort_seq, base::Time at) {
    dataplanectl::Event e = Incoming(seq, "own-" + std::to_string(seq));
    e.from_self = true;
    e.sort_seq = sort_seq;
    e.sent_at = at;
    return e;
  }
  // Moves the fake clock to `t` after the start.
  void At(std::chrono::nanoseconds t) { clock.advance(t - clock.now().sub(start)); }

  // The defaulted equality lets a test compare a whole list of launches at once. `at` counts from
  // `start`, not from the epoch.
  struct Launched {
    std::string id;
    std::chrono::nanoseconds at;
    size_t pending;
    bool operator==(const Launched&) const = default;
  };

  testsupport::TempDir dir{"qtrigger-"};
  base::FakeClock clock;
  // Initialised from `clock`, so it must stay declared below it.
  const base::Time start = clock.now();
  ScriptedSource source;
  std::unique_ptr<config::Store> store;
  std::mutex launch_mu;
  std::vector<Launched> launches;  // guarded by launch_mu while another task launches
  std::vector<Launched> Launches() {
    std::lock_guard l(launch_mu);
    return launches;
  }
  int resets = 0;
  // Declared last so that it is destroyed first, while the source, store and clock it points to
  // still exist.
  std::unique_ptr<ReplyEngine> engine;
};

}  // namespace quornell::trigger::testing
