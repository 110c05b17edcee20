/*
 * Runs the layout and native self-checks under GoogleTest and holds them to exact counts and
 * output. Each test gives the check a temporary stream from Capture, and where the printed text
 * matters it is read back from there. The native tests also work in a TempDir of their own, and
 * the pictures and JSON results are read back from disk.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "screen-helper/selftest/layout_selftest.h"
#include "screen-helper/selftest/native_selftest.h"
#include "shared/base/files.h"
#include "shared/base/json.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::screen::selftest {
namespace {

// What a self-check printed.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    // The flush must come before the rewind and the reads, since a C stream may not go straight
    // from writing to reading. Reading from the start returns the whole text on each call.
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

TEST(LayoutSelfTest, AllCasesPass) {
  Capture out;
  EXPECT_EQ(layoutSelfTest(out.file()), 0);
  EXPECT_EQ(out.text(), "D173 state/geometry: 45 checks, 0 failures\nselftest ok (12 cases)\n");
}

TEST(LayoutSelfTest, AWrongExpectationPrintsAndCounts) {
  Capture out;
  Checks checks(out.file());
  windows::WinInfo main{1, {0, 0, 877, 737}, 0, windows::WinName::main};
  // The window is classified as main both times, so the first expectation fails and prints while
  // the second passes silently: 2 checks, 1 failure.
  classificationCase(checks, "只有主窗口", {main}, windows::WinKind::standalone);
  classificationCase(checks, "只有主窗口", {main}, windows::WinKind::main);
  EXPECT_EQ(checks.checks(), 2);
  EXPECT_EQ(checks.failures(), 1);
  EXPECT_EQ(out.text(), "FAIL 只有主窗口: got main want standalone\n");
}

TEST(NativeSelfTest, WritesPicturesAndResults) {
  testsupport::TempDir dir;
  // Neither level exists yet in the fresh directory, so the self-check has to create both.
  const std::string folder = dir.path() + "/new/render";
  Capture out;
  auto failures = nativeSelfTest(folder, out.file());
  ASSERT_TRUE(failures) << failures.error().message();
  EXPECT_EQ(*failures, 0) << out.text();
  for (const char* name : {"right-edge", "composing-suspended", "resumed-scroll", "above"})
    EXPECT_TRUE(std::filesystem::file_size(folder + "/d173-" + std::string(name) + ".png") > 0) << name;
  auto text = base::read_file(folder + "/d173-native-results.json", 1 << 20);
  ASSERT_TRUE(text);
  auto results = base::Json::parse(*text);
  EXPECT_EQ(results["checks"], 18);
  EXPECT_EQ(results["failures"], 0);
  EXPECT_EQ(results["mode"], "synthetic-own-view-only");
  EXPECT_EQ(results["evidence"].size(), 22u);
  EXPECT_EQ(results["evidence"][3]["scrollY"], 45.0);  // the composing-suspended render keeps the offset
  EXPECT_NE(out.text().find("D173 native: 18 checks, 0 failures; own-view renders: " + folder), std::string::npos);
  // Keys are written sorted.
  EXPECT_LT(text->find("\"checks\""), text->find("\"evidence\""));
  EXPECT_LT(text->find("\"failures\""), text->find("\"mode\""));
}

TEST(NativeSelfTest, AnUncreatableFolderIsAnError) {
  testsupport::TempDir dir;
  // A regular file stands where a parent directory is needed, so the folder cannot be made.
  ASSERT_TRUE(base::atomic_write(dir.path() + "/file", "x"));
  Capture out;
  EXPECT_FALSE(nativeSelfTest(dir.path() + "/file/sub", out.file()));
}

}  // namespace
}  // namespace quornell::screen::selftest
