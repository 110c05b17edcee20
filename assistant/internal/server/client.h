// One accepted connection of the socket server: its socket, its outgoing queue and its writer.
//
// Internal to the server. The reader task owns the read side. A line is written by the thread that queues
// it when nothing is waiting, no write is under way and no batch is open, as far as the socket takes it
// without waiting; otherwise (and for what is left of such a line) by the writer task (run_writer), which
// writes everything waiting in one call. While the reader has more lines in hand it opens a batch: lines
// queued meanwhile wait and go out together in one call when the batch ends (or once it holds
// kBatchLines lines or kBatchBytes bytes). Lines go out whole and in the order they were queued. close()
// may be called from any thread, any number of times.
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
  // An open batch is written out once it holds this many lines or bytes.
  static constexpr size_t kBatchLines = 16;
  static constexpr size_t kBatchBytes = 64 * 1024;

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

  // Opens a batch (if none is open): until end_batch(), queued lines are held back to be written together.
  // For the reader, only while it has another line to handle at once and nothing slow to do, so that a
  // batch never waits on the peer or on a long task.
  void begin_batch();
  // Ends the batch and writes what it held, as far as the socket takes it now (the writer does the rest).
  // Does nothing without an open batch.
  void end_batch();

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
  enum class Wrote { kAll, kPart, kError };

  // Writes `data` (lines with their line feeds) as far as the socket takes it now; the count written, or
  // none on a write error.
  std::optional<size_t> send_now(std::string_view data);
  // The same for the pieces of batch_, in one call where the socket takes them all.
  std::optional<size_t> send_batch();
  // Takes rest_ and every waiting line, writes them without the lock as far as the socket takes them now
  // and puts back what is left: the line cut short (or the first one not begun) as rest_, the lines after
  // it at the head of out_, so that they count as waiting again. Called and returns with `lock` held.
  Wrote write_waiting(std::unique_lock<std::mutex>& lock);
  // After write_waiting, in the thread that called it: closes on an error, wakes the writer for a rest.
  void finish_write(std::unique_lock<std::mutex>& lock, Wrote wrote);
  // Whether the writer has something to do; under mu_. Lines held by an open batch are not its, unless
  // they queue behind a rest it must finish anyway.
  bool writer_due() const {
    return closed_.load() || (!writing_ && (!rest_.empty() || (!out_.empty() && !batch_open_)));
  }

  std::mutex mu_;                 // guards the members below but batch_
  std::condition_variable due_;   // writer_due() may have become true
  std::deque<std::string> out_;   // lines waiting, each with its line feed
  std::string rest_;              // the unwritten end of a line, written before out_
  bool writing_ = false;          // a thread is writing to the socket
  bool batch_open_ = false;       // begin_batch() without end_batch() yet
  size_t batch_bytes_ = 0;        // bytes queued since the batch opened
  size_t in_flight_ = 0;          // lines of batch_ being written: all but one count as waiting
  std::atomic<bool> closed_{false};
  // The lines being written: used only by the thread that set writing_, outside the lock.
  std::vector<std::string> batch_;
};

}  // namespace quornell::server
