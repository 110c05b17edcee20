// The engine and sessions over the real librime: the tiny test schema for most cases, the full pinyin
// data the build ships for one. The test thread plays the main thread and drains the main queue.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "input-method/rime/engine.h"
#include "input-method/rime/session.h"
#include "input-method/settings/settings_store.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::rime {
namespace {

const RimeKey kSpace{Keysym::space, 0};

// The engine is declared last, so it is destroyed before the inbox and the log it was given.
class RimeLive : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"im-rime-"};
  support::TaskInbox main;
  support::RecordingLog log;
  std::unique_ptr<RimeEngine> engine;

  // An empty `shared` selects the small test data. The user and log directories stay the same
  // within one test, so a redeploy works on what the start built.
  RimeEngine::Setup setup(const std::string& shared = "") {
    return {shared.empty() ? QUORNELL_LIVE_TEST_DATA : shared, dir.file("user"), dir.file("logs"), "test"};
  }
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    engine = std::make_unique<RimeEngine>(liveRimeApi(), main, log);
  }
  // gtest also runs this after a fatal failure in SetUp(), when no engine exists yet.
  void TearDown() override {
    if (engine) engine->shutdown();
  }
  // Waits for the end of a maintenance run, then for librime's maintenance thread to be gone.
  bool waitForGeneration(int64_t generation) {
    // The wait has to drain the main queue, not just sleep, because the generation moves through
    // work posted there.
    const bool done = main.run_until([&] { return engine->deployGeneration() >= generation; });
    engine->joinMaintenance();
    return done && !engine->deploying();
  }
  void startReady(const std::string& shared = "") {
    engine->start(setup(shared), false);
    ASSERT_TRUE(waitForGeneration(1));
    ASSERT_TRUE(engine->isReady());
  }
  // Printable ASCII characters are their own keysyms, so each one is sent as it is, with no
  // modifiers. A false from processKey() means librime did not take the key.
  static void type(RimeSession& s, std::string_view keys) {
    for (char c : keys) ASSERT_TRUE(s.processKey({c, 0})) << c;
  }
};

TEST_F(RimeLive, TypingNihaoOffersTheWordFirstAndSpaceCommitsIt) {
  startReady();
  EXPECT_EQ(engine->lastDeployOK(), true);
  EXPECT_EQ(log.matching("rime_init version=").size(), 1u);
  ASSERT_EQ(log.matching("rime_deploy result=success ms=").size(), 1u);

  RimeSession session(*engine);
  ASSERT_TRUE(session.ensure());
  type(session, "nihao");
  RimeSnapshot snap = session.snapshot();
  EXPECT_EQ(snap.preedit, "ni hao");
  // The preedit is pure ASCII, so the six bytes before the cursor, the space included, are six
  // UTF-16 units. The raw input below has no space.
  EXPECT_EQ(snap.cursorUTF16, 6);
  EXPECT_EQ(snap.input, "nihao");
  EXPECT_EQ(snap.schemaID, "quornell_test");
  ASSERT_FALSE(snap.candidates.empty());
  EXPECT_EQ(snap.candidates[0].text, "你好");
  EXPECT_EQ(snap.labels[0], "1");
  EXPECT_TRUE(session.hasComposition());

  ASSERT_TRUE(session.processKey(kSpace));
  EXPECT_EQ(session.takeCommit(), "你好");
  // librime hands out a commit once, so the second read finds none.
  EXPECT_EQ(session.takeCommit(), std::nullopt);
  EXPECT_FALSE(session.hasComposition());
}

TEST_F(RimeLive, CandidatesPagesAndSettingsReads) {
  // The settings file must exist before the start, because this test never redeploys.
  ASSERT_TRUE(base::make_dirs(dir.file("user")));
  ASSERT_TRUE(base::atomic_write(dir.file("user/quornell.yaml"), "style:\n  font_point: 20\n"));
  startReady();
  EXPECT_EQ(engine->readPageSize("quornell_test"), 5);
  EXPECT_EQ(engine->readPageSize("no_such_schema"), std::nullopt);
  EXPECT_EQ(engine->readFontPoint(), 20);

  RimeSession session(*engine);
  ASSERT_TRUE(session.ensure());
  type(session, "ni");
  RimeSnapshot first = session.snapshot();
  ASSERT_EQ(first.candidates.size(), 5u);
  EXPECT_FALSE(first.isLastPage);
  // The list runs across pages from a global index, so it can return more than the five candidates
  // of one page. It also moves neither the page nor the highlight.
  auto all = session.candidates(0, 50);
  ASSERT_TRUE(all);
  ASSERT_GT(all->size(), 5u);
  EXPECT_EQ((*all)[0].text, first.candidates[0].text);

  ASSERT_TRUE(session.changePage(false));
  RimeSnapshot second = session.snapshot();
  EXPECT_EQ(second.pageNo, 1);
  // With five candidates a page, the first one on page 1 has the global index 1 * 5 + 0 = 5.
  EXPECT_EQ(second.candidates[0].text, (*all)[5].text);
  // The highlight stands at global index 5, so one Down key reaches 6, which is position 6 - 5 = 1
  // on this page.
  ASSERT_TRUE(session.highlight(6));
  EXPECT_EQ(session.snapshot().highlighted, 1);
  // select() takes a global index and ignores the highlight: candidate 5 is committed although 6
  // is highlighted.
  ASSERT_TRUE(session.select(5));
  EXPECT_EQ(session.takeCommit(), (*all)[5].text);
}

TEST_F(RimeLive, SavedPageSizeIsWhatTheDeployedSchemaReads) {
  startReady();
  settings::IMESettingsStore store(dir.file("user"), QUORNELL_LIVE_TEST_DATA, "instance");
  settings::IMESettingsObservation o{.schema = "quornell_test", .generation = engine->deployGeneration(), .page = 5};
  const settings::SettingsValue before = store.read("pageSize", o);
  ASSERT_TRUE(before.editable) << before.reason.value_or("");
  EXPECT_EQ(before.saved, 5);
  EXPECT_EQ(before.source, "schema");
  // The save hands back the revision and the token from the read above, which tie it to the state
  // that was read.
  auto saved = store.save("pageSize", 7, before.revision, before.targetToken, o);
  ASSERT_TRUE(saved) << saved.error().message();

  // The saved value reaches the schema the engine reads through a new deployment, so the test
  // redeploys before it looks for 7.
  engine->redeploy(setup());
  ASSERT_TRUE(waitForGeneration(2));
  EXPECT_EQ(engine->readPageSize("quornell_test"), 7);
  // The observation is refreshed by hand; with the old generation and page the store would be told
  // of the state before the deployment.
  o.generation = engine->deployGeneration();
  o.page = engine->readPageSize("quornell_test");
  const settings::SettingsValue after = store.read("pageSize", o);
  EXPECT_EQ(after.saved, 7);
  EXPECT_EQ(after.effective, 7);
  EXPECT_EQ(after.source, "schema_patch");
  EXPECT_NE(after.targetToken, before.targetToken);  // a new deploy generation
}

TEST_F(RimeLive, SecondStartFindsNothingToDeploy) {
  // The fork comes before this process starts its own engine, so the child gets a librime that has
  // not been set up.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // a first launch in a process of its own deploys the data
    support::TaskInbox queue;
    support::RecordingLog quiet;
    RimeEngine first(liveRimeApi(), queue, quiet);
    first.start(setup(), false);
    const bool done = queue.run_until([&] { return first.deployGeneration() >= 1; });
    // _exit() runs no destructors, so the engine is shut down by hand. For the same reason the
    // child leaves the temporary directory in place for the parent.
    first.shutdown();
    ::_exit(done && first.lastDeployOK() == true ? 0 : 1);
  }
  int status = 0;
  // The parent waits before it starts its engine, so the two processes never use the same user
  // directory at once.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(engine->deployGeneration(), 0);
  engine->start(setup(), false);
  EXPECT_EQ(log.matching("rime_maintenance skipped").size(), 1u);
  // A skipped maintenance still counts as a generation, and start() has moved it from 0 to 1 by
  // the time it returns: nothing drains the queue here.
  EXPECT_EQ(engine->deployGeneration(), 1);
  EXPECT_FALSE(engine->deploying());
  EXPECT_TRUE(engine->isReady());
}

TEST_F(RimeLive, RedeployMidCompositionMakesANewSessionAfterwards) {
  startReady();
  RimeSession session(*engine);
  ASSERT_TRUE(session.ensure());
  type(session, "ni");
  ASSERT_TRUE(session.hasCurrentSession());

  std::vector<bool> finished;
  // Set after the first deployment, so only the result of the redeploy is recorded.
  engine->onDeployFinished = [&](bool ok) { finished.push_back(ok); };
  engine->redeploy(setup());
  EXPECT_TRUE(engine->maintenanceActive());
  EXPECT_FALSE(session.hasCurrentSession());
  // The session cannot be read during maintenance, and hasComposition() then answers true so that
  // the text is not taken for gone.
  EXPECT_TRUE(session.hasComposition());
  EXPECT_FALSE(session.ensure());
  ASSERT_TRUE(waitForGeneration(2));
  EXPECT_EQ(finished, std::vector<bool>{true});

  // The session still carries generation 1 while the engine is at 2, so it stays stale until
  // ensure() replaces it.
  EXPECT_FALSE(session.hasCurrentSession());
  EXPECT_TRUE(session.hasComposition());
  ASSERT_TRUE(session.ensure());
  EXPECT_EQ(session.createdAtGeneration(), 2);
  EXPECT_TRUE(session.hasCurrentSession());
  EXPECT_FALSE(session.hasComposition());  // a fresh session
}

// The snapshot reads the schema id again only after librime's "schema" notice (or when a composition
// starts): librime must send it within the key that switches, and the switch ends the composition.
TEST_F(RimeLive, SchemaSwitchedWithTheSwitcherIsInTheNextSnapshot) {
  const std::string shared = dir.file("shared");
  ASSERT_TRUE(base::make_dirs(shared));
  const std::string data = QUORNELL_LIVE_TEST_DATA;
  auto schema = base::read_file(data + "/quornell_test.schema.yaml", 1 << 20);
  auto dict = base::read_file(data + "/quornell_test.dict.yaml", 1 << 20);
  ASSERT_TRUE(schema && dict);
  std::string two = *schema;
  // The pattern is 24 characters long, 11 for "schema_id: " and 13 for the id. Only the first
  // match changes; if there were none, replace() would throw.
  two.replace(two.find("schema_id: quornell_test"), 24, "schema_id: quornell_two");
  ASSERT_TRUE(base::atomic_write(shared + "/quornell_test.schema.yaml", *schema));
  ASSERT_TRUE(base::atomic_write(shared + "/quornell_two.schema.yaml", two));
  ASSERT_TRUE(base::atomic_write(shared + "/quornell_test.dict.yaml", *dict));
  ASSERT_TRUE(base::atomic_write(shared + "/default.yaml",
                                 "config_version: \"1\"\nschema_list:\n  - schema: quornell_test\n"
                                 "  - schema: quornell_two\nswitcher:\n  hotkeys:\n    - F4\n"
                                 "menu:\n  page_size: 5\n"));
  startReady(shared);

  RimeSession session(*engine);
  ASSERT_TRUE(session.ensure());
  type(session, "ni");
  EXPECT_EQ(session.snapshot().schemaID, "quornell_test");
  // Counted after the session exists and has been read, so that only notices from the switch
  // itself add to it.
  const uint64_t notices = engine->schemaChanges();
  session.processKey({0xFFC1, 0});  // F4 opens the switcher's menu
  EXPECT_EQ(session.snapshot().schemaID, "quornell_test");
  session.processKey({Keysym::down, 0});
  session.processKey({Keysym::returnKey, 0});
  EXPECT_EQ(engine->schemaChanges(), notices + 1);
  // The notice count now differs from the one kept with the cached id, so this snapshot asks
  // librime for the schema again, although no composition starts.
  RimeSnapshot after = session.snapshot();
  EXPECT_EQ(after.schemaID, "quornell_two");
  EXPECT_FALSE(after.hasComposition());
  // A composition that starts forces another read of the id, which must agree with the one above.
  type(session, "ni");
  EXPECT_EQ(session.snapshot().schemaID, "quornell_two");
}

TEST_F(RimeLive, UserDataSyncMovesTheGeneration) {
  startReady();
  ASSERT_TRUE(engine->syncUserData());
  // The first sync is still under way, so a second one is refused, and the generation below moves
  // by one step only.
  EXPECT_FALSE(engine->syncUserData());
  ASSERT_TRUE(waitForGeneration(2));
  EXPECT_EQ(engine->lastDeployOK(), true);
}

TEST_F(RimeLive, ShiftTapTogglesAsciiModeThroughTheSessionsHandler) {
  startReady();
  RimeSession session(*engine);
  std::vector<bool> told;
  session.setOnAsciiMode([&](bool ascii) { told.push_back(ascii); });
  ASSERT_TRUE(session.ensure());
  // ensure() reads the option when it makes the session. The handler is told only of changes from
  // this value.
  EXPECT_EQ(session.lastAscii(), false);
  session.processKey({Keysym::shiftL, RimeMask::shift});
  session.processKey({Keysym::shiftL, RimeMask::release});
  // The option notice arrives through the main queue, so the handler runs only while the queue is
  // drained.
  ASSERT_TRUE(main.run_until([&] { return !told.empty(); }));
  EXPECT_EQ(told, std::vector<bool>{true});
}

TEST_F(RimeLive, ShutdownTwiceFinalizesOnce) {
  startReady();
  RimeSession session(*engine);
  ASSERT_TRUE(session.ensure());
  engine->shutdown();
  engine->shutdown();
  EXPECT_EQ(log.matching("rime_finalize").size(), 1u);
  session.close();  // librime's sessions are already gone: no call
  // close() clears the id even when the engine is finalized, so the destructor's own close() finds
  // nothing left to do.
  EXPECT_EQ(session.sid(), 0u);
}

TEST_F(RimeLive, ShippedPinyinDataTypesNihao) {
  startReady(QUORNELL_LIVE_SHIPPED_DATA);
  RimeSession session(*engine);
  ASSERT_TRUE(session.ensure());
  // Nothing selects a schema here: this is the one a new session opens with on the shipped data.
  EXPECT_EQ(session.currentSchema(), "luna_pinyin");
  type(session, "nihao");
  RimeSnapshot snap = session.snapshot();
  ASSERT_FALSE(snap.candidates.empty());
  EXPECT_EQ(snap.candidates[0].text, "你好");
  ASSERT_TRUE(session.processKey(kSpace));
  EXPECT_EQ(session.takeCommit(), "你好");
}

}  // namespace
}  // namespace quornell::im::rime
