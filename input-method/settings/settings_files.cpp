/*
 * Reads and replaces settings files below a folder that is opened piece by piece without following
 * symbolic links. The walk yields a folder descriptor, and file opens, the rename and the cleanup
 * work relative to it, so they stay in the folder that was checked. A read returns the text with
 * the file's identity; a save takes such a snapshot as the expected state, writes a temporary file
 * beside the target and renames it over the target only if the revision still matches.
 */
#include "input-method/settings/settings_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_yaml.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"

namespace quornell::im::settings {
namespace {

constexpr int kDirFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

bool valid_name(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// Step c/d of the walk: may this folder be passed (or be the leaf)?
bool folder_allowed(const struct stat& st, bool leaf, bool privateLeaf) {
  // 0022 is write permission for group or others. The sticky bit 01000 keeps users of a shared
  // folder from renaming or removing each other's entries.
  const bool others_write = (st.st_mode & 0022) != 0;
  const bool sticky = (st.st_mode & 01000) != 0;
  if (st.st_uid == ::geteuid()) {
    if (others_write) return !leaf && ::geteuid() == 0 && sticky;
    // Write bits for others were refused above, so the mask only has to test the rest: 0700 passes
    // for a private leaf, 0750 does not.
    return !(leaf && privateLeaf) || (st.st_mode & 0755) == 0700;
  }
  // Another user's folder may only be passed through, and only if root owns it: mode 1777 passes,
  // 0777 does not.
  if (leaf || st.st_uid != 0) return false;
  return !others_write || sticky;
}

}  // namespace

base::Result<std::string> newUUIDText() { return base::random_uuid(base::UuidLetters::kUpper); }

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, so the loop cannot spin without progress; a short write goes on
    // with the remaining bytes.
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::string SettingsFileSnapshot::digest() const { return base::sha256_hex(data); }

// The leading flag keeps a missing file apart from an empty one, as both have the digest of empty
// text.
std::string SettingsFileSnapshot::revisionPart() const {
  return std::string(exists ? "true" : "false") + ":" + identity + ":" + digest();
}

// An inode number can be reused after a deletion; the birth time helps tell the new file from the
// old. Without a birth time both its fields are 0.
std::string SettingsFiles::identity(const struct stat& st, int fd) {
  const auto born = base::birth_time(fd);
  return std::to_string(st.st_ino) + ":" + std::to_string(born ? born->unix_sec : 0) + ":" +
         std::to_string(born ? born->nsec : 0) + ":" + std::to_string(st.st_uid) + ":" +
         std::to_string(st.st_mode) + ":" + std::to_string(st.st_nlink);
}

base::Result<base::UniqueFd> SettingsFiles::directory(const std::string& path, bool createLeaf, bool privateLeaf) {
  if (!path.starts_with('/')) return fail(SettingsFailure::unsafePath);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < path.size();) {
    // The cap turns "not found" into the end of the path. Empty pieces are skipped, so "/a//b/"
    // gives a and b.
    const size_t j = std::min(path.find('/', i), path.size());
    if (j > i) pieces.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (const auto& p : pieces) {
    if (p == "." || p == "..") return fail(SettingsFailure::unsafePath);
  }
  base::UniqueFd dir(::open("/", kDirFlags));
  if (!dir) return fail(SettingsFailure::unsafePath);
  for (size_t k = 0; k < pieces.size(); ++k) {
    const bool leaf = k + 1 == pieces.size();
    const char* piece = pieces[k].c_str();
    base::UniqueFd next(::openat(dir.get(), piece, kDirFlags));
    // Only the last piece may be created, and the new folder then passes the same check as an
    // existing one.
    if (!next && errno == ENOENT && leaf && createLeaf) {
      if (::mkdirat(dir.get(), piece, 0700) != 0) return fail(SettingsFailure::unsafePath);
      next = base::UniqueFd(::openat(dir.get(), piece, kDirFlags));
    }
    struct stat st {};
    if (!next || ::fstat(next.get(), &st) != 0 || !folder_allowed(st, leaf, privateLeaf)) {
      return fail(SettingsFailure::unsafePath);
    }
    dir = std::move(next);
  }
  char resolved[PATH_MAX];
  std::string expected = pieces.empty() ? "/" : "";
  for (const auto& p : pieces) expected += "/" + p;
  // The path must still resolve to the pieces walked. A folder swapped for a symbolic link since
  // then gives another result and is refused.
  if (::realpath(path.c_str(), resolved) == nullptr || expected != resolved) {
    return fail(SettingsFailure::unsafePath);
  }
  return dir;
}

base::Result<SettingsFileSnapshot> SettingsFiles::read(const std::string& name) const {
  if (!valid_name(name)) return fail(SettingsFailure::unsafePath);
  auto root = directory(root_, false, false);
  if (!root) return std::unexpected(root.error());
  return readIn(root->get(), name);
}

base::Result<SettingsFileSnapshot> SettingsFiles::readIn(int root, const std::string& name) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular file check then refuses.
  base::UniqueFd fd(::openat(root, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return SettingsFileSnapshot{};
    return fail(SettingsFailure::unsafePath);
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_uid != ::geteuid() ||
      before.st_nlink != 1 || ((before.st_mode & 07777) != 0644 && (before.st_mode & 07777) != 0600)) {
    return fail(SettingsFailure::unsafePath);
  }
  if (size_t(before.st_size) > kMaxSettingsFileBytes) return fail(SettingsFailure::unsupportedConfig);
  SettingsFileSnapshot snap;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SettingsFailure::readFailed);
    if (n == 0) break;
    snap.data.append(buf, size_t(n));
    // Checked again while reading because the file may have grown since fstat.
    if (snap.data.size() > kMaxSettingsFileBytes) return fail(SettingsFailure::unsupportedConfig);
  }
  struct stat after {};
  const std::string id = identity(before, fd.get());
  // A change during the read could mix old and new text, so the data is given up as a conflict.
  if (::fstat(fd.get(), &after) != 0 || !same_state(before, after) || identity(after, fd.get()) != id) {
    return fail(SettingsFailure::conflict);
  }
  snap.identity = id;
  snap.mode = uint16_t(before.st_mode & 0777);
  snap.exists = true;
  return snap;
}

base::Result<SettingsFileSnapshot> SettingsFiles::save(const std::string& name, const SettingsFileSnapshot& expected,
                                                       const std::string& data,
                                                       const std::function<base::Status()>& validate) const {
  if (auto yaml = SettingsYAML::parse(data); !yaml) return std::unexpected(yaml.error());
  if (!valid_name(name)) return fail(SettingsFailure::unsafePath);
  auto root = directory(root_, false, false);
  if (!root) return std::unexpected(root.error());
  const int dir = root->get();
  auto id = newUUIDText();
  if (!id) return fail(SettingsFailure::saveFailed);
  const std::string temp = ".quornell-settings-" + *id;
  base::UniqueFd fd(injected(SaveStep::create)
                        ? -1
                        : ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(SettingsFailure::saveFailed);
  bool renamed = false;
  // Holds `renamed` by reference, so each early return below removes the temporary file, and a
  // completed rename turns the removal off.
  struct TempGuard {
    int dir;
    const std::string& name;
    const bool& renamed;
    ~TempGuard() {
      if (!renamed) ::unlinkat(dir, name.c_str(), 0);
    }
  } guard{dir, temp, renamed};

  if (injected(SaveStep::write) || !write_all(fd.get(), data)) return fail(SettingsFailure::saveFailed);
  if (injected(SaveStep::mode) || ::fchmod(fd.get(), expected.mode) != 0) return fail(SettingsFailure::saveFailed);
  // The content must reach the disk before the rename, or a crash could leave the final name on
  // incomplete data.
  if (injected(SaveStep::flush) || ::fsync(fd.get()) != 0) return fail(SettingsFailure::saveFailed);
  fd.reset();
  if (validate) {
    if (auto checked = validate(); !checked) return std::unexpected(checked.error());
  }
  // Read after validate(), so a change made while it ran is noticed as well.
  auto current = readIn(dir, name);
  if (!current) return std::unexpected(current.error());
  if (current->revisionPart() != expected.revisionPart()) return fail(SettingsFailure::conflict);
  if (injected(SaveStep::rename) || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    return fail(SettingsFailure::saveFailed);
  }
  renamed = true;
  // Flushing the folder makes the rename itself durable. From here on a failure no longer means
  // that the old text is in place.
  if (injected(SaveStep::folderFlush) || ::fsync(dir) != 0) return fail(SettingsFailure::saveFailed);
  auto back = readIn(dir, name);
  if (!back || back->data != data) return fail(SettingsFailure::saveFailed);
  // The file now has a new identity, so the next save must expect this snapshot and not the
  // earlier one.
  return back;
}

}  // namespace quornell::im::settings
