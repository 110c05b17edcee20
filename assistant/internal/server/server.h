// The socket server of ime.sock (the input method) and screen.sock (the screen helper).
//
// It accepts connections from processes of the same user, keeps at most one current client per link,
// reads one message per line (at most 65,535 bytes before the line feed; a longer line ends the
// connection), waits for each client's "hello" with the link's required capabilities, negotiates the
// optional capabilities of both clients together with the access switch, routes every accepted message to
// the foreground session controller and carries the controller's messages back out. It keeps no
// time-outs: a client may stay silent as long as it likes.
//
// Use, in this order:
//   Server server(log);
//   server.SetCore(&controller);           // before Listen; not owned
//   server.SetAssistantAccess(allowed);
//   if (auto st = server.Listen(run_dir); !st) ...fatal...
//   server.Serve(ctx);                     // returns at once; tasks run until ctx ends or Close()
//   ...
//   server.Close();                        // or the destructor
//
// Threads: one accept task per socket, one reader and one writer task per connection, all owned by the
// server and joined by Close(). SetAssistantAccess, SendIME and SendScreen may be called from any thread,
// also from inside the controller's handlers. Listen, Serve and Close belong to the owner's thread.
//
// Locks: the event lock orders hello handling, routing, negotiation and access changes, so the controller
// sees the messages of both links as one sequence; the client lock guards only the two client slots and is
// never held while calling out. Order: access gate lock, event lock, controller lock, client lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "assistant/internal/core/controller.h"
#include "assistant/internal/proto/msg.h"
#include "assistant/internal/server/client.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/linesock.h"
#include "shared/base/task.h"

namespace quornell::server {

// The largest line a client may send, without its line feed.
inline constexpr size_t kMaxLineBytes = 65535;

class Server {
 public:
  explicit Server(servicelog::LogFn log);
  // Close().
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The controller that receives connections, grants and messages. Not owned; it must outlive Close().
  // Without one, messages are read and negotiated but go nowhere.
  void SetCore(core::Controller* core);

  // Creates the run folder with any missing parents (mode 0700, also set when it existed), then for
  // "ime" and "screen" removes any file at <run_dir>/<name>.sock and listens there with mode 0600. The
  // first failure is returned; nothing is accepted until Serve().
  base::Status Listen(const std::string& run_dir);

  // Starts the accept tasks of the sockets made by Listen and returns. They, and every connection, end
  // when `ctx` ends or on Close(). Only the first call counts.
  void Serve(const base::Context& ctx);

  // Stops accepting, closes every connection (telling the controller they are gone), waits for every
  // task and closes the listening sockets. Idempotent.
  void Close();

  // Switches access and renegotiates. While access is off, connections are still accepted and hellos
  // answered, the input method is granted only its required capabilities, the controller is told no
  // screen capability is available, and only "screen.status" is routed. Starts on.
  void SetAssistantAccess(bool allowed);

  // Queue a message to the current client of the link without waiting; dropped when there is none or it
  // cannot be encoded. A client with 64 lines waiting is closed instead (it reconnects).
  void SendIME(const proto::Msg& msg);
  void SendScreen(const proto::Msg& msg);

 private:
  using ClientPtr = std::shared_ptr<Client>;

  struct Listener {
    Kind kind;
    base::UnixListener socket;
  };

  void accept_loop(Listener& listener);
  void serve_connection(Kind kind, base::UniqueFd conn);
  void read_loop(const ClientPtr& client);
  void handle_line(const ClientPtr& client, std::string_view line, bool& negotiated, bool& end);
  bool handle_hello(const ClientPtr& client, const proto::Msg& msg, bool negotiated);
  void handle_message(const ClientPtr& client, const proto::Msg& msg);
  void route(Kind kind, const proto::Msg& msg);
  void disconnect(const ClientPtr& client);

  // Both run under the event lock. `hello` is the client whose hello this negotiation answers, if any.
  void negotiate(const Client* hello, const std::string& permission);
  ClientPtr& slot(Kind kind) { return kind == Kind::kIME ? ime_ : screen_; }
  ClientPtr current(Kind kind);
  void send(Kind kind, const proto::Msg& msg);

  const servicelog::LogFn log_;
  core::Controller* core_ = nullptr;  // guarded by events_

  std::mutex events_;             // the event lock
  bool assistant_disabled_ = false;  // guarded by events_
  bool ime_told_online_ = false;     // guarded by events_: the controller last heard the input method online

  std::mutex mu_;  // the client lock: guards ime_ and screen_ only
  ClientPtr ime_;
  ClientPtr screen_;

  std::vector<std::unique_ptr<Listener>> listeners_;
  std::optional<base::Context> ctx_;  // set by Serve
  base::TaskGroup tasks_;
};

}  // namespace quornell::server
