#include "input-method/rime/session.h"

#include <gtest/gtest.h>

#include "input-method/rime/fake_rime_test.h"

namespace quornell::im::rime {
namespace {

using testing::FakeRime;

TEST(Utf16Offset, ClampsAndNeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80";  // a, é (2 bytes), 你 (3), 😀 (4)
  const std::vector<std::pair<int64_t, int>> cases{
      {0, 0}, {1, 1}, {3, 2}, {2, 1},  // inside é
      {4, 2}, {5, 2}, {6, 3},          // inside 你, then after it
      {8, 3}, {10, 5},                 // inside 😀, then after it (two units)
      {99, 5}, {-1, 0},
  };
  for (auto [offset, units] : cases) EXPECT_EQ(utf16Offset(text, offset), units) << offset;
  EXPECT_EQ(utf16Offset("\xFF\xFE", 2), 2);  // invalid bytes count as replacement characters
}

class SessionTest : public ::testing::Test {
 protected:
  FakeRime rime;
  support::TaskInbox main;
  support::RecordingLog log;
  RimeEngine engine{&rime.api, main, log};
  RimeSession session{engine};

  void SetUp() override { engine.start({"/s", "/u", "/l", "1"}, false); }
};

TEST_F(SessionTest, SnapshotReadsCompositionMenuAndLabels) {
  ASSERT_TRUE(session.ensure());
  rime.compositionLength = 4;
  rime.preedit = "n\xC3\xA9i";
  rime.cursorPos = 3;
  rime.selStart = 0;
  rime.selEnd = 99;
  for (int i = 0; i < 12; ++i) rime.menu.push_back({"c" + std::to_string(i), i == 0 ? "note" : ""});
  RimeSnapshot snap = session.snapshot();
  EXPECT_EQ(snap.preedit, "n\xC3\xA9i");
  EXPECT_EQ(snap.cursorUTF16, 2);
  EXPECT_EQ(snap.selEndUTF16, 3);
  ASSERT_EQ(snap.candidates.size(), 12u);
  EXPECT_EQ(snap.candidates[0], (RimeSnapshot::Candidate{"c0", "note"}));
  EXPECT_EQ(snap.labels, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "", ""}));
  EXPECT_EQ(snap.schemaID, "quornell_test");
  EXPECT_EQ(snap.input, "ni");
  EXPECT_EQ(rime.getContexts, rime.freeContexts);
  // Until the next key the context stays as read: reading it again costs nothing.
  const int reads = rime.getContexts;
  EXPECT_EQ(session.snapshot().candidates, snap.candidates);
  EXPECT_TRUE(session.hasComposition());
  EXPECT_EQ(rime.getContexts, reads);

  // Each change below is what a key makes of the context.
  const RimeKey key{'x', 0};
  rime.menu.resize(6);
  rime.selectKeys = "asdf";
  session.processKey(key);
  EXPECT_EQ(session.snapshot().labels, (std::vector<std::string>{"a", "s", "d", "f", "", ""}));
  // Texts that are not valid UTF-8 are mended, also where a valid text was read before.
  rime.menu[1] = {"c\xFF", "\xC3"};
  rime.selectKeys = "a\xFFs";
  session.processKey(key);
  EXPECT_EQ(session.snapshot().candidates[1], (RimeSnapshot::Candidate{"c\uFFFD", "\uFFFD"}));
  EXPECT_EQ(session.snapshot().candidates[2], (RimeSnapshot::Candidate{"c2", ""}));
  EXPECT_EQ(session.snapshot().labels, (std::vector<std::string>{"a", "\uFFFD", "s", "", "", ""}));

  rime.compositionLength = 0;  // librime may still send a preedit
  session.processKey(key);
  snap = session.snapshot();
  EXPECT_EQ(snap.preedit, "");
  EXPECT_EQ(snap.cursorUTF16, 0);
  EXPECT_FALSE(snap.hasComposition());
  EXPECT_FALSE(session.hasComposition());

  rime.contextOK = false;
  session.processKey(key);
  EXPECT_TRUE(session.snapshot().candidates.empty());
  EXPECT_EQ(rime.getContexts, rime.freeContexts + 1);  // a failed get is never freed
}

TEST_F(SessionTest, RedeployMakesTheSessionStale) {
  ASSERT_TRUE(session.ensure());
  const SessionId first = session.sid();
  rime.compositionLength = 2;
  EXPECT_TRUE(session.hasCurrentSession());
  EXPECT_TRUE(session.snapshot().hasComposition());  // kept until the session is no longer current
  EXPECT_TRUE(session.hasComposition());

  rime.startMaintenanceResult = true;
  engine.redeploy({});
  EXPECT_FALSE(session.ensure());  // deploying: the old id stays until the deployment ends
  EXPECT_EQ(session.sid(), first);
  EXPECT_FALSE(session.hasCurrentSession());
  EXPECT_EQ(session.currentSchema(), std::nullopt);
  rime.notify(0, "deploy", "success");
  main.run_pending();

  rime.compositionLength = 0;
  EXPECT_FALSE(session.hasCurrentSession());
  EXPECT_TRUE(session.hasComposition());  // cannot be read: assumed to exist
  ASSERT_TRUE(session.ensure());
  EXPECT_NE(session.sid(), first);
  EXPECT_FALSE(rime.sessions.contains(first));
  EXPECT_EQ(session.createdAtGeneration(), 2);
  EXPECT_FALSE(engine.optionHandlers.contains(first));
  EXPECT_FALSE(session.hasComposition());
}

TEST_F(SessionTest, AsciiModeHandlerIsToldOnlyOfChangesAndHoldsTheSessionWeakly) {
  rime.asciiOption = true;
  std::vector<bool> told;
  auto other = std::make_unique<RimeSession>(engine);
  other->setOnAsciiMode([&](bool v) { told.push_back(v); });
  ASSERT_TRUE(other->ensure());
  EXPECT_EQ(other->lastAscii(), true);
  auto handler = engine.optionHandlers.at(other->sid());
  handler("ascii_mode");  // unchanged
  handler("!ascii_mode");
  handler("!ascii_mode");
  EXPECT_EQ(told, std::vector<bool>{false});
  other.reset();  // closes: the handler entry is gone, and a kept copy finds no session
  handler("ascii_mode");
  EXPECT_EQ(told, std::vector<bool>{false});
}

TEST_F(SessionTest, CandidatesAcrossPagesAndCallsWithoutASession) {
  EXPECT_EQ(session.candidates(0, 5), std::nullopt);  // no session
  EXPECT_FALSE(session.processKey({'a', 0}));
  EXPECT_FALSE(session.hasComposition());
  session.close();  // never had an id
  EXPECT_EQ(rime.count("destroy_session"), 0);

  ASSERT_TRUE(session.ensure());
  for (int i = 0; i < 7; ++i) rime.allCandidates.push_back({"w" + std::to_string(i), ""});
  auto all = session.candidates(0, 50);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u);
  auto tail = session.candidates(5, 50);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->front().text, "w5");
  EXPECT_EQ(rime.count("candidate_list_end"), 2);
  const int begun = rime.count("candidate_list_from_index");
  EXPECT_EQ(session.candidates(0, 0), std::nullopt);
  EXPECT_EQ(session.candidates(-1, 3), std::nullopt);
  EXPECT_EQ(rime.count("candidate_list_from_index"), begun);
  EXPECT_FALSE(session.selectOnPage(-1));
  EXPECT_FALSE(session.select(-1));
  EXPECT_FALSE(session.highlight(-1));
}

// The candidate window's expand rule compares the schema id from one key to the next; the snapshot reads
// it again only when it may have changed.
TEST_F(SessionTest, SnapshotSchemaFollowsSwitchesWithoutAReadPerKey) {
  ASSERT_TRUE(session.ensure());
  const RimeKey key{'n', 0};
  rime.compositionLength = 1;
  session.processKey(key);
  EXPECT_EQ(session.snapshot().schemaID, "quornell_test");
  const int reads = rime.count("get_current_schema");
  rime.compositionLength = 2;
  session.processKey(key);
  EXPECT_EQ(session.snapshot().schemaID, "quornell_test");
  EXPECT_EQ(rime.count("get_current_schema"), reads);

  // A key that switches the schema: librime tells of it before process_key returns.
  rime.processKeyNotice = {"schema", "other/Other"};
  rime.schemaId = "other";
  session.processKey(key);
  EXPECT_EQ(session.snapshot().schemaID, "other");
  EXPECT_EQ(rime.count("get_current_schema"), reads + 1);
  rime.processKeyNotice.reset();

  // A switch clears the composition: the next composition reads the id again, notice or not.
  rime.schemaId = "third";
  rime.compositionLength = 0;
  session.processKey(key);
  session.snapshot();
  rime.compositionLength = 1;
  session.processKey(key);
  EXPECT_EQ(session.snapshot().schemaID, "third");

  // An id that fails the rule is asked again on the next read, and a new session reads its own.
  rime.schemaId = "bad.id";
  rime.processKeyNotice = {"schema", "bad.id/Bad"};
  session.processKey(key);
  EXPECT_EQ(session.snapshot().schemaID, "");
  rime.processKeyNotice.reset();
  rime.schemaId = "quornell_test";
  session.processKey(key);
  EXPECT_EQ(session.snapshot().schemaID, "quornell_test");
  rime.schemaId = "other";
  session.close();
  ASSERT_TRUE(session.ensure());
  session.processKey(key);
  EXPECT_EQ(session.snapshot().schemaID, "other");
}

// librime drops a session only when this process asks it to, so a confirmed id is not asked about on
// every read; a user-data sync (even a refused one) may end every session, so the id is asked about again.
TEST_F(SessionTest, ConfirmedIdIsCheckedAgainOnlyAfterTheEngineMayHaveDroppedIt) {
  ASSERT_TRUE(session.ensure());
  rime.compositionLength = 2;
  const int finds = rime.count("find_session");
  for (int i = 0; i < 3; ++i) {
    session.processKey({'n', 0});
    EXPECT_TRUE(session.snapshot().hasComposition());
    EXPECT_TRUE(session.hasComposition());
  }
  EXPECT_EQ(rime.count("find_session"), finds);

  rime.syncResult = false;
  rime.sessions.clear();  // what librime's sync does before it starts, or refuses to start
  EXPECT_FALSE(engine.syncUserData());
  EXPECT_TRUE(session.hasComposition());  // cannot be read: assumed to exist
  EXPECT_FALSE(session.snapshot().hasComposition());
  EXPECT_EQ(session.snapshot().schemaID, "");
  ASSERT_TRUE(session.ensure());  // a new id
  EXPECT_TRUE(session.snapshot().hasComposition());
  EXPECT_EQ(session.snapshot().schemaID, "quornell_test");
}

TEST_F(SessionTest, SchemaIdMustBeValidAndNoLongerThanAnySetting) {
  ASSERT_TRUE(session.ensure());
  EXPECT_EQ(session.currentSchema(), "quornell_test");
  rime.schemaId = "bad.schema";
  EXPECT_EQ(session.currentSchema(), std::nullopt);
  rime.schemaId = std::string(128, 'a');
  EXPECT_EQ(session.currentSchema(), std::string(128, 'a'));
  rime.schemaId = std::string(129, 'a');  // cut short by the buffer, and still refused
  EXPECT_EQ(session.currentSchema(), std::nullopt);
  rime.schemaId = std::string(400, 'a');
  EXPECT_EQ(session.currentSchema(), std::nullopt);
}

}  // namespace
}  // namespace quornell::im::rime
