// The prewarm worker over an in-process data service double, an in-memory cache and a fake clock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/settings.h"
#include "assistant/internal/contextpack/workers.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::contextpack {
namespace {

using namespace std::chrono_literals;
using Json = base::Json;

// The fixture's fake clock starts here and moves only when a test advances it, so ages and
// durations come out exact.
base::Time T0() { return base::Time::from_unix(1'704'067'200); }

// The sent time counts back from T0, not from the fake clock, so advancing the clock does not move
// messages.
Json Msg(const std::string& id, const std::string& conv, int minutes_ago, const std::string& text, bool self,
         const std::string& kind = "text") {
  return Json{{"ref", {{"messageIdentityId", id}, {"messageVersionId", id + "-v"}, {"contentHash", "h" + id}}},
              {"conversationId", conv},
              {"sentAt", base::format_rfc3339(T0().add(-std::chrono::minutes(minutes_ago)))},
              {"messageKind", kind},
              {"text", text},
              {"fromSelf", self},
              {"sender", {{"senderName", self ? "me" : "Alice"}}}};
}

// The data service: every conversation has three text lines unless `recent` says otherwise; related hits
// come from `hits`. A tool named in `block` waits until its context ends and returns its cause.
class PrewarmFakeData : public ToolCaller {
 public:
  base::Result<Json> Tool(const base::Context& ctx, std::string_view tool, const Json& args) override {
    std::unique_lock lock(mu_);
    // Recorded before a call can block, so a test sees a blocked read in calls_ too.
    calls_.emplace_back(std::string(tool), args);
    cv_.notify_all();
    if (block_ == tool) {
      ++blocked_;
      cv_.notify_all();
      // The callback passes through mu_ before notifying, so the end of the context cannot slip in
      // between the check and the wait below. The wait releases mu_, which lets the callback in.
      auto sub = ctx.on_done([this] {
        { std::lock_guard l(mu_); }
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return ctx.done(); });
      --blocked_;
      return base::fail(ctx.cause());
    }
    if (tool == "open_snapshot") return Json{{"snapshotToken", "s1"}};
    if (tool == "close_snapshot") return Json::object();
    if (tool == "search_messages") {
      std::string conv = args["filters"]["conversationIds"][0];
      if (auto it = recent_.find(conv); it != recent_.end()) return Json{{"items", it->second}};
      // The number in the id rises with time: "-1" is three minutes old and "-3" one minute, so
      // "-3" becomes the anchor of an entry.
      return Json{{"items", Json::array({Msg(conv + "-1", conv, 3, "hello", false), Msg(conv + "-2", conv, 2, "yes", true),
                                         Msg(conv + "-3", conv, 1, "see you", false)})}};
    }
    if (tool == "hybrid_search") return Json{{"items", hits_}};
    if (tool == "list_conversations") return Json{{"items", conversations_}};
    return Json{{"items", Json::array()}};
  }

  // For search_messages this gives the conversation of each read in call order; for another tool
  // it repeats the tool's name, so only the size tells anything.
  std::vector<std::string> Convs(const std::string& tool) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [t, a] : calls_) {
      if (t == tool && tool == "search_messages") out.push_back(a["filters"]["conversationIds"][0]);
      else if (t == tool) out.push_back(t);
    }
    return out;
  }
  bool WaitBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return blocked_ > 0; });
  }
  bool WaitUnblocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return blocked_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::map<std::string, Json> recent_;
  Json hits_ = Json::array();
  Json conversations_ = Json::array();
  std::string block_;
  int blocked_ = 0;
};

class PrewarmWorkerTest : public ::testing::Test {
 protected:
  PrewarmWorkerTest() : clock_(T0()) {
    store_ = std::move(config::Store::Open(dir_.file("config.json")).store);
    Configure([](config::Config& c) {
      // These two carry tiers that the worker refuses. The other ids the tests use have no entry
      // of their own and are accepted.
      for (auto [id, tier] : {std::pair{"off1", "off"}, std::pair{"local1", "local"}}) {
        config::Conversation e;
        e.source_id = "wechat";
        e.conversation_id = id;
        e.tier = tier;
        c.conversations.push_back(e);
      }
      c.context.related_history = true;
      // Off by default here, so that only the test that turns it on makes cross searches.
      c.context.cross_style = false;
    });
    cache_ = std::move(*CacheStore::OpenCache("", &clock_));
    AssemblerOptions options;
    options.caller = &data_;
    options.clock = &clock_;
    // The assembler's timers run on the fake clock as well, so a search budget cannot run out by
    // itself during a slow test.
    options.timer_clock = &clock_;
    asm_ = std::make_unique<Assembler>(std::move(options));
    asm_->SetConfig(store_.get());
    asm_->SetCache(cache_.get(), {});
    PrewarmWorkerDeps deps;
    deps.assembler = asm_.get();
    deps.config = store_.get();
    deps.timer_clock = &clock_;
    deps.foreground_busy = [this] {
      // Counts the polls. While busy_ is false, each id taken from the queue causes exactly one.
      ++busy_calls_;
      return busy_.load();
    };
    deps.log = [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      std::string line(event);
      for (const auto& v : kv) line += " " + v.render();
      // Read before log_mu_ is taken, so the data double's lock and the log's lock are never held
      // together here.
      auto convs = data_.Convs("search_messages");
      std::lock_guard lock(log_mu_);
      logged_.push_back(line);
      // The log call comes from the thread that ran the job, after its read, so the last
      // conversation read is the one this line belongs to.
      logged_after_.push_back(convs.empty() ? "" : convs.back());
    };
    worker_ = NewPrewarmWorker(std::move(deps));
  }
  ~PrewarmWorkerTest() override {
    // Run returns only when its context ends, so the cancel must come before the join.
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
  // Kept apart from the constructor, so a test can fill the queue before anything is taken from
  // it.
  void Start() {
    runner_ = std::thread([this] { worker_->Run(root_); });
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return logged_;
  }
  // Schedules a marker conversation and waits until its job was logged: everything queued before it has run.
  void Drain(const std::string& marker) {
    // Each marker needs a name not used before in the test: a fresh one would not be queued, and
    // an old log entry would end the wait too early.
    worker_->Schedule(marker);
    ASSERT_TRUE(testsupport::wait_until([&] {
      std::lock_guard lock(log_mu_);
      return std::find(logged_after_.begin(), logged_after_.end(), marker) != logged_after_.end();
    }));
  }

  // Members are destroyed in reverse order, so the worker goes before the assembler, cache, store
  // and clock that it points to.
  testsupport::TempDir dir_{"prewarm-worker-"};
  base::FakeClock clock_;
  PrewarmFakeData data_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<CacheStore> cache_;
  std::unique_ptr<Assembler> asm_;
  std::unique_ptr<PrewarmWorker> worker_;
  std::atomic<bool> busy_{false};
  std::atomic<int> busy_calls_{0};
  std::mutex log_mu_;
  std::vector<std::string> logged_;
  std::vector<std::string> logged_after_;  // the last conversation read when each line was logged
  // A child context, so that the destructor can end Run without touching the background context.
  base::Context root_ = base::Context::background().child();
  std::thread runner_;
};

// Ids c0 to c63 fill the 64 places. The second c5 changes nothing, and the marker pushes out c0,
// so the reads run from c1 to c63 and end with the marker.
TEST_F(PrewarmWorkerTest, QueueHoldsSixtyFourAndKeepsPlaces) {
  for (int i = 0; i < 64; ++i) worker_->Schedule("c" + std::to_string(i));
  worker_->Schedule("c5");      // already queued: keeps its place
  worker_->Schedule("marker");  // the 65th: c0 makes room
  Start();
  // Schedules the marker a second time without a second read: it is still queued, already fresh,
  // or running, and in that last case RunJob finds it fresh afterwards. The count stays 64.
  Drain("marker");
  auto convs = data_.Convs("search_messages");
  ASSERT_EQ(convs.size(), 64u);
  EXPECT_EQ(convs.front(), "c1");
  // With c0 gone, c1 is at index 0 and c5 at index 4. Had the repeated c5 moved to the back, c6
  // would stand here.
  EXPECT_EQ(convs[4], "c5");
  EXPECT_EQ(convs[62], "c63");
  EXPECT_EQ(convs.back(), "marker");
  // The fake clock does not move during the jobs, hence 0 ms.
  EXPECT_EQ(Logged().front(), "context_prewarm ok true ms 0");
}

// The number of busy polls tells an id that was never queued from one that was queued and then
// turned away by RunJob; the reads alone would look the same.
TEST_F(PrewarmWorkerTest, ExemptAndNonOutboundChatsAreNeverQueued) {
  Start();
  worker_->Schedule("");
  worker_->Schedule(config::wechatConversationID("filehelper"));
  worker_->Schedule("off1");
  worker_->Schedule("local1");
  Drain("marker");
  EXPECT_EQ(busy_calls_.load(), 1);  // only the marker was taken from the queue
  EXPECT_EQ(data_.Convs("search_messages"), std::vector<std::string>{"marker"});
}

TEST_F(PrewarmWorkerTest, FreshEntryIsNotQueuedUntilTheSettingsChange) {
  Start();
  Drain("c1");
  auto e = cache_->GetPrewarm("default", "c1", ContextConfigHash(store_->Get().context));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Recent.size(), 3u);
  EXPECT_EQ(e->AnchorMsgID, "c1-3");
  // The entry of c1 is now 10 minutes old, under the limit of 15, so the Schedule after marker1
  // causes no read.
  clock_.advance(10min);
  Drain("marker1");
  worker_->Schedule("c1");
  Drain("marker2");
  EXPECT_EQ(data_.Convs("search_messages"), (std::vector<std::string>{"c1", "marker1", "marker2"}));
  // The entry is looked up by the hash of the settings, so the one stored under the old hash no
  // longer counts and c1 is read again.
  Configure([](config::Config& c) { c.context.recent_messages = 30; });  // a new settings hash
  worker_->Schedule("c1");
  Drain("marker3");
  // Counted from the second read of c1, which took place at the 10 minute mark, its entry is now
  // 16 minutes old.
  clock_.advance(16min);  // aged out
  worker_->Schedule("c1");
  Drain("marker4");
  EXPECT_EQ(data_.Convs("search_messages"),
            (std::vector<std::string>{"c1", "marker1", "marker2", "c1", "marker3", "c1", "marker4"}));
}

TEST_F(PrewarmWorkerTest, AsyncPrewarmOffQueuesNothing) {
  Configure([](config::Config& c) { c.context.async_prewarm = false; });
  Start();
  worker_->Schedule("c1");
  // Turned on again before the marker, which would otherwise be refused as well. Had c1 been
  // queued, it would now cause a second busy poll.
  Configure([](config::Config& c) { c.context.async_prewarm = true; });
  Drain("marker");
  EXPECT_EQ(busy_calls_.load(), 1);
}

TEST_F(PrewarmWorkerTest, WaitsWhileAGenerationRunsAndAGenerationStartCancelsQuietly) {
  busy_ = true;
  worker_->Schedule("c1");
  Start();
  // Waits until the worker sleeps on the fake clock; an advance made before that would not count
  // towards its 250 ms.
  ASSERT_TRUE(clock_.wait_pending(1));
  EXPECT_EQ(busy_calls_.load(), 1);
  // One millisecond short of the step, so no second poll may happen; the next millisecond
  // completes it.
  clock_.advance(249ms);
  EXPECT_EQ(busy_calls_.load(), 1);
  clock_.advance(1ms);
  // Waiting for the new sleep as well as the second poll makes sure that the next advance finds a
  // pending timer.
  ASSERT_TRUE(testsupport::wait_until([&] { return busy_calls_.load() == 2 && clock_.pending() == 1; }));
  EXPECT_TRUE(data_.Convs("search_messages").empty());
  // Set while the worker still sleeps in its busy loop, where it makes no tool call. The third
  // poll then finds busy_ false and the job runs into the block.
  data_.block_ = "search_messages";
  busy_ = false;
  clock_.advance(250ms);
  ASSERT_TRUE(data_.WaitBlocked());
  worker_->CancelInFlight();
  ASSERT_TRUE(data_.WaitUnblocked());
  data_.block_.clear();
  Drain("marker");
  // Only the marker's line is there: the cancelled job of c1 writes none, and the check below
  // shows that it stored no entry either.
  EXPECT_EQ(Logged(), std::vector<std::string>{"context_prewarm ok true ms 0"});
  EXPECT_FALSE(cache_->GetPrewarm("default", "c1", ContextConfigHash(store_->Get().context)));
}

TEST_F(PrewarmWorkerTest, JobOverSixSecondsIsLoggedAsFailed) {
  data_.block_ = "search_messages";
  worker_->Schedule("c1");
  Start();
  // The job's 6 s budget is already running once the read is blocked, so the advance below uses up
  // all of it.
  ASSERT_TRUE(data_.WaitBlocked());
  clock_.advance(6s);
  ASSERT_TRUE(testsupport::wait_until([&] { return !Logged().empty(); }));
  // Running out of time is not a cancellation from outside, so the line is written, with the full
  // 6000 ms on the fake clock.
  EXPECT_EQ(Logged(), std::vector<std::string>{"context_prewarm ok false ms 6000"});
  worker_->CancelInFlight();  // no job: nothing happens
}

TEST_F(PrewarmWorkerTest, EntryContentsFollowSummaryAndTextRules) {
  // For c1, h1 is the user's own and becomes style, h2 becomes related, c1-1 is already a recent
  // line and h3 belongs to another chat.
  data_.hits_ = Json::array({Msg("h1", "c1", 100, "old own", true), Msg("h2", "c1", 90, "old other", false),
                             Msg("c1-1", "c1", 3, "hello", false), Msg("h3", "other", 80, "elsewhere", false)});
  // Neither line has text, so the query is empty and both searches are skipped although no summary
  // exists.
  data_.recent_["media"] = Json::array({Msg("m1", "media", 2, "", false, "image"), Msg("m2", "media", 1, "", true, "file")});
  Configure([](config::Config& c) {
    c.context.async_summary.enabled = true;
    c.context.cross_style = true;
  });
  ConversationSummary s;
  s.AnchorMsgID = "sum1-1";
  s.AnchorSentAt = T0().add(-3min);
  s.ActiveTopics = {"plans"};
  // Stored before the worker starts, so the job for sum1 is bound to find it.
  ASSERT_TRUE(cache_->putSummary("default", "sum1", false, 0, s));
  Start();
  // Each conversation serves as its own marker, so its entry is complete when Drain returns.
  Drain("c1");
  Drain("sum1");
  Drain("media");
  std::string hash = ContextConfigHash(store_->Get().context);
  auto plain = cache_->GetPrewarm("default", "c1", hash);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Style, std::vector<std::string>{"old own"});
  ASSERT_EQ(plain->Related.size(), 1u);  // the seen recent line and the other chat's hit are left out
  EXPECT_EQ(plain->Related[0].ID, "h2");
  auto summarised = cache_->GetPrewarm("default", "sum1", hash);
  ASSERT_TRUE(summarised);
  // A summary suppresses the searches but does not shorten the recent lines of a prewarm entry.
  EXPECT_EQ(summarised->Recent.size(), 3u);
  EXPECT_TRUE(summarised->Style.empty() && summarised->Related.empty() && summarised->Cross.empty());
  auto media = cache_->GetPrewarm("default", "media", hash);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->Recent.size(), 2u);
  // Only c1 had a related search and a cross search.
  EXPECT_EQ(data_.Convs("hybrid_search").size(), 1u);
  // One style text was found for c1, fewer than 5, so the cross search went ahead.
  EXPECT_EQ(data_.Convs("list_conversations").size(), 1u);
  // Run is still active on its own thread, so calls_ is read under the lock. The Convs calls had
  // to come first, as they take the same mutex.
  std::lock_guard lock(data_.mu_);
  for (auto& [tool, args] : data_.calls_) {
    if (tool == "hybrid_search" && args.contains("filters") && args["filters"].contains("conversationIds") &&
        args["filters"]["conversationIds"].size() == 1) {
      EXPECT_EQ(args["filters"]["conversationIds"][0], "c1");
      // Newest text first, one per line feed: the reverse of the order in which the lines were
      // sent.
      EXPECT_EQ(args["query"], "see you\nyes\nhello");
    }
  }
}

TEST_F(PrewarmWorkerTest, WarmRecentSchedulesTheFirstChats) {
  for (const char* id : {"r1", "r2", "r3"}) data_.conversations_.push_back(Json{{"conversationId", id}, {"kind", "direct"}});
  // Runs on the test's thread before Start, so the ids wait in the queue in the order the list
  // gave them; r3 lies beyond the count of 2.
  worker_->WarmRecent(base::Context::background(), 2);
  // A count of 0 returns before the list is read and adds nothing.
  worker_->WarmRecent(base::Context::background(), 0);
  Start();
  Drain("marker");
  EXPECT_EQ(data_.Convs("search_messages"), (std::vector<std::string>{"r1", "r2", "marker"}));
}

}  // namespace
}  // namespace quornell::contextpack
