/*
 * Pins down the exact output of the snapshot types, since other code reads it: the bytes and mode
 * of the state file, the key order of a step, and the strict reading of the assistant's status.
 * Most cases sit in tables that pair an input with the full expected text or fields. The file
 * tests work in a temporary folder.
 */
#include "host/snapshot/snapshot.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::snapshot {
namespace {

using base::Json;

// Dereferences without a check, so it is only for text known to be valid JSON.
Json parse(const std::string& text) { return *base::parse_strict(text); }

TEST(SnapshotTest, StateBytes) {
  // Left at its defaults, to show what a host that has started nothing writes.
  Snapshot idle;
  Snapshot borrowed;
  borrowed.dataService = "borrowed";
  borrowed.dataPhase = "reachable";
  borrowed.dataInitialized = true;
  borrowed.assistant = Json{{"accountLoggedIn", true}};
  borrowed.givenUp = {"assistant", "screen"};
  borrowed.restart = {.state = "failed", .error = "stop_timeout"};
  borrowed.screenRecovery = {.state = "failed", .error = "permission_denied"};
  // The bytes are compared whole, so key order, spacing and missing "error" keys all count. A pid
  // that is not set is written as 0. The borrowed case has "data" at 0 although the service is
  // reachable, because it is not a child of this host.
  struct Case {
    const char* name;
    Snapshot snapshot;
    Pids pids;
    std::string bytes;
  } cases[] = {
      {"idle", idle, {.host = 7},
       R"({"assistant":0,"assistantReachable":false,"data":0,"dataInitialized":false,"dataPhase":"stopped",)"
       R"("dataService":"stopped","givenUp":[],"host":7,"restart":{"includesInputMethod":true,"state":"idle"},)"
       R"("screen":0,"screenRecovery":{"state":"idle"}})"},
      {"borrowed", borrowed, {.host = 7, .assistant = 8, .data = 0, .screen = 9},
       R"({"assistant":8,"assistantReachable":true,"data":0,"dataInitialized":true,"dataPhase":"reachable",)"
       R"("dataService":"borrowed","givenUp":["assistant","screen"],"host":7,)"
       R"("restart":{"error":"stop_timeout","includesInputMethod":true,"state":"failed"},"screen":9,)"
       R"("screenRecovery":{"error":"permission_denied","state":"failed"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(stateBytes(c.snapshot, c.pids), c.bytes) << c.name;
}

TEST(SnapshotTest, StateFileReplacesOlderFileAt0600) {
  testsupport::TempDir dir("qsnap-");
  std::string run = dir.file("run");
  ASSERT_TRUE(base::make_dirs(run));
  std::string path = run + "/host-state.json";
  // The older file is deliberately readable by others, so the test would notice if its mode
  // survived the replacement.
  ASSERT_TRUE(base::atomic_write(path, "old", {.mode = 0644}));
  ASSERT_TRUE(writeStateFile(run, Snapshot{}, {.host = 3}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permission bits along with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto data = base::read_file(path, 1 << 16);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, stateBytes(Snapshot{}, {.host = 3}));
  // The comparison above would also pass if both sides gained a newline, so its absence is checked
  // separately.
  EXPECT_NE(data->back(), '\n');

  std::string fresh = dir.file("a/b/run");  // missing folders are made 0700
  // Two parents are missing as well here, so the call has to create the whole chain.
  ASSERT_TRUE(writeStateFile(fresh, Snapshot{}, {}));
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(SnapshotTest, ScreenReport) {
  // An offline helper keeps its permission word, yet granted() is false because it needs both. The
  // last four rows give no report at all: "screenOnline" is a number, a text or missing, or the
  // status is not an object. There the remaining columns are only fillers.
  struct Case {
    Json status;
    bool present;
    bool online;
    std::string permission;
    bool granted;
  } cases[] = {
      {Json{{"screenOnline", true}, {"screenPermission", "granted"}}, true, true, "granted", true},
      {Json{{"screenOnline", true}, {"screenPermission", "maybe"}}, true, true, "unknown", false},
      {Json{{"screenOnline", true}, {"screenPermission", 1}}, true, true, "unknown", false},
      {Json{{"screenOnline", true}}, true, true, "unknown", false},
      {Json{{"screenOnline", false}, {"screenPermission", "granted"}}, true, false, "granted", false},
      {Json{{"screenOnline", true}, {"screenPermission", "denied"}}, true, true, "denied", false},
      {Json{{"screenOnline", 1}, {"screenPermission", "granted"}}, false, false, "", false},
      {Json{{"screenOnline", "true"}}, false, false, "", false},
      {Json{{"screenPermission", "granted"}}, false, false, "", false},
      {Json::array(), false, false, "", false},
  };
  for (const auto& c : cases) {
    auto report = ScreenReport::of(c.status);
    // Stops the test on a mismatch, because the lines below rely on a report being there whenever
    // one is expected.
    ASSERT_EQ(report.has_value(), c.present) << c.status.dump();
    if (!report) continue;
    EXPECT_EQ(report->online, c.online) << c.status.dump();
    EXPECT_EQ(report->permission, c.permission) << c.status.dump();
    EXPECT_EQ(report->granted(), c.granted) << c.status.dump();
  }
}

TEST(SnapshotTest, StepJsonHasExactlyFiveKeys) {
  // The second step sets no action and must still write the key, as an empty text.
  struct Case {
    Step step;
    std::string json;
  } cases[] = {
      {Step{.id = "disk", .title = "完全磁盘访问", .level = "bad", .detail = "d", .action = "open_disk"},
       R"({"id":"disk","title":"完全磁盘访问","level":"bad","detail":"d","action":"open_disk"})"},
      {Step{.id = "data", .title = "t", .level = "ok", .detail = ""},
       R"({"id":"data","title":"t","level":"ok","detail":"","action":""})"},
  };
  // Compares bytes, so this also fixes the key order as id, title, level, detail, action;
  // stateBytes() sorts its keys, a step does not.
  for (const auto& c : cases) EXPECT_EQ(base::write_canonical(c.step.json()), c.json);
}

TEST(SnapshotTest, AccountLoggedInAndStatusObject) {
  Snapshot s;
  EXPECT_FALSE(s.accountLoggedIn());
  // A text and a number that look true must count as logged out, just like a real false.
  for (Json value : {Json("true"), Json(1), Json(false)}) {
    s.assistant = Json{{"accountLoggedIn", value}};
    EXPECT_FALSE(s.accountLoggedIn()) << value.dump();
  }
  s.assistant = Json{{"accountLoggedIn", true}};
  EXPECT_TRUE(s.accountLoggedIn());
  Json status = statusJson(s);
  // Neither optional is set yet, so their keys must be absent rather than null.
  EXPECT_FALSE(status.contains("dataStartedAgo"));
  EXPECT_EQ(status["accountLoggedIn"], true);
  EXPECT_EQ(status["restart"], parse(R"({"state":"idle","includesInputMethod":true})"));
  EXPECT_FALSE(status.contains("givenUpRetryIn"));
  s.dataStartedAgo = 2.5;
  EXPECT_EQ(statusJson(s)["dataStartedAgo"], 2.5);
  // The retry of a given-up child is in host.status only; host-state.json keeps its eleven keys.
  s.givenUp = {"assistant"};
  s.givenUpRetryIn = 299.5;
  EXPECT_EQ(statusJson(s)["givenUpRetryIn"], 299.5);
  // The snapshot now has both optionals set, and the count must not grow with them.
  EXPECT_EQ(parse(stateBytes(s, {})).size(), 11u);
}

}  // namespace
}  // namespace quornell::snapshot
