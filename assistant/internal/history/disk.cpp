/*
 * Walks the history path one component at a time and keeps a descriptor and a recorded identity
 * for each, so that later work starts from held folders instead of resolving the path again.
 * Checks take a new statx and compare it with the recorded identity: folders by their stable part,
 * because adding files changes their times and links, and private files in full. After the service
 * writes to a file, refresh() must therefore run before the next check(). Opening goes path, lock,
 * check, clean-up, legacy file, and a failure at any step closes what was opened.
 */
#include "assistant/internal/history/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "assistant/internal/history/errors.h"

namespace quornell::history {
namespace {

// O_NOFOLLOW makes a link fail to open. O_CLOEXEC also matters for the lock: flock belongs to the
// open file description, so a descriptor inherited by an executed program would keep it held.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Only the message survives, so callers cannot test the result for a particular errno. `err` is
// passed by value because building the message may overwrite errno.
base::Error sysFail(std::string_view what, std::string_view name, int err) {
  return unavailable(base::os_error(what, name, err).message());
}

// Absolute, not "/", and already clean: no empty, "." or ".." component and no trailing "/".
bool canonicalAbsolute(const std::string& path, std::vector<std::string>& parts) {
  // Fills `parts` as it goes, so its content is meaningful only when the result is true. "/a/b"
  // gives "a" and "b".
  if (path.size() < 2 || path[0] != '/') return false;
  size_t start = 1;
  // `<=` is what catches a trailing slash: for "/a/" the size is 3 and start reaches 3, which
  // yields an empty part and a refusal.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return true;
}

}  // namespace

namespace {

FileIdentity identityFrom(const struct statx& st) {
  FileIdentity id;
  id.ino = st.stx_ino;
  // Not every file system reports a birth time. It then stays zero on both sides of a comparison,
  // and identity rests on the other fields.
  if (st.stx_mask & STATX_BTIME) {
    id.birthSec = st.stx_btime.tv_sec;
    id.birthNano = st.stx_btime.tv_nsec;
  }
  id.uid = st.stx_uid;
  id.mode = st.stx_mode;
  id.links = st.stx_nlink;
  id.size = static_cast<int64_t>(st.stx_size);
  id.modifiedSec = st.stx_mtime.tv_sec;
  id.modifiedNano = st.stx_mtime.tv_nsec;
  id.changedSec = st.stx_ctime.tv_sec;
  id.changedNano = st.stx_ctime.tv_nsec;
  return id;
}

}  // namespace

base::Result<FileIdentity> identityOf(int fd) {
  struct statx st {};
  // AT_EMPTY_PATH with an empty name asks about the descriptor itself, so the answer does not
  // depend on where the file's name leads now.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return base::fail(sysFail("statx", "", errno));
  }
  return identityFrom(st);
}

base::Result<FileIdentity> identityAt(int dirFd, const std::string& name) {
  struct statx st {};
  if (::statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return base::fail(sysFail("statx", name, errno));
  }
  return identityFrom(st);
}

namespace {

// The real user id of the process; it cannot change while the process runs (no set-id calls here).
uid_t user() {
  static const uid_t uid = ::getuid();
  return uid;
}

}  // namespace

bool pathFolderTrusted(const FileIdentity& id) {
  // A folder that was removed while still held open reports zero links.
  if (!S_ISDIR(id.mode) || id.links < 1) return false;
  if (id.uid != 0 && id.uid != user()) return false;
  // Mode 01777 & 0022 is nonzero but passes when root owns the folder, since the sticky bit stops
  // users renaming or deleting each other's entries. Mode 0770 has the group write bit (0020) and
  // no sticky bit, so it fails for any owner.
  if ((id.mode & 0022) != 0) return id.uid == 0 && (id.mode & S_ISVTX) != 0;
  return true;
}

bool historyFolderTrusted(const FileIdentity& id) {
  // The mask includes the set-id and sticky bits, so 02700, as inherited from a setgid parent
  // folder, is refused too.
  return S_ISDIR(id.mode) && id.links >= 1 && id.uid == user() && (id.mode & 07777) == 0700;
}

bool privateFileTrusted(const FileIdentity& id) {
  // One link exactly: two would mean another name reaches the data, zero that the file was deleted
  // while open.
  return S_ISREG(id.mode) && id.uid == user() && (id.mode & 07777) == 0600 && id.links == 1;
}

base::Status syncHistoryFile(int fd) {
  if (::fsync(fd) != 0) return base::fail(sysFail("fsync", "", errno));
  return base::ok();
}

bool PrivateFile::unchanged() const {
  auto now = identityOf(fd_.get());
  return now && *now == identity_ && privateFileTrusted(*now);
}

base::Status PrivateFile::check() const {
  auto now = identityOf(fd_.get());
  if (!now) return base::fail(now.error());
  if (!(*now == identity_) || !privateFileTrusted(*now)) return base::fail(unavailable("changed file " + name_));
  // The descriptor stays with the opened file even when its name is moved or reused, so the name
  // is looked up as well.
  auto there = identityAt(disk_->folderFd(), name_);  // a link or anything else put there has another identity
  if (!there) return base::fail(there.error());
  if (!(*there == identity_)) return base::fail(unavailable("replaced file " + name_));
  return base::ok();
}

base::Status PrivateFile::refresh() {
  auto now = identityOf(fd_.get());
  if (!now) return base::fail(now.error());
  // Size and times are expected to differ after a write, so only the stable part is compared. On
  // failure the old identity is kept, and the mismatch stays visible to check().
  if (!privateFileTrusted(*now) || !now->sameStable(identity_)) {
    return base::fail(unavailable("changed file " + name_));
  }
  identity_ = *now;
  return base::ok();
}

base::Result<std::unique_ptr<DiskStore>> DiskStore::openDisk(const std::string& path) {
  std::unique_ptr<DiskStore> disk(new DiskStore());
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<DiskStore>> {
    disk->close();
    return base::fail(std::move(e));
  };
  if (auto st = disk->openPath(path); !st) return fail(st.error());
  // The lock comes before the clean-up so that a second opener never deletes temporary files of
  // the current holder.
  if (::flock(disk->folderFd(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return fail(ErrHeld.wrap(base::os_error("flock", path, err).message()));
    return fail(sysFail("flock", path, err));
  }
  // Repeats the verification under the lock, since the folders may have changed between openPath()
  // and here. It also refuses a leftover -wal or -shm file.
  if (auto st = disk->check(); !st) return fail(st.error());
  if (auto st = disk->removeTemps(); !st) return fail(st.error());
  if (auto st = disk->openLegacy(); !st) return fail(st.error());
  return disk;
}

// Opens "/" and every component below it without following links, creating the last two when missing.
base::Status DiskStore::openPath(const std::string& path) {
  std::vector<std::string> parts;
  if (!canonicalAbsolute(path, parts)) return base::fail(unavailable("history path not absolute and clean: " + path));
  base::UniqueFd root(::open("/", kDirFlags));
  if (!root) return base::fail(sysFail("open", "/", errno));
  auto rootID = identityOf(root.get());
  if (!rootID) return base::fail(rootID.error());
  if (!pathFolderTrusted(*rootID)) return base::fail(unavailable("untrusted folder /"));
  // "/" has no parent entry to look up, hence the empty name; checkDirectories() skips the name
  // lookup for it.
  dirs_.push_back(HeldDirectory{std::move(root), "", *rootID});
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    int parent = dirs_.back().fd.get();
    base::UniqueFd fd(::openat(parent, name.c_str(), kDirFlags));
    // For /a/b/c, i + 2 >= 3 holds for b and c but not for a, so a missing a is an error.
    if (!fd && errno == ENOENT && i + 2 >= parts.size()) {
      if (::mkdirat(parent, name.c_str(), 0700) != 0) return base::fail(sysFail("mkdirat", name, errno));
      fd.reset(::openat(parent, name.c_str(), kDirFlags));
      // The new entry lives in the parent, so it is the parent that must be flushed for the folder
      // to survive a crash.
      if (fd && ::fsync(parent) != 0) return base::fail(sysFail("fsync", name, errno));
    }
    if (!fd) return base::fail(sysFail("openat", name, errno));
    auto id = identityOf(fd.get());
    if (!id) return base::fail(id.error());
    bool last = i + 1 == parts.size();
    if (last ? !historyFolderTrusted(*id) : !pathFolderTrusted(*id)) {
      return base::fail(unavailable("untrusted folder " + name));
    }
    dirs_.push_back(HeldDirectory{std::move(fd), name, *id});
  }
  return base::ok();
}

base::Status DiskStore::checkDirectories() const {
  for (size_t i = 0; i < dirs_.size(); ++i) {
    const HeldDirectory& d = dirs_[i];
    auto now = identityOf(d.fd.get());
    if (!now || !now->sameStable(d.identity)) return base::fail(unavailable("changed folder " + d.name));
    bool last = i + 1 == dirs_.size();
    if (last ? !historyFolderTrusted(*now) : !pathFolderTrusted(*now)) {
      return base::fail(unavailable("untrusted folder " + d.name));
    }
    if (i == 0) continue;
    // A renamed folder still answers through its descriptor; looking up the name in the held
    // parent reveals the move.
    auto there = identityAt(dirs_[i - 1].fd.get(), d.name);
    if (!there) return base::fail(there.error());
    if (!there->sameStable(d.identity)) return base::fail(unavailable("moved folder " + d.name));
  }
  return base::ok();
}

base::Status DiskStore::check() {
  if (poisoned_) return base::fail(unavailable("history store poisoned"));
  if (auto st = checkDirectories(); !st) return st;
  for (const auto* f : {&db, &journal, &marker}) {
    // These members stay null until the database code fills them.
    if (!*f) continue;
    if (auto st = (*f)->check(); !st) {
      // Only the three database files poison the store. After a failure of the folders, the -wal
      // and -shm test or the legacy file, a later check() may succeed again.
      poisoned_ = true;
      return st;
    }
  }
  for (auto name : {kWalName, kShmName}) {
    struct stat st {};
    int rc = ::fstatat(folderFd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW);
    // Only ENOENT proves absence; any other error counts as present.
    if (rc == 0 || errno != ENOENT) return base::fail(unavailable(std::string(name) + " present"));
  }
  return checkLegacy();
}

base::Status DiskStore::checkLegacy() const {
  if (!legacy_) return base::ok();
  return legacy_->check();
}

bool DiskStore::exists(std::string_view name) const {
  struct stat st {};
  int rc = ::fstatat(folderFd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // Errs towards true: if the lookup fails for a reason other than ENOENT, the name is reported as
  // existing. A dangling link also counts, because it is not followed.
  return rc == 0 || errno != ENOENT;
}

base::Status DiskStore::syncFolder() const {
  if (::fsync(folderFd()) != 0) return base::fail(sysFail("fsync", "history folder", errno));
  return base::ok();
}

base::Result<std::unique_ptr<PrivateFile>> DiskStore::openPrivate(std::string_view name, bool create) {
  std::string n(name);
  // O_EXCL makes creation fail when the name is already taken, so an existing file is never
  // adopted as new.
  int flags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  base::UniqueFd fd(::openat(folderFd(), n.c_str(), flags, 0600));
  if (!fd) return base::fail(base::os_error("openat", n, errno));
  auto id = identityOf(fd.get());
  if (!id) return base::fail(id.error());
  if (!privateFileTrusted(*id)) return base::fail(unavailable("untrusted file " + n));
  // The file exists by now, but its folder entry may not survive a crash, hence a different error
  // from the ones above. The file is left in place, so another call with `create` fails on O_EXCL.
  if (create && ::fsync(folderFd()) != 0) return base::fail(incomplete("fsync history folder"));
  // The file keeps a plain pointer to this store and must not be checked after the store is gone.
  return std::make_unique<PrivateFile>(this, std::move(fd), n, *id);
}

base::Status DiskStore::openLegacy() {
  base::UniqueFd fd(::openat(folderFd(), std::string(kLegacyName).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Having no legacy file is normal: legacy_ stays null, checkLegacy() succeeds and read()
    // returns an empty string.
    if (errno == ENOENT) return base::ok();
    return base::fail(sysFail("openat", kLegacyName, errno));
  }
  auto id = identityOf(fd.get());
  if (!id) return base::fail(id.error());
  if (!privateFileTrusted(*id)) return base::fail(unavailable("untrusted legacy history file"));
  legacy_ = std::make_unique<PrivateFile>(this, std::move(fd), std::string(kLegacyName), *id);
  return base::ok();
}

}  // namespace quornell::history
