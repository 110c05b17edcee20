/*
 * Runs InputMethod on shell-script bundles inside a temporary home, so the copying, renaming and
 * registering are real while the user's own folders stay untouched. SetUp passes the scripts their
 * log and mode file through the environment; the log counts registrations and the mode selects the
 * outcome. The stopping hooks are stand-alone lambdas, so no running input method is needed.
 */
#include "host/imeinstall/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/testsupport/temp_dir.h"

namespace quornell::imeinstall {
namespace {

namespace fs = std::filesystem;
using S = State;

void put(const std::string& path, const std::string& text, bool exec = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  if (exec) ::chmod(path.c_str(), 0755);
}

// A missing file gives "", which makes registrations() 0 before the first one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string plist(const std::string& id) {
  return "<plist><dict><key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>";
}

// A fake input method bundle: "--register" appends to a log and then exits 0, 1 or hangs as the mode
// file says.
void fakeBundle(const std::string& app, const std::string& id, const std::string& version) {
  put(app + "/Contents/Info.plist", plist(id));
  // The version sits in a shell comment, so it changes the bytes that state() compares but not the
  // behaviour. A missing mode file matches neither case and exits 0. "exec" turns the shell itself
  // into the sleep, so killing the child ends the sleep too.
  put(app + "/" + kExecutable,
      "#!/bin/sh\n# " + version +
          "\n[ \"$1\" = --register ] || exit 2\necho registered >> \"$FAKE_IME_LOG\"\n"
          "case \"$(cat \"$FAKE_IME_MODE\" 2>/dev/null)\" in fail) exit 1;; hang) exec sleep 1000;; esac\nexit 0\n",
      true);
}

struct InstallTest : ::testing::Test {
  // Declared first because the members below build their paths from it.
  testsupport::TempDir tmp;
  Locations at{.dir = tmp.path() + "/home/Library/Input Methods",
               .dest = tmp.path() + "/home/Library/Input Methods/Quornell Input Method.app",
               .legacy = tmp.path() + "/home/Library/Input Methods/Quornell.app",
               .source = tmp.path() + "/Host.app/Contents/Resources/input-method/Quornell Input Method.app",
               .trash = tmp.path() + "/home/.Trash"};
  int stops = 0;
  bool stopWorks = true;
  std::vector<std::string> logged;
  std::string regLog = tmp.path() + "/register.log";
  std::string mode = tmp.path() + "/mode";

  void SetUp() override {
    ::setenv("FAKE_IME_LOG", regLog.c_str(), 1);
    ::setenv("FAKE_IME_MODE", mode.c_str(), 1);
    fakeBundle(at.source, kBundleID, "v2");
  }
  // The object holds an atomic and cannot be moved, so it has to be returned directly as a
  // temporary. Its hooks capture the fixture, which must outlive it.
  InputMethod make(std::string copyTool = "/bin/cp") {
    return InputMethod({.at = at,
                        .copyTool = std::move(copyTool),
                        .copyLimit = 60,
                        .registerLimit = 30,
                        .stopping = [this] { return ++stops, stopWorks; },
                        .log = [this](const std::string& l) { logged.push_back(l); }});
  }
  // The script logs before it looks at the mode, so failed and hanging registrations are counted
  // as well.
  int registrations() {
    auto text = slurp(regLog);
    return int(std::count(text.begin(), text.end(), '\n'));
  }
  // A folder that does not exist gives an empty list. Sorting is needed because directory order is
  // unspecified.
  std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(InstallTest, InstallsOverMissingLegacyAndOutdatedCopies) {
  struct Case {
    const char* name;
    bool legacy, dest;
    S before;
    std::vector<std::string> trash;
  } cases[] = {
      {"missing", false, false, S::kMissing, {}},
      {"legacy copy", true, false, S::kLegacyOnly, {"Quornell.app"}},
      {"outdated copy", false, true, S::kOutdated, {"Quornell Input Method.app"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the trash between cases too. The register log lies outside this folder and keeps
    // growing, hence the total of 3 after the loop.
    fs::remove_all(tmp.path() + "/home");
    if (c.legacy) fakeBundle(at.legacy, kBundleID, "v1");
    if (c.dest) fakeBundle(at.dest, kBundleID, "v1");
    auto im = make();
    EXPECT_EQ(im.state(), c.before);
    EXPECT_EQ(im.install(), std::nullopt);
    EXPECT_EQ(im.state(), S::kCurrent);
    EXPECT_EQ(listing(at.trash), c.trash);
    EXPECT_EQ(listing(at.dir), std::vector<std::string>{"Quornell Input Method.app"});  // no partial copy left
    EXPECT_EQ(logged.back(), "ime_installed");
  }
  EXPECT_EQ(registrations(), 3);
  // Installing over a current copy replaces and registers it again; the trash keeps both old names.
  auto im = make();
  EXPECT_EQ(im.install(), std::nullopt);
  EXPECT_EQ(registrations(), 4);
  // The last case left "Quornell Input Method.app" in the trash, so this copy arrives as "Quornell
  // Input Method 1.app".
  EXPECT_EQ(listing(at.trash).size(), 2u);
}

TEST_F(InstallTest, RefusesForeignBundlesAndSurvivingProcessesBeforeChangingAnything) {
  fakeBundle(at.legacy, "com.someone.else", "x");
  auto im = make();
  // A foreign bundle at the legacy place is ignored by state(), though install() still refuses to
  // go on.
  EXPECT_EQ(im.state(), S::kMissing);
  EXPECT_EQ(im.install(), "Quornell.app 不是 Quornell 输入法，没有改动它");
  fs::remove_all(at.legacy);
  fakeBundle(at.dest, "com.someone.else", "x");
  // At dest, state() compares bytes and not identifiers, so the foreign bundle reads as outdated.
  EXPECT_EQ(im.state(), S::kOutdated);
  EXPECT_EQ(im.install(), "Quornell Input Method.app 不是 Quornell 输入法，没有改动它");
  // Both refusals came before the stopping hook was called.
  EXPECT_EQ(stops, 0);

  fs::remove_all(at.dest);
  fakeBundle(at.dest, kBundleID, "v1");
  stopWorks = false;
  EXPECT_EQ(im.install(), "无法确认旧输入法已退出，未替换输入法；请切到其他输入法后重试");
  EXPECT_TRUE(fs::exists(at.dest));
  // The trash folder is created by the first move, so its absence shows that none was tried.
  EXPECT_FALSE(fs::exists(at.trash));
  EXPECT_EQ(registrations(), 0);

  // The payload is checked first, so this message wins although stopWorks is still false.
  fs::remove_all(at.source);
  EXPECT_EQ(im.install(), "包内没有输入法载荷");
}

TEST_F(InstallTest, FailedRegistrationStaysOutdatedUntilOneWorks) {
  put(mode, "fail");
  auto im = make();
  EXPECT_EQ(im.install(), "注册输入法失败");
  EXPECT_TRUE(fs::exists(at.dest));
  EXPECT_EQ(im.state(), S::kOutdated);  // byte-identical, but not registered
  put(mode, "ok");
  // The same object is used again because the failure flag lives in it; a new one would start with
  // the flag clear.
  EXPECT_EQ(im.install(), std::nullopt);
  EXPECT_EQ(im.state(), S::kCurrent);
  EXPECT_EQ(registrations(), 2);
}

TEST_F(InstallTest, HangingCopyOrRegistrationIsKilled) {
  std::string hangingCopy = tmp.path() + "/hang-cp";
  // Copies half the bundle, then hangs.
  put(hangingCopy, "#!/bin/sh\nmkdir -p \"$3/Contents\"\nexec sleep 1000\n", true);
  // The tool gets "-a", the source and the partial path, so the script's $3 is the partial folder.
  // The limit of 0.3 s ends the sleep, and the half-made folder must then be removed.
  auto im = InputMethod({.at = at, .copyTool = hangingCopy, .copyLimit = 0.3, .registerLimit = 0.3,
                         .stopping = [] { return true; }, .log = [](const std::string&) {}});
  EXPECT_EQ(im.install(), "复制输入法失败");
  EXPECT_EQ(im.state(), S::kMissing);
  EXPECT_TRUE(listing(at.dir).empty());

  put(mode, "hang");
  auto hangs = InputMethod({.at = at, .copyLimit = 60, .registerLimit = 0.3, .stopping = [] { return true; },
                            .log = [](const std::string&) {}});
  EXPECT_EQ(hangs.install(), "注册输入法失败");
  // The copy was already renamed into place and equals the source; only the failed registration
  // makes it outdated.
  EXPECT_EQ(hangs.state(), S::kOutdated);
}

}  // namespace
}  // namespace quornell::imeinstall
