/*
 * Exercises DiskStore on real temporary folders. One table varies what is on disk before
 * openDisk() and expects it to open or refuse; another opens a sound store, changes something
 * underneath it and expects check() to fail, with or without poisoning. The remaining tests cover
 * folder modes, the lock, leftover removal, the limits on the legacy file and exclusive creation.
 * Some cases hold only when the tests run as root, because they change owners or need a folder
 * owned by root.
 */
#include "assistant/internal/history/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/testdir_test_util.h"

namespace quornell::history {
namespace {

using testing::TempDir;
using testing::fileExists;
using testing::writeFile;

TEST(HistoryFolder, OpenRefusalsTable) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> setup;  // returns the path to open
    bool opens;
  };
  // The first case has to create two folders, state and generation-history. "missing grandparent"
  // would need three, and openPath() creates at most the last two.
  const std::vector<Case> cases = {
      {"fresh folders are created", [](const TempDir& t) { return t / "state/generation-history"; }, true},
      {"relative path", [](const TempDir&) { return std::string("state/generation-history"); }, false},
      {"dot-dot component", [](const TempDir& t) { return t / "state/../state/generation-history"; }, false},
      {"trailing slash", [](const TempDir& t) { return t / "state/generation-history/"; }, false},
      {"double slash", [](const TempDir& t) { return t / "state//generation-history"; }, false},
      {"root", [](const TempDir&) { return std::string("/"); }, false},
      {"missing grandparent", [](const TempDir& t) { return t / "a/state/generation-history"; }, false},
      {"history folder 0755",
       [](const TempDir& t) {
         ::mkdir((t / "h").c_str(), 0755);
         return t / "h";
       },
       false},
      {"history folder of another user",
       [](const TempDir& t) {
         ::mkdir((t / "h").c_str(), 0700);
         (void)::chown((t / "h").c_str(), 12345, 12345);
         // Giving a folder to user 12345 takes root's privileges, and the result of chown is
         // ignored; without them the folder keeps its owner and would open.
         return t / "h";
       },
       false},
      {"path folder of another user",
       [](const TempDir& t) {
         ::mkdir((t / "s").c_str(), 0755);
         (void)::chown((t / "s").c_str(), 12345, 12345);
         // Mode 0755 is fine for a path folder, so the owner alone causes the refusal. It comes
         // before h is created.
         return t / "s/h";
       },
       false},
      {"group-writable path folder, not sticky",
       [](const TempDir& t) {
         ::mkdir((t / "s").c_str(), 0770);
         ::chmod((t / "s").c_str(), 0770);
         // mkdir's mode is reduced by the umask, so chmod sets the exact bits. 0770 & 0022 leaves
         // 0020, and there is no sticky bit to excuse it.
         return t / "s/h";
       },
       false},
      {"root-owned sticky shared folder",
       [](const TempDir& t) {
         ::mkdir((t / "s").c_str(), 01777);
         ::chmod((t / "s").c_str(), 01777);
         // Writable by everyone, yet accepted because it is sticky and owned by root, which it is
         // only when root runs the test. The history folder h is then created inside it.
         return t / "s/h";
       },
       true},
      {"symbolic link on the path",
       [](const TempDir& t) {
         ::mkdir((t / "real").c_str(), 0700);
         (void)::symlink((t / "real").c_str(), (t / "link").c_str());
         // The link's target would pass the rules by itself; the refusal comes from opening each
         // component without following links.
         return t / "link/h";
       },
       false},
      {"history folder is a link",
       [](const TempDir& t) {
         ::mkdir((t / "real").c_str(), 0700);
         (void)::symlink((t / "real").c_str(), (t / "h").c_str());
         // Here the link is the last component, where a missing folder would be created. The open
         // fails with an error other than ENOENT, so no mkdir is tried.
         return t / "h";
       },
       false},
      {"empty legacy file",
       [](const TempDir& t) {
         ::mkdir((t / "h").c_str(), 0700);
         // openLegacy() checks owner, mode and links but not the size, so an empty file stops only
         // read().
         writeFile(t / "h/history.json", "");
         return t / "h";
       },
       true},  // the folder opens; reading it fails (below)
      {"legacy file 0644",
       [](const TempDir& t) {
         ::mkdir((t / "h").c_str(), 0700);
         writeFile(t / "h/history.json", "{}", 0644);
         return t / "h";
       },
       false},
      {"leftover temp that is no private file",
       [](const TempDir& t) {
         ::mkdir((t / "h").c_str(), 0700);
         // The name has the 32 hex digits that isLeftover() wants, in both cases of letters, so
         // the clean-up selects it. Mode 0644 must then make the open fail instead of the file
         // being deleted or skipped.
         writeFile(t / "h/.history-0123456789abcdef0123456789ABCDEF.tmp", "x", 0644);
         return t / "h";
       },
       false},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no case sees what another left behind.
    TempDir t;
    std::string path = c.setup(t);
    auto disk = DiskStore::openDisk(path);
    EXPECT_EQ(bool(disk), c.opens) << c.name;
    if (!disk) {
      EXPECT_TRUE(base::is(disk.error(), ErrUnavailable)) << c.name << ": " << disk.error().message();
    }
  }
}

TEST(HistoryFolder, CreatedFoldersArePrivate) {
  TempDir t;
  auto disk = DiskStore::openDisk(t / "state/generation-history");
  ASSERT_TRUE(disk) << disk.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((t / "state").c_str(), &st), 0);
  // The path rule would also accept 0755 for this folder; the exact 0700 checks the mode given to
  // mkdirat.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((t / "state/generation-history").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(HistoryFolder, SecondOpenerFailsAtOnce) {
  TempDir t;
  auto first = DiskStore::openDisk(t / "h");
  ASSERT_TRUE(first);
  // flock conflicts between separate opens of a folder even within one process, so no second
  // process is needed.
  auto second = DiskStore::openDisk(t / "h");
  ASSERT_FALSE(second);
  // Told apart from other failures, so that a service starting over its predecessor can wait for it.
  EXPECT_TRUE(base::is(second.error(), ErrHeld)) << second.error().message();
  // ErrHeld also counts as ErrUnavailable, so callers that test only for the general error still
  // recognise it.
  EXPECT_TRUE(base::is(second.error(), ErrUnavailable));
  (*first)->close();
  EXPECT_TRUE(DiskStore::openDisk(t / "h"));  // the lock went with the close
}

TEST(HistoryFolder, LeftoversAndLegacyFile) {
  TempDir t;
  ::mkdir((t / "h").c_str(), 0700);
  std::string leftover = t / "h/.history-0123456789abcdef0123456789ABCDEF.tmp";
  std::string shortName = t / "h/.history-0123456789abcdef0123456789ABCDE.tmp";
  writeFile(leftover, "old");
  writeFile(shortName, "keep");
  writeFile(t / "h/history.json", "{\"version\":1}");
  auto disk = DiskStore::openDisk(t / "h");
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_FALSE(fileExists(leftover));
  EXPECT_TRUE(fileExists(shortName));  // 31 digits: not a leftover
  auto bytes = (*disk)->read();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\"version\":1}");

  // The legacy file replaced by another file of the same name fails the next check.
  writeFile(t / "h/other", "{}");
  ASSERT_EQ(::rename((t / "h/other").c_str(), (t / "h/history.json").c_str()), 0);
  // The held descriptor still refers to the old file, whose link count fell to zero when the new
  // one took its name, so the full identity no longer matches.
  EXPECT_FALSE((*disk)->check());
  // Unlike db, journal and marker, the legacy file does not poison the store.
  EXPECT_FALSE((*disk)->poisoned());
}

TEST(HistoryFolder, EmptyOrHugeLegacyFileFailsTheRead) {
  // The two sizes lie just outside the accepted range of 1 to 16777216 bytes: 0 and 16777217.
  for (size_t size : {size_t{0}, (size_t{16} << 20) + 1}) {
    TempDir t;
    ::mkdir((t / "h").c_str(), 0700);
    writeFile(t / "h/history.json", std::string(size, ' '));
    auto disk = DiskStore::openDisk(t / "h");
    ASSERT_TRUE(disk);
    EXPECT_FALSE((*disk)->read()) << size;
  }
}

TEST(HistoryFolder, ChecksAfterOpenTable) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> tamper;
    // True for the four cases that alter the file held as db, false for those that touch folders
    // or add SQLite side files.
    bool poisons;
  };
  const std::vector<Case> cases = {
      {"second hard link", [](const TempDir& t) { (void)::link((t / "s/h/f").c_str(), (t / "s/f2").c_str()); }, true},
      {"file replaced",
       [](const TempDir& t) {
         // Renaming g over f leaves the name in place but leading to another inode, while the held
         // file loses its last link.
         writeFile(t / "s/h/g", "x");
         (void)::rename((t / "s/h/g").c_str(), (t / "s/h/f").c_str());
       },
       true},
      {"file renamed", [](const TempDir& t) { (void)::rename((t / "s/h/f").c_str(), (t / "s/h/g").c_str()); }, true},
      {"file mode 0644", [](const TempDir& t) { ::chmod((t / "s/h/f").c_str(), 0644); }, true},
      {"write-ahead log appears", [](const TempDir& t) { writeFile(t / "s/h/history.sqlite-wal", ""); }, false},
      {"shared memory appears", [](const TempDir& t) { writeFile(t / "s/h/history.sqlite-shm", ""); }, false},
      {"history folder renamed", [](const TempDir& t) { (void)::rename((t / "s/h").c_str(), (t / "s/h2").c_str()); },
       false},
      {"history folder 0755", [](const TempDir& t) { ::chmod((t / "s/h").c_str(), 0755); }, false},
      {"path folder group-writable", [](const TempDir& t) { ::chmod((t / "s").c_str(), 0770); }, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto disk = DiskStore::openDisk(t / "s/h");
    ASSERT_TRUE(disk) << c.name;
    // The file is stored as `db` below because check() looks only at files the store holds; a
    // loose PrivateFile would go unnoticed.
    auto f = (*disk)->openPrivate("f", true);
    ASSERT_TRUE(f) << c.name;
    (*disk)->db = std::move(*f);
    // Passing before the change shows that the later failure comes from tamper() alone.
    ASSERT_TRUE((*disk)->check()) << c.name;
    c.tamper(t);
    auto st = (*disk)->check();
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::is(st.error(), ErrUnavailable)) << c.name;
    EXPECT_EQ((*disk)->poisoned(), c.poisons) << c.name;
  }
}

TEST(HistoryFolder, OpenPrivatePassesNotFoundOn) {
  TempDir t;
  auto disk = DiskStore::openDisk(t / "h");
  ASSERT_TRUE(disk);
  auto missing = (*disk)->openPrivate("nope", false);
  ASSERT_FALSE(missing);
  // openPrivate() passes the system error on, so a caller can tell a missing file from an unusable
  // one.
  EXPECT_TRUE(base::is(missing.error(), base::kErrNotExist));
  // The returned PrivateFile is destroyed at once, which closes the descriptor but leaves the file
  // on disk for the next lines.
  ASSERT_TRUE((*disk)->openPrivate("made", true));
  EXPECT_FALSE((*disk)->openPrivate("made", true));  // exclusive creation
  EXPECT_TRUE((*disk)->exists("made"));
  EXPECT_FALSE((*disk)->exists("nope"));
}

}  // namespace
}  // namespace quornell::history
