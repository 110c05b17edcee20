// The private history folder and the files in it.
//
// openDisk opens every folder of the path from "/" down without following links (no symbolic link is
// accepted anywhere on the path), checks each against its trust rule, takes an exclusive non-blocking
// flock on the history folder (a second opener, in this or another process, fails at once), removes
// leftover temporary files of the legacy writer and holds the legacy history.json when there is one.
// Everything above (the SQLite file layer, the database, the legacy import) reaches the disk only through
// a DiskStore.
//
// Trust rules ("the user" is getuid()):
//   - a folder on the path: a directory owned by root or the user; when group or others may write it, it
//     must be owned by root and sticky;
//   - the history folder: a directory of the user with permission bits exactly 0700;
//   - a private file: a regular file of the user with permission bits exactly 0600 and one link.
// check() re-verifies all of it, and that every held folder and file is still the one that was opened
// (same inode, birth time, owner and mode; files also the same size, times and links), that their names
// still lead to them, and that no history.sqlite-wal or -shm exists. A failed check of a private file
// poisons the store for good.
//
// Errors are ErrUnavailable, except the folder flush after creating a file (ErrIncomplete) and the open
// itself inside openPrivate, whose system error is passed on (is(err, base::kErrNotExist) for ENOENT).
//
// Not thread-safe: one DiskStore belongs to the history store's owner thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/files.h"

struct sqlite3;

namespace quornell::history {

inline constexpr std::string_view kMarkerName = "history.format";
inline constexpr std::string_view kMarkerNewName = "history.format.new";
inline constexpr std::string_view kDatabaseName = "history.sqlite";
inline constexpr std::string_view kDatabaseNewName = "history.sqlite.new";
inline constexpr std::string_view kJournalName = "history.sqlite-journal";
inline constexpr std::string_view kWalName = "history.sqlite-wal";
inline constexpr std::string_view kShmName = "history.sqlite-shm";
inline constexpr std::string_view kLegacyName = "history.json";

// The facts of one open file or folder.
struct FileIdentity {
  uint64_t ino = 0;
  int64_t birthSec = 0, birthNano = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;
  uint64_t links = 0;
  int64_t size = 0;
  int64_t modifiedSec = 0, modifiedNano = 0;
  int64_t changedSec = 0, changedNano = 0;

  bool operator==(const FileIdentity&) const = default;  // full identity
  bool sameStable(const FileIdentity& o) const {
    return ino == o.ino && birthSec == o.birthSec && birthNano == o.birthNano && uid == o.uid && mode == o.mode;
  }
};

base::Result<FileIdentity> identityOf(int fd);
// The identity of what `name` in the folder `dirFd` is now, without following a final symbolic link.
base::Result<FileIdentity> identityAt(int dirFd, const std::string& name);

class DiskStore;

// One file of the history folder that the service reads and writes. Owned by its DiskStore.
class PrivateFile {
 public:
  PrivateFile(DiskStore* disk, base::UniqueFd fd, std::string name, FileIdentity id)
      : disk_(disk), fd_(std::move(fd)), name_(std::move(name)), identity_(id) {}

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const FileIdentity& identity() const { return identity_; }
  void rename(std::string name) { name_ = std::move(name); }

  // Still the same file: full identity, private-file rule, and the name leads to it.
  base::Status check() const;
  // The part of check() its descriptor proves: full identity and private-file rule (one fstat).
  bool unchanged() const;
  // After the service itself changed the file: same stable identity and rule; records the new identity.
  base::Status refresh();

 private:
  DiskStore* disk_;
  base::UniqueFd fd_;
  std::string name_;
  FileIdentity identity_;
};

// fsync of one file (the full flush to the device on this system).
base::Status syncHistoryFile(int fd);

class DiskStore {
 public:
  static base::Result<std::unique_ptr<DiskStore>> openDisk(const std::string& path);
  ~DiskStore();

  DiskStore(const DiskStore&) = delete;
  DiskStore& operator=(const DiskStore&) = delete;

  base::Status check();
  base::Status checkDirectories() const;
  base::Status removeTemps();
  // The legacy file's bytes (1 byte to 16 MiB); empty when there is none.
  base::Result<std::string> read();
  bool exists(std::string_view name) const;
  base::Result<std::unique_ptr<PrivateFile>> openPrivate(std::string_view name, bool create);
  // Closes the connection, unregisters the file layer, then every file and folder (releasing the lock).
  void close();

  int folderFd() const { return dirs_.back().fd.get(); }
  bool poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }
  bool hasLegacy() const { return legacy_ != nullptr; }
  // Truncates, flushes and removes the held legacy file, then flushes the folder.
  base::Status removeLegacy();
  base::Status syncFolder() const;

  // Database state (owned here so that close() releases it in order).
  std::unique_ptr<PrivateFile> db, journal, marker;
  sqlite3* conn = nullptr;
  std::shared_ptr<bool> connOpen = std::make_shared<bool>(true);  // cleared when conn is closed
  std::string vfsName;
  std::shared_ptr<void> vfsHandle;  // the registered VFS (vfs.cpp)
  uint64_t writes = 0;

 private:
  struct HeldDirectory {
    base::UniqueFd fd;
    std::string name;  // empty for "/"
    FileIdentity identity;
  };

  DiskStore() = default;
  base::Status openPath(const std::string& path);
  base::Status openLegacy();
  base::Status checkLegacy() const;

  std::vector<HeldDirectory> dirs_;
  std::unique_ptr<PrivateFile> legacy_;
  bool poisoned_ = false;
  bool closed_ = false;
};

// Trust rules, exposed for the file layer and the tests.
bool pathFolderTrusted(const FileIdentity& id);
bool historyFolderTrusted(const FileIdentity& id);
bool privateFileTrusted(const FileIdentity& id);

}  // namespace quornell::history
