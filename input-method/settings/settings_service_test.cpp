/*
 * Drives the settings service through request() and menuMaintenance(), with a fake input method
 * behind its environment and temporary folders for its data. Tests built on ServiceTest use a fake
 * clock: they change the fake's state, tick one retry at a time and read the operation back
 * through the protocol, so a limit of two minutes takes no real waiting. Requests share a serial
 * queue with the steps, so asking for a state also acts as a barrier. The last test uses a real
 * loop and clock instead, to check which thread observes and starts deployments, under a watchdog
 * that aborts a blocked run.
 */
#include "input-method/settings/settings_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "shared/base/files.h"
#include "shared/base/loop.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::settings {
namespace {

using base::Json;
using namespace std::chrono_literals;

// ask() stamps this on its requests; a request that names another instance is refused, which the
// table of bad requests checks.
constexpr const char* kInstance = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

// The input method as the service sees it: what an observation reports, and what a deployment does.
struct FakeInputMethod {
  // Guards `now` and `begun`: a test changes the state from its own thread while the service
  // observes it from another.
  std::mutex mu;
  // Starts out ready and safe, so a test that wants an operation to wait has to clear `safe`
  // before it sends the request.
  IMESettingsObservation now{.engine = "ready", .sourceEnabled = "yes", .safe = true, .schema = "luna_pinyin",
                             .generation = 1, .font = 16, .page = 5};
  // When false, begin() still records the action but leaves `now` as it was, like an engine that
  // starts nothing.
  bool beginStarts = true;
  std::vector<std::string> begun;  // under mu: read through begunSoFar()

  // The page size is known only for the schema in use: asked about luna_pinyin after a switch to
  // another schema, the copy comes back without a page.
  IMESettingsObservation observe(const std::optional<std::string>& schema) {
    std::lock_guard lock(mu);
    IMESettingsObservation o = now;
    if (schema && schema != now.schema) o.page.reset();
    return o;
  }
  // A started action keeps the engine busy until the test calls deployed(); nothing ends it by
  // itself.
  bool begin(const std::string& action) {
    std::lock_guard lock(mu);
    begun.push_back(action);
    if (beginStarts) {
      now.maintenanceBusy = true;
      now.engine = "starting";
    }
    return beginStarts;
  }
  std::vector<std::string> begunSoFar() {
    std::lock_guard lock(mu);
    return begun;
  }
  // The deployment ends: the engine uses what is on file.
  void deployed(std::optional<int64_t> font) {
    // The generation goes up by one, which sets the state after a deployment apart from the one
    // before it. Without a font, the previous one stays in effect.
    std::lock_guard lock(mu);
    now.maintenanceBusy = false;
    now.engine = "ready";
    ++now.generation;
    if (font) now.font = font;
  }
  template <typename F>
  void change(F f) {
    // Applies `f` under the lock, so an observation sees the whole change or none of it. `f` must
    // not call other methods of this object, since the mutex is not recursive.
    std::lock_guard lock(mu);
    f(now);
  }
};

// Leaves onMain and postMain empty, so observations and starts need no main loop. Virtual time
// moves only when a test advances the clock.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir.file("user").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0755), 0);
    service = std::make_unique<IMESettingsService>(dir.file("user"), dir.file("shared"), kInstance, environment());
  }
  IMESettingsService::Environment environment() {
    return {.observe = [this](const std::optional<std::string>& s) { return im.observe(s); },
            .begin = [this](const std::string& a) { return im.begin(a); },
            .clock = &clock};
  }
  // Works on its own copy of the message and gives it a fresh id, so a test can send the same Json
  // twice and have the two requests differ in nothing else.
  Json ask(Json message, std::set<std::string> caps = all()) {
    message["id"] = next++;
    message["instanceId"] = kInstance;
    return service->request(message, caps);
  }
  static std::set<std::string> all() {
    return {IMESettingsService::capabilities().begin(), IMESettingsService::capabilities().end()};
  }
  Json settings() { return ask({{"t", "ime.settings.get"}})["settings"]; }
  // Reads the revision, and for the page size the target token, right before the request, so
  // neither is stale when it is sent.
  Json set(const std::string& field, Json value, std::string requestId = newUUIDText().value()) {
    Json s = settings()[field];
    Json m{{"t", "ime.settings.set"}, {"requestId", requestId}, {"field", field}, {"value", value},
           {"expectedRevision", s["revision"]}};
    if (field == "pageSize") m["targetToken"] = s["targetToken"];
    return ask(m);
  }
  Json maintenance(const std::string& action) {
    return ask({{"t", "ime.maintenance.start"}, {"requestId", newUUIDText().value()}, {"action", action}});
  }
  // The operation's record; asking also waits for every step queued before it.
  Json operation(const Json& accepted) {
    return ask({{"t", "ime.settings.operation"}, {"operationId", accepted["operationId"]}})["operation"];
  }
  std::string state(const Json& accepted) { return operation(accepted)["state"].get<std::string>(); }
  // 50 ms of virtual time, then whatever it made due has run.
  void tick(int n = 1) {
    // Advances in steps of one retry interval, because the next retry is armed only after the
    // previous one has run: a single jump of 1 s would fire one retry, not twenty. The request for
    // an unknown id serves only to wait for the queue.
    for (int i = 0; i < n; ++i) {
      clock.advance(50ms);
      (void)ask({{"t", "ime.settings.operation"}, {"operationId", "none"}});
    }
  }

  // Members are destroyed in reverse order, so the service goes before the clock, the fake and the
  // folder that it uses.
  testsupport::TempDir dir{"im-service-"};
  FakeInputMethod im;
  base::FakeClock clock;
  std::unique_ptr<IMESettingsService> service;
  int64_t next = 1;
};

TEST_F(ServiceTest, FontSetWaitsForTheCompositionToEndThenDeploysAndVerifies) {
  EXPECT_EQ(ask({{"t", "ime.settings.get"}})["operation"], nullptr);
  im.change([](auto& o) { o.safe = false; });  // the user is composing
  Json accepted = set("fontPoint", 18);
  ASSERT_EQ(accepted["ok"], true) << accepted;
  EXPECT_EQ(state(accepted), "saved_pending_apply");
  EXPECT_EQ(settings()["fontPoint"]["saved"], 18);
  // One second of virtual time: 20 retries that all find the user still composing.
  tick(20);
  EXPECT_EQ(state(accepted), "saved_pending_apply");
  // The fake is not busy yet, as begin() has not been called; the flag comes from the operation
  // that is waiting.
  EXPECT_EQ(ask({{"t", "ime.runtime.get"}})["runtime"]["maintenanceBusy"], true);
  EXPECT_TRUE(im.begunSoFar().empty());

  im.change([](auto& o) { o.safe = true; });
  tick();
  EXPECT_EQ(state(accepted), "applying");
  EXPECT_EQ(im.begunSoFar(), std::vector<std::string>{"deploy"});
  // The fake stays busy over these three polls, so the operation must not be taken for finished.
  tick(3);
  EXPECT_EQ(state(accepted), "applying");
  // Puts the saved 18 into effect, which the check after the deployment needs to report the
  // operation as applied.
  im.deployed(18);
  tick();
  Json done = operation(accepted);
  EXPECT_EQ(done["state"], "applied") << done;
  EXPECT_EQ(done["savedRevision"], settings()["fontPoint"]["revision"]);
  // A finished operation is still shown with the settings, while the busy flag below drops.
  EXPECT_EQ(ask({{"t", "ime.settings.get"}})["operation"], done);
  EXPECT_EQ(ask({{"t", "ime.runtime.get"}})["runtime"]["maintenanceBusy"], false);
}

TEST_F(ServiceTest, NoSafeMomentFor30SecondsFailsButKeepsTheValueSaved) {
  im.change([](auto& o) { o.safe = false; });
  Json accepted = set("fontPoint", 18);
  // The 30 s count from the end of the first step, which runs on the queue after the answer: asking for
  // the state waits for it.
  ASSERT_EQ(state(accepted), "saved_pending_apply");
  const int64_t start = clock.raw_mono_ms();
  // 590 ticks are 29,500 ms, which leaves 500 ms before the limit.
  tick(590);
  EXPECT_EQ(state(accepted), "saved_pending_apply");
  // The tenth further tick reaches 30,000 ms. The bound of 20 keeps a missing timeout from looping
  // forever; the exact comparison below would then fail.
  for (int i = 0; i < 20 && state(accepted) != "failed"; ++i) tick();
  EXPECT_EQ(clock.raw_mono_ms() - start, 30'000);
  EXPECT_EQ(operation(accepted)["error"], "wait_timeout");
  EXPECT_EQ(state(accepted), "failed");
  // The timeout gives up the deployment, not the save: 18 stays on file.
  EXPECT_EQ(settings()["fontPoint"]["saved"], 18);
  EXPECT_TRUE(im.begunSoFar().empty());
}

TEST_F(ServiceTest, RepeatedRequestsBusyAndTheLimitOf32) {
  im.change([](auto& o) { o.safe = false; });
  const std::string requestId = newUUIDText().value();
  Json m{{"t", "ime.settings.set"}, {"requestId", requestId}, {"field", "fontPoint"}, {"value", 18},
         {"expectedRevision", settings()["fontPoint"]["revision"]}};
  Json first = ask(m);
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(ask(m)["operationId"], first["operationId"]);  // only "id" differs
  // The same request id with another payload is no repeat, so it is refused instead of being
  // answered with the first operation.
  m["value"] = 19;
  EXPECT_EQ(ask(m)["error"], "invalid_request");
  EXPECT_EQ(maintenance("deploy")["error"], "busy");
  // Allows up to 700 ticks, or 35 s, which is past the 30 s wait.
  for (int i = 0; i < 700 && state(first) != "failed"; ++i) tick();  // the first ends with wait_timeout
  im.change([](auto& o) { o.safe = true; });

  // Deployments that start nothing are verified at once; 32 are remembered for 10 minutes.
  im.beginStarts = false;
  // The failed set and these 31 deployments fill all 32 places. None of them moves the clock, so
  // they finish at the same virtual moment as the first.
  for (int i = 1; i < 32; ++i) ASSERT_EQ(state(maintenance("deploy")), "succeeded") << i;
  // Nothing is running any more: busy now means that all places are taken and no operation is old
  // enough to be forgotten.
  EXPECT_EQ(maintenance("deploy")["error"], "busy");
  const int64_t ended = clock.raw_mono_ms();  // when the first failed
  // The clock has not moved since `ended`, so this advances by 600,000 - 1 - 0 = 599,999 ms.
  clock.advance(std::chrono::milliseconds(IMESettingsService::forgetMillis - 1 - (clock.raw_mono_ms() - ended)));
  EXPECT_EQ(maintenance("deploy")["error"], "busy");  // the first is 599,999 ms old
  // At exactly 600,000 ms the first operation is forgotten, which makes room for a new one and
  // turns its id into an unknown one.
  clock.advance(1ms);
  EXPECT_EQ(maintenance("deploy")["ok"], true);
  EXPECT_EQ(ask({{"t", "ime.settings.operation"}, {"operationId", first["operationId"]}})["error"], "operation_unknown");
}

TEST_F(ServiceTest, PageSizeConflicts) {
  Json page = settings()["pageSize"];
  ASSERT_EQ(page["editable"], true) << page;
  Json stale{{"t", "ime.settings.set"},
             {"requestId", newUUIDText().value()},
             {"field", "pageSize"},
             {"value", 7},
             {"expectedRevision", page["revision"]},
             {"targetToken", "stale"}};
  // The revision is current here, so the token alone causes the conflict.
  EXPECT_EQ(ask(stale)["error"], "conflict");
  // A missing token makes the request malformed, which is a different error from an outdated one.
  stale.erase("targetToken");
  EXPECT_EQ(ask(stale)["error"], "invalid_request");

  // The schema switches while the operation waits.
  im.change([](auto& o) { o.safe = false; });
  Json accepted = set("pageSize", 7);
  ASSERT_EQ(accepted["ok"], true) << accepted;
  EXPECT_EQ(state(accepted), "saved_pending_apply");
  // The size was meant for luna_pinyin. The next retry sees the other schema and ends the
  // operation before any deployment begins.
  im.change([](auto& o) { o.schema = "other"; });
  tick();
  EXPECT_EQ(operation(accepted)["error"], "conflict");
  EXPECT_TRUE(im.begunSoFar().empty());
}

TEST_F(ServiceTest, DeploymentsThatNeverEndAndSyncsThatCannotStart) {
  // A sync needs a ready engine to be admitted; the deployment below is accepted in the same
  // state.
  im.change([](auto& o) { o.engine = "starting"; });
  EXPECT_EQ(maintenance("sync")["error"], "not_ready");
  EXPECT_EQ(maintenance("restart")["error"], "invalid_request");
  Json deploy = maintenance("deploy");
  ASSERT_EQ(deploy["ok"], true) << deploy;
  EXPECT_EQ(state(deploy), "applying");
  const int64_t start = clock.raw_mono_ms();
  // 2,390 ticks are 119,500 ms; ten more reach the limit of 120,000 ms.
  tick(2390);
  EXPECT_EQ(state(deploy), "applying");
  for (int i = 0; i < 20 && state(deploy) != "failed"; ++i) tick();
  EXPECT_EQ(clock.raw_mono_ms() - start, 120'000);
  EXPECT_EQ(operation(deploy)["error"], "deploy_failed");

  // The deployment that timed out left the fake busy and starting, so without this the sync would
  // be refused with not_ready as above.
  im.deployed(std::nullopt);
  // A sync that does not start counts as failed, whereas a deployment that starts nothing
  // succeeds, as the test of the 32 places shows.
  im.beginStarts = false;
  Json sync = maintenance("sync");
  EXPECT_EQ(operation(sync)["error"], "deploy_failed");
}

TEST_F(ServiceTest, ValuesCapabilitiesAndInstances) {
  // Six rows carry the stale revision "x", so their errors also show the order of the checks:
  // capability, value and request id come before the revision. A font of 41 gives invalid_request,
  // while 20.0 passes as an integer and gets as far as conflict. A switch, unlike the font, does
  // not take 1.0.
  struct Case {
    const char* what;
    Json message;
    std::set<std::string> caps;
    const char* error;
  } cases[] = {
      {"earlier instance",
       {{"t", "ime.runtime.get"}, {"instanceId", "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"}},
       all(),
       "invalid_request"},
      {"tab without candidate controls",
       {{"t", "ime.settings.set"},
        {"field", "candidateTab"},
        {"value", 0},
        {"requestId", newUUIDText().value()},
        {"expectedRevision", "x"}},
       {"ime.settings"},
       "unsupported_capability"},
      {"shortcut without its capability",
       {{"t", "ime.settings.apply"},
        {"field", "generateShortcut"},
        {"requestId", newUUIDText().value()},
        {"expectedRevision", "x"}},
       {"ime.settings", "ime.candidate-controls"},
       "unsupported_capability"},
      {"1.0 for a switch",
       {{"t", "ime.settings.set"},
        {"field", "candidateTab"},
        {"value", 1.0},
        {"requestId", newUUIDText().value()},
        {"expectedRevision", "x"}},
       all(),
       "invalid_request"},
      {"font out of range",
       {{"t", "ime.settings.set"},
        {"field", "fontPoint"},
        {"value", 41},
        {"requestId", newUUIDText().value()},
        {"expectedRevision", "x"}},
       all(),
       "invalid_request"},
      {"no UUID request id",
       {{"t", "ime.settings.set"},
        {"field", "fontPoint"},
        {"value", 20},
        {"requestId", "r1"},
        {"expectedRevision", "x"}},
       all(),
       "invalid_request"},
      {"stale revision",
       {{"t", "ime.settings.set"},
        {"field", "fontPoint"},
        {"value", 20.0},
        {"requestId", newUUIDText().value()},
        {"expectedRevision", "x"}},
       all(),
       "conflict"},
      {"operation id a number",
       {{"t", "ime.settings.operation"}, {"operationId", 5}},
       all(),
       "invalid_request"},
      {"a field key on get", {{"t", "ime.settings.get"}, {"field", "fontPoint"}}, all(), "invalid_request"},
  };
  for (auto& c : cases) {
    Json m = c.message;
    m["id"] = 9;
    // Keeps the foreign instance id of the first row.
    if (!m.contains("instanceId")) m["instanceId"] = kInstance;
    Json answer = service->request(m, c.caps);
    EXPECT_EQ(answer["error"], c.error) << c.what << ": " << answer;
    // A refusal still carries the id of the request it answers.
    EXPECT_EQ(answer["re"], 9) << c.what;
  }
  EXPECT_EQ(settings().size(), 6u);  // every field, whatever was granted
}

TEST_F(ServiceTest, AfterStopOnlyNotReadyAndTheOperationWaitsNoMore) {
  im.change([](auto& o) { o.safe = false; });
  Json accepted = set("fontPoint", 18);
  // Saved and waiting for a safe moment before the stop: its first step must not meet the safe state.
  EXPECT_EQ(state(accepted), "saved_pending_apply");
  service->stop();
  // A live operation would deploy at its next retry from here on, so the empty list of begun
  // actions shows that the stop ended the wait.
  im.change([](auto& o) { o.safe = true; });
  tick(5);
  EXPECT_EQ(ask({{"t", "ime.settings.get"}})["error"], "not_ready");
  EXPECT_EQ(maintenance("deploy")["error"], "not_ready");
  EXPECT_TRUE(im.begunSoFar().empty());
}

// Ends the process when the main loop stops turning for `limit`: a main thread that waits for the settings
// queue while the queue waits for it would otherwise hang the run instead of failing it.
class MainThreadWatchdog {
 public:
  // Members are initialised in declaration order, so the thread starts last, with the mutex,
  // counter and timer in place. Beats come only while the loop runs, so the limit also covers the
  // time before run() and after quit().
  MainThreadWatchdog(base::Loop& loop, std::chrono::seconds limit)
      : ticks_(loop.every(10ms, [this] { beat(); })), thread_([this, limit] { watch(limit); }) {}
  ~MainThreadWatchdog() {
    {
      // Set under the lock, so the watching thread cannot miss it between testing its condition
      // and going to sleep.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The thread has to be gone before the mutex and condition variable it uses are destroyed.
    thread_.join();
  }

 private:
  void beat() {
    {
      std::lock_guard lock(mu_);
      ++beats_;
    }
    cv_.notify_all();
  }
  void watch(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    while (!done_) {
      // Waits for the count to move past this value, so each beat seen starts the limit anew.
      const uint64_t seen = beats_;
      if (!cv_.wait_for(lock, limit, [&] { return done_ || beats_ != seen; })) {
        std::fprintf(stderr, "main loop blocked for %llds\n", static_cast<long long>(limit.count()));
        // A failed expectation could not unblock the main thread, so the process ends here.
        std::abort();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t beats_ = 0;
  bool done_ = false;
  std::unique_ptr<base::Timer> ticks_;
  std::thread thread_;
};

// The real threading: a main loop on this thread, the service's steps on its queue, observations and the
// start of the deployment hopping to the loop. The loop keeps turning while the service works.
TEST(ServiceThreads, TheMainLoopNeverWaitsForTheSettingsQueue) {
  testsupport::TempDir dir{"im-service-"};
  ASSERT_EQ(::mkdir(dir.file("user").c_str(), 0700), 0);
  base::Loop loop;
  FakeInputMethod im;
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> offMain{false};
  int observed = 0;  // main thread only
  IMESettingsService::Environment env{
      .observe = [&](const std::optional<std::string>& s) {
        // Atomic, because on a failure it is written from a thread other than the one that reads
        // it.
        if (std::this_thread::get_id() != mainThread) offMain = true;
        ++observed;
        return im.observe(s);
      },
      .begin = [&](const std::string& a) {
        if (std::this_thread::get_id() != mainThread) offMain = true;
        return im.begin(a);
      },
      .onMain = [&](std::function<void()> task, const base::Context& ctx) {
        // Holds the settings queue until the loop has run the task; the result is false if the
        // context has ended by then, even when the task did run.
        return loop.run_sync(std::move(task)) && !ctx.done();
      },
      .postMain = [&](std::function<void()> task) { loop.post(std::move(task)); }};
  IMESettingsService service(dir.file("user"), dir.file("shared"), kInstance, std::move(env));
  MainThreadWatchdog watchdog(loop, 10s);
  std::optional<bool> admitted;
  std::unique_ptr<base::Timer> polled;
  bool asked = false;
  // Can be called before the loop runs because it returns at once; the observations it leads to
  // wait until run() turns the loop.
  service.menuMaintenance("deploy", [&](bool ok) {
    admitted = ok;
    // The deployment's polling hops to this thread while the loop goes on; a redeploy asked for from the
    // menu meanwhile is refused, and the deployment then ends.
    const int before = observed;
    // `before` is captured by value since it is gone when the timer fires. Three further
    // observations mean the operation is under way, and `asked` keeps the 5 ms timer from asking
    // twice.
    polled = loop.every(5ms, [&, before] {
      if (asked || observed < before + 3) return;
      asked = true;
      service.menuMaintenance("sync", [&](bool again) {
        // The deployment is ended only after this refusal, so it is still running when the sync is
        // asked for.
        EXPECT_FALSE(again);
        im.deployed(std::nullopt);
        loop.quit();
      });
    });
  });
  // The loop quits in the second completion, so by the checks below both completions have run.
  ASSERT_TRUE(loop.run());
  polled.reset();
  EXPECT_EQ(admitted, true);
  EXPECT_FALSE(offMain);
  EXPECT_EQ(im.begunSoFar(), std::vector<std::string>{"deploy"});
  service.stop();
}

}  // namespace
}  // namespace quornell::im::settings
