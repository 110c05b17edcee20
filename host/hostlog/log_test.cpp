#include "host/hostlog/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "shared/base/files.h"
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

TEST(HostLogTest, LinesAreTimedAppendedAndTheLogIsMadeAgainWhenMovedOrDeleted) {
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

  // The log stays open between lines, yet a moved log is not written to under its new name.
  ASSERT_EQ(::rename(log.path().c_str(), (folder + "/host.log.1").c_str()), 0);
  log.logLine("moved");
  log.drain();
  EXPECT_EQ(slurp(log.path()), want_time + " moved\n");
  EXPECT_EQ(mode_of(log.path()), 0600u);
  EXPECT_TRUE(slurp(folder + "/host.log.1").ends_with(" failures=1\n"));

  ASSERT_EQ(std::system(("rm -rf '" + dir.file("Library") + "'").c_str()), 0);
  log.logLine("again");
  log.drain();
  EXPECT_EQ(slurp(log.path()), want_time + " again\n");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(log.path()), 0600u);
}

// A log path that leads elsewhere is refused, whether it did so from the start or replaced a log already
// open: the line is lost and what the path leads to stays as it was. Once the path is sound again the next
// line makes the log.
TEST(HostLogTest, ALinkedOrSecondNamedLogIsNotWritten) {
  struct Case {
    const char* name;
    bool whole_folder;                      // the log folder leads elsewhere, else the log file does
    int (*make)(const char*, const char*);  // symlink or link
    bool replaces_open_log;                 // made after a first line opened the log
  } cases[] = {
      {"linked file", false, ::symlink, false},
      {"second name", false, ::link, false},
      {"linked folder", true, ::symlink, false},
      {"linked file in place of the open log", false, ::symlink, true},
      {"linked folder in place of the open log's", true, ::symlink, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::string victim_dir = dir.file("victim");
    std::filesystem::create_directories(victim_dir);
    ::chmod(victim_dir.c_str(), 0700);
    { std::ofstream(victim_dir + "/victim.txt") << "theirs\n"; }
    std::string folder = dir.file("Library/Logs/quornell");
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    Log log(folder + "/host.log");
    if (c.replaces_open_log) {
      log.logLine("driver_start");
      log.drain();
      ASSERT_TRUE(slurp(log.path()).ends_with(" driver_start\n"));
      std::filesystem::remove(log.path());
    }
    if (c.whole_folder) {
      std::filesystem::remove(folder);
      ASSERT_EQ(c.make(victim_dir.c_str(), folder.c_str()), 0);
    } else {
      ASSERT_EQ(c.make((victim_dir + "/victim.txt").c_str(), log.path().c_str()), 0);
    }

    log.logLine("child_start name=assistant pid=42");
    log.drain();
    EXPECT_EQ(slurp(victim_dir + "/victim.txt"), "theirs\n");
    EXPECT_FALSE(std::filesystem::exists(victim_dir + "/host.log"));

    std::filesystem::remove(log.path());
    std::filesystem::remove(folder);  // the link, or the folder left empty: the next line makes it
    log.logLine("again");
    log.drain();
    EXPECT_TRUE(slurp(log.path()).ends_with(" again\n"));
    EXPECT_EQ(slurp(victim_dir + "/victim.txt"), "theirs\n");
  }
}

// The log stays open: a line written while every descriptor is taken still reaches the file.
TEST(HostLogTest, LinesReachTheLogWhileDescriptorsRunOut) {
  testsupport::TempDir dir;
  Log log(dir.file("Library/Logs/quornell/host.log"));
  log.logLine("driver_start");
  log.drain();

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  base::UniqueFd any(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(any);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::UniqueFd> taken;
  for (int fd; (fd = ::dup(any.get())) >= 0;) taken.emplace_back(fd);
  const int err = errno;
  log.logLine("accept_retry socket=host.sock err=Too many open files");
  log.drain();
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(err, EMFILE);

  EXPECT_TRUE(slurp(log.path()).ends_with(" accept_retry socket=host.sock err=Too many open files\n"))
      << slurp(log.path());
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
