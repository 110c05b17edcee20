// The installed copy of quornell-mcp in the data root and the registration records beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::agentsetup {

using base::fail;
using base::UniqueFd;

namespace {

// Applied twice when a record is loaded: to the size from lstat, and again as the limit of the
// read, as the file may have grown in between.
constexpr size_t kMaxRecordBytes = 32 * 1024;
// Serves both as the folder's name and as the prefix of recordName. The functions working inside
// the open folder cut off this length plus one for the slash, here 19 + 1 characters.
constexpr std::string_view kRecordDir = "agent-registrations";

// Hashes from the current offset to the end and leaves the descriptor there, so a second pass
// needs a seek first. With `copy_to` set, the very bytes that are hashed are also written, so the
// digest describes the copy and not a separate read. `path` only appears in error texts.
Result<std::string> hash_fd(int fd, const std::string& path, int copy_to = -1) {
  base::Sha256 sha;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(base::os_error("read", path, errno));
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // Has to precede the write loop, which eats `chunk` up from the front.
    sha.update(chunk);
    // A write may take less than it was offered: of 65536 bytes it might accept 40000, and the
    // next round offers the other 25536.
    while (copy_to >= 0 && !chunk.empty()) {
      ssize_t w = ::write(copy_to, chunk.data(), chunk.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(base::os_error("write", path, errno));
      chunk.remove_prefix(static_cast<size_t>(w));
    }
  }
  return sha.hex();
}

// Opens (creating with mode 0700) the folder `name` inside `parent`; an existing link or non-folder is
// refused with `unsafe`.
Result<UniqueFd> private_subdir(int parent, const std::string& name, std::string_view unsafe, bool create = true) {
  // Looks at the entry without following a link, so that a link to a folder is refused as well.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(std::string(unsafe));
  } else if (errno != ENOENT) {
    return fail(base::os_error("stat", name, errno));
  } else if (!create) {
    // An absent folder is a success with an empty descriptor when `create` is false; the caller
    // has to test valid() before using it.
    return UniqueFd();
  } else if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(base::os_error("mkdir", name, errno));
  }
  // Decides anew, whatever the check above found. If another process made the entry in the
  // meantime, mkdirat reports EEXIST and is let through, and this open still turns a link or a
  // plain file away as `unsafe`.
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno == ELOOP || errno == ENOTDIR ? base::Error(std::string(unsafe))
                                                           : base::os_error("open", name, errno));
  return fd;
}

// O_NOFOLLOW concerns the last part of the path alone; links further up are followed.
Result<UniqueFd> open_root(const std::string& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(base::os_error("open", root, errno));
  return fd;
}

// For root /data and digest abc this gives `/data/bin/abc/quornell-mcp --root /data`. Because the
// content names the folder, a different executable gets a different path and does not disturb the
// one agents already use.
Server installed_line(const std::string& root, const std::string& digest) {
  return Server{root + "/bin/" + digest + "/quornell-mcp", {"--root", root}};
}

// Hashes the file found in the folder and compares it with the digest that names the folder, so a
// damaged or altered copy is reported and not handed to an agent.
Status verify_installed(int dir, const std::string& digest, const std::string& path) {
  UniqueFd fd(::openat(dir, "quornell-mcp", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(base::os_error("open", path, errno));
  auto got = hash_fd(fd.get(), path);
  if (!got) return fail(got.error());
  if (*got != digest) return fail("installed MCP executable checksum mismatch");
  return base::ok();
}

// Writes to `.install` first and gives the file its real name at the very end, so `quornell-mcp`
// never appears half written. O_EXCL keeps two installers from writing into the same staging file:
// the later one gets an error.
Status copy_install(int dir, int source, const std::string& digest, const std::string& folder) {
  UniqueFd out(::openat(dir, ".install", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return fail(base::os_error("create", folder + "/.install", errno));
  // Takes the staging name away on each return from here on. After a successful link the file has
  // two names, so removing this one leaves `quornell-mcp` in place. It borrows `dir` and does not
  // close it.
  struct Cleanup {
    int dir;
    ~Cleanup() { ::unlinkat(dir, ".install", 0); }
  } cleanup{dir};
  // The caller has already read `source` to its end for the digest; without going back to the
  // start the copy would be empty.
  if (::lseek(source, 0, SEEK_SET) != 0) return fail(base::os_error("seek", folder, errno));
  auto copied = hash_fd(source, folder + "/.install", out.get());
  bool synced = ::fsync(out.get()) == 0;
  // release() gives up ownership, so the destructor does not close the same descriptor again.
  // Closing by hand lets a late write error be seen.
  bool closed = ::close(out.release()) == 0;
  // All three outcomes are gathered before judging, and the message joins the reasons, for
  // instance "fsync failed; close failed".
  if (!copied || !synced || !closed) {
    std::string why = copied ? "" : copied.error().message();
    if (!synced) why += (why.empty() ? "" : "; ") + std::string("fsync failed");
    if (!closed) why += (why.empty() ? "" : "; ") + std::string("close failed");
    return fail("cannot copy MCP executable: " + why);
  }
  // The digest was taken in an earlier pass over the same descriptor. If the source was rewritten
  // between the passes, the copy does not belong in a folder named after the old digest.
  if (*copied != digest) return fail("source MCP executable changed during copy");
  // A link fails when the name is taken, where a rename would replace it, so an executable
  // installed meanwhile is left alone.
  if (::linkat(dir, ".install", dir, "quornell-mcp", 0) != 0)
    return fail(base::os_error("link", folder + "/quornell-mcp", errno));
  return base::ok();
}

std::string record_path(const std::string& root, const Target& target) { return root + "/" + recordName(target); }

}  // namespace

// The NUL keeps the two parts apart: ID "ab" with path "c" and ID "a" with path "bc" would
// otherwise give the same key. Hashing turns a path of whatever length, slashes included, into one
// plain file name.
std::string recordName(const Target& target) {
  std::string key = target.ID;
  key.push_back('\0');
  key += target.Path;
  return std::string(kRecordDir) + "/" + base::sha256_hex(key) + ".json";
}

// Works out the command line from the content of `source`. With `install` false it stops there and
// writes nothing; with true it also makes sure that the copy exists and matches.
Result<Server> StableServer(const std::string& root, const std::string& source, bool install) {
  if (!root.starts_with('/') || !source.starts_with('/')) return fail("MCP executable and data root must be absolute");
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return fail("MCP executable unavailable: " + source);
  // This one descriptor serves both the hashing and the later copy, so a file put at the path in
  // between is not picked up.
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return fail(base::os_error("open", source, errno));
  auto digest = hash_fd(src.get(), source);
  if (!digest) return fail(digest.error());
  Server server = installed_line(root, *digest);
  if (!install) return server;

  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("Quornell data root is not a real directory");
  auto rootfd = open_root(root);
  if (!rootfd) return fail(rootfd.error());
  auto bin = private_subdir(rootfd->get(), "bin", "unsafe executable directory");
  if (!bin) return fail(bin.error());
  auto dir = private_subdir(bin->get(), *digest, "unsafe executable directory");
  if (!dir) return fail(dir.error());
  const std::string folder = root + "/bin/" + *digest;
  // An installed copy is checked and reused, never written again, so installing the same
  // executable twice is harmless.
  if (::fstatat(dir->get(), "quornell-mcp", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return fail("unsafe installed MCP executable");
    if (auto s = verify_installed(dir->get(), *digest, server.Command); !s) return fail(s.error());
    return server;
  }
  // errno still stems from the fstatat above, as the branch for its success returns on each way
  // out.
  if (errno != ENOENT) return fail(base::os_error("stat", server.Command, errno));
  if (auto s = copy_install(dir->get(), src.get(), *digest, folder); !s) return fail(s.error());
  return server;
}

// Keeps "no record" apart from "bad record": the former is an empty optional, the latter an error,
// so a damaged record is not mistaken for an agent that was never registered.
Result<std::optional<Server>> RegisteredServer(const std::string& root, const Target& target) {
  const std::string path = record_path(root, target);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Server>();
    return fail(base::os_error("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxRecordBytes) return fail("invalid registration record");
  struct stat dst {};
  if (::lstat((root + "/" + std::string(kRecordDir)).c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
    return fail("unsafe registration directory");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(base::os_error("open", path, errno));
  auto text = base::read_fd(base::default_fs(), fd.get(), kMaxRecordBytes, path);
  if (!text) return fail("invalid registration record");
  auto json = base::parse_strict(*text);
  if (!json || !json->is_object()) return fail("invalid registration record");
  const base::Json* target_path = base::find_member(*json, "targetPath");
  const base::Json* server = base::find_member(*json, "server");
  if (!target_path || !target_path->is_string() || !server || !server->is_object()) return fail("invalid registration record");
  const base::Json* command = base::find_member(*server, "command");
  // `args` may be missing or null, and both load as an empty list; another type, or an element
  // that is not a string, makes the record invalid.
  const base::Json* args = base::find_member(*server, "args");
  if (!command || !command->is_string() || (args && !args->is_array() && !args->is_null()))
    return fail("invalid registration record");
  Server out{command->get<std::string>(), {}};
  if (args && args->is_array()) {
    for (const auto& a : *args) {
      if (!a.is_string()) return fail("invalid registration record");
      out.Args.push_back(a.get<std::string>());
    }
  }
  // The file name is a hash and cannot be turned back into a path, so the path stored inside is
  // compared. A record renamed or copied to this name is thereby noticed.
  if (target_path->get<std::string>() != target.Path) return fail("registration path mismatch");
  return std::optional<Server>(std::move(out));
}

// Stores the server under the target's record name. An existing record counts as success and is
// left as it stands, so different values get stored only after ForgetRegistration has removed it.
Status SaveRegistration(const std::string& root, const Target& target, const Server& server) {
  auto rootfd = open_root(root);
  if (!rootfd) return fail(rootfd.error());
  auto dir = private_subdir(rootfd->get(), std::string(kRecordDir), "unsafe registration directory");
  if (!dir) return fail(dir.error());
  base::Json args = base::Json::array();
  for (const auto& a : server.Args) args.push_back(a);
  base::Json record = {{"targetPath", target.Path}, {"server", {{"command", server.Command}, {"args", args}}}};
  const std::string text = base::write_canonical(record);
  const std::string name = recordName(target).substr(kRecordDir.size() + 1);
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return base::ok();
  // If another process creates the record after the check above, O_EXCL turns this into an error
  // instead of an overwrite.
  UniqueFd fd(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(base::os_error("create", record_path(root, target), errno));
  if (auto s = base::write_all(base::default_fs(), fd.get(), text, record_path(root, target)); !s) return s;
  if (::fsync(fd.get()) != 0) return fail(base::os_error("fsync", record_path(root, target), errno));
  return base::ok();
}

// Reaching the state "no record" is the success, so a missing folder or a missing file is fine,
// and the folder is not created just to look inside.
Status ForgetRegistration(const std::string& root, const Target& target) {
  auto rootfd = open_root(root);
  if (!rootfd) return fail(rootfd.error());
  auto dir = private_subdir(rootfd->get(), std::string(kRecordDir), "unsafe registration directory", false);
  if (!dir) return fail(dir.error());
  if (!dir->valid()) return base::ok();
  const std::string name = recordName(target).substr(kRecordDir.size() + 1);
  if (::unlinkat(dir->get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(base::os_error("remove", record_path(root, target), errno));
  return base::ok();
}

}  // namespace quornell::agentsetup
