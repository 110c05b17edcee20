// The agent manager over a real configuration store: with a runner double for its rebuilds, admission
// and blocking, then with the real runner and the fake command line for a run and drift.
#include "assistant/internal/agentrun/agent_manager.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "assistant/internal/agentrun/agent_fixture.h"
#include "assistant/internal/agentrun/errors.h"
#include "assistant/internal/config/store.h"
#include "shared/testsupport/scoped_thread.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::agentrun {
namespace {

const config::Provider kProvider{"p1", "openai-compatible", "https://api.example.com/v1", "model-x", "sk-1"};

// A gate that a test opens once; waiters also give up when their context ends.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once open_ is set. The flag stays set, so a wait that begins after open() passes at
  // once.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What the runner double does, shared by every runner the factory builds.
struct Script {
  // Guards built and holdBuild, which the manager's worker touches through the factory while the
  // test reads them. run is set before start(), so the worker and the runs see it complete.
  std::mutex mu;
  std::vector<Options> built;                 // the options of every build
  Latch* holdBuild = nullptr;                 // the next build waits for it
  std::function<RunOutcome(const base::Context&)> run;
  std::atomic<int> closes = 0;
};

class doubleRunner : public managedRunner, public groupRunner {
 public:
  explicit doubleRunner(Script* s) : s_(s) {}
  agentrun::Status Status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  // Succeeds at once, so a test that reaches "available" has passed through the manager's build
  // and check in full.
  base::Status Check(const base::Context&, const config::Provider&) override {
    std::lock_guard lock(mu_);
    status_ = {true, "", "0.2.2-rc.5"};
    return base::ok();
  }
  // The run sees its caller's context and this runner's Close, as the real runner's gate does.
  RunOutcome Run(const base::Context& ctx, const config::Provider&, const Request&) override {
    base::Context op = ctx.child();
    // Links closed_ to the operation for as long as this call lasts: when the manager retires the
    // runner, Close cancels op, and a scripted run waiting on it can end.
    base::Subscription closing = closed_.on_done([op] { op.cancel(); });
    return s_->run ? s_->run(op) : RunOutcome{};
  }
  base::Result<std::string> RunGroupTask(const base::Context& ctx, const config::Provider&, std::string_view,
                                         std::chrono::nanoseconds, int, const std::vector<std::string>&) override {
    // Goes through Run, so the same script and the same cancellation apply to group tasks; only a
    // successful outcome is turned into text.
    RunOutcome out = Run(ctx, kProvider, {});
    if (!out.Status) return base::fail(out.Status.error());
    return std::string("group");
  }
  void Close() override {
    ++s_->closes;
    closed_.cancel();
  }

 private:
  Script* s_;
  base::Context closed_ = base::Context::background().child();
  mutable std::mutex mu_;
  agentrun::Status status_{false, "not_checked", ""};
};

class ManagerTest : public ::testing::Test {
 protected:
  // Leaves a configuration with which a build can succeed, but no manager. Each test prepares its
  // script first and then calls start().
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    store = config::Store::Open(dir.file("config.json")).store;
    ASSERT_TRUE(store);
    configure([](config::Config& c) {
      c.providers = {kProvider};
      c.generation.provider_id = "p1";
      c.agent.node_path = "/opt/node/bin/node";
      c.agent.dsh_path = "/opt/dsh/dsh.mjs";
    });
  }
  void TearDown() override {
    // The worker is joined here while the script, the store and the clock it uses still exist.
    if (manager) manager->Close();
  }
  // Changes the store only. Nothing here subscribes the manager to it, so a test decides when the
  // change is seen by calling Refresh.
  void configure(const std::function<void(config::Config&)>& change) {
    auto committed = store->Update([&](config::Config& c) {
      change(c);
      return base::ok();
    });
    ASSERT_TRUE(committed.status) << committed.status.error().message();
  }
  // Paths given in base become the managed ones; with the default they stay empty and the
  // configuration's paths apply.
  void start(Options base = {}) {
    base.state_dir = dir.file("state");
    base.mcp_path = "/opt/quornell/quornell-mcp";
    base.data_root = "/data/root";
    manager = newManager(root, store.get(), base, [this](const Options& o) -> base::Result<std::unique_ptr<managedRunner>> {
      Latch* hold = nullptr;
      {
        std::lock_guard lock(script.mu);
        script.built.push_back(o);
        // Taken out as it is read, so one build is held and the following ones pass.
        hold = std::exchange(script.holdBuild, nullptr);
      }
      // Waits after script.mu is released; otherwise builds() would block while a build is held.
      if (hold != nullptr) hold->wait();
      return std::unique_ptr<managedRunner>(std::make_unique<doubleRunner>(&script));
    }, clock);
  }
  // Polls, because the worker is a real thread even though the clock is fake.
  bool reaches(std::string_view reason) {
    return testsupport::wait_until([&] { return manager->Status().reason == reason; });
  }
  bool available() {
    return testsupport::wait_until([&] { return manager->Status().available; });
  }
  size_t builds() {
    std::lock_guard lock(script.mu);
    return script.built.size();
  }

  testsupport::TempDir dir{"agentrun-manager-"};
  std::unique_ptr<config::Store> store;
  // Time stands still until a test advances it, so no tick comes unasked.
  base::FakeClock clock;
  base::Context root = base::Context::background().child();
  Script script;
  // Declared last and so destroyed first, before the store and the clock it points to.
  std::unique_ptr<Manager> manager;
};

// Traces three revisions: 1 is held in the factory, 2 asks for 60 s and 3 for 45 s. When the latch
// opens, build 1 no longer matches revision 3 and is closed, and the single pending wake-up leads
// to one build with 45 s.
TEST_F(ManagerTest, ChangesLeadToOneRebuildForTheLastSettings) {
  Latch hold;
  script.holdBuild = &hold;
  start();
  // The first build must have begun before the settings change. Otherwise the worker could read
  // the 45 s settings straight away and build only once.
  ASSERT_TRUE(testsupport::wait_until([&] { return builds() == 1; }));
  configure([](config::Config& c) { c.agent.timeout_seconds = 60; });
  manager->Refresh();
  configure([](config::Config& c) { c.agent.timeout_seconds = 45; });
  manager->Refresh();
  EXPECT_EQ(manager->Status().reason, "checking");
  hold.open();
  ASSERT_TRUE(available());
  EXPECT_EQ(builds(), 2u);  // the first build is thrown away, the second is for the last settings
  EXPECT_EQ(script.built.back().timeout, std::chrono::seconds(45));
  EXPECT_EQ(script.built.back().node_path, "/opt/node/bin/node");
  EXPECT_GE(script.closes.load(), 1);
  EXPECT_FALSE(manager->Managed());

  // Unchanged settings change nothing, not even the time of the status.
  const base::Time before = manager->Status().observed;
  // Half a second is well short of the 3 s tick, so only Refresh could have moved the time.
  clock.advance(std::chrono::milliseconds(500));
  manager->Refresh();
  EXPECT_EQ(manager->Status().observed, before);
  EXPECT_EQ(builds(), 2u);
}

TEST_F(ManagerTest, ProviderLossAndReturnAndTheReadinessAnswer) {
  start();
  ASSERT_TRUE(available());
  configure([](config::Config& c) { c.generation.provider_id.clear(); });  // as after a logout
  // This copy is compared with the manager's settings twice, before and after Refresh, to show
  // that the answer depends on what the manager has taken in.
  const config::Config loggedOut = store->Get();
  Readiness early = manager->ReadinessStatus(true, loggedOut);
  EXPECT_EQ(early.reason, "not_checked");  // the manager has not seen this configuration yet
  EXPECT_EQ(early.observed, base::Time{});
  manager->Refresh();
  ASSERT_TRUE(reaches("provider_unavailable"));
  EXPECT_EQ(manager->ReadinessStatus(true, loggedOut).reason, "provider_unavailable");
  configure([](config::Config& c) { c.generation.provider_id = "p1"; });
  // Refresh sets "checking" before it returns, so the wait below cannot be satisfied by an earlier
  // runner.
  manager->Refresh();
  ASSERT_TRUE(available());

  // One missing path is enough for "not_configured"; the node path is still set.
  configure([](config::Config& c) { c.agent.dsh_path.clear(); });
  manager->Refresh();
  ASSERT_TRUE(reaches("not_configured"));
  // While there is no runner, each tick keeps the status and refreshes its time.
  const base::Time before = manager->Status().observed;
  // The ticker was armed when the worker started and the clock has not moved since, so exactly 3 s
  // makes it due.
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(testsupport::wait_until([&] { return manager->Status().observed > before; }));
  EXPECT_EQ(manager->Status().reason, "not_configured");
}

TEST_F(ManagerTest, AdmissionBusyAndToolViolationBlocksForGood) {
  Latch release;
  std::atomic<bool> running = false;
  // The flag tells the test that the slot is taken, and the latch keeps it taken while other calls
  // are tried.
  script.run = [&](const base::Context&) {
    running = true;
    release.wait();
    return RunOutcome{{}, base::fail(ErrToolViolation)};
  };
  start();
  ASSERT_TRUE(available());
  config::Provider rekeyed = kProvider;
  // Same id, different key: admission compares whole records, so this is refused although the
  // manager is available.
  rekeyed.api_key = "sk-2";
  EXPECT_TRUE(base::is(manager->Run(base::Context::background(), rekeyed, {}).Status.error(), ErrUnavailable));

  RunOutcome first;
  testsupport::ScopedThread run([&] { first = manager->Run(base::Context::background(), kProvider, {}); },
                                [&] { release.open(); });
  ASSERT_TRUE(testsupport::wait_until([&] { return running.load(); }));
  EXPECT_TRUE(base::is(manager->Run(base::Context::background(), kProvider, {}).Status.error(), ErrBusy));
  // Drafts and group tasks share one slot, so a draft in progress makes a group task busy too.
  EXPECT_TRUE(base::is(manager->RunGroupTask(base::Context::background(), kProvider, "p", {}, 0, {}).error(), ErrBusy));
  release.open();
  run.join();
  EXPECT_TRUE(base::is(first.Status.error(), ErrToolViolation));
  EXPECT_EQ(manager->Status().reason, "tool_violation");

  // A changed limit would normally raise the revision and cause a rebuild; here Refresh turns back
  // because the manager is blocked.
  configure([](config::Config& c) { c.agent.max_tool_calls = 5; });
  manager->Refresh();
  EXPECT_EQ(manager->Status().reason, "tool_violation");  // blocked until the service restarts
  // Unavailable rather than busy: the first run has given its slot back, and the block is tested
  // before the slot.
  EXPECT_TRUE(base::is(manager->Run(base::Context::background(), kProvider, {}).Status.error(), ErrUnavailable));
  EXPECT_TRUE(base::is(manager->RunGroupTask(base::Context::background(), kProvider, "p", {}, 0, {}).error(), ErrUnavailable));
}

TEST_F(ManagerTest, CloseDuringARunWaitsForItAndShutdownReadsClosed) {
  std::atomic<bool> running = false, ended = false;
  // The run ends when the manager retires its runner, whose Close cancels it.
  script.run = [&](const base::Context& ctx) {
    running = true;
    std::mutex mu;
    std::condition_variable cv;
    // Takes the mutex before notifying, so the signal cannot fall between the waiter's test of
    // ctx.done() and its sleep.
    base::Subscription woken = ctx.on_done([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ctx.done(); });
    }
    // Set before the outcome is returned, hence before the manager frees the slot that Close is
    // waiting for.
    ended = true;
    return RunOutcome{{}, base::fail(base::kErrCanceled)};
  };
  start({.node_path = "/n/node", .dsh_path = "/d/dsh.mjs"});
  EXPECT_TRUE(manager->Managed());
  ASSERT_TRUE(available());
  EXPECT_EQ(script.built.back().node_path, "/n/node");  // the managed paths win
  // The run gets the background context, so cancelling root reaches it only through the worker,
  // which retires the runner and thereby closes it.
  testsupport::ScopedThread run([&] { (void)manager->Run(base::Context::background(), kProvider, {}); },
                                [&] { manager->Close(); });
  ASSERT_TRUE(testsupport::wait_until([&] { return running.load(); }));
  root.cancel();  // the shutdown signal
  // Holds before Close is called, because the status looks at the context first and the manager's
  // is a child of root.
  EXPECT_EQ(manager->Status().reason, "closed");
  manager->Close();
  EXPECT_TRUE(ended.load());  // Close returned only after the run had ended
  run.join();
}

// The real runner with the fake command line: a draft run, then drift seen by the next tick.
class ManagerAgentTest : public AgentFixture {};

TEST_F(ManagerAgentTest, RunsThenDriftIsIsolationWithinATick) {
  std::ofstream(bin() + "/quornell-mcp") << "mcp";
  // Declared before the manager, so the store outlives it. The agent paths are left out of this
  // configuration and come from the options below.
  auto opened = config::Store::Open(dir.file("config.json"));
  ASSERT_TRUE(opened.store);
  auto committed = opened.store->Update([&](config::Config& c) {
    c.providers = {kProvider};
    c.generation.provider_id = "p1";
    c.agent.timeout_seconds = 45;
    return base::ok();
  });
  ASSERT_TRUE(committed.status);
  base::FakeClock clock;
  std::unique_ptr<Manager> manager = newManager(
      base::Context::background(), opened.store.get(),
      {.state_dir = dir.file("state"), .node_path = node(), .dsh_path = dsh(), .mcp_path = bin() + "/quornell-mcp",
       .data_root = "/data/root"},
      [](const Options& o) -> base::Result<std::unique_ptr<managedRunner>> {
        // Follows the timeout from the stored configuration through the settings into the runner's
        // options.
        EXPECT_EQ(o.timeout, std::chrono::seconds(45));
        auto r = Runner::New(o);
        if (!r) return base::fail(r.error());
        return std::unique_ptr<managedRunner>(std::move(*r));
      },
      clock);
  ASSERT_TRUE(testsupport::wait_until([&] { return manager->Status().available; })) << manager->Status().reason;
  // Written beside the fake executable once the check has passed, so it scripts the run that
  // follows.
  script({{"run", base::Json::array({{{"session", "s1"}}, {{"final", R"({"verdict":"reply","text":"好的"})"}}})}});
  Request req;
  req.ConversationID = "c1";
  req.Missing = "地点";
  RunOutcome out = manager->Run(base::Context::background(), kProvider, req);
  ASSERT_TRUE(out.Status) << out.Status.error().message();
  EXPECT_EQ(out.Result.Output.Text, "好的");

  // The fixture's layout is made from the same state folder that the manager was given, so the
  // stray file lands in that agent's profile.
  std::ofstream(layout.profile + "/stray") << "x";
  clock.advance(std::chrono::seconds(3));
  ASSERT_TRUE(testsupport::wait_until([&] { return manager->Status().reason == "isolation_failed"; }));
  // The reason is expected to stay after the file is gone. The manager builds another runner only
  // when Refresh brings different settings.
  std::filesystem::remove(layout.profile + "/stray");
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(manager->Status().reason, "isolation_failed");
  manager->Close();
}

}  // namespace
}  // namespace quornell::agentrun
