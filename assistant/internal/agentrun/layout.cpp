/*
 * Builds the agent's private folder tree, checks it, and reports what is wrong with it as
 * ErrIsolation. makeLayout() creates or proves the six folders and fixes their paths, and the
 * Layout operations work from those paths. validate() is the common gate: checkProfile(), purge()
 * and clearLeftovers() call it first, while writeProfile() reaches it at the end through
 * checkProfile(). The operations do not take the lock themselves; a caller gets it from lock() and
 * holds it around them. An entry that does not belong is reported through stray(), and
 * StrayEntry() later finds its path in the error chain.
 */
#include "assistant/internal/agentrun/layout.h"

#include <dirent.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "assistant/internal/agentrun/errors.h"
#include "shared/base/digest.h"

namespace quornell::agentrun {

namespace {

base::Error isolation(const base::Error& cause) { return because(ErrIsolation, cause); }
base::Error isolation(std::string text) { return because(ErrIsolation, base::Error(std::move(text))); }

base::Status asIsolation(base::Status st) {
  if (!st) return base::fail(isolation(st.error()));
  return st;
}

// The mark that sets a stray entry apart from other isolation failures; stray() writes it and
// StrayEntry() looks for it.
constexpr std::string_view kStrayCode = "stray_entry";

// An isolation failure at an entry that does not belong where it is; StrayEntry() reads `path` back.
base::Error stray(const std::string& path, std::string_view what) {
  // The inner error's message is the bare path and it carries the code; the outer error adds the
  // readable text. StrayEntry() depends on this shape: text, then path, then ErrIsolation as the
  // last link.
  const base::Error entry = base::Error::wrapping(path, ErrIsolation, std::string(kStrayCode));
  return base::Error::wrapping(ErrIsolation.message() + ": " + std::string(what) + " " + path, entry);
}

base::Status checkDir(const std::string& path) {
  return asIsolation(base::check_path(base::default_fs(), path, base::private_dir_rule()));
}

// The names in a folder (without "." and ".."), read through a descriptor opened without following a link.
base::Result<std::vector<std::string>> listDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(isolation(base::os_error("open", path, errno)));
  // Once fdopendir() succeeds the stream owns the descriptor and closedir() closes it. On failure
  // it is still ours and is closed by hand, after errno is saved, since close() may change it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return base::fail(isolation(base::os_error("opendir", path, err)));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir() returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what tells the two apart.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return base::fail(isolation(base::os_error("readdir", path, errno)));
      return names;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// Only a missing entry is accepted; any other answer (even an unreadable status) fails.
base::Status mustBeAbsent(const std::string& path) {
  // lstat() looks at the entry itself, so a link whose target is missing still counts as present.
  auto info = base::default_fs().lstat(path);
  if (info) return base::fail(stray(path, "agent home holds"));
  if (base::is(info.error(), base::kErrNotExist)) return base::ok();
  return base::fail(isolation(info.error()));
}

// The name is appended to the profile folder's path, so "../x" or "a/b" would point outside or
// below it, and a NUL would cut the path short in a system call.
bool bareName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The name writeOne() gives its temporary files: ".profile-" and 16 lower-case hex digits.
bool profileTempName(std::string_view name) {
  constexpr std::string_view kHead = ".profile-";
  return name.size() == kHead.size() + 16 && name.starts_with(kHead) && base::is_lower_hex(name.substr(kHead.size()), 16);
}

// Writes a temporary file in the same folder and renames it over the final name, so that name
// holds either the old bytes or all the new ones. A run killed before the rename leaves just the
// temporary file, which clearLeftovers() recognises by its name.
base::Status writeOne(const std::string& folder, const std::string& name, std::string_view bytes) {
  // Eight random bytes give the 16 hex digits that profileTempName() expects; the two must change
  // together.
  auto suffix = base::random_hex(8);
  if (!suffix) return base::fail(isolation(suffix.error()));
  const std::string tmp = folder + "/.profile-" + *suffix;
  auto& fs = base::default_fs();
  auto fd = base::create_private_file(fs, tmp, /*exclusive=*/true);
  if (!fd) return base::fail(isolation(fd.error()));
  base::Status st = base::write_all(fs, fd->get(), bytes, tmp);
  // release() gives up ownership first, so the descriptor is not closed a second time on return. A
  // failing close() counts as a failed write and prevents the rename.
  if (st && ::close(fd->release()) != 0) st = base::fail(base::os_error("close", tmp, errno));
  if (st) st = fs.rename(tmp, folder + "/" + name);
  // Write, close and rename failures all end here, and the temporary file is removed for each of
  // them.
  if (!st) {
    (void)fs.unlink(tmp);
    return base::fail(isolation(st.error()));
  }
  return base::ok();
}

base::Status checkOne(const std::string& path, std::string_view want) {
  auto& fs = base::default_fs();
  auto info = fs.lstat(path);
  if (!info) return base::fail(isolation(info.error()));
  // lstat() does not follow a link, so a link to a correct file is refused too. A wrong size is
  // refused before any bytes are read.
  if (!info->is_regular() || info->perm() != 0600 || size_t(info->size) != want.size()) {
    return base::fail(isolation("profile file " + path + " is not the expected file"));
  }
  auto fd = base::open_trusted(fs, path, O_RDONLY, base::private_file_rule(0600));
  if (!fd) return base::fail(isolation(fd.error()));
  auto got = base::read_fd(fs, fd->get(), want.size(), path);
  if (!got) return base::fail(isolation(got.error()));
  if (*got != want) return base::fail(isolation("profile file " + path + " changed"));
  return base::ok();
}

}  // namespace

void LayoutLock::unlock() {
  // Makes a second call harmless: the destructor calls unlock() again after an explicit one, and a
  // default-constructed lock holds no descriptor.
  if (!fd_.valid()) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::string Layout::profiles() const { return home + "/profiles"; }

base::Status Layout::validate() const {
  // Parents come before their children, so the first failure names the outermost bad folder. The
  // list holds copies, which keeps the result of profiles() alive for the loop.
  for (const std::string& dir : {root, home, work, tmp, profiles(), profile}) {
    if (auto st = checkDir(dir); !st) return st;
  }
  if (auto st = mustBeAbsent(home + "/.env"); !st) return st;
  if (auto st = mustBeAbsent(home + "/cordis.patch.yml"); !st) return st;
  auto entries = listDir(work);
  if (!entries) return base::fail(entries.error());
  // Names one entry, the first that readdir() returned; with several in `work`, the next shows up
  // after this one is removed.
  if (!entries->empty()) return base::fail(stray(work + "/" + entries->front(), "agent working folder holds"));
  return base::ok();
}

base::Result<LayoutLock> Layout::lock() const {
  const std::string path = root + "/.lock";
  // The existence of `.lock` means nothing; the flock() on it is the lock. The kernel drops it
  // when the holder dies, so the file can stay in place between runs.
  auto fd = base::create_private_file(base::default_fs(), path, /*exclusive=*/false, O_RDWR);
  if (!fd) return base::fail(isolation(fd.error()));
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    // With LOCK_NB this error means that another open file holds the lock. It is an ordinary
    // state, so it is kept apart from ErrIsolation.
    if (err == EWOULDBLOCK) return base::fail(ErrBusy);
    return base::fail(isolation(base::os_error("flock", path, err)));
  }
  return LayoutLock(std::move(*fd));
}

base::Status Layout::writeProfile(const ProfileFiles& files) const {
  // The whole folder is looked at before the first write, so a refusal here leaves the files as
  // they were. A known name is not enough: a link or a folder called "b.json" is refused as well.
  auto entries = listDir(profile);
  if (!entries) return base::fail(entries.error());
  for (const std::string& name : *entries) {
    auto info = base::default_fs().lstat(profile + "/" + name);
    if (!info) return base::fail(isolation(info.error()));
    if (!files.contains(name) || !info->is_regular()) return base::fail(stray(profile + "/" + name, "profile folder holds"));
  }
  for (const auto& [name, bytes] : files) {
    if (!bareName(name)) return base::fail(isolation("profile file name " + name + " is no bare name"));
    if (auto st = writeOne(profile, name, bytes); !st) return st;
  }
  // Reads everything back from disk, and is also where this method validates the rest of the tree.
  return checkProfile(files);
}

base::Status Layout::checkProfile(const ProfileFiles& files) const {
  if (auto st = validate(); !st) return st;
  auto entries = listDir(profile);
  if (!entries) return base::fail(entries.error());
  for (const std::string& name : *entries) {
    if (!files.contains(name)) return base::fail(stray(profile + "/" + name, "profile folder holds"));
  }
  // The loop above has shown that each name on disk is wanted, and names in a folder are unique,
  // so equal counts mean equal sets. With "a.yml" alone on disk and two files wanted, 1 != 2 fails
  // here.
  if (entries->size() != files.size()) return base::fail(isolation("profile folder lacks profile files"));
  for (const std::string& name : *entries) {
    // find() cannot miss, because the first loop has already refused unknown names.
    if (auto st = checkOne(profile + "/" + name, files.find(name)->second); !st) return st;
  }
  return base::ok();
}

base::Status Layout::purge() const {
  // Comes before the removal so that `home` is known to be a private folder and not a link to some
  // other place.
  if (auto st = validate(); !st) return st;
  // A fixed list: other entries of the home, such as `profiles`, stay. The first name that cannot
  // be removed ends the loop.
  for (const char* name : {"sessions", "storages", "logs", "attachments", "cache"}) {
    std::error_code ec;
    std::filesystem::remove_all(home + "/" + name, ec);  // never follows a link; a missing entry is fine
    if (ec) return base::fail(isolation("remove " + home + "/" + name + ": " + ec.message()));
  }
  return base::ok();
}

base::Status Layout::clearLeftovers(const servicelog::LogFn& log) const {
  if (auto st = validate(); !st) return st;
  auto& fs = base::default_fs();
  base::UniqueFd folder(::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return base::fail(isolation(base::os_error("open", profile, errno)));
  // profileTempName() limits the sweep to names that writeOne() can produce; ".profile-x" is not
  // one and stays.
  for (const std::string& name : base::sweep_leftovers(fs, folder.get(), profileTempName)) {
    log("agent_stale_entry_removed", {"path", profile + "/" + name});
  }
  auto entries = listDir(tmp);
  if (!entries) return base::fail(entries.error());
  for (const std::string& name : *entries) {
    if (!name.starts_with("run-") && !name.starts_with("evidence-")) continue;
    const std::string path = tmp + "/" + name;
    std::error_code ec;
    // A file, a link or a folder with another mode fails this check and stays. `ec` is then still
    // clear and lstat() still finds the entry, so neither log line is written.
    if (base::check_path(fs, path, base::private_dir_rule())) std::filesystem::remove_all(path, ec);
    if (ec) {
      log("agent_stale_entry_remove_failed", {"path", path, "err", ec.message()});
    } else if (!fs.lstat(path)) {
      log("agent_stale_entry_removed", {"path", path});
    }
  }
  return base::ok();
}

std::string StrayEntry(const base::Error& err) {
  // Walks from the outermost error inwards, so wrappers added by callers do not matter. For a
  // stray `work/x` the chain is the text, then the path with the code, then ErrIsolation; the
  // second link matches and its message is the path.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    const base::Error* below = e->cause();
    if (below != nullptr && below->cause() == nullptr && base::is(*below, ErrIsolation) && e->code() == kStrayCode) {
      return e->message();
    }
  }
  return {};
}

base::Status privateDir(const std::string& path) {
  return asIsolation(base::create_private_dir(base::default_fs(), path));
}

base::Result<Layout> makeLayout(std::string_view stateDir) {
  // The empty test comes first because front() needs a character. A NUL would make system calls
  // see a shorter path than the one given.
  if (stateDir.empty() || stateDir.front() != '/' || stateDir.find('\0') != std::string_view::npos) {
    return base::fail(isolation("state folder must be an absolute path"));
  }
  const std::string state(stateDir);
  // Has to precede realpath(), which fails for a path that does not exist.
  if (auto st = base::make_dirs(base::default_fs(), state); !st) return base::fail(isolation(st.error()));
  // Given a null buffer, realpath() allocates the result with malloc(), hence free() as the
  // deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(state.c_str(), nullptr), std::free);
  if (!resolved) return base::fail(isolation(base::os_error("realpath", state, errno)));
  Layout l;
  l.root = base::join_path(resolved.get(), "agent");
  l.home = l.root + "/dsh-home";
  l.work = l.root + "/work";
  l.tmp = l.root + "/tmp";
  l.profile = l.home + "/profiles/quornell-agent";
  // The order matters: privateDir() needs an existing parent, so `profiles` is made before
  // `profile`.
  for (const std::string& dir : {l.root, l.home, l.work, l.tmp, l.profiles(), l.profile}) {
    if (auto st = privateDir(dir); !st) return base::fail(st.error());
  }
  return l;
}

}  // namespace quornell::agentrun
