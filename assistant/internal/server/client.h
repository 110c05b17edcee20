// One accepted connection of the socket server: its socket, its outgoing queue and its writer.
//
// Internal to the server. The reader task owns the read side. A line is written by the thread that queues
// it when nothing is waiting and no write is under way, as far as the socket takes it without waiting;
// otherwise (and for what is left of such a line) by the writer task (run_writer). Lines go out whole and
// in the order they were queued. close() may be called from any thread, any number of times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/files.h"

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

  // Sends or queues one encoded line (without its line feed) without waiting. When kQueueLines lines are
  // already waiting, closes the client instead and the line is lost. A write error closes the client.
  void enqueue(std::string line);

  // Writes the lines left to it in order, waiting for room, until the client is closed. A write error
  // closes it.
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
  // Writes `data` (lines with their line feeds) as far as the socket takes it now; the count written, or
  // none on a write error.
  std::optional<size_t> send_now(std::string_view data);
  // Whether the writer has something to do; under mu_.
  bool writer_due() const { return closed_.load() || (!writing_ && (!rest_.empty() || !out_.empty())); }

  std::mutex mu_;                 // guards the members below
  std::condition_variable due_;   // writer_due() may have become true
  std::deque<std::string> out_;   // lines waiting, each with its line feed
  std::string rest_;              // the unwritten end of a line sent at once, written before out_
  bool writing_ = false;          // a thread is writing to the socket
  std::atomic<bool> closed_{false};
};

}  // namespace quornell::server
