/*
 * Tests the service log from its pure parts up to the file. Tables pin the level rules and the
 * rendering of values; the ServiceLogFile fixture then writes through a real descriptor in a
 * temporary directory and compares what the file holds. A fake clock makes those lines
 * predictable.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/servicelog/level.h"
#include "assistant/internal/servicelog/log.h"
#include "assistant/internal/servicelog/service_log.h"
#include "shared/base/clock.h"
#include "shared/base/error.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::servicelog {
namespace {

// Several names hold words of two groups, which is what proves the order: "start_failed" has
// "start" and "fail" and must be an error.
TEST(ClassifyLogLevel, WordGroupsInOrder) {
  struct Case {
    std::string_view event;
    Level want;
  };
  const Case cases[] = {
      {"history_unavailable", Level::kError},  // error words are tested before "history"
      {"config_unusable", Level::kError},
      {"start_failed", Level::kError},
      {"panic", Level::kError},
      {"reject_peer", Level::kWarn},
      {"generation_cancel", Level::kWarn},
      {"stale_socket_timeout", Level::kWarn},
      {"started", Level::kInfo},
      {"stopped", Level::kInfo},
      {"account_refresh", Level::kInfo},
      {"owner_gone", Level::kDebug},
      {"drop_message", Level::kDebug},
      {"missing_caps", Level::kDebug},
      {"", Level::kDebug},
      {"History_UNAVAILABLE", Level::kError},  // mixed case is lowered first
      {"Reject_Peer", Level::kWarn},
      {"STARTED", Level::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyLogLevel(c.event), c.want) << c.event;
  }
}

TEST(ShouldLog, SettingsAndBuildDefault) {
  using S = std::optional<Settings>;
  struct Case {
    S settings;
    bool release;
    Level level;
    bool want;
  };
  // An empty first field leaves `enabled` absent, which is not the same as false. The " WARN " row
  // expects info to be dropped although the release default would let it pass, so it fails if the
  // text is not trimmed and lowered.
  const Case cases[] = {
      // Release default: info and above.
      {std::nullopt, true, Level::kInfo, true},
      {std::nullopt, true, Level::kError, true},
      {std::nullopt, true, Level::kDebug, false},
      // Any other build: debug.
      {std::nullopt, false, Level::kDebug, true},
      // Configured levels, trimmed and lower-cased.
      {Settings{{}, "debug"}, true, Level::kDebug, true},
      {Settings{{}, " WARN "}, true, Level::kInfo, false},
      {Settings{{}, "warn"}, true, Level::kWarn, true},
      {Settings{{}, "error"}, false, Level::kWarn, false},
      // Unknown or empty level: the build default.
      {Settings{{}, "verbose"}, true, Level::kDebug, false},
      {Settings{{}, ""}, false, Level::kDebug, true},
      // enabled false drops everything; true or absent changes nothing.
      {Settings{false, "debug"}, true, Level::kError, false},
      {Settings{true, ""}, true, Level::kInfo, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(should_log(c.settings, c.release, c.level), c.want) << "case " << i;
  }
}

// The whole text must match, so "release-candidate" is not a release channel.
TEST(ReleaseChannel, TrimmedAndCaseInsensitive) {
  EXPECT_TRUE(is_release_channel("release"));
  EXPECT_TRUE(is_release_channel("  Release\n"));
  EXPECT_FALSE(is_release_channel("beta"));
  EXPECT_FALSE(is_release_channel(""));
  EXPECT_FALSE(is_release_channel("release-candidate"));
}

TEST(FormatLine, HeadPairsAndValueRendering) {
  // 14:03:07.045 in a zone of +08:00.
  const base::Time at = base::Time::from_unix(6 * 3600 + 3 * 60 + 7, 45'000'000).in_offset(8 * 3600);
  // 06:03:07 UTC plus the eight-hour offset shows as 14:03:07, and 45,000,000 ns as .045.
  EXPECT_EQ(format_line(at, Level::kWarn, "reject_peer", {"kind", "ime"}),
            "14:03:07.045 [WARN] reject_peer kind=ime\n");
  EXPECT_EQ(format_line(at, Level::kInfo, "started", {}), "14:03:07.045 [INFO] started\n");
  // The event name is written unchanged; the last key without a value is dropped.
  EXPECT_EQ(format_line(at, Level::kError, "History_Unavailable", {"a", 1, "dangling"}),
            "14:03:07.045 [ERROR] History_Unavailable a=1\n");

  const std::string text = "t x";
  const base::Error err = base::Error("boom").wrap("open");
  // The unsigned value is 2^64 - 1, which would come out as -1 if it were stored as a signed
  // integer. wrap() puts its text in front of the message, and a default-constructed Error renders
  // as absent, like nullptr.
  EXPECT_EQ(format_line(at, Level::kDebug, "e",
                        {"s", text, "v", std::string_view("sv"), "neg", -42, "big", uint64_t{18446744073709551615u},
                         "yes", true, "no", false, "err", err, "nil", nullptr, "none", base::Error()}),
            "14:03:07.045 [DEBUG] e s=t x v=sv neg=-42 big=18446744073709551615 yes=true no=false "
            "err=open: boom nil=<nil> none=<nil>\n");
}

TEST(FormatLine, FloatsAsShortestText) {
  struct Case {
    double d;
    std::string_view want;
  };
  // Pins both edges of plain notation: 123456 and 0.0001 stay decimal, while 1e6 and 0.00001
  // switch to an exponent of two digits. Whole numbers carry no ".0".
  const Case cases[] = {{3.0, "3"},       {0.1, "0.1"},      {-2.5, "-2.5"},     {123456.0, "123456"},
                        {1e6, "1e+06"},   {1234567.0, "1.234567e+06"},          {0.0001, "0.0001"},
                        {0.00001, "1e-05"}, {0.0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(Value(c.d).render(), c.want) << c.d;
}

class ServiceLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without a directory.
    ASSERT_TRUE(dir_.ok()) << dir_.error();
    path_ = dir_.file("assistant.log");
  }
  // O_APPEND meets the log's requirement that its file is open for appending.
  base::UniqueFd open_log() {
    return base::UniqueFd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  }
  std::string contents() {
    // A failed read gives an empty text, so the test fails on its comparison or line count.
    auto r = base::read_file(path_, 1 << 24);
    return r ? *r : std::string();
  }
  testsupport::TempDir dir_{"servicelog_test."};
  std::string path_;
  // No test moves this clock, so each line starts with the same time and whole lines can be
  // compared.
  base::FakeClock clock_{base::Time::from_unix(1'704'067'200, 5'000'000)};  // 00:00:00.005Z
};

TEST_F(ServiceLogFile, ReleaseDefaultFiltersDebugAndReadsSettingsEveryLine) {
  std::optional<Settings> settings;  // no usable configuration yet
  // Captures `settings` by reference, so the assignments below reach the log without rebuilding
  // it. Of the six calls three are written: owner_gone and drop_message are debug and fall below
  // the release default, and the last call meets enabled = false.
  ServiceLog log(open_log(), /*release=*/true, [&] { return settings; }, clock_);
  const LogFn fn = log.fn();
  fn("started", {});
  fn("history_unavailable", {});
  fn("owner_gone", {});
  fn("drop_message", {});
  settings = Settings{{}, "debug"};
  fn("owner_gone", {"n", 1});
  settings = Settings{false, "debug"};
  fn("stopped", {});
  EXPECT_EQ(contents(),
            "00:00:00.005 [INFO] started\n"
            "00:00:00.005 [ERROR] history_unavailable\n"
            "00:00:00.005 [DEBUG] owner_gone n=1\n");
}

TEST_F(ServiceLogFile, LinesOfManyThreadsNeverInterleave) {
  // nullptr makes an empty settings source, so the build default applies. "tick" contains none of
  // the level words and is debug; with release true nothing would be written.
  ServiceLog log(open_log(), /*release=*/false, nullptr, clock_);
  const std::string payload(512, 'x');
  constexpr int kThreads = 8, kLines = 200;
  {
    // The inner block matters: the jthreads join when the vector is destroyed at its end, so the
    // file is complete before it is read. `t` is captured by value because the loop goes on
    // changing it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log.log("tick", {"t", t, "p", payload});
      });
    }
  }
  const std::string text = contents();
  size_t lines = 0, pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    // Checking both ends of a line catches a foreign fragment inside it or a cut payload.
    ASSERT_TRUE(line.starts_with("00:00:00.005 [DEBUG] tick t=")) << line;
    ASSERT_TRUE(line.ends_with(" p=" + payload)) << line;
    ++lines;
    pos = end + 1;
  }
  // Eight threads with 200 lines each give 1600; this also catches lost lines and an empty file,
  // for which the loop above checks nothing.
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

// Passes when the call returns: an empty LogFn would throw here.
TEST(DiscardLog, AcceptsAnything) {
  discard_log()("anything", {"k", 1, "e", base::Error("x")});
}

}  // namespace
}  // namespace quornell::servicelog
