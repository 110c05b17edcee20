/*
 * Runs the watcher on a small bundle in a temporary folder, breaking and mending one part at a
 * time until the replacement counts as complete, and then races claims for it. Further tests cover
 * setups that can never report a replacement, and the reading of texts from a plist.
 */
#include "host/bundlewatch/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/platform/plist.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::bundlewatch {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text, bool exec = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  if (exec) ::chmod(path.c_str(), 0755);
}

std::string plist(const std::string& id) {
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + id +
         "</string><key>LSUIElement</key><true/></dict></plist>";
}

// Must name the same helpers as replacementReady(), or the bundle built here would never be
// complete.
const char* kHelpers[] = {"Contents/Helpers/quornell-assistant",
                          "Contents/Helpers/Quornell Screen.app/Contents/MacOS/quornell-screen-helper",
                          "Contents/Helpers/Quornell Settings.app/Contents/MacOS/quornell-sync"};

struct WatcherTest : ::testing::Test {
  testsupport::TempDir tmp;
  std::string app = tmp.path() + "/Quornell.app";
  std::string exe = app + "/Contents/MacOS/QuornellHost";

  void SetUp() override {
    // The contents do not matter to the watcher, which looks only at the file's identity, type and
    // permissions.
    put(exe, "old", true);
    put(app + "/Contents/Info.plist", plist(kAppIdentifier));
    for (auto h : kHelpers) put(app + "/" + h, "x", true);
  }
  // A new executable file at the same path (a new inode).
  void replaceExecutable() {
    // Both files exist until the rename, so their inodes must differ.
    put(exe + ".new", "new", true);
    fs::rename(exe + ".new", exe);
  }
};

TEST_F(WatcherTest, WaitsForACompleteReplacementAndClaimsOnce) {
  // Built before any change, so the identity of the old file is the one compared against.
  BundleReplacementWatcher w(app, exe);
  ASSERT_TRUE(w.initialIdentity());
  EXPECT_FALSE(w.replacementReady());
  put(exe, "rewritten in place", true);  // same inode
  EXPECT_FALSE(w.replacementReady());

  // From here on the new inode is in place, so each false result comes from the one part that is
  // wrong at that moment.
  replaceExecutable();
  put(app + "/Contents/Info.plist", plist("com.other.app"));
  EXPECT_FALSE(w.replacementReady());
  put(app + "/Contents/Info.plist", plist(kAppIdentifier));
  fs::remove(app + "/" + kHelpers[2]);
  EXPECT_FALSE(w.replacementReady());
  put(app + "/" + kHelpers[2], "x", false);  // present but not executable
  EXPECT_FALSE(w.replacementReady());
  ::chmod((app + "/" + kHelpers[2]).c_str(), 0755);
  auto ready = w.replacementReady();
  ASSERT_TRUE(ready);
  EXPECT_NE(*ready, *w.initialIdentity());

  // Many racing claims: exactly one wins, and nothing is ready afterwards.
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Each thread adds 1 for a successful claim and 0 otherwise, so the sum over the 8 threads is
  // the number of winners.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { wins += w.claimHandoff() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_FALSE(w.replacementReady());
  EXPECT_FALSE(w.claimHandoff());
}

TEST_F(WatcherTest, NeverWithoutAnAppBundleOrAnInitialIdentity) {
  std::string plain = tmp.path() + "/host";
  // The bundle is moved away while notApp is built, so that watcher does record an identity and is
  // refused for its path without ".app".
  fs::rename(app, plain);
  BundleReplacementWatcher notApp(plain, plain + "/Contents/MacOS/QuornellHost");
  fs::rename(plain, app);
  BundleReplacementWatcher noExe(app, "");
  replaceExecutable();
  BundleReplacementWatcher fine(app, exe);
  EXPECT_FALSE(notApp.replacementReady());
  EXPECT_FALSE(noExe.replacementReady());
  EXPECT_FALSE(fine.replacementReady());  // its start already saw the new file
  EXPECT_FALSE(statIdentity(app));  // a folder is no executable file
  EXPECT_FALSE(statIdentity(""));
}

// Only texts directly in the outer dict are kept: the integer B and the array D are left out, and
// the inner A does not overwrite the outer one. "&amp;" is decoded to "&".
TEST(PlistTest, ReadsTopLevelTexts) {
  auto p = hostplatform::parsePlistStrings(
      "<?xml version=\"1.0\"?><!DOCTYPE plist><plist><dict><!-- c --><key>A</key><string>x &amp; y</string>"
      "<key>N</key><dict><key>A</key><string>inner</string></dict><key>B</key><integer>3</integer>"
      "<key>C</key><string/><key>D</key><array><string>z</string></array><key>E</key><string>e</string></dict></plist>");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (hostplatform::PlistStrings{{"A", "x & y"}, {"C", ""}, {"E", "e"}}));
  EXPECT_FALSE(hostplatform::parsePlistStrings("<plist><array></array></plist>"));
  // Input cut off in the middle gives no result at all, not the part read so far.
  EXPECT_FALSE(hostplatform::parsePlistStrings("<plist><dict><key>A</key><string>cut"));
}

}  // namespace
}  // namespace quornell::bundlewatch
