/*
 * Drives RimeEngine against a fake librime, with an inbox for the main queue, a recording log and
 * a clock moved by hand. Notifications enter through the fake's handler, wait in the inbox and
 * change the engine when the inbox is run, so a test decides when each one takes effect. The cases
 * follow the engine's life: start, deployments and syncs, configuration reads, option notices,
 * shutdown, and a notice that outlives the engine. Call counts on the fake show which requests
 * reached librime and which the engine turned away.
 */
#include "input-method/rime/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "input-method/rime/fake_rime_test.h"

namespace quornell::im::rime {
namespace {

using testing::FakeRime;

class EngineTest : public ::testing::Test {
 protected:
  RimeEngine::Setup setup{"/shared", "/user", "/logs", "1.2.3"};
  FakeRime rime;
  support::TaskInbox main;
  support::RecordingLog log;
  base::FakeClock clock;
  // Declared after the fake, inbox, log and clock because it keeps references to them. Members are
  // destroyed in reverse order, so the engine's destructor can still shut the fake down and write
  // its log line.
  RimeEngine engine{&rime.api, main, log, clock};
  std::vector<bool> finished;

  void SetUp() override {
    engine.onDeployFinished = [this](bool ok) { finished.push_back(ok); };
  }
  // Delivers a notification from another thread, as librime does, then applies what it posted.
  void notifyFromRime(RimeSessionId sid, const char* type, const char* value) {
    // Joining first makes sure the notice has been posted before the inbox is run; otherwise
    // run_pending could find nothing to do.
    std::thread([&] { rime.notify(sid, type, value); }).join();
    main.run_pending();
  }
};

TEST_F(EngineTest, StartFillsTraitsOnceAndSkippedMaintenanceCountsAsSuccess) {
  engine.start(setup, false);
  // librime's versioned structs state their size without the leading data_size field itself.
  EXPECT_EQ(rime.traitsDataSize, int(sizeof(RimeTraits) - sizeof(int)));
  EXPECT_STREQ(rime.traits.shared_data_dir, "/shared");
  EXPECT_STREQ(rime.traits.user_data_dir, "/user");
  EXPECT_STREQ(rime.traits.log_dir, "/logs");
  EXPECT_STREQ(rime.traits.distribution_name, "Quornell");
  EXPECT_STREQ(rime.traits.distribution_code_name, "quornell");
  EXPECT_STREQ(rime.traits.distribution_version, "1.2.3");
  EXPECT_STREQ(rime.traits.app_name, "rime.quornell");
  EXPECT_EQ(rime.traits.min_log_level, 2);
  EXPECT_EQ(rime.traits.modules, nullptr);

  EXPECT_FALSE(engine.deploying());
  // The fake refuses the maintenance run, so the engine finishes it on the spot with success: the
  // generation rises and the handler fires without any notification.
  EXPECT_EQ(engine.deployGeneration(), 1);
  EXPECT_EQ(engine.lastDeployOK(), true);
  EXPECT_EQ(finished, std::vector<bool>{true});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"rime_init version=1.8.5", "rime_maintenance skipped"}));

  engine.start({"/other", "/other", "/other", "9"}, true);  // a second start changes nothing
  EXPECT_EQ(rime.count("setup"), 1);
  EXPECT_EQ(engine.setupInfo()->sharedDataDir, "/shared");
}

TEST_F(EngineTest, FailedDeployIsTimedFromTheCallAndLeavesTheEngineUsable) {
  rime.startMaintenanceResult = true;
  // A null version must not reach the string concatenation; the log shows "?" instead.
  rime.version = nullptr;
  engine.start(setup, false);
  EXPECT_TRUE(engine.deploying());
  EXPECT_TRUE(engine.maintenanceActive());
  EXPECT_FALSE(engine.isReady());

  clock.advance(std::chrono::milliseconds(700));
  // The "start" notice does not restart the timing. The count runs from the start_maintenance
  // call, so the log shows 700 + 800 = 1500 ms.
  notifyFromRime(0, "deploy", "start");
  clock.advance(std::chrono::milliseconds(800));
  notifyFromRime(0, "deploy", "failure");

  EXPECT_EQ(log.lines(), (std::vector<std::string>{"rime_init version=?", "rime_deploy result=failure ms=1500"}));
  EXPECT_EQ(engine.lastDeployOK(), false);
  // A failed run raises the generation as well, since sessions made before it are stale either
  // way.
  EXPECT_EQ(engine.deployGeneration(), 1);
  EXPECT_TRUE(engine.isReady());
  EXPECT_EQ(finished, std::vector<bool>{false});
}

TEST_F(EngineTest, EngineIsReadyOnceTheDeploymentsLastNoticeIsHandled) {
  rime.startMaintenanceResult = true;
  engine.start(setup, false);
  // The fake now reports maintenance until its thread is joined. The engine is ready after
  // "success" because the handler joins before it clears its deploying flag; without the join
  // isReady() would still be false.
  rime.maintenanceMode = rime.maintenanceUntilJoin = true;
  notifyFromRime(0, "deploy", "start");
  EXPECT_FALSE(engine.isReady());
  notifyFromRime(0, "deploy", "success");
  EXPECT_TRUE(engine.isReady());
  EXPECT_FALSE(engine.maintenanceActive());
  EXPECT_EQ(finished, std::vector<bool>{true});
}

TEST_F(EngineTest, SyncAndRedeployStartMaintenanceOnlyWhenIdle) {
  EXPECT_FALSE(engine.syncUserData());  // not initialised
  rime.startMaintenanceResult = true;
  engine.start(setup, false);
  EXPECT_FALSE(engine.syncUserData());  // a deployment runs
  EXPECT_EQ(rime.count("sync_user_data"), 0);
  notifyFromRime(0, "deploy", "success");

  // The engine's own flag is clear here, so this checks that librime's maintenance mode alone is
  // enough to refuse a sync.
  rime.maintenanceMode = true;
  EXPECT_FALSE(engine.syncUserData());
  EXPECT_TRUE(engine.maintenanceActive());
  rime.maintenanceMode = false;
  rime.syncResult = false;
  EXPECT_FALSE(engine.syncUserData());
  // A refused sync must not leave the deploying flag set, because no notice would follow to clear
  // it.
  EXPECT_FALSE(engine.deploying());

  rime.syncResult = true;
  EXPECT_TRUE(engine.syncUserData());
  EXPECT_TRUE(engine.deploying());
  notifyFromRime(0, "deploy", "success");
  // One generation comes from the deployment and one from the completed sync; the refused attempts
  // added none.
  EXPECT_EQ(engine.deployGeneration(), 2);

  engine.redeploy(setup);
  EXPECT_EQ(rime.fullChecks, (std::vector<bool>{false, true}));  // quick at launch, full at redeploy
  // On an initialised engine redeploy goes straight to maintenance and does not configure librime
  // again.
  EXPECT_EQ(rime.count("setup"), 1);
}

TEST_F(EngineTest, PageSizeAndFontPointReads) {
  EXPECT_EQ(engine.readPageSize("quornell_test"), std::nullopt);  // not initialised
  EXPECT_EQ(engine.readFontPoint(), 16);
  engine.start(setup, false);
  rime.schemaPageSize["quornell_test"] = 7;
  EXPECT_EQ(engine.readPageSize("quornell_test"), 7);
  EXPECT_EQ(engine.readPageSize("luna_pinyin_simp"), std::nullopt);  // not deployed
  EXPECT_EQ(rime.count("config_close"), 1);                           // only the opened one is closed
  // Ids that fail validation, here one with a dot and one of 129 characters, are rejected before
  // librime is asked, so the number of opens stays the same.
  const int opens = rime.count("schema_open");
  EXPECT_EQ(engine.readPageSize("a.b"), std::nullopt);
  EXPECT_EQ(engine.readPageSize(std::string(129, 'a')), std::nullopt);
  EXPECT_EQ(rime.count("schema_open"), opens);
  rime.maintenanceMode = true;
  EXPECT_EQ(engine.readPageSize("quornell_test"), std::nullopt);
  rime.maintenanceMode = false;

  // Both ends of 10..40 are accepted as stored. The values just outside, 9 and 41, and a missing
  // value fall back to 16 instead of being clamped to the nearest end.
  for (auto [stored, read] : std::vector<std::pair<std::optional<int>, int>>{
           {9, 16}, {10, 10}, {40, 40}, {41, 16}, {std::nullopt, 16}}) {
    rime.fontPoint = stored;
    EXPECT_EQ(engine.readFontPoint(), read) << stored.value_or(-1);
  }
  // A configuration that cannot be opened gives the same default as one without the key.
  rime.userConfigOpens = false;
  EXPECT_EQ(engine.readFontPoint(), 16);
}

TEST_F(EngineTest, OptionNotificationsReachOnlyTheirSessionsAsciiHandler) {
  engine.start(setup, false);
  std::vector<std::string> seen;
  engine.optionHandlers[7] = [&](const std::string& v) { seen.push_back(v); };
  notifyFromRime(8, "option", "ascii_mode");    // no handler for that session
  notifyFromRime(7, "option", "ascii_punct");   // not the ascii option
  notifyFromRime(7, "option", "!ascii_mode");
  // A "schema" notice is counted when it arrives, but it calls no option handler, even for a
  // session that has one.
  notifyFromRime(7, "schema", "quornell_test");
  EXPECT_EQ(seen, std::vector<std::string>{"!ascii_mode"});
}

TEST_F(EngineTest, ShutdownFinalizesOnceAndDropsLateNotifications) {
  engine.start(setup, false);
  engine.optionHandlers[1] = [](const std::string&) {};
  engine.shutdown();
  // The second call returns early because the engine is no longer initialised, so each librime
  // call below is counted once. The skipped maintenance run at start joined nothing either.
  engine.shutdown();
  EXPECT_EQ(rime.count("join_maintenance_thread"), 1);
  EXPECT_EQ(rime.count("cleanup_all_sessions"), 1);
  EXPECT_EQ(rime.count("finalize"), 1);
  EXPECT_TRUE(engine.optionHandlers.empty());
  EXPECT_FALSE(engine.initialized());
  EXPECT_EQ(log.matching("rime_finalize").size(), 1u);
  EXPECT_EQ(rime.handler, nullptr);
}

// Without an earlier start, redeploy has to do the whole setup itself, and it asks for the full
// check that a plain start leaves to its caller.
TEST(EngineRedeploy, RedeployBeforeAnyStartStartsWithAFullCheck) {
  FakeRime rime;
  support::TaskInbox main;
  support::RecordingLog log;
  RimeEngine engine(&rime.api, main, log);
  engine.redeploy({"/s", "/u", "/l", "1"});
  EXPECT_TRUE(engine.initialized());
  EXPECT_EQ(rime.fullChecks, std::vector<bool>{true});
}

TEST(EngineLifetime, NotificationPostedBeforeTheEngineIsGoneIsDropped) {
  FakeRime rime;
  rime.startMaintenanceResult = true;
  support::TaskInbox main;
  support::RecordingLog log;
  {
    // The inner scope ends the engine's life while its notice still waits in the inbox, which
    // outlives it.
    RimeEngine engine(&rime.api, main, log);
    engine.start({"/s", "/u", "/l", "1"}, false);
    rime.notify(0, "deploy", "success");
  }
  // The task holds a weak pointer to the engine's alive_ token. The token went with the engine, so
  // the lock fails and no deploy line is logged.
  EXPECT_EQ(main.run_pending(), 1u);  // runs, finds no engine, does nothing
  EXPECT_TRUE(log.matching("rime_deploy").empty());
}

}  // namespace
}  // namespace quornell::im::rime
