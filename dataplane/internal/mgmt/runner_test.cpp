/*
 * Checks the text helpers directly and runFor against real child processes played by a scripted
 * fake command line. SetCommands gives the fake a JSON object that maps a subcommand to its
 * behaviour, and Runs returns the arguments it was started with. Tests of the 15 s delays use
 * TimedRun, which puts runFor on another thread with a fake clock. There the order matters: a test
 * first waits for a line from the child or for pending timers, and only then advances the clock,
 * or the time would pass before the timer it is meant for exists.
 */
#include "dataplane/internal/mgmt/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "dataplane/internal/mgmt/fake_cli_fixture.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::mgmt {
namespace {

using namespace std::chrono_literals;
using testing::FakeCli;

// The arguments hold the real characters and the wanted texts the shell form, so the doubled
// backslashes belong to C++ and not to the result.
TEST(QuoteAllTest, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"start", "--root", "/a b"}, "start --root '/a b'"},
      {{"it's"}, "'it'\\''s'"},
      {{""}, "''"},
      {{"a\tb", "$HOME", "`x`", "\"q\"", "back\\slash"}, "'a\tb' '$HOME' '`x`' '\"q\"' 'back\\slash'"},
      {{"/plain/path-1.2_x", "--source"}, "/plain/path-1.2_x --source"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteAll(c.args), c.want);
}

TEST(CommandErrorTest, Texts) {
  EXPECT_EQ((CommandError{"quornell-sync init --root /r", "x"}).Error(), "x\n（等价命令：quornell-sync init --root /r）");
  EXPECT_EQ((CommandError{"quornell-sync init --root /r", ""}).Error(), "command failed: quornell-sync init --root /r");
  // The marker depends on the phrase occurring anywhere in Detail, here after "open: ".
  EXPECT_EQ((CommandError{"c", "open: schema lock unavailable"}).Error(),
            "[schema_lock_busy] open: schema lock unavailable\n（等价命令：c）");
  EXPECT_TRUE(base::is(CommandError{"c", "d"}.ToError(), kErrCommandFailed));
}

TEST(ModelProgressTest, ParsesProgressLinesOnly) {
  auto full = parseModelProgress("[2/6] model.safetensors 12.5 MiB / 448 MiB");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->file, "model.safetensors");
  EXPECT_EQ(full->fileNumber, 2);
  EXPECT_EQ(full->fileCount, 6);
  EXPECT_DOUBLE_EQ(full->doneMiB, 12.5);
  EXPECT_DOUBLE_EQ(full->totalMiB, 448);
  auto no_total = parseModelProgress("[1/6] config.json 0.1 MiB");
  ASSERT_TRUE(no_total);
  EXPECT_DOUBLE_EQ(no_total->totalMiB, 0);
  // Compares the whole dump, so the names, their order and the form of the numbers are fixed too;
  // a missing total is written as 0.0, not left out.
  EXPECT_EQ(no_total->ToJson().dump(), R"({"file":"config.json","fileNumber":1,"fileCount":6,"doneMiB":0.1,"totalMiB":0.0})");
  // Refused in turn for having no counter, a trailing space, a space in the file name, a counter
  // that isn't a number, a point without decimals, and a number too large for int64_t.
  for (const char* other : {"downloading...", "[1/6] config.json 0.1 MiB ", "[1/6] a b 1 MiB", "[x/6] a 1 MiB",
                            "[1/6] a 1. MiB", "[99999999999999999999/1] a 1 MiB"}) {
    EXPECT_FALSE(parseModelProgress(other)) << other;
  }
}

TEST(LineWriterTest, SplitsAcrossWritesAndDropsCarriageReturns) {
  std::vector<std::string> lines;
  lineWriter w([&](std::string_view l) { lines.emplace_back(l); });
  // Four bytes are taken but only "a" is delivered; "b" waits for the next write.
  EXPECT_EQ(w.Write("a\r\nb"), 4u);
  // Completes "bc", losing both carriage returns, then gives an empty line. "last" has no newline
  // and stays pending.
  w.Write("c\r\r\n\nlast");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "bc", ""}));
  // A partial line beyond the capture limit is dropped; what follows its end is a line of its own.
  w.Write(std::string(kCaptureLimit + 1, 'z'));
  w.Write("tail\n");
  // The pending "last" went away together with the z's, so nothing precedes "tail".
  EXPECT_EQ(lines.back(), "tail");
}

TEST(LimitedBufferTest, KeepsTheFirstBytes) {
  limitedBuffer b(4);
  EXPECT_EQ(b.Write("abc"), 3u);
  // One byte of room is left, so only "d" is kept, yet the write reports 4.
  EXPECT_EQ(b.Write("defg"), 4u);
  EXPECT_EQ(b.str(), "abcd");
}

class RunForTest : public ::testing::Test {
 protected:
  testsupport::TempDir root_{"sync root "};  // a data root with a space
  FakeCli cli_;
  // Built from cli_ and root_, so it has to be declared after both.
  Runner runner_{.binary = cli_.binary(), .root = root_.path()};
};

TEST_F(RunForTest, SuccessNamesTheCommandAndKeepsTheOutput) {
  auto run = runner_.runFor(base::Context::background(), kCommandLimit, {}, {"start"});
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.command, "quornell-sync start --root '" + root_.path() + "'");
  EXPECT_EQ(run.output, "start ok\n");
  // The child gets the root without quotes; quoting belongs to the command text alone.
  EXPECT_EQ(cli_.Runs(), (std::vector<std::vector<std::string>>{{"start", "--root", root_.path()}}));
}

// The cases cover standard output as the fallback, standard error winning over it, the lock
// marker, and a child that says nothing.
TEST_F(RunForTest, FailuresAsCommandErrors) {
  struct Case {
    std::string step;
    std::string want;  // the error text before the equivalent command, or "" for "command failed: "
  } cases[] = {
      {R"({"stdout":"x","exit":1})", "x"},
      {R"({"stdout":"ignored","stderr":"bad root","exit":2})", "bad root"},
      {R"({"stderr":"open store: schema lock unavailable","exit":1})",
       "[schema_lock_busy] open store: schema lock unavailable"},
      {R"({"exit":1})", ""},
  };
  for (const auto& c : cases) {
    // Wraps the step under the subcommand, for example {"init":{"exit":1}}.
    cli_.SetCommands(R"({"init":)" + c.step + "}");
    auto run = runner_.runFor(base::Context::background(), kCommandLimit, {}, {"init"});
    ASSERT_FALSE(run.status) << c.step;
    EXPECT_TRUE(base::is(run.status.error(), kErrCommandFailed));
    std::string want = c.want.empty() ? "command failed: " + run.command : c.want + "\n（等价命令：" + run.command + "）";
    EXPECT_EQ(run.status.error().message(), want);
  }
}

TEST_F(RunForTest, RefusesRelativePathsBeforeStarting) {
  // The empty path must be caught before its first character is looked at. The third case needs an
  // absolute binary to get as far as the root check.
  for (auto [binary, root, want] : {std::tuple{"quornell-sync", "/r", "quornell-sync executable path must be absolute"},
                                    std::tuple{"", "/r", "quornell-sync executable path must be absolute"},
                                    std::tuple{"/bin/true", "rel", "data root must be absolute"}}) {
    Runner r{.binary = binary, .root = root};
    auto run = r.runFor(base::Context::background(), 1s, {}, {"start"});
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().message(), want);
  }
}

TEST_F(RunForTest, CapturesTheFirst256KiBAndDeliversLines) {
  // 307200 bytes are 300 KiB, which is 44 KiB beyond the capture limit, so the run has to succeed
  // although output is dropped.
  cli_.SetCommands(R"({"model-install":{"lines":["[1/6] config.json 0.1 MiB\r","plain"],"stdoutBytes":307200}})");
  std::vector<std::string> lines;
  auto run = runner_.runFor(base::Context::background(), kModelInstallLimit,
                            [&](std::string_view l) { lines.emplace_back(l); }, {"model-install"});
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.output.size(), kCaptureLimit);
  // The capture keeps the carriage return that the callback's line loses: 25 characters, "\r\n",
  // then "plain\n" make 33.
  EXPECT_EQ(run.output.substr(0, 33), "[1/6] config.json 0.1 MiB\r\nplain\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"[1/6] config.json 0.1 MiB", "plain"}));
}

// Runs the command on a thread with a fake clock; the test moves the clock once the fake has said what it
// waits for.
struct TimedRun {
  base::FakeClock clock;
  std::future<CommandRun> done;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void Start(const Runner& base_runner, std::vector<std::string> args, std::chrono::seconds limit) {
    Runner r = base_runner;
    // Only the copy gets the fake clock; the fixture's runner stays on the system clock. The
    // TimedRun must outlive the run, which uses this pointer.
    r.clock = &clock;
    // A deferred launch would start the run only at done.get(), and the waits before it could not
    // be met.
    done = std::async(std::launch::async, [this, r, args, limit] {
      return r.runFor(base::Context::background(), limit,
                      [this](std::string_view l) {
                        // The callback runs on the async thread while WaitLine reads the same
                        // vector from the test's thread.
                        std::lock_guard lock(mu);
                        lines.emplace_back(l);
                        cv.notify_all();
                      },
                      args);
    });
  }
  // Waits (120 s at most) until the child has written `line`.
  bool WaitLine(const std::string& line) {
    std::unique_lock lock(mu);
    // The predicate also finds a line that came before the wait began. The 120 s are real time,
    // not the fake clock's.
    return cv.wait_for(lock, 120s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};

TEST_F(RunForTest, ChildIgnoringSigintIsKilledAfterTheGrace) {
  cli_.SetCommands(R"({"stop":{"ignoreSigint":true}})");
  TimedRun t;
  t.Start(runner_, {"stop"}, 180s);
  // Output from the child proves that the limit is already set on the fake clock; advancing sooner
  // could leave the full 180 s still to run.
  ASSERT_TRUE(t.WaitLine("ready"));
  t.clock.advance(180s);  // the limit: SIGINT, which the child shrugs off
  ASSERT_TRUE(t.WaitLine("sigint ignored"));
  ASSERT_TRUE(t.clock.wait_pending(2));  // the kill and the pipe-closing timers
  // The child is alive and the fake clock stands still, so nothing can end the run yet.
  EXPECT_NE(t.done.wait_for(0s), std::future_status::ready);
  // One step makes both timers due, as both were armed at the interruption.
  t.clock.advance(kKillGrace);
  auto run = t.done.get();
  ASSERT_FALSE(run.status);
  // The limit's own cause is returned here, not a CommandError, although the child was killed.
  EXPECT_TRUE(base::is(run.status.error(), base::kErrDeadline)) << run.status.error().message();
  EXPECT_NE(run.output.find("sigint ignored\n"), std::string::npos) << run.output;
}

TEST_F(RunForTest, GrandchildHoldingThePipesDoesNotHoldTheCall) {
  cli_.SetCommands(R"({"ocr-install":{"stdout":"installed\n","grandchild":true}})");
  TimedRun t;
  t.Start(runner_, {"ocr-install"}, 180s);
  ASSERT_TRUE(t.clock.wait_pending(2));  // the limit, and the pipe timer armed once the child exited
  // Moves 15 s of the 180 s, so the pipes are given up while the limit is still far off. The
  // child's exit code of 0 then decides the result.
  t.clock.advance(kKillGrace);
  auto run = t.done.get();
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.output, "installed\n");
}

TEST_F(RunForTest, CallerCancellationInterruptsTheChild) {
  cli_.SetCommands(R"({"restart":{"hang":true}})");
  auto ctx = base::Context::background().child();
  auto run = runner_.runFor(ctx, kCommandLimit,
                            [&](std::string_view l) {
                              // Runs on the thread that is inside runFor, which notices the
                              // cancellation at the next turn of its loop. No second thread or
                              // fake clock is needed.
                              if (l == "ready") ctx.cancel();
                            },
                            {"restart"});
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(base::is(run.status.error(), base::kErrCanceled)) << run.status.error().message();
}

TEST(FindSyncBinaryTest, FirstAbsoluteExecutableCandidate) {
  testsupport::TempDir dir("find-sync-");
  auto make = [&](const std::string& name, mode_t mode) {
    std::string path = dir.file(name);
    testsupport::replace_file(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), mode);
    return path;
  };
  std::string hinted = make("hinted", 0755), plain = make("plain", 0644);
  ::mkdir(dir.file("self").c_str(), 0700);
  ::mkdir(dir.file("bin").c_str(), 0700);
  std::string self = make("self/quornell-sync", 0755), on_path = make("bin/quornell-sync", 0755);

  // The hint is accepted first, so the unusable env entry has no effect.
  EXPECT_EQ(FindSyncBinary(SyncSearch{.hint = hinted, .env = plain}).value_or(""), hinted);
  // A relative $QUORNELL_SYNC, like a file without an execute bit, is passed over.
  EXPECT_EQ(FindSyncBinary(SyncSearch{.hint = plain, .env = "quornell-sync", .self_dir = dir.file("self")}).value_or(""),
            self);
  // With no hint and a relative env entry the search falls to path_var, where the missing first
  // directory is passed over.
  EXPECT_EQ(FindSyncBinary(SyncSearch{.env = "bin/quornell-sync", .path_var = "/nonexistent:" + dir.file("bin")})
                .value_or(""),
            on_path);
  // A directory is absolute and normally has execute bits, so it is refused only because it isn't
  // a regular file.
  auto none = FindSyncBinary(SyncSearch{.hint = dir.path(), .path_var = "/nonexistent"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "找不到 quornell-sync；请把管理程序放在与它相同的目录，或设置 QUORNELL_SYNC 为绝对路径");
}

}  // namespace
}  // namespace quornell::mgmt
