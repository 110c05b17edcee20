// The message progress file against the real file layer: folder chain and file rules, the lock, the
// strict reader, atomic saves under injected faults and a killed writer, and fitting past the limits.
#include "assistant/internal/trigger/progress_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::trigger {
namespace {

// The root doubles as the one Progress::Init is given, so a file written through Snap can be
// opened and bound by a Progress in the same test.
const std::string kProgressFileRoot(64, 'a');
const std::string kHash(64, 'b');

// A file that can't be opened gives an empty string, so the before-and-after comparisons also work
// where no file exists or a link leads nowhere.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// The mode is set by chmod because the umask shapes the mode a new file is created with. Writing
// truncates in place and so keeps the inode; tests that need a different file at the path write a
// sibling and rename it over.
void WriteProgressFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The stream is a temporary destroyed at the end of this statement, so the text is flushed
  // before the mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}
// Sorted because readdir promises no order. A missing folder gives an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
  }
  if (d) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A version 3 snapshot without legacy records. The default argument is an empty record map that is
// present, not absent.
ProgressSnapshot Snap(std::string store, ProgressRecords records = {}) {
  return ProgressSnapshot{3, kProgressFileRoot, std::move(store), std::move(records), std::nullopt};
}
// Message hashes come from "0", "1" and so on, so records built with the same count carry the same
// messages and differ by time alone. A count of 0 leaves just the reply time, and a default Time
// stands for no reply yet.
ProgressRecord Rec(base::Time at, int messages = 1) {
  ProgressRecord r;
  for (int i = 0; i < messages; ++i) r.Messages.push_back(progress_hash(std::to_string(i)));
  r.RepliedAt = at;
  return r;
}

// Gives each test its own temporary folder with the state path below it. The state folder does not
// exist at first: Open creates it, and MakeState is for tests that must put something there
// beforehand. Table tests call Fresh per case so that no lock, file or mode carries over.
class ProgressFileTest : public ::testing::Test {
 protected:
  std::string State() const { return dir->file("state"); }
  std::string File() const { return dir->file("state/message-progress.json"); }
  // Starts over in a new folder.
  void Fresh() { dir = std::make_unique<testsupport::TempDir>("qprogress-"); }
  base::Result<ProgressDisk::Opened> Open(base::FileSystem& fs = base::default_fs()) {
    return ProgressDisk::Open(fs, File());
  }
  // A failed ASSERT here returns from this helper and not from the calling test.
  void MakeState() { ASSERT_EQ(::mkdir(State().c_str(), 0700), 0); }

  std::unique_ptr<testsupport::TempDir> dir = std::make_unique<testsupport::TempDir>("qprogress-");
};

TEST_F(ProgressFileTest, AMissingChainIsCreatedPrivateAndASaveRoundTrips) {
  const std::string path = dir->file("a/b/message-progress.json");
  auto opened = ProgressDisk::Open(base::default_fs(), path);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->snapshot.has_value());
  for (const char* folder : {"a", "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir->file(folder).c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits in the comparison, so a stray one of those
    // fails it too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // The offset has to survive the trip: 100 seconds is 00:01:40 UTC, which at +08:00 is written as
  // 08:01:40+08:00 below.
  ProgressRecord r = Rec(base::Time::from_unix(100).in_offset(8 * 3600), 2);
  r.RepliedSortSeq = 7;
  r.Retries.push_back({kHash, 2, base::Time::from_unix(200, 5000), true, kHash});
  // The keys are given out of order, yet "c 1" is expected first in the text, so the encoding
  // sorts them. A space inside a key is accepted; a leading one is refused in the next test.
  const ProgressSnapshot snap = Snap("S1", {{"wxid_a", r}, {"c 1", Rec({}, 0)}});
  ASSERT_TRUE(opened->disk->Save(snap));
  // The two saves take different routes: a first file is put in place with a link, an existing one
  // is replaced by a rename.
  ASSERT_TRUE(opened->disk->Save(snap));  // over an existing file
  EXPECT_EQ(Names(dir->file("a/b")), (std::vector<std::string>{"message-progress.json", "message-progress.json.lock"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = Slurp(path);
  EXPECT_TRUE(text.starts_with(R"({"version":3,"root":")" + kProgressFileRoot + R"(","storeId":"S1","records":{"c 1":)")) << text;
  // A record without a reply time still writes the year 1 stamp, while its empty messages and
  // retries are left out.
  EXPECT_NE(text.find(R"("c 1":{"repliedAt":"0001-01-01T00:00:00Z"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("repliedAt":"1970-01-01T08:01:40+08:00","repliedSortSeq":7,"retries":[{"message":")"),
            std::string::npos)
      << text;

  opened->disk->Close();
  EXPECT_FALSE(opened->disk->Save(snap));  // closed for good
  // This works within the same process because Close has given up the lock; with the handle still
  // open it would be locked out.
  auto again = ProgressDisk::Open(base::default_fs(), path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->snapshot, snap);
}

// Each case prepares the state folder (which exists, 0700, when the case starts) and must fail the open.
TEST_F(ProgressFileTest, UnsafeFoldersFilesAndContentsFailTheOpen) {
  // Ends in a comma, so a case adds its remaining members and the closing brace.
  const std::string valid_head = R"({"version":3,"root":")" + kProgressFileRoot + R"(","storeId":"S1",)";
  const std::string one = R"("messages":[")" + kHash + R"("])";
  // The text is captured by value because the returned function runs in the loop below, long after
  // this parameter is gone.
  auto content = [&](std::string text) { return [this, text] { WriteProgressFile(File(), text); }; };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool refused = false;  // the contents, not the file or its folders
  };
  // Each case aims at one fault. The "file 0644" case has valid contents, so its mode must be what
  // fails it, and the content cases are written with mode 0600. The attempts case has all five
  // retry members, and the one after it lacks just the request. An empty legacyRecords or retries
  // is enough to refuse an older version: the key itself is not allowed there.
  const std::vector<Case> cases = {
      {"linked file", [this] { WriteProgressFile(dir->file("elsewhere"), "{}"), ::symlink(dir->file("elsewhere").c_str(), File().c_str()); }},
      {"linked lock file",
       [this] { WriteProgressFile(dir->file("lock"), ""), ::symlink(dir->file("lock").c_str(), (File() + ".lock").c_str()); }},
      {"linked folder",
       [this] {
         ::rmdir(State().c_str());
         ::mkdir(dir->file("real").c_str(), 0700);
         ::symlink(dir->file("real").c_str(), State().c_str());
       }},
      {"final folder 0750", [this] { ::chmod(State().c_str(), 0750); }},
      {"group-writable folder in the middle", [this] { ::chmod(dir->path().c_str(), 0770); }},
      {"lock file with content", [this] { WriteProgressFile(File() + ".lock", "x"); }},
      {"lock file 0644", [this] { WriteProgressFile(File() + ".lock", "", 0644); }},
      {"file 0644", [&] { WriteProgressFile(File(), valid_head + R"("records":{}})", 0644); }},
      {"empty file", content(""), true},
      {"unknown key", content(valid_head + R"("records":{},"extra":1})"), true},
      {"duplicate key", content(valid_head + R"("records":{},"records":{}})"), true},
      {"null", content(valid_head + R"("records":{"c1":{"repliedAt":null}}})"), true},
      {"trailing text", content(valid_head + R"("records":{}} x)"), true},
      {"legacyRecords in version 2",
       content(R"({"version":2,"root":")" + kProgressFileRoot + R"(","storeId":"S1","records":{},"legacyRecords":{}})"), true},
      {"retries in version 1",
       content(R"({"version":1,"root":")" + kProgressFileRoot + R"(","storeId":"S1","records":{")" + kHash + R"(":{"retries":[]}}})"), true},
      {"attempts 4", content(valid_head + R"("records":{"c1":{"retries":[{"message":")" + kHash +
                                 R"(","attempts":4,"nextAt":"2024-01-01T00:00:00Z","needsUser":false,"request":")" +
                                 kHash + R"("}]}}})"), true},
      {"retry without request", content(valid_head + R"("records":{"c1":{"retries":[{"message":")" + kHash +
                                            R"(","attempts":1,"nextAt":"2024-01-01T00:00:00Z","needsUser":false}]}}})"), true},
      {"51 messages",
       [&] {
         std::string list;
         // The hashes differ from one another, so the count of 51 is what gets refused and not a
         // repeated message.
         for (int i = 0; i < 51; ++i) list += (i ? ",\"" : "\"") + progress_hash(std::to_string(i)) + "\"";
         WriteProgressFile(File(), valid_head + R"("records":{"c1":{"messages":[)" + list + "]}}}");
       },
       true},
      {"129-byte key", content(valid_head + R"("records":{")" + std::string(129, 'k') + R"(":{}}})"), true},
      {"padded key", content(valid_head + R"("records":{" c1":{}}})"), true},
      {"blank store id with records", content(R"({"version":3,"root":")" + kProgressFileRoot + R"(","storeId":" ","records":{"c1":{)" +
                                              one + "}}}"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    MakeState();
    c.prepare();
    // Slurp follows links, so for the linked file this reads the target and the later comparison
    // shows that the target was left alone as well.
    const std::string before = Slurp(File());
    auto opened = Open();
    ASSERT_FALSE(opened);
    // The message is the same for every failure; the cause is found by testing the error with
    // base::is.
    EXPECT_EQ(opened.error().message(), "progress storage unavailable");
    // Checked in both directions: a content fault must carry the refusal, and a fault of the file,
    // its folders or its lock must not.
    EXPECT_EQ(base::is(opened.error(), kErrProgressRefused), c.refused);
    EXPECT_EQ(Slurp(File()), before);  // never repaired
  }
}

// A group-writable folder in the middle of the chain fails the open in the test above, while a
// root-owned sticky one such as /tmp passes. Both properties are asserted first, so a host with a
// different /tmp fails there and not at an open that merely says storage is unavailable.
TEST_F(ProgressFileTest, TheSystemTemporaryFolderPassesInTheMiddleAndASecondOpenIsLockedOut) {
  struct stat st {};
  ASSERT_EQ(::stat("/tmp", &st), 0);
  ASSERT_EQ(st.st_uid, 0u);
  ASSERT_NE(st.st_mode & S_ISVTX, 0u);
  auto first = Open();  // the chain runs through /tmp
  ASSERT_TRUE(first) << first.error().message();
  // The lock also holds against a second open from the same process.
  auto second = Open();  // the lock is held
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "progress storage unavailable");
  EXPECT_TRUE(base::is(second.error(), base::kErrLocked));  // start-up waits for such a holder
  first->disk->Close();
  auto again = Open();
  ASSERT_TRUE(again);
  // The earlier open left a lock file but saved nothing, and that counts as no snapshot.
  EXPECT_FALSE(again->snapshot.has_value());
}

// A failed open names its cause; trying again changes nothing on disk while the cause lasts and opens once
// it is gone.
TEST_F(ProgressFileTest, AFailedProgressNamesItsCauseAndOpensOnceTheCauseIsGone) {
  // Holds the competing handle between cause and mend. Destroying it, without a call to Close, is
  // enough to release the lock.
  std::optional<ProgressDisk::Opened> holder;
  struct Case {
    const char* name;
    std::function<void()> cause;
    std::function<void()> mend;
    std::string_view expected;
  };
  // Where contents and mode are both wrong, as in the garbage file of mode 0644, the mode decides
  // and the cause is "unsafe", not "refused". The link case points at a name that does not exist,
  // so the link itself is what is rejected.
  const std::vector<Case> cases = {
      {"damaged file", [this] { WriteProgressFile(File(), R"({"version":3,"unknown":1})"); },
       [this] { ASSERT_EQ(::rename(File().c_str(), (File() + ".aside").c_str()), 0); }, "refused"},
      {"another holder",
       [&] {
         auto held = Open();
         ASSERT_TRUE(held);
         holder.emplace(std::move(*held));
       },
       [&] { holder.reset(); }, "held"},
      {"final folder 0750", [this] { ::chmod(State().c_str(), 0750); }, [this] { ::chmod(State().c_str(), 0700); },
       "unopenable"},
      {"damaged file of mode 0644", [this] { WriteProgressFile(File(), "garbage", 0644); },
       [this] { ASSERT_EQ(::rename(File().c_str(), (File() + ".aside").c_str()), 0); }, "unsafe"},
      {"link in the file's place", [this] { ASSERT_EQ(::symlink((File() + ".elsewhere").c_str(), File().c_str()), 0); },
       [this] { ASSERT_EQ(::unlink(File().c_str()), 0); }, "unsafe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    MakeState();
    c.cause();
    const std::string before = Slurp(File());
    Progress progress;
    // A failed Init still remembers the opener and the path, which is why Path answers and Reopen
    // needs no arguments.
    ASSERT_FALSE(progress.Init(disk_progress_opener(), File(), kProgressFileRoot));
    EXPECT_EQ(progress.FailCause(), c.expected);
    EXPECT_EQ(progress.Path(), File());
    ASSERT_FALSE(progress.Reopen());
    EXPECT_EQ(progress.FailCause(), c.expected);
    EXPECT_EQ(Slurp(File()), before);  // nothing written while it fails
    c.mend();
    // The same Progress object recovers; no new Init is needed once the cause is gone.
    ASSERT_TRUE(progress.Reopen());
    EXPECT_FALSE(progress.Failed());
    EXPECT_EQ(progress.FailCause(), "");
    Convs convs;
    // Opening alone is not the end of the check: the progress must also bind to a store and permit
    // automatic replies again.
    progress.Bind("S1", convs);
    EXPECT_TRUE(progress.AutomaticAllowed());
    progress.Close();
  }
}

TEST_F(ProgressFileTest, UncleanPathsFailAndAReplacedFileFailsTheSave) {
  // Some of these would lead to a usable place if resolved. They fail for their spelling:
  // relative, the bare root, a dot, an empty part, a parent step and a trailing slash.
  for (const std::string& path : {std::string("relative/p.json"), std::string("/"), dir->file("state/./p.json"),
                                  dir->file("state//p.json"), dir->file("state/../p.json"), dir->file("state/")}) {
    EXPECT_FALSE(ProgressDisk::Open(base::default_fs(), path)) << path;
  }
  auto opened = Open();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->disk->Save(Snap("S1")));
  // Someone else replaces the file behind the handle.
  WriteProgressFile(File() + ".x", Slurp(File()));
  // The replacement has the same bytes and mode 0600, so the one difference is that it is another
  // file. A check of contents or mode could not notice it.
  ASSERT_EQ(::rename((File() + ".x").c_str(), File().c_str()), 0);
  EXPECT_FALSE(opened->disk->Check());
  EXPECT_FALSE(opened->disk->Save(Snap("S2")));
}

// A file put in the place of the open one is named by what it is from the first save that finds it, and the
// openings after it name the same cause; a good copy costs one failed save and opens at once.
TEST_F(ProgressFileTest, AFilePutInPlaceOfTheOpenOneIsNamedByItsOwnCauseFromTheFirstFailedSave) {
  struct Case {
    const char* name;
    // Empty stands for a copy of the file as it is when the case runs.
    std::string contents;
    mode_t mode;
    std::string_view expected;
    bool reopens;
  };
  // The first row has two faults and shows the mode being named before the contents. The last row
  // has none: the save fails because the file is not the one that was opened, and a reopen then
  // accepts it.
  const Case cases[] = {
      {"garbage of mode 0644", "garbage", 0644, "unsafe", false},
      {"garbage of mode 0600", "garbage", 0600, "refused", false},
      {"a good copy of mode 0644", "", 0644, "unsafe", false},
      {"a good copy of mode 0600", "", 0600, "unwritable", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::vector<std::string> logged;
    // The log vector is declared before the progress, so it outlives the callback that refers to
    // it.
    Progress progress([&](std::string_view what) { logged.emplace_back(what); });
    ASSERT_TRUE(progress.Init(disk_progress_opener(), File(), kProgressFileRoot));
    Convs convs;
    progress.Bind("S1", convs);
    ASSERT_TRUE(progress.Bound());
    // Copying here relies on Bind having written the file already. An empty copy would be refused
    // as contents, not reported as "unwritable".
    WriteProgressFile(File() + ".x", c.contents.empty() ? Slurp(File()) : c.contents, c.mode);
    ASSERT_EQ(::rename((File() + ".x").c_str(), File().c_str()), 0);
    progress.SetRecord("c1", Rec(base::Time::from_unix(100)));
    progress.Save();
    EXPECT_EQ(progress.FailCause(), c.expected);
    // One failed save gives one log entry, whichever cause is named.
    EXPECT_EQ(logged, std::vector<std::string>{"checkpoint_failed"});
    EXPECT_EQ(progress.Reopen().has_value(), c.reopens);
    EXPECT_EQ(progress.FailCause(), c.reopens ? "" : c.expected);
    progress.Close();
  }
}

// The folder layout of a system whose /var is a link to private/var: "/var" reads as a link to `var_target`
// and "private" in the root folder is a folder of the test.
class LinkedVarFs : public base::FileSystemWrapper {
 public:
  // Everything not redirected below goes to the real file system.
  LinkedVarFs(std::string var_target, std::string private_dir)
      : FileSystemWrapper(base::default_fs()), var_target_(std::move(var_target)), private_(std::move(private_dir)) {}
  base::Result<std::string> readlinkat(int dir_fd, const std::string& name) override {
    // Just the absolute path "/var" is answered with the made-up target.
    if (dir_fd == AT_FDCWD && name == "/var") return var_target_;
    return target().readlinkat(dir_fd, name);
  }
  base::Result<base::FileInfo> fstatat(int dir_fd, const std::string& name, int flags) override {
    if (InRoot(dir_fd, name)) return target().fstatat(AT_FDCWD, private_, flags);
    return target().fstatat(dir_fd, name, flags);
  }
  // Redirecting this one step is enough: the descriptor returned is the test's own folder, so
  // "var" and what lies below it are then found there by ordinary calls.
  base::Result<base::UniqueFd> openat(int dir_fd, const std::string& name, int flags, mode_t mode) override {
    if (InRoot(dir_fd, name)) return target().openat(AT_FDCWD, private_, flags, mode);
    return target().openat(dir_fd, name, flags, mode);
  }
  // Redirected too, so that a missing "private" would never be created in the real root folder.
  base::Status mkdirat(int dir_fd, const std::string& name, mode_t mode) override {
    if (InRoot(dir_fd, name)) return target().mkdirat(AT_FDCWD, private_, mode);
    return target().mkdirat(dir_fd, name, mode);
  }

 private:
  // The descriptor is compared with "/" by inode and device, since an inode number is unique
  // within one device only. The name is tested first, which spares other names the two stat calls.
  // If either call fails the answer is false and the request goes through unchanged.
  static bool InRoot(int dir_fd, const std::string& name) {
    struct stat root {}, dir {};
    return name == "private" && ::stat("/", &root) == 0 && ::fstat(dir_fd, &dir) == 0 && root.st_ino == dir.st_ino &&
           root.st_dev == dir.st_dev;
  }
  std::string var_target_;
  std::string private_;
};

TEST_F(ProgressFileTest, AStatePathUnderVarIsTakenOnlyThroughTheSystemsLinkToPrivateVar) {
  // Here /var is a real folder: the path is refused and nothing is made there.
  const std::string under_var = "/var/qprogress-" + std::to_string(::getpid());
  struct stat st {};
  ASSERT_EQ(::lstat("/var", &st), 0);
  ASSERT_TRUE(S_ISDIR(st.st_mode));
  auto refused = ProgressDisk::Open(base::default_fs(), under_var + "/state/message-progress.json");
  // The result is noted and any folder removed before the assertions, because a failing ASSERT
  // would return and leave it behind in the real /var.
  const bool made = ::lstat(under_var.c_str(), &st) == 0;
  if (made) std::filesystem::remove_all(under_var);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "progress storage unavailable");
  EXPECT_FALSE(made);

  struct Case {
    const char* target;
    bool taken;
  };
  // The relative and the absolute spelling are both taken, but the target must match exactly: a
  // trailing slash is enough to refuse it.
  for (const Case& c : {Case{"private/var", true}, Case{"/private/var", true}, Case{"elsewhere/var", false},
                        Case{"private/var/", false}}) {
    SCOPED_TRACE(c.target);
    Fresh();
    // Mode 0755 is accepted for folders in the middle of the chain, unlike the final folder, which
    // fails at 0750 in the earlier tests.
    ASSERT_EQ(::mkdir(dir->file("private").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir->file("private/var").c_str(), 0755), 0);
    LinkedVarFs fs(c.target, dir->file("private"));
    auto opened = ProgressDisk::Open(fs, "/var/app/state/message-progress.json");
    ASSERT_EQ(opened.has_value(), c.taken);
    if (!c.taken) {
      // A refused link must be noticed before any folder is created behind it.
      EXPECT_FALSE(std::filesystem::exists(dir->file("private/var/app")));
      continue;
    }
    ASSERT_TRUE(opened->disk->Save(Snap("S1")));
    EXPECT_TRUE(opened->disk->Check());
    EXPECT_FALSE(Slurp(dir->file("private/var/app/state/message-progress.json")).empty());
  }
}

// Fails the n-th call (from 1) of one kind.
class FaultyFs : public base::FileSystemWrapper {
 public:
  FaultyFs() : FileSystemWrapper(base::default_fs()) {}
  base::Status fsync(int fd) override { return Hit("fsync") ? base::fail(base::Error("injected")) : target().fsync(fd); }
  base::Status renameat(int a, const std::string& f, int b, const std::string& t) override {
    return Hit("rename") ? base::fail(base::Error("injected")) : target().renameat(a, f, b, t);
  }
  base::Status linkat(int a, const std::string& f, int b, const std::string& t) override {
    return Hit("link") ? base::fail(base::Error("injected")) : target().linkat(a, f, b, t);
  }
  // The kind is compared first, so calls of other kinds are not counted, nor are calls made before
  // fail_kind is set. With fail_at at 1 the first matching call fails and the second gets through,
  // which lets a later save succeed.
  bool Hit(const std::string& kind) { return kind == fail_kind && ++calls == fail_at; }

  std::string fail_kind;
  int fail_at = 1;
  int calls = 0;
};

TEST_F(ProgressFileTest, InjectedFaultsLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    const char* kind;
    bool existing;  // a file is there before the failing save
    bool usable;    // the handle still saves afterwards
  };
  // A failed rename leaves the handle refusing further saves, while after a failed fsync or link
  // the next save works. Rename is tried over an existing file and link on a first one because
  // those are the routes the two kinds of save take.
  for (const Case& c : {Case{"fsync", true, true}, Case{"fsync", false, true}, Case{"rename", true, false},
                        Case{"link", false, true}}) {
    SCOPED_TRACE(std::string(c.kind) + (c.existing ? " over a file" : " of a first file"));
    Fresh();
    FaultyFs fs;
    auto opened = Open(fs);
    ASSERT_TRUE(opened);
    if (c.existing) {
      ASSERT_TRUE(opened->disk->Save(Snap("old")));
    }
    const std::string before = Slurp(File());
    // Set after the open and the "old" save, so their calls do not use up the fault.
    fs.fail_kind = c.kind;
    EXPECT_FALSE(opened->disk->Save(Snap("new")));
    // Without an earlier file both sides are empty; the folder listing below is what shows that no
    // file was made.
    EXPECT_EQ(Slurp(File()), before);
    std::vector<std::string> want{"message-progress.json.lock"};
    if (c.existing) want.insert(want.begin(), "message-progress.json");
    EXPECT_EQ(Names(State()), want);
    EXPECT_EQ(static_cast<bool>(opened->disk->Save(Snap("later"))), c.usable);
  }
}

// The file appears between the open and the first save. A link fails on a name that is taken,
// where a rename would overwrite what is there.
TEST_F(ProgressFileTest, AFirstSaveDoesNotReplaceAFileThatAppeared) {
  auto opened = Open();
  ASSERT_TRUE(opened);
  WriteProgressFile(File(), "theirs");
  EXPECT_FALSE(opened->disk->Save(Snap("S1")));
  EXPECT_EQ(Slurp(File()), "theirs");
}

TEST_F(ProgressFileTest, AWriterKilledMidSaveLeavesTheOldOrTheNewFileWhole) {
  // Large snapshots make each save long enough to be cut short now and then.
  auto big = [](const std::string& store) {
    ProgressRecords records;
    // 600 records of 20 messages make 12,000 hashes to encode and write per save.
    for (int i = 0; i < 600; ++i) records["c" + std::to_string(i)] = Rec(base::Time::from_unix(i), 20);
    return Snap(store, std::move(records));
  };
  // Built before the fork, so the child writes exactly the values the parent compares with.
  const ProgressSnapshot a = big("A"), b = big("B");
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit or the kill. Returning from here would run the rest of the
    // test a second time and remove the temporary folder under the parent.
    if (child == 0) {
      ::close(ready[0]);
      auto opened = ProgressDisk::Open(base::default_fs(), File());
      if (!opened) ::_exit(1);
      for (int i = 0;; ++i) {
        if (!opened->disk->Save(i % 2 ? b : a)) ::_exit(2);
        // i is 1 after the second save, so by then both snapshots have been written in this round.
        if (i == 1) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c;
    // If the child exits early, its end of the pipe closes and the read returns 0, so the test
    // fails instead of hanging. That needs the parent's own write end closed first.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // two saves done, a third under way
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Rules out a child that had already stopped by itself with code 1 or 2.
    ASSERT_TRUE(WIFSIGNALED(status));
    auto opened = Open();
    // The dead child's lock must not outlast it, or this open would be locked out.
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->snapshot.has_value());
    EXPECT_TRUE(*opened->snapshot == a || *opened->snapshot == b);
    // A temporary file the kill left is gone once the next open holds the lock.
    EXPECT_EQ(Names(State()), (std::vector<std::string>{"message-progress.json", "message-progress.json.lock"}));
  }
}

TEST_F(ProgressFileTest, TheOpenRemovesOnlyTheTemporaryFilesOfAKilledSave) {
  MakeState();
  const std::string hex(32, 'c');
  // After the first, each entry departs from a killed save's file in one way: its mode, upper-case
  // digits, 33 digits in place of 32, being a folder, or its name. One such difference is enough
  // for it to be kept.
  struct Entry {
    std::string name;
    mode_t mode;
    bool folder, removed;
  } entries[] = {
      {".progress-" + hex + ".tmp", 0600, false, true},  // a save killed before its rename
      {".progress-" + std::string(32, 'd') + ".tmp", 0644, false, false},
      {".progress-" + std::string(32, 'E') + ".tmp", 0600, false, false},
      {".progress-" + hex + "0.tmp", 0600, false, false},
      {".progress-" + std::string(32, 'f') + ".tmp", 0700, true, false},
      {"notes.tmp", 0600, false, false},
  };
  for (const Entry& e : entries) {
    const std::string path = State() + "/" + e.name;
    if (e.folder) {
      ASSERT_EQ(::mkdir(path.c_str(), e.mode), 0);
    } else {
      WriteProgressFile(path, "{\"version\":3", e.mode);
    }
  }
  std::vector<std::string> logged;
  // The list alternates names and values, so index 1 is the first value, here the path of the
  // removed file.
  servicelog::LogFn log = [&logged](std::string_view event, std::initializer_list<servicelog::Value> kv) {
    logged.push_back(std::string(event) + " " + kv.begin()[1].render());
  };
  auto opened = ProgressDisk::Open(base::default_fs(), File(), log);
  ASSERT_TRUE(opened) << opened.error().message();  // what is not its own is no reason to refuse
  EXPECT_FALSE(opened->snapshot.has_value());
  for (const Entry& e : entries) {
    EXPECT_EQ(std::filesystem::exists(State() + "/" + e.name), !e.removed) << e.name;
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"progress_stale_temp_removed " + State() + "/.progress-" + hex + ".tmp"}));
  // The entries that were kept do not get in the way of a save.
  ASSERT_TRUE(opened->disk->Save(Snap("S1")));
}

TEST(ProgressFit, PastTheRecordLimitTheLeastRecentlyTouchedGoFirst) {
  ProgressSnapshot s = Snap("S1");
  // With "new" added below there are 10,001 records, one over the limit. Dropping the legacy
  // records does not lower that count, so one more has to go. c0 has the retry time 5000 and
  // counts as recent, which leaves c1, at 1001, as the oldest.
  for (int i = 0; i < 10000; ++i) (*s.Records)["c" + std::to_string(i)] = Rec(base::Time::from_unix(1000 + i), 0);
  s.LegacyRecords = ProgressRecords{{kHash, Rec(base::Time::from_unix(999999))}};
  (*s.Records)["new"] = Rec({}, 1);  // written now, with no reply time
  ProgressRecord waiting = Rec({}, 0);
  waiting.Retries.push_back({kHash, 1, base::Time::from_unix(5000), false, kHash});
  (*s.Records)["c0"] = waiting;  // its retry makes it recent
  // The set names the records touched in this run, and the last argument is the one being written.
  // "new" has no time of its own and would otherwise look the oldest.
  EXPECT_TRUE(fit_progress_snapshot(s, {"new"}, "new"));
  EXPECT_TRUE(validate_progress_snapshot(s));
  EXPECT_FALSE(s.LegacyRecords.has_value());  // legacy first
  EXPECT_EQ(s.Records->size(), 10000u);
  for (const char* kept : {"new", "c0", "c9999"}) EXPECT_TRUE(s.Records->contains(kept)) << kept;
  EXPECT_FALSE(s.Records->contains("c1"));
}

TEST(ProgressFit, PastEightMebibytesRecordsGoUntilTheEncodingFits) {
  ProgressSnapshot s = Snap("S1");
  ProgressRecord full = Rec({}, 50);
  // 2,600 records of 50 messages make 130,000 hashes, well below the record limit but above the
  // size limit. Times rise with the index, so the lowest indexes are the first to go.
  for (int i = 0; i < 2600; ++i) {
    full.RepliedAt = base::Time::from_unix(i);
    (*s.Records)["c" + std::to_string(i)] = full;
  }
  // Without this the test could pass with nothing to remove.
  ASSERT_GT(encode_progress_snapshot(s).size(), kProgressFileMax);
  // c0 and c1 are the two oldest and are kept for different reasons, one through each argument. c2
  // is then the oldest that may go.
  EXPECT_TRUE(fit_progress_snapshot(s, {"c0"}, "c1"));
  EXPECT_LE(encode_progress_snapshot(s).size(), kProgressFileMax);
  EXPECT_TRUE(s.Records->contains("c0"));  // touched in this run
  EXPECT_TRUE(s.Records->contains("c1"));  // being written
  EXPECT_FALSE(s.Records->contains("c2"));
  EXPECT_TRUE(s.Records->contains("c2599"));
}

TEST_F(ProgressFileTest, AProgressPastTheRecordLimitKeepsSavingItsNewestRecords) {
  ProgressRecords records;
  for (int i = 0; i < 10000; ++i) records["c" + std::to_string(i)] = Rec(base::Time::from_unix(1000 + i));
  {
    // The handle ends with this block and releases the lock, which the Progress below needs for
    // its Init.
    auto opened = Open();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->disk->Save(Snap("S1", records)));
  }
  Progress progress;
  ASSERT_TRUE(progress.Init(disk_progress_opener(), File(), kProgressFileRoot));
  Convs convs;
  progress.Bind("S1", convs);
  Pending p;
  p.IdentityID = "m1";
  p.VersionID = "v1";
  p.At = base::Time::from_unix(1);
  // Remember saves by itself; there is no call to Save here. "fresh" makes 10,001 records, so c0,
  // with the oldest time of 1000, is dropped, while "fresh" stays although it has no reply time.
  progress.Remember("fresh", {p}, {}, 0);
  EXPECT_FALSE(progress.Failed());
  // Gives up the lock so that the file can be opened again and read as it stands on disk.
  progress.Close();
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  const ProgressRecords& saved = *reopened->snapshot->Records;
  EXPECT_EQ(saved.size(), 10000u);
  EXPECT_TRUE(saved.contains("fresh"));
  EXPECT_TRUE(saved.contains("c9999"));
  EXPECT_FALSE(saved.contains("c0"));  // the oldest reply went
}

}  // namespace
}  // namespace quornell::trigger
