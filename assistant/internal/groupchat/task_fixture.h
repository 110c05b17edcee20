// The doubles and the fixture of the task, plan and drafts-file tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/groupchat/engine_impl.h"
#include "assistant/internal/groupchat/test_util.h"
#include "assistant/internal/history/record_rules.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::groupchat {

// A runner that answers from a queue; `hold` makes the next run wait until `Release`.
class TaskScriptRunner : public Runner {
 public:
  // Order of a run: note the request, refuse if not ready, wait while held, fail if the context
  // has ended, then take the next answer. Refused runs return before the hold and use up no
  // answer.
  base::Result<std::string> RunGroup(const base::Context& ctx, const RunRequest& r) override {
    // A held run also wakes when its context ends (declared before the lock, which it takes).
    base::Subscription woken = ctx.on_done([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    // Requests are noted before the refusal below, so Count includes refused runs: with not_ready
    // at 2, the first run that answers is the third request.
    requests.push_back(r);
    cv_.notify_all();
    if (not_ready != 0) {
      if (not_ready > 0) --not_ready;
      return base::fail(ErrRunnerNotReady);
    }
    // The wait gives up mu_, which is what lets Release and the on_done callback get in to wake
    // it.
    if (hold_) cv_.wait(lock, [&] { return !hold_ || ctx.done(); });
    // This check also applies to a run that was not held, so a context that has already ended
    // fails it before on_run is called and before an answer is taken.
    if (ctx.done() && !answers_at_stop) return base::fail(ctx.cause());
    if (on_run) on_run();
    // Answers are used in order, one to a run; once the list is empty, runs get this default
    // reply.
    std::string a = answers.empty() ? R"({"verdict":"reply","text":"好的"})" : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    // The two marker answers reach different ends in executeTask: FAIL is recorded as
    // model_failed, while UNUSABLE wraps ErrAgentUnavailable and is recorded as agent_unavailable.
    if (a == "FAIL") return base::fail(base::Error("agent: busy"));
    if (a == "UNUSABLE") {
      return base::fail(base::Error::wrapping("agentrun: isolation check failed: agent home holds /h/.env",
                                              ErrAgentUnavailable));
    }
    return a;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return requests.size();
  }
  // RunGroup changes this list and answers under the private mu_, so touch them directly while no
  // run is going on and use Count otherwise.
  std::vector<RunRequest> requests;
  std::vector<std::string> answers;
  // Called with mu_ held, so it must not call Hold, Release or Count, which would lock the same
  // mutex again.
  std::function<void()> on_run;
  int not_ready = 0;  // runs refused as not ready yet before the first that runs; below 0: every one
  bool answers_at_stop = false;  // a run whose context ends answers all the same (its answer was on its way)

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
};

// The history store's intake rules over a list.
struct TaskHistorySink {
  // The engine drops the result of its history submits, so a test finds a refused event in the
  // refused list, not through the run's outcome.
  bool Submit(const history::Event& e) {
    std::lock_guard lock(mu);
    if (!history::validEvent(e)) {
      refused.push_back(e);
      return false;
    }
    events.push_back(e);
    return true;
  }
  // Returns copies, so a caller can look through them without the lock while later events come in.
  std::vector<history::Event> Of(std::string_view kind) {
    std::lock_guard lock(mu);
    std::vector<history::Event> out;
    for (const auto& e : events) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
  std::mutex mu;
  std::vector<history::Event> events;
  std::vector<history::Event> refused;
};

inline constexpr const char* kTaskGroup = "g1@chatroom";

// A new message of the task group, from someone else, that mentions the user.
inline dataplanectl::Event TaskMention(int64_t sort_seq, int64_t event_seq = 0) {
  dataplanectl::Event ev;
  ev.kind = "new";
  ev.conversation_id = kTaskGroup;
  ev.conversation_kind = "group";
  ev.sort_seq = sort_seq;
  ev.event_seq = event_seq;
  ev.from_self = false;
  ev.mentioned_self = true;
  return ev;
}

// A mention of the message `id` (version "<id>-v1"), whose event has the sequence `seq`.
inline dataplanectl::Event KeyedMention(int64_t seq, const std::string& id) {
  dataplanectl::Event ev = TaskMention(seq, seq);
  // Both ids derive from one argument: KeyedMention(7, "m") gives identity m and version m-v1,
  // with 7 as sort and event sequence.
  ev.message_identity_id = id;
  ev.message_version_id = id + "-v1";
  return ev;
}

// Wires a GroupEngine to a fake clock, a scripted runner and recording callbacks. Build must run
// before the engine is used, and may be called again to replace the engine with one under another
// configuration in the same directory.
class TaskFixture : public ::testing::Test {
 public:
  // The groups argument is the JSON array itself. The extra argument goes straight behind it, so
  // when not empty it must begin with a comma, as in ,"x":1.
  static std::string Cfg(const std::string& groups, bool outbound = true, const std::string& extra = "") {
    return std::string(R"({"outboundEnabled":)") + (outbound ? "true" : "false") +
           R"(,"account":{"userId":"u1"},"providers":[{"id":"p","kind":"openai-compatible","baseURL":"http://x",)"
           R"("model":"m","apiKey":"k"}],"generation":{"providerId":"p"},"groups":)" +
           groups + extra + "}";
  }

 protected:
  void SetUp() override { testing::PinZone(); }
  // The engine's callbacks use mu and the lists declared after it, which member destruction would
  // take down before the engine. Resetting it here ends it while they still exist.
  void TearDown() override { engine.reset(); }

  void Build(const std::string& body) {
    // The old engine holds plain pointers to store and drafts, so it has to go before either is
    // replaced.
    engine.reset();
    const std::string path = dir.file("config.json");
    std::ofstream(path, std::ios::trunc) << body;
    ::chmod(path.c_str(), 0600);
    auto opened = config::Store::Open(path);
    // A failed assertion leaves just this function, with engine null.
    ASSERT_TRUE(opened.status) << opened.status.error().message();
    store = std::move(opened.store);
    // Drafts age by the fake clock, so a test moves it forward instead of waiting.
    drafts = drafts::Store::New(24h * 365, [this] { return clock.now(); });
    drafts->SetUnlimited(true);
    EngineDeps d;
    d.cfg = store.get();
    d.drafts = drafts.get();
    d.runner = &runner;
    // Both parts must be non-empty, or beginHistory opens no record and returns an empty id.
    d.history_scope = [] { return std::pair<std::string, std::string>{"/root", "store1"}; };
    d.history_submit = [this](const history::Event& e) { return sink.Submit(e); };
    d.generate_raw = [this](const base::Context& ctx, const config::Provider& p, std::string_view,
                            std::string_view user, const std::vector<generate::ToolDef>&,
                            const generate::ToolExecutor&, int, generate::RawOptions o) {
      {
        std::lock_guard lock(mu);
        // The prompt is noted before the hold below, so a test can see that a held call has
        // arrived.
        raw_prompts.push_back(std::string(user));
        raw_web.push_back(o.WebSearch);
      }
      generate::RawGenerated g;
      if (hold_raw) {
        (void)ctx.wait_for(std::chrono::hours(1));
        // Counted once the held wait is over, which lets a test tell that the call really
        // returned.
        ++raw_done;
        g.status = base::fail(ctx.cause());
        return g;
      }
      g.Text = raw_answer;
      // With these sizes recordCall writes 100 and 40 to the outbound entry in place of the zeros
      // callModel passes.
      g.usage.RequestBytes = 100;
      g.usage.ResponseBytes = 40;
      (void)p;
      return g;
    };
    d.outbound_record = [this](const outbound::Entry& e) {
      std::lock_guard lock(mu);
      outbound.push_back(e);
    };
    d.state_path = dir.file("state/group-watermarks.json");
    d.drafts_path = dir.file("state/group-drafts.json");
    // Just the event name is kept; the values logged with it are dropped, so Logged cannot check
    // them.
    d.logf = [this](std::string_view ev, std::initializer_list<servicelog::Value>) {
      std::lock_guard lock(mu);
      logged.push_back(std::string(ev));
    };
    d.timers = &clock;
    engine = std::make_unique<GroupEngine>(std::move(d));
  }
  // Runs every waiting task here, one after another.
  void Drain() {
    while (auto t = engine->popNextTask()) engine->executeTask(base::Context::background(), *t);
  }
  std::vector<std::string> Purposes() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // A successful agent run shows here as agent:accepted, one that failed with a plain error as
    // agent:error.
    for (const auto& e : outbound) out.push_back(e.Purpose + ":" + e.Result);
    return out;
  }
  bool Logged(std::string_view ev) {
    std::lock_guard lock(mu);
    return std::find(logged.begin(), logged.end(), ev) != logged.end();
  }

  // Members are initialised in declaration order, so this pins the zone before clock converts its
  // local time. SetUp would be too late for that.
  const bool zone_pinned_ = (testing::PinZone(), true);
  testsupport::TempDir dir{"qgtask-"};
  base::FakeClock clock{testing::LocalTime("2026-03-02 10:00:00")};
  TaskScriptRunner runner;
  TaskHistorySink sink;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<drafts::Store> drafts;
  std::unique_ptr<GroupEngine> engine;
  // Guards the recording lists below, which engine callbacks may fill from other threads.
  std::mutex mu;
  std::vector<std::string> raw_prompts;
  std::vector<bool> raw_web;
  std::vector<outbound::Entry> outbound;
  std::vector<std::string> logged;
  std::string raw_answer = R"({"verdict":"reply","text":"模型草稿"})";
  std::atomic<bool> hold_raw{false};
  std::atomic<int> raw_done{0};
};

}  // namespace quornell::groupchat
