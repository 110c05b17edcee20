/*
 * Runs the file helpers on real files in a temporary folder made afresh for each test. Faults and
 * races are produced by subclasses of FileSystemWrapper, which change a few calls, or swap files
 * around them, and pass the rest to default_fs(). A test hands such an object to the function
 * under test, then looks at the disk through the fixture's helpers or direct system calls, so the
 * result is judged apart from the altered calls. The last test covers path texts and sets HOME for
 * the whole process while it runs.
 */
#include "shared/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "shared/testsupport/temp_dir.h"

namespace quornell::base {
namespace {

namespace stdfs = std::filesystem;

// A fresh private folder per test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()) << dir_.error(); }

  std::string path(const std::string& name) const { return join_path(dir_.path(), name); }
  // Goes through atomic_write, so putting an existing name again gives it a new file, not new
  // contents in the old one; the identity tests depend on this.
  void put(const std::string& name, const std::string& data, mode_t mode = 0600) {
    ASSERT_TRUE(atomic_write(path(name), data, {.mode = mode}));
  }
  // On failure returns the error text in angle brackets, so a failed comparison shows why the read
  // went wrong. Reads at most 1 MiB.
  std::string get(const std::string& name) {
    auto r = read_file(path(name), 1 << 20);
    return r ? *r : "<" + r.error().message() + ">";
  }
  // Lists hidden names too, so a temporary file left behind shows up in a comparison.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (auto& e : stdfs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }
  // Uses lstat, so a link is not followed, and keeps the set-id and sticky bits along with the
  // permissions.
  mode_t perm(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  testsupport::TempDir dir_{"files_test."};
};

// Injects one fault into the calls an atomic write makes.
class FaultFs : public FileSystemWrapper {
 public:
  // Apart from kNone, these follow the order in which atomic_write reaches the steps; only
  // kDirSync comes after the rename.
  enum class Fault { kNone, kOpen, kChmod, kWriteMidway, kFsync, kRename, kDirSync };
  FaultFs(Fault fault) : FileSystemWrapper(default_fs()), fault_(fault) {}

  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    // Only creating opens fail, so the fault hits the temporary file and not an open of the
    // folder.
    if (fault_ == Fault::kOpen && (flags & O_CREAT)) return fail(os_error("open", path, EACCES));
    return target().open(path, flags, mode);
  }
  Status fchmod(int fd, mode_t mode) override {
    if (fault_ == Fault::kChmod) return fail(os_error("chmod", "", EPERM));
    return target().fchmod(fd, mode);
  }
  // Every write is short (at most 3 bytes); with kWriteMidway the third write fails.
  Result<size_t> write(int fd, const void* data, size_t n) override {
    // The count goes up only under kWriteMidway. Two writes put 6 bytes into the temporary file
    // before the third fails, so a partly written file really exists.
    if (fault_ == Fault::kWriteMidway && ++writes_ == 3) return fail(os_error("write", "", ENOSPC));
    return target().write(fd, data, std::min<size_t>(n, 3));
  }
  Status fsync(int fd) override {
    // Files and folders are synced through the same call, so the descriptor's type decides which
    // of the two faults applies.
    auto info = target().fstat(fd);
    bool is_dir = info && info->is_dir();
    if (fault_ == Fault::kFsync && !is_dir) return fail(os_error("fsync", "", EIO));
    if (fault_ == Fault::kDirSync && is_dir) return fail(os_error("fsync", "", EIO));
    return target().fsync(fd);
  }
  Status rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename) return fail(os_error("rename", from, EXDEV));
    return target().rename(from, to);
  }

 private:
  Fault fault_;
  int writes_ = 0;
};

// Runs each fault against a fresh target and checks three things: the error names the target, the
// target holds the right contents, and the folder holds nothing else. The fsync cases rely on
// syncing being on in the default options.
TEST_F(FilesTest, AtomicWriteFailureLeavesOldFileAndNoTemporary) {
  using F = FaultFs::Fault;
  struct Case {
    const char* name;
    F fault;
    bool target_existed;
    bool new_content_expected;  // the fault comes after the rename
  } cases[] = {
      {"open", F::kOpen, true, false},
      {"chmod", F::kChmod, true, false},
      {"write midway", F::kWriteMidway, true, false},
      {"fsync", F::kFsync, true, false},
      {"rename", F::kRename, true, false},
      {"write midway, no old file", F::kWriteMidway, false, false},
      {"folder fsync", F::kDirSync, true, true},
  };
  // Must be longer than 6 bytes, or the third write that kWriteMidway fails would never happen.
  const std::string new_data = "new contents, longer than a few short writes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(path("t.json"));
    if (c.target_existed) put("t.json", "old");
    FaultFs fs(c.fault);
    auto st = atomic_write(fs, path("t.json"), new_data);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("atomic write " + path("t.json")), std::string::npos);
    // When the folder sync fails the rename is already done, so the call reports an error although
    // the new contents are in place.
    if (c.new_content_expected) {
      EXPECT_EQ(get("t.json"), new_data);
    } else if (c.target_existed) {
      EXPECT_EQ(get("t.json"), "old");
    }
    std::set<std::string> want;
    if (c.target_existed || c.new_content_expected) want.insert("t.json");
    // Comparing the full listing proves that the temporary file is gone, whatever its random name
    // was.
    EXPECT_EQ(entries(), want);
  }
}

TEST_F(FilesTest, AtomicWriteSetsExactModeAndSurvivesShortWrites) {
  // This umask would cut 0644 down to 0600 at creation, so finding 0644 afterwards shows that the
  // mode was set explicitly.
  mode_t old_umask = ::umask(077);
  FaultFs short_writes(FaultFs::Fault::kNone);
  // Writes are capped at 3 bytes, so the 10 bytes need four of them: 3, 3, 3 and 1.
  ASSERT_TRUE(atomic_write(short_writes, path("a"), "0123456789", {.mode = 0644}));
  ::umask(old_umask);
  EXPECT_EQ(get("a"), "0123456789");
  EXPECT_EQ(perm("a"), 0644u);

  // The file keeps its 0644 and the 0600 asked for is ignored; the next write, with default
  // options, brings it to 0600.
  ASSERT_TRUE(atomic_write(path("a"), "x", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(perm("a"), 0644u);
  ASSERT_TRUE(atomic_write(path("a"), "y"));
  EXPECT_EQ(perm("a"), 0600u);
  EXPECT_EQ(get("a"), "y");
  EXPECT_EQ(entries(), std::set<std::string>{"a"});
}

// Each entry breaks one rule of private_file_rule, and the same verdict is expected from
// failed_check on the lstat result, from check_private_file and from open_trusted.
TEST_F(FilesTest, TrustChecksRefuseLinkModeAndSecondHardLink) {
  put("good", "x");
  put("loose", "x", 0644);
  put("linked", "x");
  // A second name raises the link count of the file itself, so "linked" fails although its owner
  // and mode are right.
  ASSERT_EQ(::link(path("linked").c_str(), path("linked2").c_str()), 0);
  // The link points to a file that passes, so the refusal can only come from the link itself.
  ASSERT_EQ(::symlink(path("good").c_str(), path("sym").c_str()), 0);
  ASSERT_EQ(::mkdir(path("sub").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::optional<Trust> failed;
  } cases[] = {
      {"good", std::nullopt},      {"loose", Trust::kMode},  {"linked", Trust::kOneLink},
      {"sym", Trust::kNotSymlink}, {"sub", Trust::kRegular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = default_fs().lstat(path(c.name));
    ASSERT_TRUE(info);
    EXPECT_EQ(failed_check(*info, private_file_rule()), c.failed);
    auto st = check_private_file(path(c.name));
    EXPECT_EQ(bool(st), !c.failed);
    if (!st) {
      EXPECT_TRUE(is(st.error(), kErrUntrusted)) << st.error().message();
    }
    EXPECT_EQ(bool(open_trusted(path(c.name), O_RDONLY, private_file_rule())), !c.failed);
  }
  auto info = default_fs().lstat(path("good"));
  // Passing another user's id as the wanted owner tests the owner rule without needing a file that
  // belongs to someone else.
  EXPECT_EQ(failed_check(*info, private_file_rule(), ::geteuid() + 1), Trust::kOwner);
  EXPECT_EQ(check_private_file(path("loose")).error().message(),
            "files: " + path("loose") + ": untrusted mode (mode 0644, want 0600)");
  // A missing file must stay distinguishable from an untrusted one.
  EXPECT_TRUE(is(check_private_file(path("missing")).error(), kErrNotExist));
}

// Replaces the file between the check and the open, as an attacker racing us would.
class SwapOnOpenFs : public FileSystemWrapper {
 public:
  SwapOnOpenFs(std::string from, std::string to) : FileSystemWrapper(default_fs()), from_(from), to_(to) {}
  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    // Runs at every open and moves `from_` away, so the expectation holds only if the code under
    // test opens once.
    EXPECT_EQ(::rename(from_.c_str(), to_.c_str()), 0);
    return target().open(path, flags, mode);
  }

 private:
  std::string from_, to_;
};

// The replacement has the same owner, mode and link count as the original, so only comparing the
// file's identity before and after the open can reveal the swap.
TEST_F(FilesTest, OpenTrustedRefusesFileReplacedDuringOpen) {
  put("f", "original");
  put("other", "replacement");
  SwapOnOpenFs fs(path("other"), path("f"));
  auto fd = open_trusted(fs, path("f"), O_RDONLY, private_file_rule());
  ASSERT_FALSE(fd);
  EXPECT_TRUE(is(fd.error(), kErrUntrusted)) << fd.error().message();

  auto held = open_trusted(path("f"), O_RDONLY, private_file_rule());
  ASSERT_TRUE(held);
  EXPECT_TRUE(check_same_identity(default_fs(), held->get(), path("f")));
  // put renames a new file over "f", while the held descriptor still refers to the old one; the
  // path and the descriptor no longer agree.
  put("f", "rewritten");
  EXPECT_FALSE(check_same_identity(default_fs(), held->get(), path("f")));
}

// Swaps a folder for a link to another folder at the first open, after every path check has passed.
class SwapFolderOnOpenFs : public FileSystemWrapper {
 public:
  SwapFolderOnOpenFs(std::string folder, std::string elsewhere)
      : FileSystemWrapper(default_fs()), folder_(std::move(folder)), elsewhere_(std::move(elsewhere)) {}
  // Both ways of opening trigger the swap, so the test does not depend on which of them the code
  // uses first.
  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    swap();
    return target().open(path, flags, mode);
  }
  Result<UniqueFd> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    swap();
    return target().openat(dir_fd, name, flags, mode);
  }

 private:
  void swap() {
    // Only the first open swaps; a second rename would move the link itself to the ".old" name.
    if (swapped_) return;
    swapped_ = true;
    // The real folder stays reachable under its ".old" name, so a test can look into it
    // afterwards.
    EXPECT_EQ(::rename(folder_.c_str(), (folder_ + ".old").c_str()), 0);
    EXPECT_EQ(::symlink(elsewhere_.c_str(), folder_.c_str()), 0);
  }
  std::string folder_, elsewhere_;
  bool swapped_ = false;
};

TEST_F(FilesTest, PrivateLogIsNeverOpenedThroughAFolderSwappedForALink) {
  ASSERT_TRUE(ensure_private_dir(path("logs")));
  ASSERT_TRUE(ensure_private_dir(path("elsewhere")));
  SwapFolderOnOpenFs fs(path("logs"), path("elsewhere"));
  auto fd = open_private_log(fs, path("logs/x.log"));
  ASSERT_FALSE(fd);
  EXPECT_TRUE(is(fd.error(), kErrUntrusted)) << fd.error().message();
  // Being refused is not enough: no file may have been created in the folder the link points to.
  EXPECT_FALSE(stdfs::exists(path("elsewhere/x.log")));

  ASSERT_TRUE(open_private_log(path("logs.old/x.log")));  // the sound folder still takes its log
  EXPECT_EQ(perm("logs.old/x.log"), 0600u);
}

// Swaps a folder for a link to another folder right after its first open has returned: whatever is then
// opened by its path goes elsewhere, whatever is opened inside the open folder does not.
class SwapFolderAfterOpenFs : public FileSystemWrapper {
 public:
  SwapFolderAfterOpenFs(std::string folder, std::string elsewhere)
      : FileSystemWrapper(default_fs()), folder_(std::move(folder)), elsewhere_(std::move(elsewhere)) {}
  Result<UniqueFd> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    auto fd = target().openat(dir_fd, name, flags, mode);
    // The swap waits for the first openat that yields a folder. A failed fstat falls back to an
    // empty FileInfo, so it does not count as one.
    if (!swapped_ && fd && (target().fstat(fd->get()).value_or(FileInfo{}).is_dir())) {
      swapped_ = true;
      EXPECT_EQ(::rename(folder_.c_str(), (folder_ + ".old").c_str()), 0);
      EXPECT_EQ(::symlink(elsewhere_.c_str(), folder_.c_str()), 0);
    }
    return fd;
  }

 private:
  std::string folder_, elsewhere_;
  bool swapped_ = false;
};

// The counterpart of the test before: once the folder is open, swapping its path must not matter,
// because the log is opened relative to the descriptor. The open therefore succeeds and the line
// lands in the original folder.
TEST_F(FilesTest, PrivateLogIsOpenedInsideTheFolderAsOpened) {
  ASSERT_TRUE(ensure_private_dir(path("logs")));
  ASSERT_TRUE(ensure_private_dir(path("elsewhere")));
  SwapFolderAfterOpenFs fs(path("logs"), path("elsewhere"));
  auto fd = open_private_log(fs, path("logs/x.log"));
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_TRUE(write_all(default_fs(), fd->get(), "line\n"));
  EXPECT_FALSE(stdfs::exists(path("elsewhere/x.log")));
  // This also proves that the swap took place, since "logs.old" exists only through it.
  EXPECT_EQ(get("logs.old/x.log"), "line\n");
}

// Reports another owner for one path, as a folder of another user would have.
class ForeignOwnerFs : public FileSystemWrapper {
 public:
  explicit ForeignOwnerFs(std::string foreign) : FileSystemWrapper(default_fs()), foreign_(std::move(foreign)) {}
  Result<FileInfo> fstat(int fd) override {
    auto info = target().fstat(fd);
    auto named = target().lstat(foreign_);
    // Compares file identity, not path text, so the descriptor is recognised however it was
    // opened. Only fstat is altered, so the owner has to be judged on the open folder for this to
    // have effect.
    if (info && named && info->same_file(*named)) info->uid = ::geteuid() + 1;
    return info;
  }

 private:
  std::string foreign_;
};

// A log folder of the user's own is made private whatever its mode; what cannot be made private is
// refused, and nothing is made through it.
TEST_F(FilesTest, LogFoldersAreMadePrivateOrRefused) {
  const struct {
    const char* name;
    std::function<void()> make;  // what lies at "logs" before the open
    bool opens;
  } cases[] = {
      {"missing", [] {}, true},
      {"loose mode", [&] { ASSERT_EQ(::mkdir(path("logs").c_str(), 0755), 0); }, true},
      {"no permissions", [&] { ASSERT_EQ(::mkdir(path("logs").c_str(), 0), 0); }, true},
      {"a link", [&] { ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("logs").c_str()), 0); }, false},
      {"a file", [&] { put("logs", "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not what it points to, so every case starts with nothing at
    // "logs".
    stdfs::remove_all(path("logs"));
    stdfs::remove_all(path("elsewhere"));
    ASSERT_TRUE(ensure_private_dir(path("elsewhere")));
    c.make();
    auto fd = open_private_log(path("logs/x.log"));
    EXPECT_EQ(bool(fd), c.opens) << (fd ? "" : fd.error().message());
    // Must hold in the successful cases as well: nothing may reach the other folder.
    EXPECT_TRUE(stdfs::is_empty(path("elsewhere")));
    if (!c.opens) {
      EXPECT_TRUE(is(fd.error(), kErrUntrusted)) << fd.error().message();
      EXPECT_FALSE(open_private_dir(path("logs"), "sub"));
      EXPECT_TRUE(stdfs::is_empty(path("elsewhere")));
      // The mode checks below make sense only where the log could be opened.
      continue;
    }
    EXPECT_EQ(perm("logs"), 0700u);
    EXPECT_EQ(perm("logs/x.log"), 0600u);
    // Loosens both modes and opens again, to show that an existing folder and an existing log are
    // brought back to 0700 and 0600, not just created that way.
    ASSERT_EQ(::chmod(path("logs").c_str(), 0750), 0);
    ASSERT_EQ(::chmod(path("logs/x.log").c_str(), 0644), 0);
    ASSERT_TRUE(open_private_log(path("logs/x.log")));
    EXPECT_EQ(perm("logs"), 0700u);
    EXPECT_EQ(perm("logs/x.log"), 0600u);
    ASSERT_EQ(::chmod(path("logs").c_str(), 0755), 0);
    // open_private_dir repairs the top folder too and creates each missing level below it.
    ASSERT_TRUE(open_private_dir(path("logs"), "sub/deeper"));
    EXPECT_EQ(perm("logs"), 0700u);
    EXPECT_EQ(perm("logs/sub/deeper"), 0700u);
  }

  stdfs::remove_all(path("logs"));
  ASSERT_EQ(::mkdir(path("logs").c_str(), 0755), 0);
  // The folder really belongs to the test's user, and its 0755 mode would be repaired in the cases
  // above, so the pretended owner is the only reason for refusal.
  ForeignOwnerFs foreign(path("logs"));
  auto refused = open_private_log(foreign, path("logs/x.log"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kErrUntrusted));
  EXPECT_NE(refused.error().message().find("owner"), std::string::npos) << refused.error().message();
  EXPECT_EQ(perm("logs"), 0755u);  // another user's folder is never changed
}

// A folder below the private one is made inside it as opened, never through a link in its place.
TEST_F(FilesTest, PrivateFoldersBelowAPrivateFolderAreNeverMadeThroughALink) {
  ASSERT_TRUE(ensure_private_dir(path("elsewhere")));
  ASSERT_TRUE(ensure_private_dir(path("logs")));
  // First the link sits below the private folder; both the link as the last part and a folder
  // beyond it must be refused.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("logs/rime").c_str()), 0);
  EXPECT_FALSE(open_private_dir(path("logs"), "rime"));
  EXPECT_FALSE(open_private_dir(path("logs"), "rime/deeper"));
  EXPECT_TRUE(stdfs::is_empty(path("elsewhere")));

  // Removes only the link. Then the private folder itself is moved away and a link put in its
  // place, to test the top level in the same way.
  stdfs::remove(path("logs/rime"));
  stdfs::rename(path("logs"), path("logs.real"));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("logs").c_str()), 0);
  EXPECT_FALSE(open_private_dir(path("logs"), "rime"));
  EXPECT_TRUE(stdfs::is_empty(path("elsewhere")));
}

// A writer whose log is refused says so once on standard error, naming it, and again only once the log
// has been written in between.
TEST_F(FilesTest, ALogOpenerSaysOnceThatItsLinesAreLost) {
  std::vector<std::string> said;
  // The second argument receives the complaint, so the test can count the lines and no output
  // stream has to be captured.
  PrivateLogOpener opener(path("logs/x.log"), [&](std::string_view line) { said.emplace_back(line); });
  ASSERT_TRUE(ensure_private_dir(path("elsewhere")));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("logs").c_str()), 0);
  EXPECT_FALSE(opener.open());
  EXPECT_FALSE(opener.open());
  // Two failed opens in a row give one line.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("log " + path("logs/x.log") + " not written: ")) << said[0];
  EXPECT_NE(said[0].find(path("logs")), std::string::npos);

  stdfs::remove(path("logs"));
  // With the link gone the opener creates the folder and the log. This success rearms the
  // complaint, so the next failure is reported as a second line.
  EXPECT_TRUE(opener.open());
  stdfs::remove_all(path("logs"));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("logs").c_str()), 0);
  EXPECT_FALSE(opener.open());
  EXPECT_EQ(said.size(), 2u);
}

TEST_F(FilesTest, CreatePrivateFile) {
  // With no umask nothing trims the creation mode, so 0600 must come from create_private_file
  // itself.
  mode_t old_umask = ::umask(0);
  auto fd = create_private_file(path("p"), /*exclusive=*/true);
  ::umask(old_umask);
  ASSERT_TRUE(fd);
  EXPECT_EQ(perm("p"), 0600u);
  ASSERT_TRUE(write_all(default_fs(), fd->get(), "keep"));
  fd->reset();

  EXPECT_TRUE(is(create_private_file(path("p"), true).error(), kErrExist));
  // Without `exclusive` an existing private file is accepted and its contents are kept.
  ASSERT_TRUE(create_private_file(path("p"), false, O_APPEND));
  EXPECT_EQ(get("p"), "keep");

  put("loose", "theirs", 0644);
  // O_TRUNC is passed on purpose: if it took effect at the open, the file would be emptied before
  // its mode is refused.
  auto refused = create_private_file(path("loose"), false, O_TRUNC);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kErrUntrusted));
  EXPECT_EQ(get("loose"), "theirs");  // not truncated before the check

  ASSERT_EQ(::symlink(path("p").c_str(), path("sym").c_str()), 0);
  EXPECT_TRUE(is(create_private_file(path("sym"), false).error(), kErrUntrusted));
  // An exclusive create fails on any existing name, a link included, so the same link gives
  // kErrExist here and kErrUntrusted without `exclusive`.
  EXPECT_TRUE(is(create_private_file(path("sym"), true).error(), kErrExist));
}

// Sets the variants apart by what they do with a folder of the wrong mode: ensure_private_dir and
// create_private_dir refuse it and force_private_dir repairs it. All three create a missing folder
// with 0700.
TEST_F(FilesTest, PrivateFolders) {
  std::string deep = path("a/b/c");
  ASSERT_TRUE(ensure_private_dir(deep));
  EXPECT_EQ(perm("a"), 0700u);
  EXPECT_EQ(perm("a/b/c"), 0700u);
  ASSERT_EQ(::chmod(deep.c_str(), 0750), 0);
  auto checked = ensure_private_dir(deep);  // checked, never changed
  ASSERT_FALSE(checked);
  EXPECT_TRUE(is(checked.error(), kErrUntrusted));
  EXPECT_EQ(perm("a/b/c"), 0750u);
  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  ASSERT_TRUE(force_private_dir(deep));  // repaired
  EXPECT_EQ(perm("a/b/c"), 0700u);
  ASSERT_TRUE(force_private_dir(path("x/y")));
  EXPECT_EQ(perm("x/y"), 0700u);

  ASSERT_EQ(::chmod(deep.c_str(), 0755), 0);
  auto strict = create_private_dir(deep);  // not repaired
  ASSERT_FALSE(strict);
  EXPECT_TRUE(is(strict.error(), kErrUntrusted));
  EXPECT_TRUE(create_private_dir(path("fresh")));
  EXPECT_EQ(perm("fresh"), 0700u);

  ASSERT_EQ(::symlink(deep.c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(ensure_private_dir(path("link")));
  // Even the repairing variant refuses a link, though it would have repaired the folder the link
  // points to.
  EXPECT_FALSE(force_private_dir(path("link")));
  EXPECT_FALSE(check_private_dir(path("link")));
}

TEST_F(FilesTest, ReadFileBoundAndRenameNoReplace) {
  put("f", "12345");
  // The limit is inclusive: 5 bytes pass with a limit of 5 and are too large with 4.
  EXPECT_EQ(read_file(path("f"), 5).value_or("?"), "12345");
  auto big = read_file(path("f"), 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(is(big.error(), kErrTooLarge));
  EXPECT_TRUE(is(read_file(path("none"), 4).error(), kErrNotExist));

  put("g", "other");
  auto clash = rename_noreplace(path("g"), path("f"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(is(clash.error(), kErrExist));
  EXPECT_EQ(get("f"), "12345");
  // The failed rename left "g" where it was, so it can still be moved to a free name.
  ASSERT_TRUE(rename_noreplace(path("g"), path("h")));
  EXPECT_EQ(get("h"), "other");
}

TEST_F(FilesTest, ReadRegularFileNeverWaitsOnWhatElseIsThere) {
  put("f", "12345");
  EXPECT_EQ(read_regular_file(path("f"), 5).value_or("?"), "12345");
  EXPECT_TRUE(is(read_regular_file(path("f"), 4).error(), kErrTooLarge));
  EXPECT_TRUE(is(read_regular_file(path("none"), 4).error(), kErrNotExist));
  // A FIFO without a writer would hold a blocking open for ever.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  // A FIFO, a link to a good file and a folder must all give the same error, and the FIFO must
  // give it without waiting for a writer.
  for (const char* name : {"fifo", "link", "dir"}) {
    auto r = read_regular_file(path(name), 100);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(is(r.error(), kErrUntrusted)) << name << ": " << r.error().message();
  }
}

// A writer that dies between creating its temporary file and the rename: the file stays behind.
class DiesBeforeRenameFs : public FileSystemWrapper {
 public:
  DiesBeforeRenameFs() : FileSystemWrapper(default_fs()) {}
  Status rename(const std::string& from, const std::string&) override {
    return fail(os_error("rename", from, EIO));
  }
  // atomic_write tries to remove its temporary file after a failed rename; failing that as well
  // leaves the disk as a killed process would.
  Status unlink(const std::string& path) override { return fail(os_error("unlink", path, EIO)); }
};

TEST_F(FilesTest, LeftoversOfTheAtomicWriterAreFoundByNameAndRemoved) {
  put("t.json", "old");
  DiesBeforeRenameFs dying;
  ASSERT_FALSE(atomic_write(dying, path("t.json"), "new"));
  std::string left;
  for (const auto& name : entries())
    if (name != "t.json") left = name;
  ASSERT_FALSE(left.empty());
  EXPECT_TRUE(is_atomic_temp_name(left, "t.json")) << left;
  // Cutting one letter from the target name shows that the whole name is compared, not just its
  // beginning.
  EXPECT_FALSE(is_atomic_temp_name(left, "t.jso"));
  EXPECT_FALSE(is_atomic_temp_name(left, "other.json"));
  // Each name misses in one respect: 15 digits, 17 digits, capital digits, no leading dot, and an
  // underscore where the hyphen belongs.
  for (const char* other :
       {".t.json.tmp-0123456789abcde", ".t.json.tmp-0123456789abcdef0", ".t.json.tmp-0123456789ABCDEF",
        "t.json.tmp-0123456789abcdef", ".t.json.tmp_0123456789abcdef"}) {
    EXPECT_FALSE(is_atomic_temp_name(other, "t.json")) << other;
    put(other, "not ours");
  }

  auto is_ours = [](std::string_view n) { return is_atomic_temp_name(n, "t.json"); };
  UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only the name that the predicate accepts may go; the five near misses stay.
  ASSERT_TRUE(remove_leftovers(default_fs(), folder.get(), is_ours));
  std::set<std::string> want = entries();
  EXPECT_EQ(want.count(left), 0u);
  EXPECT_EQ(want.size(), 6u);  // t.json and the five other names
  EXPECT_EQ(get("t.json"), "old");

  // A leftover name that is no private file of the user's is refused, not removed.
  put(".t.json.tmp-00000000000000ff", "x", 0644);
  // The name matches but the mode is 0644, so the trust check fails and the file must survive.
  auto refused = remove_leftovers(default_fs(), folder.get(), is_ours);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kErrUntrusted));
  EXPECT_EQ(entries().count(".t.json.tmp-00000000000000ff"), 1u);
}

class NoBirthFs : public FileSystemWrapper {
 public:
  // `error` chooses between the two ways a birth time can be missing: a failing call, or a
  // successful one that returns none.
  NoBirthFs(bool error) : FileSystemWrapper(default_fs()), error_(error) {}
  Result<std::optional<Time>> birth_time(int fd) override {
    if (error_) return fail(os_error("statx", std::to_string(fd), ENOSYS));
    return std::optional<Time>();
  }

 private:
  bool error_;
};

// Callers of the free birth_time see no difference between the two cases; both give nullopt.
TEST_F(FilesTest, BirthTimeFallsBackToNone) {
  put("f", "x");
  auto fd = default_fs().open(path("f"), O_RDONLY, 0);
  ASSERT_TRUE(fd);
  NoBirthFs none(false), broken(true);
  EXPECT_EQ(birth_time(none, fd->get()), std::nullopt);
  EXPECT_EQ(birth_time(broken, fd->get()), std::nullopt);
  // Skipped where the file system has no birth time. The bound is loose and only rules out a zero
  // or nonsensical value.
  if (auto t = birth_time(fd->get())) {  // when the file system records one
    EXPECT_GT(t->unix_sec, 1'500'000'000);
  }
}

// Each path is split by dir_name and base_name; the cases cover trailing and doubled slashes, a
// bare name and the root.
TEST(Paths, SplitJoinAndHomeFolders) {
  struct Case {
    const char *path, *dir, *base;
  } cases[] = {{"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"}, {"c", ".", "c"},
               {"/c", "/", "c"},        {"/", "/", "/"},      {"a//b", "a", "b"}};
  for (const Case& c : cases) {
    EXPECT_EQ(dir_name(c.path), c.dir) << c.path;
    EXPECT_EQ(base_name(c.path), c.base) << c.path;
  }
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/a", "/b"), "/b");
  EXPECT_EQ(join_path("", "b"), "b");

  const char* saved = std::getenv("HOME");
  // The text is copied because the pointer from getenv may no longer be valid once setenv has run.
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/h/me", 1);
  EXPECT_EQ(app_support_dir(), "/h/me/Library/Application Support/quornell");
  EXPECT_EQ(logs_dir(), "/h/me/Library/Logs/quornell");
  EXPECT_EQ(run_dir(), "/h/me/Library/Application Support/quornell/run");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset. The result depends on the machine, so only its presence is
  // checked.
  EXPECT_FALSE(home_dir().empty());  // from the password database
  // A HOME that was unset before is unset again, since leaving it empty would be a different state
  // for later tests.
  if (saved) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace quornell::base
