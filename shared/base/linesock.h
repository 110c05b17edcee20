// Line-JSON framing over Unix stream sockets.
//
// A line is one JSON object followed by "\n". Every read has a per-connection size limit: a line longer
// than the limit fails with kErrLineTooLong as soon as the limit is passed (the caller then drops the
// connection). Every blocking call waits on its descriptor and on a Context together, so cancelling the
// context ends a blocked read, write, connect or accept at once with the context's cause.
//
// Sockets made here are close-on-exec. Peers of a UnixListener must be the same user (SO_PEERCRED).
// None of these types is thread-safe: one thread owns a LineReader or UnixListener at a time; another
// thread ends a blocked call by cancelling its context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/files.h"

namespace quornell::base {

extern const Error kErrLineTooLong;     // "linesock: line too long"
extern const Error kErrEOF;             // "linesock: connection closed"
extern const Error kErrPartialLine;     // "linesock: connection closed inside a line" (wraps kErrEOF)
extern const Error kErrListenerClosed;  // "linesock: listener closed"
extern const Error kErrSocketInUse;     // "linesock: socket in use" (a live server answers at the path)
extern const Error kErrRefused;         // "linesock: connection refused" (ECONNREFUSED: no server listens)

// The default limit for one line, in bytes without the line feed.
inline constexpr size_t kDefaultMaxLine = 1 << 20;

// Reads lines from a stream descriptor it does not own. Keeps the bytes after a line for the next call,
// so several lines in one read and one line over several reads both work.
class LineReader {
 public:
  // `max_line`: the largest accepted line in bytes, without its "\n".
  LineReader(int fd, size_t max_line = kDefaultMaxLine);

  // The next line without its "\n" (a "\r" before it is kept). Errors: kErrEOF at a clean end of the
  // stream, kErrPartialLine when it ends inside a line, kErrLineTooLong, the context's cause, or a read
  // error. After an error other than the context's the reader stays failed and repeats that error.
  Result<std::string> read_line(const Context& ctx);

  // Bytes received but not yet returned as lines.
  size_t buffered() const { return buf_.size() - start_; }
  // Whether the bytes received hold a line's end, so that the next read_line() returns without reading.
  bool line_ready();
  int fd() const { return fd_; }

 private:
  Result<size_t> fill(const Context& ctx);
  std::optional<std::string> take_line();

  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0;    // first unreturned byte of buf_
  size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  bool read_first_ = false;  // try a read before waiting (data was still coming in at the last read)
  bool socket_ = true;       // recv() works on fd_ (else read() after a wait)
  Error failed_;             // sticky error, empty when none
};

// Writes `line` and "\n", looping over partial writes and waiting for room with the context.
// Uses MSG_NOSIGNAL, so a closed peer gives an error (EPIPE), not SIGPIPE. A `line` holding "\n" is
// refused before anything is written.
Status write_line(int fd, std::string_view line, const Context& ctx);

// Connects a stream socket to the Unix socket at `path`. The returned descriptor is blocking. A refused
// connection wraps kErrRefused and a missing socket file kErrNotExist.
Result<UniqueFd> unix_connect(const std::string& path, const Context& ctx);

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// SO_PEERCRED of a connected Unix socket.
Result<PeerCred> peer_cred(int fd);
// True when the peer's uid is this process's effective uid (false also when it cannot be read).
bool same_user(int fd);

struct ListenOptions {
  // When false (the default) any file at the path is removed before binding. When true only a stale
  // socket is removed: a socket file that passes private_socket_rule() and refuses a connection; a live
  // one fails with kErrSocketInUse and any other file with kErrUntrusted, both left in place.
  bool remove_only_stale_socket = false;
  // When true close() leaves the socket file in place (peers that watch for the file keep seeing it
  // across a restart); the next listen() replaces it.
  bool keep_file_on_close = false;
  int backlog = 64;
};

// A listening Unix stream socket at a path in a private folder (0700), with the socket file set to 0600.
// Move-only; the destructor closes it like close().
class UnixListener {
 public:
  // Requires the folder of `path` to pass private_dir_rule(), removes an old file at `path` (see
  // ListenOptions), binds, sets the socket file to 0600 and listens.
  static Result<UnixListener> listen(const std::string& path, const ListenOptions& options = {});

  UnixListener(UnixListener&& other) noexcept;
  UnixListener& operator=(UnixListener&& other) noexcept;
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener();

  // Waits for the next peer of the same user, also through a shortage of descriptors (accept.h); peers
  // of other users are closed and skipped. Errors: the context's cause, kErrListenerClosed, an accept error.
  Result<UniqueFd> accept(const Context& ctx);

  // Stops listening and removes the socket file when it is still the one this listener made (unless
  // the listener was made with keep_file_on_close).
  void close();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  UnixListener(UniqueFd fd, std::string path, FileInfo info, bool keep_file);

  UniqueFd fd_;
  bool keep_file_ = false;
  std::string path_;
  FileInfo info_;  // the socket file as bound, to recognise it on close
};

// One request and its answer on a fresh connection: connects to `path`, writes `request_line`, reads one
// line of at most `max_line` bytes and closes. The whole exchange ends after `timeout` with
// kErrDeadline, or earlier when `ctx` ends.
Result<std::string> exchange_line(const std::string& path, std::string_view request_line, size_t max_line,
                                  std::chrono::nanoseconds timeout, const Context& ctx);

}  // namespace quornell::base
