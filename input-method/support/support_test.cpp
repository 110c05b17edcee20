/*
 * Exercises the log, the paths, the crash guard and the window queries, mostly against real files
 * in a temporary folder that belongs to the one test. File contents and permission bits are read
 * back from disk, so the tests see what another process would see. Where exact times matter a
 * FakeClock supplies them, and a JSON scene file stands in for the window system.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "input-method/platform/window_server.h"
#include "input-method/support/crash_guard.h"
#include "input-method/support/environment.h"
#include "input-method/support/log.h"
#include "input-method/support/paths.h"
#include "shared/base/files.h"
#include "shared/testsupport/log_detour.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::support {
namespace {

// Gives 0 when stat() fails, so a missing file fails a comparison with 0700 or 0600. The mask
// keeps the set-id and sticky bits, so a stray one would show up as well.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The placeholder makes a file that cannot be read differ from an empty one in a failure message.
std::string read(const std::string& path) { return base::read_file(path, 1 << 20).value_or("<missing>"); }

TEST(Log, DeletedFolderComesBackPrivateAndLinesAreAppended) {
  testsupport::TempDir dir("im-log-");
  const Paths paths(dir.path());
  // The Unix time is midnight UTC; the offset of 3600 seconds makes it 01:00 local time and
  // 5,000,000 ns are the 5 ms of the stamp.
  base::FakeClock clock(base::Time::from_unix(1'704'067'200, 5'000'000).in_offset(3600));  // 01:00:00.005
  Log log(paths.logFile(), clock);
  log.line("launched v1");
  log.flush();
  EXPECT_EQ(read(paths.logFile()), "01:00:00.005 launched v1\n");
  EXPECT_EQ(mode_of(base::dir_name(paths.logFile())), 0700u);
  EXPECT_EQ(mode_of(paths.logFile()), 0600u);

  // The folder goes away while the Log is alive. The lines that follow can reach the path again
  // only because the file is opened anew for each line.
  ASSERT_EQ(std::system(("rm -rf '" + base::dir_name(paths.logFile()) + "'").c_str()), 0);
  // 0.005 s plus 1.5 s gives 1.505 s. The fake clock stands still between the next two lines, so
  // both carry the same stamp.
  clock.advance(std::chrono::milliseconds(1500));
  log.line("first after delete");
  log.line("second");
  log.flush();
  EXPECT_EQ(read(paths.logFile()), "01:00:01.505 first after delete\n01:00:01.505 second\n");
  EXPECT_EQ(mode_of(base::dir_name(paths.logFile())), 0700u);
  EXPECT_EQ(mode_of(paths.logFile()), 0600u);
}

// A log path that leads elsewhere, from the start or swapped in while the input method runs, is never
// written through; the line is lost and the next one on a sound path makes the log again.
TEST(Log, APathThatLeadsElsewhereIsNotWritten) {
  // A fresh folder, scene and log for each detour keep one case from affecting the next.
  for (const auto& detour : testsupport::log_detours()) {
    SCOPED_TRACE(detour.name);
    testsupport::TempDir dir("im-log-");
    const Paths paths(dir.path());
    testsupport::LogDetourScene scene(dir, paths.logFile());
    Log log(paths.logFile());
    if (detour.after_first_line) {
      log.line("launched");
      // The first line has to be on disk before the path is swapped; without the flush the writer
      // might still be handling it when the detour is applied.
      log.flush();
      ASSERT_TRUE(scene.log_text().ends_with(" launched\n"));
    }
    ASSERT_TRUE(scene.apply(detour));
    log.line("ime_connected");
    // The flush returns for a lost line too, and it ensures the write attempt is over before the
    // victim is examined.
    log.flush();
    EXPECT_TRUE(scene.victim_untouched());
  }
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  testsupport::TempDir dir("im-log-");
  // The folder "x" does not exist yet, so the first line written has to create it.
  const std::string path = dir.file("x/input-method.log");
  {
    Log log(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 50; ++i) log.line("t" + std::to_string(t) + " i" + std::to_string(i));
      });
    }
    // The threads use the log by reference, so they are joined before the inner scope destroys it.
    for (auto& th : threads) th.join();
  }  // the destructor writes what is queued
  const std::string text = read(path);
  // Four threads with 50 lines each make 200 line feeds; a smaller number would mean the
  // destructor dropped queued lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    // The stamp "HH:MM:SS.mmm" fills positions 0 to 11, so the blank is at 12 and the "t" of the
    // message at 13. Two lines run together would break this pattern.
    EXPECT_EQ(line.size() > 13 && line[12] == ' ' && line[13] == 't', true) << line;
  }
}

TEST(Paths, LocationsUnderHome) {
  const Paths p("/h");
  EXPECT_EQ(p.userData(), "/h/Library/Application Support/quornell/rime");
  EXPECT_EQ(p.logDir(), "/h/Library/Logs/quornell");
  EXPECT_EQ(p.rimeLogDir(), "/h/Library/Logs/quornell/rime");
  EXPECT_EQ(p.socket(), "/h/Library/Application Support/quornell/run/ime.sock");
  EXPECT_EQ(p.launchMarker(), "/h/Library/Application Support/quornell/rime/.quornell-launch");
  EXPECT_EQ(p.logFile(), "/h/Library/Logs/quornell/input-method.log");

  testsupport::TempDir dir("im-paths-");
  const std::string deep = dir.file("a/b/c");
  EXPECT_TRUE(Paths::ensurePrivateDir(deep));
  // The folder is loosened on purpose, to show that a second call repairs an existing folder as
  // well as creating a missing one.
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  EXPECT_TRUE(Paths::ensurePrivateDir(deep));
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_EQ(mode_of(dir.file("a")), 0700u);
  ASSERT_TRUE(base::atomic_write(dir.file("file"), "x"));
  // A regular file in the folder's place is a failure and is not replaced.
  EXPECT_FALSE(Paths::ensurePrivateDir(dir.file("file")));
  // Only the end is compared, because the prefix depends on where the test program was built.
  EXPECT_TRUE(bundledRimeDir().ends_with("/share/quornell-input-method/rime"));
}

// The engine's folders come out private; with the log folder a link to another folder nothing is made in
// the link's target, and with the log folder sound again its mode is repaired and librime's folder made.
TEST(Paths, EngineFoldersAreNeverMadeThroughALinkedLogFolder) {
  testsupport::TempDir dir("im-paths-");
  const Paths paths(dir.path());
  const std::string elsewhere = dir.file("elsewhere");
  // The link's target is a valid, empty private folder, so the refusal must come from the link
  // itself and not from a bad target.
  ASSERT_TRUE(base::ensure_private_dir(elsewhere));
  // The parents are made beforehand because symlink() does not create them.
  ASSERT_TRUE(base::make_dirs(dir.file("Library/Logs")));
  ASSERT_EQ(::symlink(elsewhere.c_str(), paths.logDir().c_str()), 0);
  paths.prepareEngineDirs();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // The user data folder is still made: the two steps of prepareEngineDirs() do not depend on each
  // other.
  EXPECT_EQ(mode_of(paths.userData()), 0700u);

  // unlink() removes the link and leaves its target alone. The real folder that follows starts at
  // 0755, so the 0700 expected below shows a repair.
  ASSERT_EQ(::unlink(paths.logDir().c_str()), 0);
  ASSERT_EQ(::mkdir(paths.logDir().c_str(), 0755), 0);
  paths.prepareEngineDirs();
  EXPECT_EQ(mode_of(paths.logDir()), 0700u);
  EXPECT_EQ(mode_of(paths.rimeLogDir()), 0700u);
}

TEST(CrashGuard, ParseReadsWhatItCanAndNothingElse) {
  using M = CrashGuard::Marker;
  // Each case pairs a text with the marker it must give; what cannot be read leaves the default of
  // 0 and unhealthy. The case "count=\n=3\nhealthy\n" combines an empty value, an empty key and a
  // line without an equals sign, and all three are skipped.
  const std::vector<std::pair<std::string, M>> cases{
      {"count=2\nhealthy=0\n", {2, false}},
      {"count=0\nhealthy=1\n", {0, true}},
      {"count=-5\n", {0, false}},
      {"count=abc\n", {0, false}},
      {"count =3\n", {0, false}},  // the key is "count " and is ignored
      {"count==1\n", {0, false}},  // the value "=1" is no integer
      {"count=+4\n", {4, false}},
      {"count=1\ncount=7\n", {7, false}},  // the later line wins
      {"healthy=true\n", {0, false}},
      {"\n\nhealthy=1", {0, true}},
      {"count=\n=3\nhealthy\n", {0, false}},
      {"count=99999999999999999999\n", {0, false}},  // does not fit
      {"count=9223372036854775807\n", {std::numeric_limits<int64_t>::max(), false}},
  };
  // The text is printed on a failure, since the cases have no names.
  for (const auto& [text, want] : cases) EXPECT_EQ(CrashGuard::parse(text), want) << text;
}

TEST(CrashGuard, CountsUnhealthyLaunchesAndTripsAtThree) {
  testsupport::TempDir dir("im-guard-");
  const Paths paths(dir.path());
  CrashGuard guard(paths.launchMarker());
  EXPECT_EQ(guard.begin(), 0);  // no marker: folder and marker are made
  EXPECT_EQ(read(paths.launchMarker()), "count=0\nhealthy=0\n");
  EXPECT_EQ(mode_of(paths.launchMarker()), 0600u);
  EXPECT_EQ(mode_of(paths.userData()), 0700u);

  // Each further begin() on the same guard acts as another launch, because the count lives in the
  // file and not in the object. The earlier one left "count=0, healthy=0", so this one gives 1.
  EXPECT_EQ(guard.begin(), 1);
  EXPECT_EQ(guard.begin(), 2);
  EXPECT_FALSE(CrashGuard::tripped(2));
  const int64_t count = guard.begin();
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(CrashGuard::tripped(count));
  EXPECT_EQ(read(paths.launchMarker()), "count=3\nhealthy=0\n");

  // A redeploy resets; dying within the healthy time counts one; living through it clears.
  guard.reset();
  // reset() stores 0 as unhealthy, so the next launch counts 1. After markHealthy() below it
  // counts 0, although the stored number is the same.
  EXPECT_EQ(guard.begin(), 1);
  guard.markHealthy();
  EXPECT_EQ(read(paths.launchMarker()), "count=0\nhealthy=1\n");
  EXPECT_EQ(guard.begin(), 0);

  ASSERT_TRUE(base::atomic_write(paths.launchMarker(), "count=9223372036854775807\nhealthy=0\n"));
  EXPECT_EQ(guard.begin(), std::numeric_limits<int64_t>::max());  // saturates
  // The byte 0xff cannot occur in UTF-8, so the whole text is refused before parsing, including
  // its readable second line.
  ASSERT_TRUE(base::atomic_write(paths.launchMarker(), "count=2\xff\nhealthy=0\n"));
  EXPECT_EQ(guard.begin(), 0);  // not UTF-8: a fresh start
}

// The marker's parent is a regular file, so neither the folder nor the marker can be made. The
// calls must still return normally, with the count of a launch that found no marker.
TEST(CrashGuard, WriteFailuresAreIgnored) {
  testsupport::TempDir dir("im-guard-");
  ASSERT_TRUE(base::atomic_write(dir.file("blocker"), "a file where the folder should be"));
  CrashGuard guard(dir.file("blocker/.quornell-launch"));
  EXPECT_EQ(guard.begin(), 0);
  guard.markHealthy();
  EXPECT_EQ(guard.begin(), 0);
}

// The order of the members matters: the window server is given a path inside dir, and env keeps
// references to windows and clock, so each is built before its user and destroyed after it.
class SceneTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"im-scene-"};
  platform::SceneWindowServer windows{dir.file("scene.json")};
  base::FakeClock clock;
  SystemEnvironment env{windows, clock};
  // Replaces the scene while the same window server stays in use, so a test can change the screen
  // between two queries.
  void scene(const std::string& json) { ASSERT_TRUE(base::atomic_write(dir.file("scene.json"), json)); }
};

// The scene holds one larger window for each reason to be skipped: 3000 x 3000 is on layer 3, 2000
// x 2000 belongs to the second process, and 1900 x 1900 has a text as its y. Of the rest, 1200 x
// 800 and 800 x 1200 both cover 960,000 and beat 800 x 600 with 480,000.
TEST_F(SceneTest, WeChatWindowIsTheLargestNormalWindowOfTheFirstWeChat) {
  EXPECT_EQ(env.wechatWindowFrame(), std::nullopt);  // no scene at all
  EXPECT_EQ(env.primaryScreenHeight(), std::nullopt);
  scene(R"({"apps": [{"bundle": "com.tencent.xinWeChat", "pid": 7}, {"bundle": "com.tencent.xinWeChat", "pid": 8}],
    "windows": [{"pid": 7, "layer": 0, "bounds": {"x": 0, "y": 0, "w": 800, "h": 600}},
                {"pid": 7, "layer": 3, "bounds": {"x": 0, "y": 0, "w": 3000, "h": 3000}},
                {"pid": 8, "layer": 0, "bounds": {"x": 0, "y": 0, "w": 2000, "h": 2000}},
                {"pid": 7, "layer": 0, "bounds": {"x": 0, "y": "top", "w": 1900, "h": 1900}},
                {"pid": 7, "layer": 0, "bounds": {"x": 10, "y": 20, "w": 1200, "h": 800}},
                {"pid": 7, "layer": 0, "bounds": {"x": 99, "y": 99, "w": 800, "h": 1200}}],
    "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}}, {"frame": {"x": 1440, "y": 0, "w": 100, "h": 50}}]})");
  EXPECT_EQ(env.wechatWindowFrame(), (platform::Rect{10, 20, 1200, 800}));  // first of equal areas
  // The height comes from the first screen listed; the second is 50 high.
  EXPECT_EQ(env.primaryScreenHeight(), 900);

  scene(R"({"apps": [{"bundle": "com.tencent.xinWeChat", "pid": 7}]})");
  EXPECT_EQ(env.wechatWindowFrame(), std::nullopt);  // no window list
  // The window is still listed under pid 7, but no application has that pid, so nothing links it
  // to the bundle.
  scene(R"({"apps": [], "windows": [{"pid": 7, "layer": 0, "bounds": {"x": 0, "y": 0, "w": 9, "h": 9}}]})");
  EXPECT_EQ(env.wechatWindowFrame(), std::nullopt);  // WeChat not running
}

TEST_F(SceneTest, NowMsFollowsTheWallClockBackwardsToo) {
  clock.set(base::Time::from_unix(1000, 250'000));
  // 1000 s are 1,000,000 ms, and 250,000 ns add a quarter of a millisecond.
  EXPECT_DOUBLE_EQ(env.nowMs(), 1'000'000.25);
  // One second earlier than before: the result must follow the clock down and not hold at its
  // highest value.
  clock.set(base::Time::from_unix(999));
  EXPECT_DOUBLE_EQ(env.nowMs(), 999'000.0);
}

}  // namespace
}  // namespace quornell::im::support
