#include "host/child/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "shared/testsupport/log_detour.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::child {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

off_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class ChildTest : public ::testing::Test {
 protected:
  Child::Options options(std::string script, bool unlimited = false) {
    return Child::Options{
        .name = "assistant",
        .unlimitedRetry = unlimited,
        .errorLog = dir_.file("logs/err.log"),
        .make = [this, script] {
          ++makes_;
          return ProcessSpec{"/bin/sh", {"-c", script}};
        },
        .clock = &clock_,
        .log = [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string last_line() {
    auto all = lines();
    return all.empty() ? "" : all.back();
  }
  // Waits until the started process has ended by itself (without noticing it for the Child).
  void wait_ended(Child& child) {
    ASSERT_TRUE(testsupport::wait_until([&] { return !child.running(); }));
  }

  testsupport::TempDir dir_;
  base::FakeClock clock_;
  int makes_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ChildTest, QuickExitsBackOffAndAreGivenUpAfterFive) {
  Child child(options("exit 3"));
  EXPECT_EQ(child.pid(), 0);
  child.ensure();  // a fresh child starts at once
  ASSERT_EQ(makes_, 1);
  for (auto wait : {1s, 2s, 4s, 8s}) {
    wait_ended(child);
    child.ensure();  // notices the exit, not yet due again
    EXPECT_EQ(makes_, int(child.failures()));
    EXPECT_TRUE(last_line().starts_with("child_exit name=assistant code=3 ran=0 failures="));
    clock_.advance(wait - 1ms);
    child.ensure();
    EXPECT_EQ(makes_, int(child.failures()));
    clock_.advance(1ms);
    child.ensure();
    EXPECT_EQ(makes_, int(child.failures()) + 1) << "after " << wait.count() << " s";
  }
  wait_ended(child);
  child.ensure();
  EXPECT_EQ(child.failures(), 5);
  EXPECT_TRUE(child.givenUp());
  EXPECT_EQ(last_line(), "child_given_up name=assistant retry_in=300");
  clock_.advance(1min);
  child.ensure();
  EXPECT_EQ(makes_, 5);  // no sixth start within the long back-off
  EXPECT_EQ(child.retryIn(), std::chrono::nanoseconds(4min));
  child.retryNow();
  EXPECT_FALSE(child.givenUp());
  EXPECT_EQ(child.retryIn(), std::nullopt);
  child.ensure();
  EXPECT_EQ(makes_, 6);
  EXPECT_EQ(lines().front().substr(0, 27), "child_start name=assistant ");
}

// Given up, a child is tried again on its own long back-off; each try that ends quickly doubles the wait up
// to 30 min, and a try that runs long starts the count afresh.
TEST_F(ChildTest, GivenUpChildIsTriedAgainOnALongBackoff) {
  Child child(options("exit 1"));
  auto give_up = [&] {
    child.ensure();
    for (auto wait : {1s, 2s, 4s, 8s}) {
      wait_ended(child);
      child.ensure();
      clock_.advance(wait);
      child.ensure();
    }
    wait_ended(child);
    child.ensure();
    ASSERT_TRUE(child.givenUp());
  };
  give_up();
  for (auto wait : {5min, 10min, 20min, 30min, 30min}) {
    ASSERT_TRUE(child.givenUp());
    EXPECT_EQ(child.retryIn(), std::chrono::nanoseconds(wait));
    int before = makes_;
    clock_.advance(wait - 1ms);
    child.ensure();
    EXPECT_EQ(makes_, before) << wait.count() << " min";
    clock_.advance(1ms);
    EXPECT_EQ(child.retryIn(), std::chrono::nanoseconds::zero());
    child.ensure();
    EXPECT_EQ(makes_, before + 1) << wait.count() << " min";
    EXPECT_EQ(lines().end()[-2], "child_retry name=assistant");
    EXPECT_FALSE(child.givenUp()) << "while its try runs";
    wait_ended(child);
    child.ensure();  // a quick end gives it up again at once
  }

  // A try that runs longer than 30 s counts as a new first failure, and the next give-up waits 5 min again.
  Child::Options o = options("exec sleep 1000");
  Child slow(std::move(o));
  for (int i = 0; i < 5; ++i) {
    slow.ensure();
    ASSERT_EQ(::kill(slow.pid(), SIGKILL), 0);
    wait_ended(slow);
    slow.ensure();
    clock_.advance(8s);
  }
  ASSERT_TRUE(slow.givenUp());
  clock_.advance(*slow.retryIn());
  slow.ensure();
  ASSERT_TRUE(slow.running());
  clock_.advance(31s);
  ASSERT_EQ(::kill(slow.pid(), SIGKILL), 0);
  wait_ended(slow);
  slow.ensure();
  EXPECT_EQ(slow.failures(), 1);
  EXPECT_FALSE(slow.givenUp());
}

TEST_F(ChildTest, UnlimitedRetryGoesOnEveryEightSeconds) {
  Child child(options("exit 0", /*unlimited=*/true));
  child.ensure();
  for (int i = 0; i < 7; ++i) {
    wait_ended(child);
    child.ensure();
    clock_.advance(8s);
    child.ensure();
  }
  EXPECT_EQ(makes_, 8);
  EXPECT_EQ(child.failures(), 7);
  EXPECT_FALSE(child.givenUp());
}

TEST_F(ChildTest, LongRunResetsFailuresAndSignalsAreLogged) {
  Child child(options("exec sleep 1000"));
  // Runs ended by a signal after 30 s, 30 s and 30.5 s: the first two are short, the last resets.
  struct Run {
    std::chrono::milliseconds length;
    int64_t failures;
  } runs[] = {{30s, 1}, {30s, 2}, {30500ms, 1}};
  for (const auto& run : runs) {
    child.ensure();
    ASSERT_TRUE(child.running());
    clock_.advance(run.length);
    EXPECT_EQ(child.runningFor(), std::chrono::nanoseconds(run.length));
    ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
    wait_ended(child);
    child.ensure();
    EXPECT_EQ(last_line(), "child_exit name=assistant code=" + std::to_string(SIGUSR1) +
                               " ran=30 failures=" + std::to_string(run.failures));
    clock_.advance(8s);
  }
}

TEST_F(ChildTest, StopKillsAChildIgnoringTermAndEndOfInput) {
  Child child(options("trap '' TERM; echo ready >&2; exec sleep 1000"));
  child.ensure();
  ASSERT_TRUE(testsupport::wait_until([&] { return slurp(dir_.file("logs/err.log")) == "ready\n"; }));
  EXPECT_TRUE(child.stop(SIGTERM, 300ms));
  EXPECT_EQ(last_line(), "child_killed name=assistant");
  EXPECT_EQ(child.pid(), 0);
  child.ensure();  // the stop is not counted: due at once again
  EXPECT_EQ(child.failures(), 0);
  EXPECT_EQ(makes_, 2);
  // A child that ends at the end of its input stops without a kill or a signal.
  Child reader(options("read x; exit 0"));
  reader.ensure();
  EXPECT_TRUE(reader.stop(std::nullopt, 10s));
  EXPECT_NE(last_line(), "child_killed name=assistant");
  EXPECT_TRUE(reader.stop(std::nullopt, 10s));  // nothing held
}

TEST_F(ChildTest, ErrorLogRotatesOnlyPastOneMebibyte) {
  std::string log = dir_.file("logs/err.log");
  Child child(options("echo hi >&2"));
  child.ensure();  // makes the folder and an empty file
  wait_ended(child);
  ASSERT_TRUE(testsupport::replace_file(log, std::string(size_t(kMaxErrorLog), 'x')));
  child.ensure();
  clock_.advance(1s);
  child.ensure();  // exactly 1,048,576 bytes: kept and appended to
  wait_ended(child);
  EXPECT_EQ(size_of(log), kMaxErrorLog + 3);
  child.ensure();
  clock_.advance(2s);
  child.ensure();  // one byte over: deleted and made again
  wait_ended(child);
  EXPECT_EQ(slurp(log), "hi\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An error log that leads elsewhere, made before the first start or swapped in before a restart, is never
// written through: the child still starts, with its standard error on the null device.
TEST_F(ChildTest, ErrorLogThatLeadsElsewhereIsNotWritten) {
  for (const auto& detour : testsupport::log_detours()) {
    SCOPED_TRACE(detour.name);
    testsupport::TempDir dir("child-log-");
    const std::string log = dir.file("Library/Logs/quornell/data-service.log");
    testsupport::LogDetourScene scene(dir, log);
    Child::Options o = options("echo hi >&2");
    o.errorLog = log;
    Child child(std::move(o));
    if (detour.after_first_line) {
      child.ensure();
      wait_ended(child);
      ASSERT_EQ(scene.log_text(), "hi\n");
      child.ensure();  // notices the exit
      clock_.advance(kMaxBackoff);
    }
    ASSERT_TRUE(scene.apply(detour));
    const size_t starts = lines().size();
    child.ensure();
    ASSERT_GT(lines().size(), starts);
    EXPECT_TRUE(last_line().starts_with("child_start name=assistant pid=")) << last_line();
    wait_ended(child);
    EXPECT_TRUE(scene.victim_untouched());
  }
}

TEST_F(ChildTest, FailedLaunchCountsWithTheSameBackoff) {
  Child::Options o = options("");
  o.make = [] { return ProcessSpec{"/nonexistent/program", {}}; };
  Child child(std::move(o));
  child.ensure();
  EXPECT_EQ(last_line(), "child_spawn_failed name=assistant failures=1");
  clock_.advance(999ms);
  child.ensure();
  EXPECT_EQ(lines().size(), 1u);
  clock_.advance(1ms);
  child.ensure();
  EXPECT_EQ(last_line(), "child_spawn_failed name=assistant failures=2");
  // Failed launches give it up like quick exits, with the same long back-off.
  for (auto wait : {2s, 4s, 8s}) {
    clock_.advance(wait);
    child.ensure();
  }
  EXPECT_TRUE(child.givenUp());
  EXPECT_EQ(last_line(), "child_given_up name=assistant retry_in=300");
  clock_.advance(5min);
  child.ensure();
  EXPECT_EQ(last_line(), "child_given_up name=assistant retry_in=600");
}

}  // namespace
}  // namespace quornell::child
