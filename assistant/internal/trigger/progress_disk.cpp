// The progress file's handle: the folder chain, the lock file, the checks around every read and write,
// and the atomic replacement of a save.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "assistant/internal/trigger/progress_file.h"
#include "shared/base/digest.h"

namespace quornell::trigger {

const base::Error kErrProgressRefused = base::Error::sentinel("trigger: progress file refused");
const base::Error kErrProgressUnsafe = base::Error::sentinel("trigger: progress file unsafe");

namespace {

constexpr int kFileFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

base::Error disk_unavailable() { return base::Error(std::string(kProgressError)); }
base::Status failure() { return base::fail(disk_unavailable()); }
// The same error, for a file whose contents the strict reader refuses: it stays as it is.
base::Error contents_refused() { return base::Error::wrapping(std::string(kProgressError), kErrProgressRefused); }
// The same error, for a file that breaks the file rule: it is neither read nor replaced.
base::Error file_unsafe() { return base::Error::wrapping(std::string(kProgressError), kErrProgressUnsafe); }

ProgressFileID identity_of(const base::FileInfo& info) {
  return {static_cast<uint64_t>(info.ino), static_cast<uint64_t>(info.nlink), static_cast<uint32_t>(info.uid),
          static_cast<uint32_t>(info.mode), static_cast<int64_t>(info.size), info.mtime, info.ctime};
}

bool safe_file(const ProgressFileID& id) {
  return S_ISREG(id.mode) && (id.mode & 07777) == 0600 && id.uid == ::geteuid() && id.links == 1;
}

bool safe_directory(const ProgressFileID& id, bool final) {
  if (!S_ISDIR(id.mode) || id.links == 0) return false;
  const uid_t me = ::geteuid();
  if (final) return id.uid == me && (id.mode & 07777) == 0700;
  if (id.uid != me && id.uid != 0) return false;
  if ((id.mode & 022) != 0) return id.uid == 0 && (id.mode & S_ISVTX) != 0;
  return true;
}

bool same_directory(const ProgressFileID& a, const ProgressFileID& b) {
  return a.ino == b.ino && a.uid == b.uid && a.mode == b.mode;
}

// Splits a clean absolute path other than "/" into its components.
bool split_clean(const std::string& path, std::vector<std::string>& parts) {
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return false;
  size_t i = 1;
  while (i <= path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(part);
    i = j + 1;
  }
  return true;
}

// The name a save gives its temporary file: ".progress-", 32 lower-case hex digits, ".tmp".
bool progress_temp_name(std::string_view name) {
  constexpr std::string_view kHead = ".progress-", kTail = ".tmp";
  return name.size() == kHead.size() + 32 + kTail.size() && name.starts_with(kHead) && name.ends_with(kTail) &&
         base::is_lower_hex(name.substr(kHead.size(), 32), 32);
}

}  // namespace

base::Result<ProgressDisk::Opened> ProgressDisk::Open(base::FileSystem& fs, const std::string& path,
                                                      const servicelog::LogFn& log) {
  std::unique_ptr<ProgressDisk> disk(new ProgressDisk(fs));
  if (auto st = disk->OpenChain(path); !st) return base::fail(st.error());
  if (auto st = disk->OpenLock(); !st) return base::fail(st.error());
  for (const std::string& name : base::sweep_leftovers(fs, disk->Root(), progress_temp_name)) {
    log("progress_stale_temp_removed", {"path", base::join_path(base::dir_name(path), name)});
  }
  auto loaded = disk->Load();
  if (!loaded) return base::fail(loaded.error());
  return Opened{std::move(disk), std::move(*loaded)};
}

// Every folder from "/" down to the file's folder, created when missing, each opened without
// following links and checked.
base::Status ProgressDisk::OpenChain(const std::string& path) {
  std::vector<std::string> parts;
  if (!split_clean(path, parts)) return failure();
  // "/var/..." is taken only where /var is the system's link to private/var, and then followed through
  // /private/var; anywhere else (a real /var folder included) it is refused.
  if (parts.size() > 1 && parts[0] == "var") {
    auto target = fs_.readlinkat(AT_FDCWD, "/var");
    if (!target || (*target != "private/var" && *target != "/private/var")) return failure();
    parts.insert(parts.begin(), "private");
  }
  name_ = parts.back();
  parts.pop_back();
  auto root = fs_.open("/", kDirFlags, 0);
  if (!root) return failure();
  auto root_info = fs_.fstat(root->get());
  if (!root_info || !safe_directory(identity_of(*root_info), parts.empty())) return failure();
  dirs_.push_back({std::move(*root), "", identity_of(*root_info)});
  for (size_t i = 0; i < parts.size(); ++i) {
    const int parent = dirs_.back().fd.get();
    auto info = fs_.fstatat(parent, parts[i], AT_SYMLINK_NOFOLLOW);
    if (!info && base::is(info.error(), base::kErrNotExist)) {
      auto made = fs_.mkdirat(parent, parts[i], 0700);
      if (!made && !base::is(made.error(), base::kErrExist)) return failure();
      info = fs_.fstatat(parent, parts[i], AT_SYMLINK_NOFOLLOW);
    }
    if (!info || !info->is_dir()) return failure();
    auto fd = fs_.openat(parent, parts[i], kDirFlags, 0);
    if (!fd) return failure();
    auto opened = fs_.fstat(fd->get());
    if (!opened || !safe_directory(identity_of(*opened), i + 1 == parts.size())) return failure();
    dirs_.push_back({std::move(*fd), parts[i], identity_of(*opened)});
  }
  return base::ok();
}

base::Status ProgressDisk::OpenLock() {
  const std::string name = name_ + ".lock";
  auto fd = fs_.openat(Root(), name, O_RDWR | O_CREAT | O_EXCL | kFileFlags, 0600);
  if (!fd && base::is(fd.error(), base::kErrExist)) fd = fs_.openat(Root(), name, O_RDWR | kFileFlags, 0);
  if (!fd) return failure();
  auto info = fs_.fstat(fd->get());
  if (!info || !safe_file(identity_of(*info)) || info->size != 0) return failure();
  if (auto locked = fs_.flock(fd->get(), LOCK_EX | LOCK_NB); !locked) {
    // Another handle holds it: the same error, with the cause kept so that start-up can wait for it.
    if (base::is(locked.error(), base::kErrLocked)) {
      return base::fail(base::Error::wrapping(std::string(kProgressError), locked.error()));
    }
    return failure();
  }
  lock_ = std::move(*fd);
  lock_id_ = identity_of(*info);
  return base::ok();
}

// Whether a file stands at `name` in `dir` that breaks the file rule (a link, a folder, another mode, owner
// or link count); an absent name or an unreadable status is not such a file.
bool unsafe_at(base::FileSystem& fs, int dir, const std::string& name) {
  auto info = fs.fstatat(dir, name, AT_SYMLINK_NOFOLLOW);
  return info && !safe_file(identity_of(*info));
}

base::Result<std::optional<ProgressSnapshot>> ProgressDisk::Load() {
  auto fd = fs_.openat(Root(), name_, O_RDONLY | kFileFlags, 0);
  if (!fd && !base::is(fd.error(), base::kErrNotExist)) {
    return base::fail(unsafe_at(fs_, Root(), name_) ? file_unsafe() : disk_unavailable());
  }
  if (fd) {
    auto info = fs_.fstat(fd->get());
    if (!info) return base::fail(disk_unavailable());
    if (!safe_file(identity_of(*info))) return base::fail(file_unsafe());
    file_ = std::move(*fd);
    file_id_ = identity_of(*info);
  }
  std::lock_guard l(mu_);
  if (!CheckLocked()) return base::fail(disk_unavailable());
  if (!file_) return std::optional<ProgressSnapshot>();
  if (file_id_.size < 1 || static_cast<size_t>(file_id_.size) > kProgressFileMax) return base::fail(contents_refused());
  auto bytes = base::read_fd(fs_, file_.get(), kProgressFileMax);
  if (!bytes) return base::fail(disk_unavailable());
  auto snap = decode_progress_snapshot(*bytes);
  if (!snap) return base::fail(contents_refused());
  if (!CheckLocked()) return base::fail(disk_unavailable());
  return std::optional<ProgressSnapshot>(std::move(*snap));
}

base::Status ProgressDisk::Check() {
  std::lock_guard l(mu_);
  return CheckLocked();
}

base::Status ProgressDisk::CheckLocked() {
  if (failed_ || !lock_ || dirs_.empty()) return failure();
  for (size_t i = 0; i < dirs_.size(); ++i) {
    const Directory& d = dirs_[i];
    auto now = fs_.fstat(d.fd.get());
    if (!now || !same_directory(identity_of(*now), d.id) || !safe_directory(identity_of(*now), i + 1 == dirs_.size())) {
      return failure();
    }
    if (i == 0) continue;
    auto fresh = fs_.openat(dirs_[i - 1].fd.get(), d.name, kDirFlags, 0);
    if (!fresh) return failure();
    auto fresh_info = fs_.fstat(fresh->get());
    if (!fresh_info || !same_directory(identity_of(*fresh_info), d.id)) return failure();
  }
  if (auto st = CheckFile(name_ + ".lock", lock_.get(), lock_id_); !st) return st;
  if (file_) return CheckFile(name_, file_.get(), file_id_);
  auto absent = fs_.fstatat(Root(), name_, AT_SYMLINK_NOFOLLOW);
  if (absent || !base::is(absent.error(), base::kErrNotExist)) return failure();
  return base::ok();
}

base::Status ProgressDisk::CheckFile(const std::string& name, int fd, const ProgressFileID& expected) {
  auto now = fs_.fstat(fd);
  if (!now || !(identity_of(*now) == expected) || !safe_file(expected)) return failure();
  auto fresh = fs_.openat(Root(), name, O_RDONLY | kFileFlags, 0);
  if (!fresh) return failure();
  auto fresh_info = fs_.fstat(fresh->get());
  if (!fresh_info || !(identity_of(*fresh_info) == expected)) return failure();
  return base::ok();
}

base::Status ProgressDisk::Save(const ProgressSnapshot& snapshot) {
  std::lock_guard l(mu_);
  if (!validate_progress_snapshot(snapshot)) return failure();
  if (!CheckLocked()) return base::fail(SaveFailure());
  const std::string data = encode_progress_snapshot(snapshot);
  if (data.size() > kProgressFileMax) return failure();
  if (auto st = Replace(data); !st) return base::fail(SaveFailure());
  return base::ok();
}

base::Error ProgressDisk::SaveFailure() {
  if (dirs_.empty()) return disk_unavailable();
  auto info = fs_.fstatat(Root(), name_, AT_SYMLINK_NOFOLLOW);
  if (!info || (file_ && identity_of(*info) == file_id_)) return disk_unavailable();  // none, or this handle's
  if (!safe_file(identity_of(*info))) return file_unsafe();
  auto fd = fs_.openat(Root(), name_, O_RDONLY | kFileFlags, 0);
  if (!fd) return disk_unavailable();
  auto opened = fs_.fstat(fd->get());
  if (!opened || !safe_file(identity_of(*opened))) return disk_unavailable();
  if (opened->size < 1 || static_cast<size_t>(opened->size) > kProgressFileMax) return contents_refused();
  auto bytes = base::read_fd(fs_, fd->get(), kProgressFileMax);
  if (!bytes) return disk_unavailable();
  return decode_progress_snapshot(*bytes) ? disk_unavailable() : contents_refused();
}

base::Status ProgressDisk::Replace(const std::string& data) {
  auto random = base::random_hex(16);
  if (!random) return failure();
  const std::string tmp = ".progress-" + *random + ".tmp";
  auto fd = fs_.openat(Root(), tmp, O_RDWR | O_CREAT | O_EXCL | kFileFlags, 0600);
  if (!fd) return failure();
  bool owns_tmp = true;
  base::Status st = Commit(tmp, data, std::move(*fd), owns_tmp);
  if (owns_tmp) (void)fs_.unlinkat(Root(), tmp, 0);
  return st ? base::ok() : failure();
}

// Writes the temporary file and puts it in the file's place; clears `owns_tmp` once the temporary name
// is gone. Sets `failed_` once the file's name may no longer show what this handle holds.
base::Status ProgressDisk::Commit(const std::string& tmp, const std::string& data, base::UniqueFd fd,
                                  bool& owns_tmp) {
  auto info = fs_.fstat(fd.get());
  if (!info || !safe_file(identity_of(*info))) return failure();
  if (!base::write_all(fs_, fd.get(), data) || !fs_.fsync(fd.get())) return failure();
  auto written = fs_.fstat(fd.get());
  if (!written || !CheckFile(tmp, fd.get(), identity_of(*written)) || !CheckLocked()) return failure();
  if (file_) {
    if (!fs_.renameat(Root(), tmp, Root(), name_)) {
      failed_ = true;
      return failure();
    }
    owns_tmp = false;
  } else {
    if (!fs_.linkat(Root(), tmp, Root(), name_)) return failure();
    owns_tmp = false;
    if (!fs_.unlinkat(Root(), tmp, 0)) {
      failed_ = true;
      return failure();
    }
  }
  file_ = std::move(fd);
  auto now = fs_.fstat(file_.get());
  if (!now) {
    failed_ = true;
    return failure();
  }
  file_id_ = identity_of(*now);
  auto dir = fs_.openat(Root(), ".", kDirFlags, 0);
  if (!dir || !fs_.fsync(dir->get()) || !CheckLocked()) {
    failed_ = true;
    return failure();
  }
  return base::ok();
}

void ProgressDisk::Close() {
  std::lock_guard l(mu_);
  CloseLocked();
}

void ProgressDisk::CloseLocked() {
  file_.reset();
  lock_.reset();
  while (!dirs_.empty()) dirs_.pop_back();
  failed_ = true;
}

ProgressOpener disk_progress_opener(servicelog::LogFn log, base::FileSystem& fs) {
  return [&fs, log = std::move(log)](const std::string& path) -> base::Result<OpenedProgress> {
    auto opened = ProgressDisk::Open(fs, path, log);
    if (!opened) return base::fail(opened.error());
    return OpenedProgress{std::move(opened->disk), std::move(opened->snapshot)};
  };
}

}  // namespace quornell::trigger
