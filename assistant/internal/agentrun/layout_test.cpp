/*
 * Exercises the folder tree, its checks and its lock on a real file system. SetUp() makes a new
 * layout under "state" for each test; the tests then damage or extend it on disk and call the
 * Layout operations again. expectIsolation() holds the usual assertion for a refusal, and several
 * tests look at the disk afterwards to show that the refused entry was left alone. Contention for
 * the lock is tested with a forked child that holds it, kept in step through two pipes.
 */
#include "assistant/internal/agentrun/layout.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <vector>

#include "assistant/internal/agentrun/errors.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentrun {
namespace {

namespace fs = std::filesystem;

const ProfileFiles kFiles = {{"a.yml", "alpha\n"}, {"b.json", "{}\n"}};

// The mode a new file gets depends on the umask, so chmod() sets it exactly. The stream is a
// temporary and is already flushed and closed by then.
void writeFile(const std::string& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Reports a link's own mode, not its target's. The mask keeps the set-id and sticky bits, so an
// extra one breaks a comparison with 0700; a failed lstat() yields 0, which matches no expected
// mode.
mode_t permOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok()) << dir.error();
    auto l = makeLayout(dir.file("state"));
    ASSERT_TRUE(l) << l.error().message();
    layout = *l;
  }
  // A failing ASSERT leaves just this helper, and the calling test goes on.
  void expectIsolation(const base::Status& st) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), ErrIsolation)) << st.error().message();
  }
  testsupport::TempDir dir{"agentrun-layout-"};
  Layout layout;
};

TEST_F(LayoutTest, MakesTheTreeWithPrivateFoldersAndReopensIt) {
  // Needs a temporary path without links, because `root` is formed from the resolved state folder.
  EXPECT_EQ(layout.root, dir.file("state") + "/agent");
  EXPECT_EQ(layout.profile, layout.home + "/profiles/quornell-agent");
  for (const auto& d : {layout.root, layout.home, layout.work, layout.tmp, layout.profiles(), layout.profile}) {
    EXPECT_EQ(permOf(d), 0700u) << d;
  }
  EXPECT_TRUE(layout.validate());
  // The second call meets existing folders and has to accept them after checking them.
  auto again = makeLayout(dir.file("state"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->profile, layout.profile);
}

TEST_F(LayoutTest, RefusesRelativeOrEmptyStateFolders) {
  // The empty string and the missing leading slash are separate conditions in makeLayout().
  for (const char* bad : {"", "relative/state"}) {
    auto l = makeLayout(bad);
    ASSERT_FALSE(l) << bad;
    EXPECT_TRUE(base::is(l.error(), ErrIsolation));
  }
}

TEST_F(LayoutTest, LinkedStateFolderUsesItsTarget) {
  fs::create_symlink(dir.file("state"), dir.file("link"));
  auto l = makeLayout(dir.file("link"));
  ASSERT_TRUE(l) << l.error().message();
  // The link is resolved before any path is formed, so both names lead to the same `root`, and
  // therefore to the same lock file.
  EXPECT_EQ(l->root, layout.root);
}

TEST_F(LayoutTest, LinkedOrOpenFolderFailsAndStaysAsItWas) {
  // A tree folder replaced by a link to a private folder.
  fs::create_directory(dir.file("elsewhere"));
  ::chmod(dir.file("elsewhere").c_str(), 0700);
  fs::remove(layout.tmp);
  // The target is itself a 0700 folder, so the link is the one thing wrong; a check that followed
  // it would pass.
  fs::create_symlink(dir.file("elsewhere"), layout.tmp);
  expectIsolation(layout.validate());
  expectIsolation(privateDir(layout.tmp));
  EXPECT_FALSE(makeLayout(dir.file("state")));
  EXPECT_TRUE(fs::is_symlink(layout.tmp));

  // A tree folder with mode 0755 is not repaired.
  fs::remove(layout.tmp);
  fs::create_directory(layout.tmp);
  ::chmod(layout.tmp.c_str(), 0755);
  expectIsolation(layout.validate());
  EXPECT_FALSE(makeLayout(dir.file("state")));
  // The mode is unchanged after makeLayout() too, which shows that it refuses the folder without
  // correcting it.
  EXPECT_EQ(permOf(layout.tmp), 0755u);
}

TEST_F(LayoutTest, ValidateRefusesAgentLeftovers) {
  // Covers both places where validate() reports a stray entry: the two names that must be absent
  // from the home, and the listing of `work`.
  for (const std::string& path : {layout.home + "/.env", layout.home + "/cordis.patch.yml", layout.work + "/x"}) {
    writeFile(path, "x");
    auto st = layout.validate();
    expectIsolation(st);
    EXPECT_EQ(StrayEntry(st.error()), path);  // the entry the user must remove
    fs::remove(path);
    // Removing the named entry is enough; validate() keeps no memory of the earlier failure.
    EXPECT_TRUE(layout.validate()) << path;
  }
}

TEST_F(LayoutTest, WritesAndChecksTheProfileSet) {
  ASSERT_TRUE(layout.writeProfile(kFiles));
  EXPECT_EQ(permOf(layout.profile + "/a.yml"), 0600u);
  EXPECT_TRUE(layout.checkProfile(kFiles));
  // A rewrite with changed content replaces the files.
  ProfileFiles changed = kFiles;
  changed["a.yml"] = "beta\n";
  ASSERT_TRUE(layout.writeProfile(changed));
  EXPECT_TRUE(layout.checkProfile(changed));
  // "beta\n" has 5 bytes where the old set wants 6, so the size test already refuses it.
  expectIsolation(layout.checkProfile(kFiles));
  // A name that is not bare is refused.
  expectIsolation(layout.writeProfile({{"../x", "y"}}));
}

TEST_F(LayoutTest, ProfileChangesOnDiskFailTheCheck) {
  ASSERT_TRUE(layout.writeProfile(kFiles));
  ::chmod((layout.profile + "/a.yml").c_str(), 0644);
  // The bytes are still right; the mode alone makes the check fail.
  expectIsolation(layout.checkProfile(kFiles));
  ::chmod((layout.profile + "/a.yml").c_str(), 0600);

  writeFile(layout.profile + "/a.yml", "alphA\n");  // one byte changed, same size
  // Both texts have 6 bytes and the mode is 0600 again, so just the byte comparison can notice the
  // change.
  expectIsolation(layout.checkProfile(kFiles));
  // Restores "a.yml", so that the missing "b.json" is the sole cause of the next failure.
  ASSERT_TRUE(layout.writeProfile(kFiles));

  fs::remove(layout.profile + "/b.json");
  expectIsolation(layout.checkProfile(kFiles));
}

TEST_F(LayoutTest, StrayEntryInTheProfileFolderBlocksEveryWrite) {
  ASSERT_TRUE(layout.writeProfile(kFiles));
  writeFile(layout.profile + "/.profile-x", "left over");
  // The write is tried twice to show that a refusal does not clear the way for the next attempt.
  for (const base::Status& st : {layout.writeProfile(kFiles), layout.writeProfile(kFiles), layout.checkProfile(kFiles)}) {
    expectIsolation(st);
    EXPECT_EQ(StrayEntry(st.error()), layout.profile + "/.profile-x");
  }
  EXPECT_TRUE(fs::exists(layout.profile + "/.profile-x"));
  fs::remove(layout.profile + "/.profile-x");

  fs::remove(layout.profile + "/b.json");
  // The name is a wanted one and the target a valid profile file, so the refusal has to come from
  // the entry's own type.
  fs::create_symlink(layout.profile + "/a.yml", layout.profile + "/b.json");
  expectIsolation(layout.writeProfile(kFiles));
  EXPECT_TRUE(fs::is_symlink(layout.profile + "/b.json"));
  // A changed profile file is no entry to remove.
  EXPECT_EQ(StrayEntry(layout.checkProfile(kFiles).error()), "");
}

TEST_F(LayoutTest, ClearLeftoversRemovesOnlyWhatAKilledRunLeaves) {
  ASSERT_TRUE(layout.writeProfile(kFiles));
  struct entry {
    std::string path;
    bool folder;
    mode_t mode;
    bool removed;
  };
  const std::string own = "/.profile-0123456789abcdef";
  // Rows with `removed` false miss a condition for removal: the mode, the letter case, the number
  // of digits, the type or the name's prefix.
  const std::vector<entry> entries = {
      {layout.profile + own, false, 0600, true},                        // a temporary file whose rename never came
      {layout.profile + "/.profile-fedcba9876543210", false, 0644, false},  // not a mode this program writes
      {layout.profile + "/.profile-0123456789ABCDEF", false, 0600, false},  // not a name it gives
      {layout.profile + "/.profile-00000000000000000", false, 0600, false},
      {layout.profile + "/.profile-1111111111111111", true, 0700, false},
      {layout.tmp + "/run-a1B2c3", true, 0700, true},
      {layout.tmp + "/evidence-Z9y8x7", true, 0700, true},
      {layout.tmp + "/run-open00", true, 0755, false},
      {layout.tmp + "/run-file00", false, 0600, false},
      {layout.tmp + "/notes", true, 0700, false},
  };
  for (const entry& e : entries) {
    if (e.folder) {
      fs::create_directory(e.path);
      // The file inside means that a leftover folder can only go by a recursive removal.
      writeFile(e.path + "/inside", "x");
    } else {
      writeFile(e.path, "half written");
    }
    ::chmod(e.path.c_str(), e.mode);
  }
  std::vector<std::pair<std::string, std::string>> lines;
  servicelog::LogFn log = [&lines](std::string_view event, std::initializer_list<servicelog::Value> kv) {
    // Keeps the second value of the line, which is the path that follows the "path" key.
    lines.emplace_back(event, std::data(kv)[1].render());
  };
  ASSERT_TRUE(layout.clearLeftovers(log));
  std::vector<std::pair<std::string, std::string>> removed;
  for (const entry& e : entries) {
    EXPECT_EQ(fs::exists(fs::symlink_status(e.path)), !e.removed) << e.path;
    if (e.removed) removed.emplace_back("agent_stale_entry_removed", e.path);
  }
  // The order of entries in a folder is not defined, so both lists are sorted. Equality also shows
  // that the entries left in place produced no log line.
  std::sort(lines.begin(), lines.end());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(lines, removed);

  // What is not this program's own still blocks the profile, naming the entry to remove.
  for (const entry& e : entries) {
    // Entries in `tmp` do not block the profile, so just the four left in the profile folder
    // count.
    if (e.path.starts_with(layout.tmp) || e.removed) continue;
    auto st = layout.writeProfile(kFiles);
    expectIsolation(st);
    // writeProfile() names whichever stray entry it meets first, not necessarily `e`. Each pass
    // removes the named one, so four passes clear all four.
    const std::string named = StrayEntry(st.error());
    EXPECT_TRUE(named.starts_with(layout.profile + "/.profile-")) << named;
    fs::remove_all(named);
  }
  EXPECT_TRUE(layout.writeProfile(kFiles));
  EXPECT_TRUE(layout.clearLeftovers(servicelog::discard_log()));  // nothing left is no failure
}

TEST_F(LayoutTest, LockHeldByAnotherProcessIsBusy) {
  // `ready` carries the child's report to the parent; closing `release` in the parent tells the
  // child to end.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lockPath = layout.root + "/.lock";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child drops its own copy of the write end of `release`; otherwise its read would not see
  // end of file and it would never exit. _exit() skips the destructors of the copied test objects,
  // which belong to the parent.
  if (pid == 0) {
    ::close(release[1]);
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Waits for the report, so lock() is not tried before the child holds the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  auto busy = layout.lock();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::is(busy.error(), ErrBusy));
  EXPECT_FALSE(base::is(busy.error(), ErrIsolation));
  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0]}) ::close(fd);

  // The child has been reaped, so the kernel has released its lock, while the `.lock` file it
  // created remains and is opened again.
  auto held = layout.lock();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->held());
  held->unlock();
  EXPECT_FALSE(held->held());
  // flock() locks on separate opens conflict even inside one process, so this succeeds only
  // because unlock() really let go.
  EXPECT_TRUE(layout.lock());
}

TEST_F(LayoutTest, LockFileThatIsALinkOrOpenIsIsolation) {
  const std::string lockPath = layout.root + "/.lock";
  writeFile(dir.file("target"), "");
  // The target is a private, empty regular file, so the link itself is what gets refused.
  fs::create_symlink(dir.file("target"), lockPath);
  auto linked = layout.lock();
  ASSERT_FALSE(linked);
  EXPECT_TRUE(base::is(linked.error(), ErrIsolation));
  fs::remove(lockPath);

  writeFile(lockPath, "", 0644);
  auto open = layout.lock();
  ASSERT_FALSE(open);
  EXPECT_TRUE(base::is(open.error(), ErrIsolation));
  // The refused file keeps mode 0644; lock() does not tighten it.
  EXPECT_EQ(permOf(lockPath), 0644u);
}

TEST_F(LayoutTest, PurgeRemovesTheAgentsHomeFolders) {
  EXPECT_TRUE(layout.purge());  // none of them there
  fs::create_directories(layout.home + "/sessions/deep/er");
  writeFile(layout.home + "/sessions/deep/er/s.jsonl", "x");
  fs::create_directories(layout.home + "/cache");
  // The target holds the whole tree, so following this link would delete the profile checked below
  // as well.
  fs::create_symlink(dir.file("state"), layout.home + "/logs");  // a link is removed, never followed
  ASSERT_TRUE(layout.purge());
  for (const char* name : {"sessions", "cache", "logs"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout.home + "/" + name))) << name;
  }
  EXPECT_TRUE(fs::exists(layout.profile));
  EXPECT_TRUE(fs::exists(dir.file("state")));
}

}  // namespace
}  // namespace quornell::agentrun
