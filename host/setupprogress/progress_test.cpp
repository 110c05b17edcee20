/*
 * Exercises the progress store against real files in a temporary folder, comparing exact file
 * contents and JSON answers. The fixture builds one store on first use and feeds it check verdicts
 * and a clock that a test can change between calls. Most scenarios start with a read that creates
 * revision 1, then send updates whose expected revision must follow the stored one. The rest plant
 * a file first, to provoke migration, refusal or a lost race.
 */
#include "host/setupprogress/progress.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::setupprogress {
namespace {

using base::Json;
using setupchecks::SetupChecks;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { ui = home.file("ui"); }
  // The store is built on the first call, so ui must be set before it. Its callbacks read checks
  // and now from the fixture each time, so later changes to them reach an existing store.
  SetupProgressStore& store() {
    if (!store_)
      store_ = std::make_unique<SetupProgressStore>(SetupProgressStore::Options{
          .directory = ui, .checks = [this] { return checks; }, .clock = [this] { return now; }});
    return *store_;
  }
  Json get() { return store().get(Json{{"t", "host.setup.get"}, {"id", 1}}); }
  // Each call gets a new request id unless one is given; pass the same id to test a replay.
  Json update(const std::string& action, int64_t expected, std::string id = safedir::newUuid()) {
    return store().update(Json{{"t", "host.setup.update"}, {"id", 2}, {"requestId", id},
                               {"expectedRevision", expected}, {"action", action}});
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void write(const char* name, const std::string& data, mode_t mode = 0600) {
    ASSERT_TRUE(base::make_dirs(ui));
    ASSERT_TRUE(base::atomic_write(ui + "/" + name, data, {.mode = mode}));
  }
  std::string read(const char* name) {
    auto data = base::read_file(ui + "/" + name, 1 << 16);
    return data ? *data : "<none>";
  }
  static std::string error(const Json& a) { return a.value("error", std::string()); }
  static int64_t revision(const Json& a) { return a["progress"]["revision"].get<int64_t>(); }

  testsupport::TempDir home{"qprog-"};
  std::string ui;
  SetupChecks checks{"passed", "passed", {}};
  int64_t now = 5000;
  // Declared last and so destroyed first, before the members its callbacks read.
  std::unique_ptr<SetupProgressStore> store_;
};

TEST_F(ProgressTest, FreshStoreWritesRevisionOne) {
  Json answer = get();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["autoPrompt"], true);
  EXPECT_EQ(answer["inputCheck"], "passed");
  // The whole text is compared, so key order, spacing and the lack of a final newline are checked
  // too.
  EXPECT_EQ(read("setup-v2.json"),
            R"({"assistantCompleted":false,"assistantDeferred":false,"inputCompleted":false,"legacyCompleted":false,"revision":1,"schema":2})");
  struct stat st {};
  ASSERT_EQ(::stat((ui + "/setup-v2.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(ui.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ProgressTest, LegacyCompletedMigrates) {
  // The additional key and mode 0644 are both acceptable in the legacy file, though either would
  // spoil setup-v2.json.
  write("setup.json", R"({"completed":true,"other":1})", 0644);
  // Asking for autoPrompt() is enough to run the migration; no get() is needed.
  EXPECT_FALSE(store().autoPrompt());
  EXPECT_EQ(read("setup-v2.json"),
            R"({"assistantCompleted":true,"assistantDeferred":false,"inputCompleted":true,"legacyCompleted":true,"revision":1,"schema":2})");
}

TEST_F(ProgressTest, MalformedFilesMakeTheProgressUnavailable) {
  // The setup-v2.json cases each break this valid text or its mode in one place: "false" first
  // matches assistantCompleted, ":1," the revision and ":2}" the schema at the end.
  const std::string good =
      R"({"assistantCompleted":false,"assistantDeferred":false,"inputCompleted":false,"legacyCompleted":false,"revision":1,"schema":2})";
  struct Case {
    const char* name;
    const char* file;
    std::string data;
    mode_t mode;
  } cases[] = {
      {"extra key", "setup-v2.json", good.substr(0, good.size() - 1) + R"(,"x":1})", 0600},
      {"schema 3", "setup-v2.json", std::string(good).replace(good.find(":2}"), 3, ":3}"), 0600},
      {"flag 1", "setup-v2.json", std::string(good).replace(good.find("false"), 5, "1"), 0600},
      {"revision 0", "setup-v2.json", std::string(good).replace(good.find(":1,"), 3, ":0,"), 0600},
      {"mode 0644", "setup-v2.json", good, 0644},
      {"legacy yes", "setup.json", R"({"completed":"yes"})", 0600},
      {"legacy array", "setup.json", "[]", 0600},
      {"legacy 0640", "setup.json", R"({"completed":true})", 0640},
  };
  for (const auto& c : cases) {
    // Each case needs an empty folder, since a setup-v2.json left from an earlier one would keep
    // the legacy cases from being read.
    testsupport::TempDir fresh("qprog-");
    ui = fresh.file("ui");
    // The old store holds its own copy of the directory, so it must be dropped for the new ui to
    // take effect.
    store_.reset();
    write(c.file, c.data, c.mode);
    Json answer = get();
    EXPECT_EQ(error(answer), "progress_unavailable") << c.name;
    EXPECT_EQ(answer["progress"], nullptr) << c.name;
    EXPECT_EQ(answer["autoPrompt"], true) << c.name;
    EXPECT_EQ(answer["issues"], Json::array({"progress_unavailable"})) << c.name;
    EXPECT_TRUE(store().autoPrompt()) << c.name;
    // The action and revision are valid, so the failure can only come from loading.
    EXPECT_EQ(error(update("resume-assistant", 1)), "progress_unavailable") << c.name;
    if (std::string(c.file) == "setup-v2.json") {
      EXPECT_EQ(read(c.file), c.data) << c.name;  // left as it was
    }
  }
}

TEST_F(ProgressTest, UpdatesReplayConflictAndActions) {
  get();
  std::string id = safedir::newUuid();
  Json first = update("complete-input", 1, id);
  EXPECT_EQ(revision(first), 2);
  EXPECT_EQ(update("complete-input", 1, id), first);  // replayed, not written again
  // Revision 2 is the current one, so it is the reused id with a different payload that gets
  // refused.
  EXPECT_EQ(error(update("complete-input", 2, id)), "invalid_request");
  // A new id gets past the cache, and then revision 1 is stale against the stored 2.
  EXPECT_EQ(error(update("complete-input", 1)), "conflict");

  Json deferred = update("defer-assistant", 2);
  EXPECT_EQ(deferred["progress"]["assistantDeferred"], true);
  EXPECT_FALSE(store().autoPrompt());
  // The revisions so far: input completed 1 to 2, deferred 2 to 3, resumed 3 to 4.
  EXPECT_EQ(revision(update("resume-assistant", 3)), 4);
  EXPECT_EQ(revision(update("resume-assistant", 4)), 4);  // unchanged: not written
  EXPECT_TRUE(store().autoPrompt());

  checks.assistant = "unknown";
  // Each attempt uses a new id; a repeated one would replay the first refusal instead of reading
  // the changed verdict.
  EXPECT_EQ(error(update("complete-assistant", 4)), "status_unknown");
  checks.assistant = "incomplete";
  EXPECT_EQ(error(update("complete-assistant", 4)), "prerequisite_failed");
  EXPECT_EQ(read("setup.json"), "<none>");
  checks.assistant = "passed";
  // The two refusals left the revision at 4, so this success makes it 5.
  EXPECT_EQ(revision(update("complete-assistant", 4)), 5);
  EXPECT_EQ(read("setup.json"), R"({"completed":true})");
}

TEST_F(ProgressTest, DeferNeedsInputAndLegacyMarkerStays) {
  get();
  EXPECT_EQ(error(update("defer-assistant", 1)), "prerequisite_failed");
  write("setup.json", R"({"completed":false})", 0644);
  // The refused deferral wrote nothing, so revision 1 is still the one to expect.
  update("complete-input", 1);
  EXPECT_EQ(revision(update("complete-assistant", 2)), 3);
  EXPECT_EQ(read("setup.json"), R"({"completed":false})");  // an existing marker is left alone
}

TEST_F(ProgressTest, RevisionLimitAndWriterInBetween) {
  write("setup-v2.json",
        R"({"assistantCompleted":false,"assistantDeferred":false,"inputCompleted":false,"legacyCompleted":false,"revision":9007199254740991,"schema":2})");
  // The expected revision matches the stored one, so the request passes the conflict test and
  // stops at the revision limit.
  EXPECT_EQ(error(update("complete-input", 9007199254740991)), "save_failed");

  // Another writer replaces the file after the store has loaded it.
  write("setup-v2.json",
        R"({"assistantCompleted":false,"assistantDeferred":false,"inputCompleted":false,"legacyCompleted":false,"revision":1,"schema":2})");
  // Their file also has revision 1, so only the comparison of the file itself can reveal the other
  // writer.
  const std::string theirs =
      R"({"assistantCompleted":false,"assistantDeferred":true,"inputCompleted":true,"legacyCompleted":false,"revision":1,"schema":2})";
  // A separate store is needed because the fixture's own has no beforeWrite hook.
  SetupProgressStore racing({.directory = ui,
                             .checks = [&] { return checks; },
                             .clock = [this] { return now; },
                             .beforeWrite = [&] { write("setup-v2.json", theirs); }});
  Json answer = racing.update(Json{{"t", "host.setup.update"}, {"id", 2}, {"requestId", safedir::newUuid()},
                                   {"expectedRevision", 1}, {"action", "complete-input"}});
  EXPECT_EQ(error(answer), "conflict");
  EXPECT_EQ(read("setup-v2.json"), theirs);
}

TEST_F(ProgressTest, BusyAfterThirtyTwoUpdates) {
  get();
  std::string first = safedir::newUuid();
  // Nothing is deferred, so these updates change no flag and revision 1 stays right for all of
  // them.
  Json kept = update("resume-assistant", 1, first);
  // The loop adds 31 requests to the first, which makes 32 and fills the cache.
  for (int i = 1; i < 32; ++i) update("resume-assistant", 1);
  EXPECT_EQ(error(update("resume-assistant", 1)), "busy");
  EXPECT_EQ(update("resume-assistant", 1, first), kept);
  // All entries were saved at 5000, so moving the clock on by 600000 ms expires them together and
  // makes room again.
  now += 600'000;
  EXPECT_EQ(update("resume-assistant", 1)["ok"], true);
}

}  // namespace
}  // namespace quornell::setupprogress
