// Reading and replacing agent configuration files: walks from "/" by folder handles without following
// links, checks every file's identity around each read, and commits under the file's advisory lock with a
// backup, a staging file and an atomic rename.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "dataplane/internal/agentsetup/internal.h"
#include "shared/base/digest.h"

namespace quornell::agentsetup {

using base::fail;
using base::UniqueFd;

namespace {

// Guards g_hooks, which tests replace and every commit reads.
std::mutex g_hooks_mu;
CommitHooks g_hooks;

// Returns a copy, so a commit runs its hook without holding the mutex and a hook may itself call
// the setter.
CommitHooks current_hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

// Lexical cleaning of an absolute path: repeated separators, "." and ".." removed.
std::string clean_absolute(std::string_view path) {
  // Holds the elements kept so far. For "/opt//dsh/./x/.." it grows to opt, dsh, x, and ".." then
  // takes x off again, giving "/opt/dsh". A ".." at the root is dropped, so "/../a" becomes "/a".
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

// Device and inode together identify a file; either alone can repeat.
bool same_node(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Looks at the name itself, not at what a link points to. The error number is handed out because
// callers treat ENOENT as "not there yet" and everything else as a refusal.
std::optional<struct stat> lookup(int dirfd, const std::string& name, int& err) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
    return std::nullopt;
  }
  err = 0;
  return st;
}

std::optional<struct stat> fd_info(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

// Expects a cleaned absolute path: starting at 1 skips the leading slash. "/a/b" gives a and b,
// while "/" gives nothing, so a walk then stays at the root.
std::vector<std::string> components(const std::string& folder) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i < folder.size()) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    out.emplace_back(folder.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The refusal of a path that could not be looked at or opened: a permission failure says so.
base::Error refusal(int err) {
  return base::Error(
      std::string(err == EACCES || err == EPERM ? detail::kPermissionDenied : detail::kNotRegular));
}

// These two split a cleaned path: "/a/b.json" gives "b.json" and "/a", and "/h.yaml" gives
// "h.yaml" and "/".
std::string last_element(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// write may take only part of the data or be interrupted by a signal, so it goes on with the rest
// until nothing is left.
Status write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write failed");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::ok();
}

// The unchanged check of a commit: the lock name, the folder and the file are all still what was read.
Status unchanged(int dirfd, int lockfd, const std::string& lock_name, const std::string& path,
                 const detail::ReadConfig& old) {
  int err = 0;
  auto named = lookup(dirfd, lock_name, err);
  // If the lock file was removed or replaced by name, another process could hold a lock on the new
  // one, and the lock held here would exclude nobody.
  if (!detail::sameConfigFile(fd_info(lockfd), named)) return fail(std::string(detail::kChangedConcurrently));
  // Walks the path again from the root: the open handle still works after its folder has been
  // renamed away, so only a fresh walk shows that the path now leads elsewhere.
  auto again = detail::openConfigParent(path, false);
  if (!again || !again->valid()) return fail(std::string(detail::kChangedConcurrently));
  auto in_use = fd_info(dirfd), reopened = fd_info(again->get());
  if (!in_use || !reopened || !same_node(*in_use, *reopened)) return fail(std::string(detail::kChangedConcurrently));
  auto now = detail::readConfig(again->get(), last_element(path));
  // A file that appeared or vanished since the first read counts as a change too.
  if (!now || now->content.has_value() != old.content.has_value()) return fail(std::string(detail::kChangedConcurrently));
  // The bytes are compared as well, since an edit can leave size and times looking the same.
  if (old.content && (!detail::sameConfigFile(old.info, now->info) || *old.content != *now->content))
    return fail(std::string(detail::kChangedConcurrently));
  return base::ok();
}

}  // namespace

void set_commit_hooks_for_test(CommitHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

Result<std::string> configPath(const std::string& path) {
  // A zero byte is refused because the system calls take C strings and would stop at it. A path
  // such as "/a/.." cleans to "/" and names no file.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || clean_absolute(path) == "/")
    return fail("configuration path must be an absolute file path");
  std::string cleaned = clean_absolute(path);
  // These folders can be links into /private, as on macOS, and the walk in openConfigParent
  // refuses links. The known link is therefore resolved here: "/var/x/a.json" becomes
  // "/private/var/x/a.json", which no later turn of the loop matches. Where the folder is a real
  // one the path stays as it is.
  for (std::string folder : {"/tmp", "/var", "/etc"}) {
    if (!cleaned.starts_with(folder + "/")) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    char buf[256];
    ssize_t n = ::readlink(folder.c_str(), buf, sizeof buf);
    std::string target = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    // Both the relative and the absolute form of the expected link are accepted; a link to
    // anywhere else, or one that cannot be read, is refused.
    if (target != "private" + folder && target != "/private" + folder) return fail(std::string(detail::kNotRegular));
    cleaned = "/private" + cleaned;
  }
  return cleaned;
}

namespace detail {

// Two views count as the same only if identity, size, modification time and mode all agree; a
// missing view never matches. Checking b for a regular file covers a too, because the modes must
// be equal.
bool sameConfigFile(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
  return a && b && S_ISREG(b->st_mode) && a->st_dev == b->st_dev && a->st_ino == b->st_ino &&
         a->st_size == b->st_size && a->st_mtim.tv_sec == b->st_mtim.tv_sec &&
         a->st_mtim.tv_nsec == b->st_mtim.tv_nsec && a->st_mode == b->st_mode;
}

// Returns a handle on the folder that holds the file. With create off, a missing folder gives a
// successful but invalid handle, which readConfig takes as "no file".
Result<UniqueFd> openConfigParent(const std::string& path, bool create) {
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(std::string(kNotRegular));
  for (const std::string& name : components(parent_of(path))) {
    int err = 0;
    auto first = lookup(dir.get(), name, err);
    if (!first && err == ENOENT) {
      if (!create) return UniqueFd();
      // EEXIST is accepted because another process may have just made the folder. The second
      // lookup then puts whatever is there through the same checks as an existing folder.
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("cannot create configuration directory");
      first = lookup(dir.get(), name, err);
    }
    if (!first) return fail(refusal(err));
    if (!S_ISDIR(first->st_mode)) return fail(std::string(kNotRegular));
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(refusal(errno));
    // The name is looked up before and after the open, and both must match the opened handle, or
    // the folder was swapped in between.
    auto opened = fd_info(next.get());
    auto fresh = lookup(dir.get(), name, err);
    if (!opened || !fresh || !same_node(*first, *opened) || !same_node(*first, *fresh))
      return fail(std::string(kChangedConcurrently));
    dir = std::move(next);
  }
  return dir;
}

Result<ReadConfig> readConfig(int dirfd, const std::string& name) {
  // An invalid handle means the parent folder is missing, which reads the same as a missing file:
  // success without content.
  if (dirfd < 0) return ReadConfig{};
  int err = 0;
  auto first = lookup(dirfd, name, err);
  if (!first && err == ENOENT) return ReadConfig{};
  if (!first) return fail(refusal(err));
  if (!S_ISREG(first->st_mode)) return fail(std::string(kNotRegular));
  if (first->st_uid != ::geteuid()) return fail(std::string(kOtherOwner));
  // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since the lookup.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(refusal(errno));
  if (!sameConfigFile(first, fd_info(fd.get()))) return fail(std::string(kChangedConcurrently));
  std::string content;
  char buf[65536];
  // Reads up to one byte past the limit: a file of exactly kMaxConfigBytes passes, and one more
  // byte is enough to tell that it is too large.
  while (content.size() <= kMaxConfigBytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, kMaxConfigBytes + 1 - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read configuration");
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  if (content.size() > kMaxConfigBytes) return fail("configuration exceeds size limit");
  // The handle shows a write made in place during the read; the name shows a replacement by
  // rename, which the handle alone would miss.
  if (!sameConfigFile(first, fd_info(fd.get())) || !sameConfigFile(first, lookup(dirfd, name, err)))
    return fail(std::string(kChangedConcurrently));
  return ReadConfig{std::move(content), first};
}

// A missing file or folder is not an error here: the result simply has no content.
Result<ReadConfig> readTargetFile(const std::string& path) {
  auto clean = configPath(path);
  if (!clean) return fail(clean.error());
  auto dir = openConfigParent(*clean, false);
  if (!dir) return fail(dir.error());
  return readConfig(dir->get(), last_element(*clean));
}

// The UTC stamp has fixed widths, so backups of one file sort by time; 5 nanoseconds print as
// ".000000005Z". The trailing dash is there for the random suffix that exclusiveFile adds.
std::string backupPrefix(const std::string& name, base::Time t) {
  t = t.utc();
  time_t secs = static_cast<time_t>(t.unix_sec);
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(t.nsec));
  return name + ".quornell-mcp-backup-" + stamp + "-";
}

Result<std::string> exclusiveFile(int dirfd, const std::string& prefix, std::string_view content) {
  auto suffix = base::random_hex(12);
  if (!suffix) return fail("cannot generate configuration staging name");
  std::string name = prefix + *suffix;
  // O_EXCL makes a name clash fail instead of reusing a file, and mode 0600 keeps the content
  // private to the user.
  UniqueFd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("cannot create private configuration file");
  // The data is synced before the name is handed back, so a later rename never puts a file in
  // place whose content has not been written out.
  bool ok = write_fully(fd.get(), content).has_value() && ::fsync(fd.get()) == 0;
  // close can report a late write error, so its result counts. release gives the handle up first,
  // so that the destructor does not close it a second time.
  ok = ::close(fd.release()) == 0 && ok;
  if (!ok) {
    ::unlinkat(dirfd, name.c_str(), 0);
    return fail("cannot persist private configuration file");
  }
  return name;
}

// Needs a valid folder handle and the ReadConfig that the new content was worked out from; any
// difference from it stops the commit.
Result<ChangeResult> commitConfig(int dirfd, const std::string& path, const ReadConfig& old,
                                  const std::string& content) {
  const std::string file = last_element(path);
  const std::string lock_name = "." + file + ".quornell-mcp.lock";
  // The lock is a separate file because the rename replaces the configuration's inode, and a lock
  // on the old inode would no longer protect the path.
  UniqueFd lock(::openat(dirfd, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail("cannot open MCP configuration lock");
  auto lock_info = fd_info(lock.get());
  if (!lock_info || !S_ISREG(lock_info->st_mode) || (lock_info->st_mode & 07777) != 0600)
    return fail("unsafe MCP configuration lock");
  // Does not wait: a second process gets an error at once. The lock ends when the handle is closed
  // on return.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("MCP configuration is being changed by another process");
    return fail("cannot lock MCP configuration");
  }
  if (auto s = unchanged(dirfd, lock.get(), lock_name, path, old); !s) return fail(s.error());

  auto stage = exclusiveFile(dirfd, "." + file + ".quornell-mcp-stage-", content);
  if (!stage) return fail(stage.error());
  // Removes the staging name on every way out. After a rename the name is already gone and the
  // unlink does nothing; after a link it leaves the target as the only name. It runs before the
  // lock is released.
  struct StageCleanup {
    int dirfd;
    std::string name;
    ~StageCleanup() { ::unlinkat(dirfd, name.c_str(), 0); }
  } cleanup{dirfd, *stage};

  CommitHooks hooks = current_hooks();
  ChangeResult result;
  // A file that did not exist has nothing to back up, and result.backup stays empty.
  if (old.content) {
    base::Clock& clock = hooks.clock ? *hooks.clock : base::system_clock();
    auto backup = exclusiveFile(dirfd, backupPrefix(file, clock.now()), *old.content);
    if (!backup) return fail(backup.error());
    result.backup = parent_of(path) == "/" ? "/" + *backup : parent_of(path) + "/" + *backup;
  }
  if (hooks.before_second_check) hooks.before_second_check();
  // Checks again because writing the stage and the backup took time; this keeps the gap before the
  // install short.
  if (auto s = unchanged(dirfd, lock.get(), lock_name, path, old); !s) return fail(s.error());
  // Replacing uses rename, which swaps the file in one step. Creating uses link, which fails if
  // the name has appeared meanwhile, where rename would silently overwrite it.
  int rc = old.content ? ::renameat(dirfd, stage->c_str(), dirfd, file.c_str())
                       : ::linkat(dirfd, stage->c_str(), dirfd, file.c_str(), 0);
  if (rc != 0) return fail("cannot atomically install MCP configuration");
  result.changed = true;
  // The new file is already in place at this point, so this error does not mean that nothing
  // changed.
  if (::fsync(dirfd) != 0) return fail("configuration changed but directory sync failed");
  return result;
}

}  // namespace detail

Result<std::optional<std::string>> transformConfig(std::string_view content, bool exists, const std::string& format,
                                                   const Server& server, bool remove) {
  if (format == "json" || format == "workbuddy")
    return detail::transformJSON(content, exists, server, remove, format == "workbuddy");
  if (format == "hermes" || format == "deepseek") return detail::transformYAML(content, exists, format, server, remove);
  return fail("unsupported MCP configuration format");
}

// Reads the file, works out the new text and commits it only if there is something to change. The
// folder handle from the read is kept for the commit, so both work on the same folder.
Result<ChangeResult> Change(const Target& target, const Server& server, bool remove) {
  if (server.Command.empty()) return fail("MCP command is required");
  auto path = configPath(target.Path);
  if (!path) return fail(path.error());
  auto dir = detail::openConfigParent(*path, false);
  if (!dir) return fail(dir.error());
  auto old = detail::readConfig(dir->get(), last_element(*path));
  if (!old) return fail(old.error());
  // WorkBuddy files are JSON too, but their entries may carry extra fields, so they get a format
  // of their own.
  std::string format = target.ID == "workbuddy" && target.Format == "json" ? "workbuddy" : target.Format;
  auto next = transformConfig(old->content.value_or(""), old->content.has_value(), format, server, remove);
  if (!next) return fail(next.error());
  // No new text means the file is already as wanted; it is not rewritten and no lock or backup is
  // made.
  if (!*next) return ChangeResult{};
  if ((*next)->size() > detail::kMaxConfigBytes) return fail("updated configuration exceeds size limit");
  // The missing parent folders are created only now, so a refused or needless change leaves no
  // empty folders behind.
  if (!dir->valid()) {
    dir = detail::openConfigParent(*path, true);
    if (!dir) return fail(dir.error());
  }
  return detail::commitConfig(dir->get(), *path, *old, **next);
}

}  // namespace quornell::agentsetup
