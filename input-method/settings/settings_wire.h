// Blocking exchanges of single-line JSON objects over the Unix stream sockets of the run folder.
//
// connect() reaches a server only through a socket file that is the user's own private socket (mode
// 0600, one link, in a private folder reached without links) and only when the peer runs as the user;
// send() writes one object as one line; read() reads one line, a byte at a time so that nothing after its
// newline is consumed. A line holds at most `limit` bytes before its newline, in both directions.
// Deadlines are milliseconds of the raw monotonic clock (base::Clock::raw_mono_ms). Failures are the
// SettingsFailure codes "unsafe_path" (the path or its file is not safe to use) and "not_ready" (no
// connection could be made); send() and read() never fail otherwise than with false or no object.
// Nothing is kept between calls; any thread may call them, one thread per descriptor at a time.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>

#include "shared/base/error.h"
#include "shared/base/files.h"
#include "shared/base/json.h"

namespace quornell::im::settings {

struct SettingsAddress {
  sockaddr_un address{};
  socklen_t length = 0;  // what bind and connect are given
};

struct SettingsWire {
  static constexpr size_t limit = 65'536;
  // At most 104 path bytes; the rest of the path field is zero.
  static constexpr size_t pathLimit = 104;

  static base::Result<SettingsAddress> address(const std::string& path);
  // No broken-pipe signal (writes use MSG_NOSIGNAL), receive and send time-outs of `milliseconds`,
  // close-on-exec, blocking.
  static void configure(int fd, int64_t milliseconds = 2000);
  // A verified, blocking, configured connection to the socket file at `path`; `milliseconds` bounds the
  // connect (0 to 2147483647) and is the connection's time-out.
  static base::Result<base::UniqueFd> connect(const std::string& path, int64_t milliseconds = 2000);
  // Writes `message` as compact JSON and a newline; true when every byte was written. Nothing is written
  // for a message over `limit` bytes.
  static bool send(const base::Json& message, int fd);
  // One JSON object line; none on any failure (deadline, end of stream, over-long line, not an object).
  // No deadline: 2000 ms from the call.
  static std::optional<base::Json> read(int fd, std::optional<int64_t> deadline = std::nullopt);
};

}  // namespace quornell::im::settings
