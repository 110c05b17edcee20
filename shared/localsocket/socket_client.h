// The client end of a line-JSON Unix socket that reconnects for as long as it lives.
//
// SocketClient connects to the socket at a fixed path, cuts the incoming bytes into lines, decodes each line
// as JSON and hands every object to its owner; outgoing objects are written as one compact JSON line each.
// It knows nothing of the messages themselves.
//
//   localsocket::SocketClient client(run_dir + "/ime.sock");
//   client.onConnected([&] { client.send(hello); });
//   client.onMessage([&](const base::Json& msg) { loop.post([&, msg] { handle(msg); }); });
//   client.onDisconnected([&] { loop.post([&] { disconnected(); }); });
//   client.start();
//
// Connecting. The first attempt comes at once after start(). Failed attempts are spaced 0.5, 1, 2, 4, 5,
// 5, … s apart on the injected clock; after a connection ends the next attempt comes 0.5 s later (and the
// spacing grows again from there). A path of 108 bytes or more does not fit a Unix socket address and
// never connects (107 bytes do).
//
// Reading. Reads of up to 4096 bytes. Only lines holding one JSON object are delivered; an empty line, a
// line that is not JSON (invalid UTF-8, a duplicate key or trailing data included) and one whose value is
// not an object are dropped and the connection stays up. Decoded objects keep booleans apart from numbers
// and integers exact to 64 bits (signed and unsigned). When more than 131072 bytes are buffered without a
// complete line, the connection ends; so does the peer's close or a read error. Bytes of an unfinished line
// are lost with the connection; every connection starts with an empty buffer.
//
// Callbacks run on the client's connection thread, strictly in the order onConnected, onMessage for each
// object in arrival order, onDisconnected, for each connection. Owners move their own work elsewhere
// inside them. The value current at each call is used, so a callback set after start() takes effect from
// its next call. A callback must not destroy the client.
//
// Sending. send() encodes on the caller's thread and writes on the serial queue "quornell.socket.write",
// so lines never interleave and leave in the order of the send() calls of one thread. A send while no
// connection is up is dropped (never replayed on a later connection); so is an object that cannot be
// encoded (a non-finite number) and a value that is not an object. Nothing is reported. onConnected runs
// once the connection is published, so a send() from it goes out on that connection.
//
// A write never reaches a descriptor the connection has given up: a connection is ended with shutdown()
// and its descriptor is closed only once no write holds it, so its number cannot be reused under a
// write. A write that fails ends its connection at once, so the next line never lands glued to part of a
// line.
//
// Lifetime. The client owns its connection thread; destroying the client ends the connection (without
// onDisconnected), joins the thread and drops the writes still queued. Every member is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/serial_queue.h"
#include "shared/base/task.h"

namespace quornell::localsocket {

// The one-operation sending side of a link.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Sends one JSON object; returns at once and reports nothing. Callable from any thread.
  virtual void send(const base::Json& object) = 0;
};

class SocketClient : public MessageSink {
 public:
  // The connection thread's limits.
  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kMaxBuffered = 131072;
  static constexpr std::chrono::milliseconds kFirstDelay{500};
  static constexpr std::chrono::milliseconds kMaxDelay{5000};

  // Opens nothing until start(). The back-off waits run on `clock`, which must outlive the client.
  explicit SocketClient(std::string path, base::Clock& clock = base::system_clock());
  ~SocketClient() override;
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  void onConnected(std::function<void()> fn);
  void onDisconnected(std::function<void()> fn);
  void onMessage(std::function<void(const base::Json&)> fn);

  // Starts the connection thread; it runs until the client is destroyed. Later calls do nothing.
  void start();

  void send(const base::Json& object) override;
  // Returns once every send() issued before the call has been written or dropped.
  void flush();

  const std::string& path() const { return path_; }
  // Connection attempts made so far (for diagnostics and tests).
  uint64_t attempts() const { return attempts_.load(); }

  struct Connection;  // one connected socket, shared by the connection thread and writes in flight

 private:
  void run();
  std::shared_ptr<Connection> connect_once();
  void serve(const std::shared_ptr<Connection>& conn);
  bool deliver_lines(std::string& buffer);
  void write(Connection& conn, const std::string& line);

  template <class F>
  F callback(const F& slot) {
    std::lock_guard lock(callbacks_mu_);
    return slot;
  }

  const std::string path_;
  base::Clock& clock_;
  base::Context stop_;
  std::atomic<uint64_t> attempts_{0};
  std::atomic<bool> started_{false};

  std::mutex lock_;  // guards conn_
  std::shared_ptr<Connection> conn_;

  std::mutex callbacks_mu_;
  std::function<void()> on_connected_;
  std::function<void()> on_disconnected_;
  std::function<void(const base::Json&)> on_message_;

  base::TaskGroup thread_;
  base::SerialQueue queue_{base::kSocketWriteQueue};  // last: its tasks use the members above
};

}  // namespace quornell::localsocket
