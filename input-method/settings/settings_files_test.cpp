/*
 * Runs SettingsFiles on real files in throwaway folders, first the folder walk of directory(),
 * then save(). A save test puts a file, reads it for a snapshot, lets something happen (a change,
 * an injected fault, a failing check) and saves with that snapshot. It then looks at the failure
 * code and at the disk itself: the content, the mode and leftover temporary files. The fixture's
 * helpers reach the disk without SettingsFiles, so a wrong answer from that class cannot hide
 * itself.
 */
#include "input-method/settings/settings_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "input-method/settings/settings_failure.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::settings {
namespace {

using Step = SettingsFiles::SaveStep;

// A success gives nullopt, so comparing the result with an expected code also fails when the call
// unexpectedly succeeds.
template <class T>
std::optional<SettingsFailure> failureOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return settingsFailure(r.error());
}

class FolderWalkTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"im-walk-"};
};

TEST_F(FolderWalkTest, CreatesOnlyTheLeafAndChecksItsMode) {
  const std::string leaf = dir.file("run");
  EXPECT_EQ(failureOf(SettingsFiles::directory(leaf, false, false)), SettingsFailure::unsafePath);  // missing
  ASSERT_TRUE(SettingsFiles::directory(leaf, true, true));
  struct stat st {};
  ASSERT_EQ(::stat(leaf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Two folders are missing here, "a" and "a/b"; createLeaf covers only the last one, so the walk
  // fails at "a", and the next line checks that "a" was not made on the way.
  EXPECT_EQ(failureOf(SettingsFiles::directory(dir.file("a/b"), true, false)), SettingsFailure::unsafePath);
  EXPECT_NE(::access(dir.file("a").c_str(), F_OK), 0);

  // With privateLeaf the mode is masked by 0755 and must give 0700: 0755 stays 0755 and 0710 stays
  // 0710, so both fail. Without it only write access for others counts, which refuses 0770 and
  // 0702. 01777 shows that the sticky bit does not excuse the last folder.
  struct Case {
    mode_t mode;
    bool privateLeaf;
    bool ok;
  } cases[] = {
      {0700, true, true},  {0755, false, true}, {0755, true, false}, {0710, true, false},
      {0770, false, false}, {0702, false, false}, {01777, false, false},
  };
  for (const auto& c : cases) {
    // chmod sets the mode exactly, whereas a mode given to mkdir is cut by the umask.
    ASSERT_EQ(::chmod(leaf.c_str(), c.mode), 0);
    EXPECT_EQ(SettingsFiles::directory(leaf, false, c.privateLeaf).has_value(), c.ok) << std::oct << c.mode;
  }
  ASSERT_EQ(::chmod(leaf.c_str(), 0700), 0);
}

TEST_F(FolderWalkTest, StickySystemFolderOnTheWayButNeverAsLeaf) {
  // The test folder lies in /tmp: everybody may write it, it has the sticky bit.
  ASSERT_TRUE(SettingsFiles::directory(dir.path(), false, true));
  // The same folder that was accepted on the way above is refused as the last one.
  EXPECT_EQ(failureOf(SettingsFiles::directory("/tmp", false, false)), SettingsFailure::unsafePath);
  for (const char* bad : {"relative/path", "/tmp/../tmp", "/tmp/./x"}) {
    EXPECT_EQ(failureOf(SettingsFiles::directory(bad, false, false)), SettingsFailure::unsafePath) << bad;
  }
  // The link points to the folder that passed at the start of this test, so the refusal can only
  // come from the link.
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(failureOf(SettingsFiles::directory(dir.file("link"), false, false)), SettingsFailure::unsafePath);
}

// The members build on each other in declaration order: root needs dir, and file needs root.
class SaveTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"im-save-"};
  std::string root = dir.file("rime");
  std::string file = root + "/quornell.yaml";
  void SetUp() override { ASSERT_EQ(::mkdir(root.c_str(), 0700), 0); }
  // The mode is set after the write, so it holds whatever mode the new file was created with.
  void put(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(base::atomic_write(file, text));
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  // A missing or unreadable file gives "(none)", which equals none of the expected texts.
  std::string content() { return base::read_file(file, 1 << 20).value_or("(none)"); }
  std::vector<std::string> temporaries() {
    std::vector<std::string> out;
    DIR* d = ::opendir(root.c_str());
    while (struct dirent* e = d ? ::readdir(d) : nullptr) {
      if (std::string_view(e->d_name).starts_with(".quornell-settings-")) out.emplace_back(e->d_name);
    }
    if (d) ::closedir(d);
    return out;
  }
  // Gives 0 when the file cannot be examined, which matches no mode the tests expect.
  mode_t modeOf() {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static base::Status pass() { return base::ok(); }
};

TEST_F(SaveTest, ReplacesAtomicallyKeepingTheMode) {
  SettingsFiles files(root);
  for (mode_t mode : {mode_t(0644), mode_t(0600)}) {
    put("a: 1\n", mode);
    auto before = files.read("quornell.yaml");
    ASSERT_TRUE(before);
    bool sawTemp = false;
    // The caller's check is used as a probe into the middle of save(): at that moment the
    // temporary file exists beside the old one, which still has its old bytes.
    auto after = files.save("quornell.yaml", *before, "a: 2\n", [&]() -> base::Status {
      sawTemp = temporaries().size() == 1;
      EXPECT_EQ(content(), "a: 1\n");  // untouched until the rename
      return base::ok();
    });
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(sawTemp);
    EXPECT_EQ(after->data, "a: 2\n");
    EXPECT_EQ(after->mode, mode);
    EXPECT_EQ(modeOf(), mode);
    // The rename puts another file in the old one's place, so the identity must differ although
    // name and mode are the same.
    EXPECT_NE(after->identity, before->identity);
    EXPECT_TRUE(temporaries().empty());
  }
  ASSERT_EQ(::unlink(file.c_str()), 0);
  auto missing = files.read("quornell.yaml");
  ASSERT_TRUE(missing);
  auto made = files.save("quornell.yaml", *missing, "b: 1\n", pass);
  ASSERT_TRUE(made);
  EXPECT_EQ(modeOf(), 0600u);
  EXPECT_EQ(made->revisionPart(), "true:" + made->identity + ":" + made->digest());
  EXPECT_EQ(missing->revisionPart(), "false:missing:" + missing->digest());
}

TEST_F(SaveTest, ChangedSinceTheReadIsAConflictAndTheFileStaysAsFound) {
  SettingsFiles files(root);
  struct Case {
    const char* name;
    bool startMissing;
    std::function<void()> change;
    std::string left;
  } cases[] = {
      {"edited in place", false,
       [&] {
         // Truncating and rewriting keeps the inode, owner, mode and link count, and the length
         // stays 5 bytes; only the digest tells this edit from the original. The next case is the
         // reverse: equal bytes, but another identity.
         int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
         ASSERT_EQ(::write(fd, "a: 9\n", 5), 5);
         ::close(fd);
       },
       "a: 9\n"},
      {"replaced by an identical copy", false, [&] { put("a: 1\n"); }, "a: 1\n"},
      {"created where none was", true, [&] { put("c: 1\n"); }, "c: 1\n"},
  };
  for (const auto& c : cases) {
    if (c.startMissing) {
      ::unlink(file.c_str());
    } else {
      put("a: 1\n");
    }
    auto before = files.read("quornell.yaml");
    ASSERT_TRUE(before);
    c.change();
    EXPECT_EQ(failureOf(files.save("quornell.yaml", *before, "a: 2\n", pass)), SettingsFailure::conflict) << c.name;
    EXPECT_EQ(content(), c.left) << c.name;
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
}

TEST_F(SaveTest, EveryFailureLeavesNoTemporaryFile) {
  put("a: 1\n", 0644);
  // The rows follow the order of the steps in save(). Up to the rename the old text must survive;
  // after a failed folder flush the new text is already in place, though save() still reports a
  // failure.
  struct Case {
    std::optional<Step> step;
    bool failValidate;
    SettingsFailure failure;
    std::string left;
  } cases[] = {
      {Step::create, false, SettingsFailure::saveFailed, "a: 1\n"},
      {Step::write, false, SettingsFailure::saveFailed, "a: 1\n"},
      {Step::mode, false, SettingsFailure::saveFailed, "a: 1\n"},
      {Step::flush, false, SettingsFailure::saveFailed, "a: 1\n"},
      {std::nullopt, true, SettingsFailure::busy, "a: 1\n"},
      {Step::rename, false, SettingsFailure::saveFailed, "a: 1\n"},
      {Step::folderFlush, false, SettingsFailure::saveFailed, "a: 2\n"},  // the rename had happened
  };
  for (const auto& c : cases) {
    put("a: 1\n", 0644);
    // An empty step equals no SaveStep, so the row with failValidate runs without an injected
    // fault and fails only through the caller's check.
    SettingsFiles files(root, [&](Step s) { return c.step == s; });
    auto before = files.read("quornell.yaml");
    ASSERT_TRUE(before);
    auto saved = files.save("quornell.yaml", *before, "a: 2\n", [&]() -> base::Status {
      if (c.failValidate) return fail(SettingsFailure::busy);
      return base::ok();
    });
    EXPECT_EQ(failureOf(saved), c.failure);
    EXPECT_EQ(content(), c.left);
    EXPECT_EQ(modeOf(), 0644u);
    EXPECT_TRUE(temporaries().empty());
  }
  SettingsFiles files(root);
  auto before = files.read("quornell.yaml");
  // The text is well-formed YAML, but a list is not accepted as settings, so parsing alone is not
  // enough.
  EXPECT_EQ(failureOf(files.save("quornell.yaml", *before, "a: [1]\n", pass)), SettingsFailure::unsupportedConfig);
  EXPECT_EQ(failureOf(files.save("../x", *before, "a: 1\n", pass)), SettingsFailure::unsafePath);
  EXPECT_TRUE(temporaries().empty());
}

// The temporary file's name is random; without the random source nothing is written.
TEST_F(SaveTest, NoSaveWithoutARandomSource) {
  put("a: 1\n", 0644);
  SettingsFiles files(root);
  auto before = files.read("quornell.yaml");
  ASSERT_TRUE(before);
  // Made only after the snapshot is read; from here to the end of the test the random source
  // fails.
  base::RandomFailureForTest failing;
  EXPECT_FALSE(newUUIDText());
  EXPECT_EQ(failureOf(files.save("quornell.yaml", *before, "a: 2\n", pass)), SettingsFailure::saveFailed);
  EXPECT_EQ(content(), "a: 1\n");
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
}  // namespace quornell::im::settings
