// A listening Unix socket in a private folder that serves peers of the same user.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shared/base/accept.h"
#include "shared/base/linesock.h"
#include "shared/base/linesock_internal.h"

namespace quornell::base {

using namespace linesock_internal;

namespace {

// Probes a socket file: OK when nothing listens on it (the connection is refused).
Status probe_stale(const std::string& path) {
  auto addr = unix_address(path);
  if (!addr) return fail(addr.error());
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return fail(sock_error("socket", "", errno));
  // The socket is non-blocking, so a live listener shows up as an immediate success, as EAGAIN
  // when its backlog is full, or as EINPROGRESS. All three mean that the path is in use.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    return fail(Error::wrapping("linesock: " + path + ": a server is listening", kErrSocketInUse));
  }
  // Anything but a refusal leaves the question open and counts as an error, even a file that
  // vanished after the caller's lstat().
  if (errno != ECONNREFUSED) return fail(sock_error("probe", path, errno));
  return ok();
}

// Removes an old file at `path` as `options` allow.
Status remove_old(FileSystem& fs, const std::string& path, const ListenOptions& options) {
  auto info = fs.lstat(path);
  if (!info) return is(info.error(), kErrNotExist) ? ok() : fail(info.error());
  if (options.remove_only_stale_socket) {
    if (auto st = check_trust(*info, private_socket_rule(), path); !st) return st;
    if (auto st = probe_stale(path); !st) return st;
    // The probe went by path, so the file is looked up again. If identity, owner, mode or link
    // count differs from the first lookup, the checks above may describe another file, and nothing
    // is removed.
    auto again = fs.lstat(path);
    bool same = again && again->same_file(*info) && again->uid == info->uid && again->mode == info->mode &&
                again->nlink == info->nlink;
    if (!same) return fail("linesock: " + path + ": changed while probing");
  }
  auto st = fs.unlink(path);
  // A file that disappeared by itself counts as removed.
  if (!st && is(st.error(), kErrNotExist)) return ok();
  return st;
}

// bind() creates the file, chmod() narrows its mode, and only then does listen() let peers in;
// with listen() first, a peer could connect under the mode the umask left. Failures after bind()
// unlink the new file. A failed bind() unlinks nothing, because a file at the path is then not
// this call's own.
Result<UniqueFd> bind_and_listen(FileSystem& fs, const std::string& path, int backlog) {
  auto addr = unix_address(path);
  if (!addr) return fail(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(sock_error("socket", "", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(sock_error("bind", path, errno));
  }
  if (auto st = fs.chmod(path, 0600); !st) {
    (void)fs.unlink(path);
    return fail(st.error());
  }
  if (::listen(fd.get(), backlog) != 0) {
    // Saved first, since the unlink below may overwrite errno.
    int err = errno;
    (void)fs.unlink(path);
    return fail(sock_error("listen", path, err));
  }
  return fd;
}

}  // namespace

UnixListener::UnixListener(UniqueFd fd, std::string path, FileInfo info, bool keep_file)
    : fd_(std::move(fd)), keep_file_(keep_file), path_(std::move(path)), info_(info) {}

UnixListener::UnixListener(UnixListener&& other) noexcept = default;

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
  if (this != &other) {
    // Must come before the assignments: close() needs the old path_ and info_ to find and
    // recognise the old socket's file.
    close();
    fd_ = std::move(other.fd_);
    keep_file_ = other.keep_file_;
    path_ = std::move(other.path_);
    info_ = other.info_;
  }
  return *this;
}

UnixListener::~UnixListener() { close(); }

Result<UnixListener> UnixListener::listen(const std::string& path, const ListenOptions& options) {
  FileSystem& fs = default_fs();
  if (auto st = check_path(fs, dir_name(path), private_dir_rule()); !st) {
    return fail(st.error().wrap("linesock: listen " + path));
  }
  if (auto st = remove_old(fs, path, options); !st) return fail(st.error().wrap("linesock: listen " + path));
  auto fd = bind_and_listen(fs, path, options.backlog);
  if (!fd) return fail(fd.error());
  // Records the identity of the file just bound, which close() later compares with what is at the
  // path.
  auto info = fs.lstat(path);
  if (!info) return fail(info.error());
  return UnixListener(std::move(*fd), path, *info, options.keep_file_on_close);
}

Result<UniqueFd> UnixListener::accept(const Context& ctx) {
  for (;;) {
    if (!fd_) return fail(kErrListenerClosed);
    auto conn = accept_connection(ctx, fd_.get());
    // When the context has ended its error goes out as it is; other failures gain the path.
    if (!conn) return ctx.done() ? fail(conn.error()) : fail(conn.error().wrap("linesock: " + path_));
    // A connection from another user is dropped at the end of this iteration, and the loop waits
    // for the next one without telling the caller.
    if (same_user(conn->get())) return std::move(*conn);
  }
}

void UnixListener::close() {
  if (!fd_) return;
  FileSystem& fs = default_fs();
  if (!keep_file_) {
    // Another server may have put its own socket at this path meanwhile; that one has a different
    // identity and stays.
    if (auto now = fs.lstat(path_); now && now->same_file(info_)) (void)fs.unlink(path_);
  }
  fd_.reset();
}

}  // namespace quornell::base
