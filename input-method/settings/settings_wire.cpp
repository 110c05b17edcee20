/*
 * Opens checked Unix stream connections and moves one JSON object per line over them. connect()
 * examines the socket entry through an open folder descriptor, connects within a time limit, then
 * examines the peer and the entry once more before it returns the descriptor. send() and read()
 * share the framing: the byte limit applies to the text before the newline, and the newline ends
 * the message.
 */
#include "input-method/settings/settings_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_files.h"
#include "shared/base/clock.h"
#include "shared/base/linesock.h"

namespace quornell::im::settings {
namespace {

int64_t wireNow() { return base::system_clock().raw_mono_ms(); }

void setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The identity of the socket entry `name` of `dir`: the user's, mode 0600, one link; none otherwise.
std::optional<std::string> socketIdentity(int dir, const std::string& name) {
  struct stat st {};
  // The entry itself is examined, not what it points to, so a symbolic link fails the socket test
  // below.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  // The mask 07777 takes in the set-id and sticky bits too, so 01600 is refused just as 0644 is.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600 || st.st_nlink != 1)
    return std::nullopt;
  return SettingsFiles::identity(st, -1);
}

// Waits for the non-blocking connect in progress; true when it completed without error.
bool connectCompleted(int fd, int64_t milliseconds) {
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(milliseconds, 0, 2147483647)));
  } while (n < 0 && errno == EINTR);
  if (n != 1 || !(p.revents & POLLOUT)) return false;
  // Writable says only that the attempt has ended; SO_ERROR holds whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

base::Result<SettingsAddress> SettingsWire::address(const std::string& path) {
  SettingsAddress out;
  static_assert(sizeof out.address.sun_path >= pathLimit);
  if (path.size() > pathLimit) return fail(SettingsFailure::unsafePath);
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.data(), path.size());
  // Linux addresses carry no length byte: bind and connect are given the family plus the path bytes, so a
  // path of exactly 104 bytes needs no terminating zero.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return out;
}

void SettingsWire::configure(int fd, int64_t milliseconds) {
  milliseconds = std::max<int64_t>(milliseconds, 0);
  timeval tv{.tv_sec = static_cast<time_t>(milliseconds / 1000),
             .tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int fdFlags = ::fcntl(fd, F_GETFD);
  if (fdFlags >= 0) ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
  setBlocking(fd, true);
}

base::Result<base::UniqueFd> SettingsWire::connect(const std::string& path, int64_t milliseconds) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return fail(SettingsFailure::unsafePath);
  const std::string name = path.substr(slash + 1);
  // For "/a.sock" the slash is at 0 and the text before it is empty, so the root is named
  // outright. The folder descriptor stays open to the end, so both lookups of the name happen in
  // the same folder.
  auto dir = SettingsFiles::directory(slash == 0 ? "/" : path.substr(0, slash), false, true);
  if (!dir) return std::unexpected(dir.error());
  const auto seen = socketIdentity(dir->get(), name);
  if (!seen) return fail(SettingsFailure::unsafePath);

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(SettingsFailure::notReady);
  configure(fd.get(), milliseconds);
  auto addr = address(path);
  if (!addr) return std::unexpected(addr.error());
  // configure() leaves the descriptor blocking; it must be non-blocking here so that poll can
  // bound the wait.
  setBlocking(fd.get(), false);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->address), addr->length) != 0) {
    // A Unix socket whose listen backlog is full answers EAGAIN and is not connecting: not ready either.
    if (errno != EINPROGRESS || !connectCompleted(fd.get(), milliseconds))
      return fail(SettingsFailure::notReady);
  }
  setBlocking(fd.get(), true);
  // The file's owner does not tell who is listening, so the connected peer's user is compared as
  // well.
  auto peer = base::peer_cred(fd.get());
  if (!peer || peer->uid != ::geteuid()) return fail(SettingsFailure::unsafePath);
  // The file must still be the one looked at: a file replaced meanwhile may lead to another server.
  if (socketIdentity(dir->get(), name) != seen) return fail(SettingsFailure::unsafePath);
  return fd;
}

bool SettingsWire::send(const base::Json& message, int fd) {
  auto text = base::try_write_canonical(message);
  // The newline is not counted: a text of 65536 bytes passes, and 65537 bytes go out.
  if (!text || text->size() > limit) return false;
  text->push_back('\n');
  size_t done = 0;
  while (done < text->size()) {
    // One call may take only part of the bytes, so the loop goes on from `done`. A false result
    // can therefore follow a line that was partly sent.
    const ssize_t n = ::send(fd, text->data() + done, text->size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 1) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<base::Json> SettingsWire::read(int fd, std::optional<int64_t> deadline) {
  const int64_t end = deadline.value_or(wireNow() + 2000);
  std::string line;
  for (;;) {
    const int64_t left = end - wireNow();
    if (left < 1) return std::nullopt;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 3000)));
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    char byte = 0;
    ssize_t got;
    do {
      got = ::recv(fd, &byte, 1, 0);
    } while (got < 0 && errno == EINTR);
    // 0 is the end of the stream; a line begun but not ended by a newline is dropped.
    if (got != 1) return std::nullopt;
    if (byte == '\n') {
      auto parsed = base::parse_strict(line);
      if (!parsed || !parsed->is_object()) return std::nullopt;
      return std::move(*parsed);
    }
    line.push_back(byte);
    // Checked after the append, so the 65537th byte without a newline ends the read, and the rest
    // of that line stays in the socket.
    if (line.size() > limit) return std::nullopt;
  }
}

}  // namespace quornell::im::settings
