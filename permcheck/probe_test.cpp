#include "permcheck/probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>

#include "host/imeprocs/unprivileged_run.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::permcheck {
namespace {

TEST(PermcheckReport, GoldenBytes) {
  Identity id{.pid = 41,
              .ppid = 7,
              .exe = "/Applications/Quornell.app/Contents/MacOS/quornell-permcheck",
              .bundleId = "com.quornell.app",
              .responsiblePid = 7,
              .responsibleExe = std::string("/opt/\"q\\\"/<&>\xff中/\n")};
  Listing readable{.ok = true, .entries = 2};
  Listing refused{.ok = false, .err = 1, .error = "Operation not permitted"};
  EXPECT_EQ(render(reportJson(id, readable, refused)),
            "{\"bundleId\":\"com.quornell.app\",\"component\":\"disk\","
            "\"exe\":\"\\/Applications\\/Quornell.app\\/Contents\\/MacOS\\/quornell-permcheck\","
            "\"pid\":41,\"ppid\":7,"
            "\"protectedDir\":{\"errno\":1,\"error\":\"Operation not permitted\",\"ok\":false},"
            "\"responsibleExe\":\"\\/opt\\/\\\"q\\\\\\\"\\/<&>\\ufffd中\\/\\n\",\"responsiblePid\":7,"
            "\"wechatData\":{\"entries\":2,\"ok\":true}}\n");
  // Built in any order, the keys are written sorted.
  base::Json shuffled{{"z", 1}, {"a", base::Json{{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(render(shuffled), "{\"a\":{\"b\":3,\"y\":2},\"z\":1}\n");
  EXPECT_EQ(render(base::Json{{"x", std::nan("")}}), "{}\n");
}

TEST(PermcheckListing, CountsEveryEntryOrGivesTheOpenError) {
  testsupport::TempDir dir("qperm-");
  std::string empty = dir.file("empty"), three = dir.file("three");
  ASSERT_TRUE(base::make_dirs(empty) && base::make_dirs(three + "/a"));
  ASSERT_TRUE(base::atomic_write(three + "/b", "") && base::atomic_write(three + "/c", ""));
  struct Case {
    std::string path;
    bool ok;
    int64_t entries;
    int err;
    const char* error;
  } cases[] = {
      {empty, true, 2, 0, ""},
      {three, true, 5, 0, ""},
      {dir.file("missing"), false, 0, ENOENT, "No such file or directory"},
      {three + "/b", false, 0, ENOTDIR, "Not a directory"},
  };
  for (const auto& c : cases) {
    Listing l = listFolder(c.path);
    EXPECT_EQ(l.ok, c.ok) << c.path;
    EXPECT_EQ(l.entries, c.entries) << c.path;
    EXPECT_EQ(l.err, c.err) << c.path;
    EXPECT_EQ(l.error, c.error) << c.path;
  }
}

TEST(PermcheckListing, RefusedFolderGivesTheKernelsNumber) {
  imeprocs::runUnprivileged([] {
    testsupport::TempDir dir("qperm-");
    ASSERT_TRUE(base::make_dirs(dir.file("shut")));
    ASSERT_EQ(::chmod(dir.file("shut").c_str(), 0), 0);
    Listing l = listFolder(dir.file("shut"));
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.err, EACCES);
    EXPECT_EQ(l.error, "Permission denied");
  });
}

TEST(PermcheckIdentity, BundleOfTheExecutable) {
  testsupport::TempDir dir("qperm-");
  std::string app = dir.file("Q \"x\".app");
  ASSERT_TRUE(base::make_dirs(app + "/Contents/MacOS"));
  const std::string plist =
      "<plist><dict><key>CFBundleIdentifier</key><string>com.quornell.app</string></dict></plist>";
  ASSERT_TRUE(base::atomic_write(app + "/Contents/Info.plist", plist));
  ASSERT_TRUE(base::make_dirs(dir.file(".app/Contents/MacOS")));
  ASSERT_TRUE(base::atomic_write(dir.file(".app/Contents/Info.plist"), plist));
  struct Case {
    std::string exe;
    std::string want;
  } cases[] = {
      {app + "/Contents/MacOS/quornell-permcheck", "com.quornell.app"},
      {app + "/Contents/MacOS/sub/quornell-permcheck", ""},  // not directly in MacOS
      {app + "/Contents/quornell-permcheck", ""},
      {dir.file("Other.app/Contents/MacOS/p"), ""},  // no Info.plist
      {dir.file(".app/Contents/MacOS/p"), ""},       // no bundle name
      {"quornell-permcheck", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bundleIdOf(c.exe), c.want) << c.exe;
}

TEST(PermcheckIdentity, OwnProcessWithoutResponsibilityLookup) {
  Identity id = identity();
  EXPECT_EQ(id.pid, ::getpid());
  EXPECT_EQ(id.ppid, ::getppid());
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(id.exe, std::string(buf, size_t(n)));
  EXPECT_EQ(id.bundleId, "");
  EXPECT_EQ(id.responsiblePid, -1);  // no loaded library offers the lookup here
  EXPECT_EQ(id.responsibleExe, "");
  EXPECT_EQ(processPath(-5), "");
}

}  // namespace
}  // namespace quornell::permcheck
