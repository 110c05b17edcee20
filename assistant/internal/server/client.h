// One accepted connection of the socket server: its socket, its outgoing queue and its writer.
//
// Internal to the server. The reader task owns the read side; the writer task (run_writer) owns the write
// side; close() may be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/files.h"
#include "shared/base/task.h"

namespace quornell::server {

enum class Kind { kIME, kScreen };

// "ime" or "screen", the value of the log key "kind".
std::string_view kind_name(Kind kind);

// The optional input-method capabilities granted in a hello_ack.
struct IMEGrants {
  bool pick = false;
  bool generate = false;
  bool presentation = false;
  bool write_stream = false;
  bool operator==(const IMEGrants&) const = default;
};

class Client {
 public:
  // The most lines that may wait for the writer; one more closes the client.
  static constexpr size_t kQueueLines = 64;

  Client(Kind kind, base::UniqueFd conn, const base::Context& parent);

  Kind kind() const { return kind_; }
  int fd() const { return conn_.get(); }
  // Ends when the client is closed (or the server's context ends).
  const base::Context& context() const { return ctx_; }

  // Queues one encoded line (without its line feed) without waiting. When kQueueLines lines are already
  // waiting, closes the client instead and the line is lost.
  void enqueue(std::string line);

  // Writes queued lines in order, one write each, until the client is closed. A write error closes it.
  void run_writer();

  // Happens once: ends the writer and shuts the socket down, which ends the reader. The descriptor itself
  // is closed when the last reference to the client goes.
  void close();
  bool closed() const { return closed_.load(); }

  // Set while handling this client's hello and read in negotiation, both under the server's event lock.
  std::vector<std::string> caps;
  IMEGrants sent;

 private:
  const Kind kind_;
  base::UniqueFd conn_;
  base::Context ctx_;
  base::BoundedQueue<std::string> out_{kQueueLines};
  std::atomic<bool> closed_{false};
};

}  // namespace quornell::server
