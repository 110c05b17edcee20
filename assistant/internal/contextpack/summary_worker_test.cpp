// The summary worker over an in-process data service double, an in-memory cache, the real outbound gate
// and a fake clock whose wall time reads in +08:00.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/workers.h"
#include "assistant/internal/outbound/gate.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::contextpack {
namespace {

using namespace std::chrono_literals;
using Json = base::Json;

constexpr int32_t kZone = 8 * 3600;
base::Time SummaryT0() { return base::Time::from_unix(1'704'067'200); }  // 08:00 local

// Ids derive from the conversation and the number: ("a", 3, 1) gives "a-3", sent one minute before
// T0. Odd numbers come from Alice and even ones from the user, so a conversation has both sides.
Json SummaryMsg(const std::string& conv, int n, int minutes_ago) {
  std::string id = conv + "-" + std::to_string(n);
  return Json{{"ref", {{"messageIdentityId", id}, {"messageVersionId", id + "-v"}, {"contentHash", "h" + id}}},
              {"conversationId", conv},
              {"sentAt", base::format_rfc3339(SummaryT0().add(-std::chrono::minutes(minutes_ago)))},
              {"messageKind", "text"},
              {"text", "line " + std::to_string(n)},
              {"fromSelf", n % 2 == 0},
              {"sender", {{"senderName", n % 2 == 0 ? "me" : "Alice"}}}};
}

// `n` lines of a conversation, one a minute, the newest a minute before T0.
Json Lines(const std::string& conv, int n) {
  Json items = Json::array();
  // The list runs oldest first: for n = 3 the ages are 3, 2 and 1 minutes. The last item is
  // therefore the newest, which the tests expect as the anchor.
  for (int i = 1; i <= n; ++i) items.push_back(SummaryMsg(conv, i, n - i + 1));
  return items;
}

// The data service: every conversation has three lines unless `recent` says otherwise; a read of messages
// since an anchor (oldest first) answers `since`.
class SummaryFakeData : public ToolCaller {
 public:
  base::Result<Json> Tool(const base::Context&, std::string_view tool, const Json& args) override {
    // The worker thread calls this while a test may be replacing the maps, so tests that change
    // them during a run take the same lock.
    std::lock_guard lock(mu_);
    if (tool == "open_snapshot") return Json{{"snapshotToken", "s1"}};
    if (tool == "search_messages") {
      std::string conv = args["filters"]["conversationIds"][0];
      // A read since an anchor is recognised by its ascending order, found anywhere in the
      // serialized arguments. Such reads are counted, so a test can tell them from reads of the
      // recent window.
      if (args.dump().find("TIME_ASC") != std::string::npos) {
        ++since_reads_;
        return Json{{"items", since_[conv]}};
      }
      if (auto it = recent_.find(conv); it != recent_.end()) return Json{{"items", it->second}};
      return Json{{"items", Lines(conv, 3)}};
    }
    // Other tools get an empty list instead of an error.
    return Json{{"items", Json::array()}};
  }
  std::mutex mu_;
  std::map<std::string, Json> recent_;
  std::map<std::string, Json> since_;
  int since_reads_ = 0;
};

// Records every call; `during` runs inside a call, `fail` makes calls fail.
class FakeGenerator : public SummaryGenerator {
 public:
  struct Call {
    std::string provider;
    bool had_previous = false;
    std::vector<std::string> ids;
  };
  Result GenerateSummary(const base::Context&, const config::Provider& provider,
                         const std::optional<ConversationSummary>& previous, const std::vector<Line>& lines,
                         const Line& anchor) override {
    std::function<void()> during;
    {
      // The lock covers the recording and the copy of the hook, and is released before the hook
      // runs. A hook that came back through Calls() would otherwise deadlock on this non-recursive
      // mutex.
      std::lock_guard lock(mu_);
      Call c{provider.id, previous.has_value(), {}};
      for (const Line& l : lines) c.ids.push_back(l.ID);
      calls_.push_back(std::move(c));
      during = during_;
    }
    if (during) during();
    // A failure still reports 120 request bytes, as a request that was sent but got no answer.
    if (fail_) return Result{base::fail(base::Error("model said no")), 120, 0};
    ConversationSummary s;
    // The anchor is the line the worker passed in, so a stored summary shows which message the
    // worker chose.
    s.AnchorMsgID = anchor.ID;
    s.AnchorSentAt = anchor.At;
    s.ActiveTopics = {"plans"};
    return Result{s, 120, 80};
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::mutex mu_;
  std::vector<Call> calls_;
  std::function<void()> during_;
  // Atomic because the worker thread reads it after the lock is released.
  std::atomic<bool> fail_{false};
};

class SummaryWorkerTest : public ::testing::Test {
 protected:
  // Wires the worker to its doubles but does not start the loop, so a test can prepare data or
  // look at timers first. `start` lets a derived fixture begin at another time of day.
  explicit SummaryWorkerTest(base::Time start = SummaryT0()) : clock_(start) {
    store_ = std::move(config::Store::Open(dir_.file("config.json")).store);
    Configure([](config::Config& c) {
      // These settings let a direct conversation be summarised: outbound on, the cloud tier by
      // default, summaries enabled and a provider chosen. "off1" is the exception, with its tier
      // off.
      c.outbound_enabled = true;
      c.defaults.direct_tier = "cloud";
      config::Conversation off;
      off.source_id = "wechat";
      off.conversation_id = "off1";
      off.tier = "off";
      c.conversations.push_back(off);
      // The generator double opens no connection, so nothing has to listen at this address.
      c.providers = {{"p1", "openai-compatible", "http://127.0.0.1:1", "m1", "k"}};
      c.generation.provider_id = "p1";
      c.context.related_history = false;
      c.context.cross_style = false;
      c.context.async_summary.enabled = true;
    });
    cache_ = std::move(*CacheStore::OpenCache("", &clock_));
    AssemblerOptions options;
    options.caller = &data_;
    options.clock = &clock_;
    options.timer_clock = &clock_;
    asm_ = std::make_unique<Assembler>(std::move(options));
    asm_->SetConfig(store_.get());
    asm_->SetCache(cache_.get(), {});
    // The gate and the worker share this wall clock. Its +08:00 offset makes the local day differ
    // from the UTC day, which the daily limit test depends on.
    auto now = [this] { return clock_.now().in_offset(kZone); };
    gate_ = std::make_unique<outbound::Gate>(store_.get(), dir_.file("outbound.jsonl"), now);
    SummaryWorkerDeps deps;
    deps.cache = cache_.get();
    deps.assembler = asm_.get();
    deps.config = store_.get();
    deps.gate = gate_.get();
    deps.generator = &gen_;
    deps.now = now;
    deps.timer_clock = &clock_;
    // Counts how often the worker asks, which WaitPops reads as the number of conversations taken.
    // Answering false means the worker never yields here.
    deps.foreground_busy = [this] {
      ++pops_;
      return false;
    };
    // Joins the event and its rendered values with spaces, giving lines such as "context_summary
    // ok true ms 0".
    deps.log = [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      std::string line(event);
      for (const auto& v : kv) line += " " + v.render();
      std::lock_guard lock(log_mu_);
      logged_.push_back(line);
    };
    worker_ = NewSummaryWorker(std::move(deps));
  }
  // The loop must have ended before the members it uses are destroyed. A test may have joined the
  // thread itself, hence the joinable check.
  ~SummaryWorkerTest() override {
    root_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  void Configure(const std::function<void(config::Config&)>& fn) {
    auto r = store_->Update([&](config::Config& c) {
      fn(c);
      return base::ok();
    });
    ASSERT_TRUE(r.status) << r.status.error().message();
  }
  void Start() {
    runner_ = std::thread([this] { worker_->Run(root_); });
  }
  void Note(const std::string& id, int times = 1) {
    for (int i = 0; i < times; ++i) worker_->NoteActivity(id, false);
  }
  // Waits until the loop took its n-th conversation: every one queued before it has been processed.
  void WaitPops(int n) {
    // The clock is fake but the loop runs on a real thread, so this waits in real time. The exact
    // comparison afterwards catches a conversation that was queued once too often.
    ASSERT_TRUE(testsupport::wait_until([&] { return pops_.load() >= n; })) << pops_.load();
    EXPECT_EQ(pops_.load(), n);
  }
  // Returns as soon as the call is recorded, which is before the hook runs and before the worker
  // has handled the result.
  void WaitCalls(size_t n) {
    ASSERT_TRUE(testsupport::wait_until([&] { return gen_.Calls().size() >= n; }));
  }
  void WaitLogged(size_t n) {
    ASSERT_TRUE(testsupport::wait_until([&] { return Logged().size() >= n; }));
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return logged_;
  }
  std::vector<Json> Outbound() {
    std::vector<Json> out;
    std::ifstream in(dir_.file("outbound.jsonl"));
    for (std::string l; std::getline(in, l);) out.push_back(Json::parse(l));
    return out;
  }

  testsupport::TempDir dir_{"summary-worker-"};
  base::FakeClock clock_;
  SummaryFakeData data_;
  FakeGenerator gen_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<CacheStore> cache_;
  std::unique_ptr<Assembler> asm_;
  std::unique_ptr<outbound::Gate> gate_;
  // Declared after the store, cache, assembler and gate it borrows, so it is destroyed before
  // them.
  std::unique_ptr<SummaryWorker> worker_;
  std::atomic<int> pops_{0};
  std::mutex log_mu_;
  std::vector<std::string> logged_;
  base::Context root_ = base::Context::background().child();
  std::thread runner_;
};

TEST_F(SummaryWorkerTest, QuietConversationNeedsItsMinimumOfMessages) {
  Start();
  // Five is one short of the minimum of six. The quiet timer still fires and the conversation is
  // taken, but no summary is made and the count is kept.
  Note("a", 5);
  clock_.advance(15s);
  WaitPops(1);
  Note("a");
  clock_.advance(14s);
  EXPECT_EQ(pops_.load(), 1);  // the quiet timer started again with the sixth message
  clock_.advance(1s);
  WaitLogged(1);
  // A single line shows that the first, too early run logged nothing. The duration is 0 because
  // the fake clock stands still during the call.
  EXPECT_EQ(Logged(), std::vector<std::string>{"context_summary ok true ms 0"});
  auto calls = gen_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The activity count decides whether a run happens, while the lines come from the data service,
  // which has three here.
  EXPECT_EQ(calls[0].ids, (std::vector<std::string>{"a-1", "a-2", "a-3"}));
  EXPECT_FALSE(calls[0].had_previous);
  // The scope is "default" because the fixture sets no scope function.
  auto stored = cache_->GetSummary("default", "a");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->AnchorMsgID, "a-3");
  auto out = Outbound();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["purpose"], "context_summary");
  EXPECT_EQ(out[0]["conversationId"], "a");
  EXPECT_EQ(out[0]["provider"], "p1");
  EXPECT_EQ(out[0]["model"], "m1");
  EXPECT_EQ(out[0]["result"], "accepted");
  EXPECT_EQ(out[0]["requestBytes"], 120);
  EXPECT_EQ(out[0]["responseBytes"], 80);
}

TEST_F(SummaryWorkerTest, ActivityKeepsRestartingTheQuietTimer) {
  Start();
  // The gaps of 10 s are shorter than the quiet time of 15 s, so none of these messages lets the
  // timer run out.
  for (int i = 0; i < 7; ++i) {  // t = 0 ... 60 s, every 10 s
    if (i > 0) clock_.advance(10s);
    Note("a");
  }
  clock_.advance(5s);
  Note("marker");                       // its timer fires after a's
  // The last message of a came at 60 s, so its timer fires at 75 s. The marker was noted at 65 s
  // and fires at 80 s, after the next step.
  clock_.advance(10s);                  // a pauses for 15 s
  clock_.advance(5s);
  WaitPops(2);                          // a once, then the marker
  // Seven messages reach the minimum, so a gets its one call. The marker has one message and gets
  // none.
  EXPECT_EQ(gen_.Calls().size(), 1u);
}

TEST_F(SummaryWorkerTest, CoolDownThenSixHourRule) {
  Start();
  Note("a", 6);
  clock_.advance(15s);
  WaitLogged(1);
  // The count is sufficient again, so the cool-down alone holds this run back: it comes 15 s after
  // the first summary.
  Note("a", 6);  // inside the 300 s cool-down
  clock_.advance(15s);
  // A skipped run leaves no call or log line to wait for. Once the marker has been taken, the run
  // before it is known to be over.
  Note("marker");
  clock_.advance(15s);
  WaitPops(3);
  EXPECT_EQ(gen_.Calls().size(), 1u);

  // Six hours later one new message is enough: its activity count is 7 by now, so start from a fresh
  // conversation whose summary is 6 hours old.
  Note("b", 6);
  clock_.advance(15s);
  WaitLogged(2);
  clock_.advance(6h);
  {
    std::lock_guard lock(data_.mu_);
    // The earlier summary ended at "b-3", so the fourth line is the one new message.
    data_.recent_["b"] = Lines("b", 4);
  }
  cache_->InvalidatePrewarm("default", "b");
  // One message is below the minimum of six, but enough once the last summary is six hours old.
  Note("b");
  clock_.advance(15s);
  WaitLogged(3);
  auto calls = gen_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].had_previous);
  EXPECT_EQ(calls[2].ids, std::vector<std::string>{"b-4"});  // only what came after the anchor
}

TEST_F(SummaryWorkerTest, EditDuringGenerationKeepsTheResultOutAndCountersStay) {
  // The hook runs on the worker's thread in the middle of the call, so the edit arrives after the
  // lines were read and before the result can be stored.
  gen_.during_ = [this] { worker_->NoteActivity("a", true); };
  Start();
  Note("a", 6);
  clock_.advance(15s);
  WaitCalls(1);
  // WaitCalls returns while the run is still going. The marker shows that it has finished, so the
  // absence of a summary below means something.
  Note("marker");
  clock_.advance(15s);
  WaitPops(2);
  EXPECT_FALSE(cache_->GetSummary("default", "a"));
  EXPECT_TRUE(Logged().empty());
  // The request did go out, so the gate records it as accepted although its result was dropped.
  ASSERT_EQ(Outbound().size(), 1u);
  EXPECT_EQ(Outbound()[0]["result"], "accepted");

  gen_.during_ = nullptr;
  Note("a");  // the count is 7: nothing was reset
  // This run comes 30 s after the dropped one, well within 300 s, so the dropped result did not
  // start a cool-down either.
  clock_.advance(15s);
  WaitLogged(1);
  EXPECT_TRUE(cache_->GetSummary("default", "a"));
}

TEST_F(SummaryWorkerTest, FailedCallsAreLoggedAndLeaveNoSummary) {
  struct Case {
    const char* name;
    bool cancel_run;
    const char* result;
  };
  // The case name doubles as the conversation id, so each case starts with fresh counters. The
  // cancelling case has to be last because it ends the loop for good.
  for (const Case& c : {Case{"model error", false, "error"}, Case{"run ended", true, "canceled"}}) {
    SCOPED_TRACE(c.name);
    gen_.fail_ = true;
    // The generator returns the same error in both cases. Ending the context during the call is
    // what turns the recorded result from "error" into "canceled".
    if (c.cancel_run) gen_.during_ = [this] { root_.cancel(); };
    if (!runner_.joinable()) Start();
    // Each failed call adds one log line and one outbound record, so the record count also tells
    // which log line to wait for.
    const size_t before = Outbound().size();
    Note(c.name, 6);
    clock_.advance(15s);
    WaitLogged(before + 1);
    EXPECT_EQ(Logged().back(), "context_summary ok false ms 0");
    ASSERT_EQ(Outbound().size(), before + 1);
    EXPECT_EQ(Outbound().back()["result"], c.result);
    EXPECT_FALSE(cache_->GetSummary("default", c.name));
  }
}

TEST_F(SummaryWorkerTest, ReadsSinceTheAnchorWhenTheRecentWindowStartsLater) {
  ConversationSummary prev;
  prev.AnchorMsgID = "old";
  // The default recent lines are at most three minutes old, so an anchor from an hour ago is not
  // among them and the worker must read from the anchor on.
  prev.AnchorSentAt = SummaryT0().add(-1h);
  prev.ActiveTopics = {"earlier"};
  for (const char* conv : {"many", "few"}) ASSERT_TRUE(cache_->putSummary("default", conv, false, 0, prev));
  {
    std::lock_guard lock(data_.mu_);
    data_.since_["many"] = Lines("many", 101);
    data_.since_["few"] = Lines("few", 2);
  }
  Start();
  Note("many", 6);
  // The one-second gap makes the timer of "many" fire before that of "few", so the log line of
  // "few" also proves that "many" was handled.
  clock_.advance(1s);
  Note("few", 6);
  clock_.advance(15s);
  WaitLogged(1);
  auto calls = gen_.Calls();
  ASSERT_EQ(calls.size(), 1u);  // more than 100 since the anchor: no call
  EXPECT_TRUE(calls[0].had_previous);
  EXPECT_EQ(calls[0].ids, (std::vector<std::string>{"few-1", "few-2"}));
  // Both conversations were read since their anchor, so "many" was turned down after its read and
  // not before it.
  EXPECT_EQ(data_.since_reads_, 2);
}

TEST_F(SummaryWorkerTest, ActivityThatStartsNoTimer) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(config::Config&)> cfg;
  };
  const std::vector<Case> cases = {
      {"empty id", "", nullptr},
      {"file transfer", config::wechatConversationID("filehelper"), nullptr},
      {"off tier", "off1", nullptr},
      {"local default", "a", [](config::Config& c) { c.defaults.direct_tier = "local"; }},
      {"summaries off", "a", [](config::Config& c) { c.context.async_summary.enabled = false; }},
      {"outbound off", "a", [](config::Config& c) { c.outbound_enabled = false; }},
  };
  // The loop is not started in this test, so a change in the number of pending timers can come
  // from NoteActivity alone.
  const size_t idle = clock_.pending();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cfg) Configure(c.cfg);
    Note(c.id);
    EXPECT_EQ(clock_.pending(), idle);
    // Puts the changed settings back, so each case is refused for its own reason and the control
    // at the end can start a timer.
    if (c.cfg) Configure([](config::Config& cfg) {
        cfg.defaults.direct_tier = "cloud";
        cfg.context.async_summary.enabled = true;
        cfg.outbound_enabled = true;
      });
  }
  // An edit only drops the cached summary.
  ConversationSummary s;
  s.AnchorMsgID = "a-3";
  s.AnchorSentAt = SummaryT0();
  s.KeyFacts = {"fact"};
  ASSERT_TRUE(cache_->putSummary("default", "a", false, 0, s));
  worker_->NoteActivity("a", true);
  EXPECT_EQ(clock_.pending(), idle);
  Note("a");  // the control: a new message starts one
  EXPECT_EQ(clock_.pending(), idle + 1);
  EXPECT_FALSE(cache_->GetSummary("default", "a"));
}

// Activity and edits from several threads while timers fire and the loop runs; meant for the sanitizer
// builds (a race, a lock-order fault or a timer reaching a closed worker shows there).
TEST_F(SummaryWorkerTest, StressActivityWhileTimersFire) {
  Start();
  std::atomic<int> running{4};
  std::vector<std::thread> noters;
  for (int t = 0; t < 4; ++t) {
    noters.emplace_back([this, t, &running] {
      // Five conversations are shared by four threads, so the same timer is restarted from several
      // threads at once. Of the 3000 notes of a thread, 177 are edits.
      for (int i = 0; i < 3000; ++i) worker_->NoteActivity("s" + std::to_string((i + t) % 5), i % 17 == 0);
      --running;
    });
  }
  while (running.load() > 0) clock_.advance(1s);  // timers restart and fire while the threads note
  for (auto& th : noters) th.join();
  // Longer than the quiet time, so timers left by the last notes fire as well.
  clock_.advance(20s);
  ASSERT_TRUE(testsupport::wait_until([&] { return !gen_.Calls().empty(); }));
  root_.cancel();
  runner_.join();
  const size_t idle = clock_.pending();
  worker_->NoteActivity("s1", false);  // after the loop ended: no timer
  EXPECT_EQ(clock_.pending(), idle);
  // Destroys the worker while the clock and the other members it borrows are still alive.
  worker_.reset();
}

// Starts at 23:58 local time.
class SummaryDailyLimitTest : public SummaryWorkerTest {
 protected:
  // T0 is 08:00 local, and 15 h 58 min later it is 23:58.
  SummaryDailyLimitTest() : SummaryWorkerTest(SummaryT0().add(15h + 58min)) {}
};

TEST_F(SummaryDailyLimitTest, LimitReachedBeforeMidnightAllowsARunAfterIt) {
  Configure([](config::Config& c) { c.context.async_summary.daily_limit = 1; });
  Start();
  // This run, at 23:58:15, uses up the day's single summary.
  Note("a", 6);
  clock_.advance(15s);
  WaitLogged(1);
  Note("b", 6);
  clock_.advance(1s);
  Note("marker");
  clock_.advance(15s);  // b at 23:58:31, then the marker
  WaitPops(3);
  EXPECT_EQ(gen_.Calls().size(), 1u);
  // The clock now reads 00:00:31 local but 16:00:31 UTC, so a limit counted by UTC days would
  // still refuse b.
  clock_.advance(2min);  // past local midnight
  Note("b");
  clock_.advance(15s);
  WaitLogged(2);
  EXPECT_TRUE(cache_->GetSummary("default", "b"));
}

TEST(SliceSummaryDelta, Cases) {
  auto line = [](std::string id, int at) {
    Line l;
    l.ID = std::move(id);
    l.At = base::Time::from_unix(at);
    return l;
  };
  const std::vector<Line> lines{line("m1", 10), line("m2", 20), line("m3", 30)};
  auto summary = [](std::string anchor, int at) {
    ConversationSummary s;
    s.AnchorMsgID = std::move(anchor);
    s.AnchorSentAt = base::Time::from_unix(at);
    return s;
  };
  struct Case {
    const char* name;
    std::optional<ConversationSummary> previous;
    std::vector<std::string> want;
  };
  // The anchor's id goes before its time: "m1" carries time 99, later than all lines, yet "m2" and
  // "m3" are kept. By time the comparison is strict, so for "gone" at 20 the line "m2", also at
  // 20, is left out.
  const std::vector<Case> cases = {
      {"no summary", std::nullopt, {"m1", "m2", "m3"}},
      {"anchor among the lines", summary("m1", 99), {"m2", "m3"}},
      {"anchor is the last line", summary("m3", 30), {}},
      {"anchor elsewhere: by time", summary("gone", 20), {"m3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Line& l : sliceSummaryDelta(lines, c.previous)) got.push_back(l.ID);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace quornell::contextpack
