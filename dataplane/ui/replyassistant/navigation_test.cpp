/*
 * Exercises Navigation against a real temporary folder and a clock the test sets by hand. The
 * fixture gives each test a new object whose folder holds no page yet. The tests cover reading
 * back stored and damaged files, the way a save replaces the file, and which intents lose against
 * the user's own page change.
 */
#include "dataplane/ui/replyassistant/navigation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shared/testsupport/temp_dir.h"

namespace quornell::replyassistant {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nav.Directory = dir.file("ui");
    // The lambda captures this and reads now on each call, so a test moves time by assigning the
    // member.
    nav.Clock = [this]() -> base::Result<int64_t> { return now; };
  }
  // Puts text into the file without Save, which is how a test gets names and shapes that Save
  // refuses.
  void write_raw(const std::string& text) {
    std::filesystem::create_directories(nav.Directory);
    std::ofstream(nav.Directory + "/navigation.json") << text;
  }
  testsupport::TempDir dir{"ra-nav-"};
  Navigation nav;
  int64_t now = 1000;
};

TEST_F(NavigationTest, LoadMapsOlderNamesAndFallsBack) {
  EXPECT_EQ(nav.Load(), "assistant");  // no file yet
  struct Case {
    std::string text;
    const char* page;
  } cases[] = {
      {R"({"page":"sources"})", "wechat"},
      {R"({"page":"clients"})", "diagnostics"},
      {R"({"page":"settings"})", "general"},
      {R"({"page":"index"})", "wechat"},
      {R"({"page":"generation-history"})", "generation-history"},
      {R"({"page":"elsewhere"})", "assistant"},
      {R"({"page":7})", "assistant"},
      {R"({"page":"wechat"} trailing)", "assistant"},
      {R"({"page":"wechat","pad":")" + std::string(5000, 'x') + R"("})", "assistant"},
  };
  // The last two rows fail for different causes: text after the object breaks the strict parse,
  // and 5000 bytes of padding exceed the 4096-byte limit.
  for (const Case& c : cases) {
    write_raw(c.text);
    EXPECT_EQ(nav.Load(), c.page) << c.text.substr(0, 40);
  }
  // An object with no Directory gives the default without touching the disk.
  EXPECT_EQ(Navigation{}.Load(), "assistant");
  std::filesystem::remove(nav.Directory + "/navigation.json");
  // mkfifo fails on an existing path, hence the remove before it.
  ASSERT_EQ(::mkfifo((nav.Directory + "/navigation.json").c_str(), 0600), 0);
  EXPECT_EQ(nav.Load(), "assistant");  // returns at once, nothing read
}

TEST_F(NavigationTest, SaveWritesAPrivateFileAtomically) {
  ASSERT_TRUE(nav.Save("input-method", true));
  EXPECT_EQ(read_file(nav.Directory + "/navigation.json"), R"({"page":"input-method"})");
  struct stat st {};
  ASSERT_EQ(::stat((nav.Directory + "/navigation.json").c_str(), &st), 0);
  // The mask also takes in the setuid, setgid and sticky bits, so an extra bit there fails the
  // comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(nav.Directory.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(nav.Load(), "input-method");
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(nav.Directory)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind

  EXPECT_EQ(nav.Save("sources", false).error().message(), "invalid_request");
  // A folder that cannot be made: the old file stays.
  Navigation blocked;
  // A folder below a regular file cannot be created, so make_dirs fails here and Save stops before
  // it writes.
  blocked.Directory = nav.Directory + "/navigation.json/sub";
  blocked.Clock = nav.Clock;
  EXPECT_EQ(blocked.Save("wechat", false).error().message(), "save_failed");
  EXPECT_EQ(nav.Load(), "input-method");
}

TEST_F(NavigationTest, IntentsAgainstTheUsersOwnMoves) {
  SettingsIntent intent{.seq = 1, .page = "input-method", .issuedAtMillis = 0, .remainingMillis = 500};
  EXPECT_TRUE(nav.Accept(intent));  // no move of the user's since start-up
  EXPECT_FALSE(nav.Accept(std::nullopt));

  // Without a folder the move is still recorded.
  Navigation folderless;
  folderless.Clock = [this]() -> base::Result<int64_t> { return now; };
  now = 1200;
  // The error comes after the clock was read, so 1200 is the recorded moment that the rows below
  // are measured against.
  EXPECT_EQ(folderless.Save("wechat", true).error().message(), "unsafe_path");
  struct Case {
    int64_t issued, remaining;
    std::string page;
    bool accepted;
  } cases[] = {
      {1000, 500, "input-method", false}, {1200, 500, "input-method", true}, {1300, 0, "input-method", false},
      {1300, 500, "clients", false},      {1300, 500, "nowhere", false},
  };
  for (const Case& c : cases) {
    SettingsIntent i{.seq = 2, .page = c.page, .issuedAtMillis = c.issued, .remainingMillis = c.remaining};
    EXPECT_EQ(folderless.Accept(i), c.accepted) << c.issued << " " << c.page;
  }
  // A save that is not the user's own leaves the moment alone; a failing clock writes nothing.
  ASSERT_TRUE(nav.Save("wechat", false));
  // The intent was issued at 0 and the clock now stands at 1200; had the save counted as a user
  // move, the intent would be refused.
  EXPECT_TRUE(nav.Accept(intent));
  nav.Clock = []() -> base::Result<int64_t> { return base::fail("clock_unavailable", "clock_unavailable"); };
  EXPECT_EQ(nav.Save("general", true).error().message(), "clock_unavailable");
  EXPECT_EQ(nav.Load(), "wechat");
}

}  // namespace
}  // namespace quornell::replyassistant
