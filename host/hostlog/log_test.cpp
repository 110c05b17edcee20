#include "host/hostlog/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shared/testsupport/temp_dir.h"

namespace quornell::hostlog {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(HostLogTest, LinesAreTimedAppendedAndTheFolderIsMadeAgainWhenDeleted) {
  testsupport::TempDir dir;
  base::FakeClock clock(base::Time::from_unix(1'704'067'200, 123'000'000).utc());
  std::string folder = dir.file("Library/Logs/quornell");
  Log log(folder + "/host.log", clock);
  log.logLine("child_start name=assistant pid=42");
  log.logLine("child_exit name=assistant code=1 ran=0 failures=1");
  log.drain();
  std::string want_time = base::format_clock_ms(clock.now().local());
  EXPECT_EQ(slurp(log.path()), want_time + " child_start name=assistant pid=42\n" + want_time +
                                   " child_exit name=assistant code=1 ran=0 failures=1\n");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(log.path()), 0600u);
  ASSERT_EQ(std::system(("rm -rf '" + dir.file("Library") + "'").c_str()), 0);
  log.logLine("again");
  log.drain();
  EXPECT_EQ(slurp(log.path()), want_time + " again\n");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(log.path()), 0600u);
}

TEST(HostLogTest, StrictReaders) {
  auto parse = [](const char* t) { return *base::parse_strict(t); };
  struct Case {
    const char* json;
    std::optional<int64_t> integer;
    std::optional<bool> boolean;
  } cases[] = {
      {"42", 42, std::nullopt},
      {"0", 0, std::nullopt},
      {"9007199254740991", 9007199254740991, std::nullopt},
      {"9007199254740992", std::nullopt, std::nullopt},
      {"42.0", std::nullopt, std::nullopt},
      {"4.2e1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"true", std::nullopt, true},
      {"false", std::nullopt, false},
      {"1", 1, std::nullopt},
      {"\"42\"", std::nullopt, std::nullopt},
      {"\"true\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strictInteger(parse(c.json)), c.integer) << c.json;
    EXPECT_EQ(strictBool(parse(c.json)), c.boolean) << c.json;
  }
}

TEST(HostLogTest, RawMonotonicMillisMoveForward) {
  int64_t a = monotonicRawMillis();
  EXPECT_GT(a, 0);
  EXPECT_GE(monotonicRawMillis(), a);
}

}  // namespace
}  // namespace quornell::hostlog
