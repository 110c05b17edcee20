#include "dataplane/ui/preferences.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "host/folders/folders.h"
#include "shared/base/files.h"

namespace quornell::ui {
namespace {

// The test program's home folder, fixed before anything reads HOME.
const std::string& testHome() {
  static const std::string home = [] {
    char pattern[] = "/tmp/quornell-ui-home-XXXXXX";
    std::string made = ::mkdtemp(pattern) ? pattern : "/tmp";
    ::setenv("HOME", made.c_str(), 1);
    return made;
  }();
  return home;
}
[[maybe_unused]] const std::string& kHomeAtStart = testHome();

class PreferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUORNELL_UI_MANAGED_BY");
    ASSERT_EQ(folders::folders().homeDir, testHome());
    ::unlink(managedPreferencesPath().c_str());
    ::unlink(standalonePreferencesPath().c_str());
  }
  void TearDown() override { ::unsetenv("QUORNELL_UI_MANAGED_BY"); }

  // A private file of a few bytes at `path`.
  static void put(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "{}", 2), 2);
    ::close(fd);
  }
  // The temporary files of preferences.json in its folder.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(base::dir_name(preferencesPath()))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".preferences.json.tmp-")) out.push_back(name);
    }
    return out;
  }
  static void store(const std::string& text) {
    ASSERT_TRUE(base::make_dirs(base::dir_name(preferencesPath())));
    std::ofstream(preferencesPath(), std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(PreferencesTest, PathFollowsTheModeAtEveryCall) {
  EXPECT_EQ(preferencesPath(), testHome() + "/Library/Application Support/Quornell-UI/preferences.json");
  ::setenv("QUORNELL_UI_MANAGED_BY", "quornell", 1);
  EXPECT_EQ(preferencesPath(), testHome() + "/Library/Application Support/quornell/ui/preferences.json");
  ASSERT_TRUE(savePreferences("/data/root", "dark"));
  // The host reads the managed file's root as its data root.
  EXPECT_EQ(folders::dataRoot(), "/data/root");
  ::unsetenv("QUORNELL_UI_MANAGED_BY");
  EXPECT_EQ(loadPreferences().root, "");
}

TEST_F(PreferencesTest, DecodingFallsBackFieldByField) {
  struct Case {
    std::string text, root, theme;
  };
  const Case cases[] = {
      {R"({"root":"/r","theme":"dark"})", "/r", "dark"},
      {R"({"theme":"light"})", "", "light"},
      {R"({"root":"relative/r","theme":"system"})", "", "system"},
      {R"({"root":"/r","theme":"Dark"})", "/r", "system"},
      {R"({"root":"/r","theme":""})", "/r", "system"},
      {R"({"root":"/r","other":1})", "/r", "system"},
      {R"({"root":7,"theme":"dark"})", "", "system"},
      {R"(["/r"])", "", "system"},
      {R"({"root":"/r")", "", "system"},
      {"", "", "system"},
  };
  for (const Case& c : cases) {
    Preferences p = decodePreferences(c.text);
    EXPECT_EQ(p.root, c.root) << c.text;
    EXPECT_EQ(p.theme, c.theme) << c.text;
  }
}

TEST_F(PreferencesTest, FilesUpToTheLimitAreRead) {
  const std::string head = R"({"root":"/r","theme":"dark"})";
  for (size_t size : {kMaxPreferencesFileBytes, kMaxPreferencesFileBytes + 1}) {
    store(head + std::string(size - head.size(), ' '));
    Preferences p = loadPreferences();
    const bool read = size <= kMaxPreferencesFileBytes;
    EXPECT_EQ(p.root, read ? "/r" : "") << size;
    EXPECT_EQ(p.theme, read ? "dark" : "system") << size;
  }
  ::unlink(preferencesPath().c_str());
  EXPECT_EQ(loadPreferences().theme, "system");
}

TEST_F(PreferencesTest, SaveWritesCompactPrivateFile) {
  ASSERT_TRUE(savePreferences("/a <b>", "light"));
  auto text = base::read_file(preferencesPath(), 1 << 16);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"root":"/a \u003cb\u003e","theme":"light"})");
  struct stat st{};
  ASSERT_EQ(::stat(preferencesPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(base::dir_name(preferencesPath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(savePreferences("", ""));
  EXPECT_EQ(*base::read_file(preferencesPath(), 1 << 16), "{}");
}

// Readers meanwhile and a writer killed at any point see the old file or the new one, never a torn or
// empty one.
TEST_F(PreferencesTest, KilledWriterLeavesOldOrNew) {
  const std::string a = encodePreferences("/root/one", "dark");
  const std::string b = encodePreferences("/root/two-" + std::string(4000, 'x'), "light");
  ASSERT_TRUE(savePreferences("/root/one", "dark"));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) {
        if (!savePreferences(i % 2 ? "/root/one" : "/root/two-" + std::string(4000, 'x'), i % 2 ? "dark" : "light")) {
          ::_exit(3);
        }
      }
    }
    // Kill it only after it has replaced the file a few times (seen as changes of the file's identity).
    ino_t last = 0;
    int changes = 0;
    while (changes < 3 + round * 5) {
      struct stat st{};
      if (::stat(preferencesPath().c_str(), &st) == 0 && st.st_ino != last) {
        last = st.st_ino;
        ++changes;
      }
      auto text = base::read_file(preferencesPath(), 1 << 16);
      ASSERT_TRUE(text);
      ASSERT_TRUE(*text == a || *text == b) << text->size();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    auto text = base::read_file(preferencesPath(), 1 << 16);
    ASSERT_TRUE(text);
    EXPECT_TRUE(*text == a || *text == b);
  }
  // The next save clears what the killed writers left.
  ASSERT_TRUE(savePreferences("/root/one", "dark"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Temporary files of writers killed before their rename are removed by the next save; names that are not
// this writer's are left alone.
TEST_F(PreferencesTest, SaveRemovesTheTemporaryFilesOfKilledWriters) {
  ASSERT_TRUE(savePreferences("/r", "dark"));
  const std::string folder = base::dir_name(preferencesPath());
  const std::vector<std::string> ours = {".preferences.json.tmp-0123456789abcdef",
                                         ".preferences.json.tmp-fedcba9876543210"};
  const std::vector<std::string> others = {".preferences.json.tmp-notours",
                                           ".navigation.json.tmp-0123456789abcdef",
                                           "preferences.json.tmp-0123456789abcdef"};
  for (const auto& name : ours) put(folder + "/" + name);
  for (const auto& name : others) put(folder + "/" + name);
  ASSERT_TRUE(savePreferences("/r", "light"));
  EXPECT_EQ(loadPreferences().theme, "light");
  for (const auto& name : ours) EXPECT_FALSE(std::filesystem::exists(folder + "/" + name)) << name;
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << name;
  for (const auto& name : others) ::unlink((folder + "/" + name).c_str());
}

// Something other than a file at the path is never waited on: a FIFO reads as the defaults at once (a
// blocking open waits for a writer for ever), for the host's data root as well, and a save puts a file in
// its place.
TEST_F(PreferencesTest, AFifoAtThePathIsNotWaitedOn) {
  ::setenv("QUORNELL_UI_MANAGED_BY", "quornell", 1);
  ASSERT_TRUE(base::make_dirs(base::dir_name(preferencesPath())));
  ASSERT_EQ(::mkfifo(preferencesPath().c_str(), 0600), 0);
  auto loaded = std::async(std::launch::async, [] {
    return std::pair{loadPreferences(), folders::dataRoot()};
  });
  if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "reading preferences.json waits on the FIFO";
    // Let the blocked reader go: a writer that opens and closes ends its wait with an empty file.
    while (loaded.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      int w = ::open(preferencesPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  }
  auto [prefs, hostRoot] = loaded.get();
  EXPECT_EQ(prefs.root, "");
  EXPECT_EQ(prefs.theme, "system");
  EXPECT_EQ(hostRoot, folders::folders().supportDir + "/data");

  ASSERT_TRUE(savePreferences("/r", "dark"));
  struct stat st {};
  ASSERT_EQ(::lstat(preferencesPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(loadPreferences().theme, "dark");
}

}  // namespace
}  // namespace quornell::ui
