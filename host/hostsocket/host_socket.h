// The server of the host protocol on host.sock in the run folder.
//
// Wire: one JSON object per line; every line is answered by exactly one line unless it ends the
// connection. Answers carry "t" (the request's type + ".result", "hello_ack" for a hello), "re" (the
// request's id, 0 when it was missing or invalid), "ok" and, when "ok" is false, a snake_case "error".
// A connection must say "hello" first; its "caps" (all seven when absent) form the granted set, and a
// request whose host capability was not granted is answered "unsupported_capability". A request carrying
// the "instanceId" of another server instance is refused ("invalid_request").
//
// Limits: peers of this user only (SO_PEERCRED); 3 s for every read and write; lines (and answers) of at
// most 65,536 bytes; a line that is not a JSON object with a text "t" ends the connection.
//
// Listening: the run folder is opened through SafeLocalDirectory (made when missing). An existing
// host.sock is replaced only when it is this user's private socket (0600, one link) that refuses
// connections and is still the same file after the probe; anything else keeps the server from listening.
// The socket is bound in the 0700 run folder and then set to 0600 and checked (the process's file-creation
// mask is never touched). stop() removes the file only when it is still the one this server made.
//
// Threads: one accept thread and one thread per connection, owned by the server and joined when it is
// destroyed (connections still open are ended then). Handlers run on the connection's thread; input method
// installations run one at a time on the queue "quornell.host.ime". Every member is thread-safe.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/safedir/safedir.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/serial_queue.h"
#include "shared/base/task.h"

namespace quornell::hostsocket {

// The host capabilities, in their fixed order.
const std::vector<std::string>& caps();

inline constexpr size_t kMaxLine = 65536;

// An error code, or none for success.
using Outcome = std::optional<std::string>;

// Settings-page intents ("host.settings.open", ".pending", ".ack"); each answers the request's fields
// after "t" and "re".
class Navigation {
 public:
  virtual ~Navigation() = default;
  virtual base::Json open(const base::Json& request) = 0;
  virtual base::Json pending(const base::Json& request) = 0;
  virtual base::Json ack(const base::Json& request) = 0;
};

// Setup progress ("host.setup.get", ".update").
class Setup {
 public:
  virtual ~Setup() = default;
  virtual base::Json get(const base::Json& request) = 0;
  virtual base::Json update(const base::Json& request) = 0;
};

struct Handlers {
  std::function<base::Json()> status{};     // the "status" object of "host.status"
  std::function<Outcome()> install{};       // installs the input method; empty: "unsupported_capability"
  std::function<void()> afterInstall{};     // after every installation attempt
  std::function<Outcome()> restart{};       // requests the background restart
  std::function<Outcome()> screenRecheck{}; // requests the screen-permission re-check
  Navigation* navigation = nullptr;         // none: its requests answer "unsupported_capability"
  Setup* setup = nullptr;                   // none: its requests answer "unsupported_capability"
};

class HostSocket {
 public:
  HostSocket(std::string runDir, Handlers handlers);
  ~HostSocket();
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  // Starts listening unless it already does; a failure leaves it not listening (see isListening).
  void start();
  bool isListening() const;
  // Stops accepting and removes host.sock when it is still this server's. Open connections go on.
  void stop();

  const std::string& instanceId() const { return instanceId_; }
  const std::string& path() const { return path_; }

 private:
  struct Identity {
    uint64_t inode = 0;
    int64_t birthSeconds = 0, birthNanos = 0;
    uint32_t uid = 0;
    uint16_t mode = 0;
    uint64_t nlink = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  struct Conn;

  std::optional<Identity> identity_of(int dir) const;
  bool take_over_stale(int dir);
  void accept_loop(int fd);
  void serve(int fd);
  std::optional<std::string> answer_line(std::string_view line, Conn& conn);
  base::Json hello(const base::Json& req, Conn& conn);
  base::Json gate(const std::string& type, const base::Json& req, const Conn& conn);
  base::Json handle(const std::string& type, const base::Json& req);

  const std::string instanceId_;
  const std::string runDir_;
  const std::string path_;
  const Handlers handlers_;
  base::Context stop_ = base::Context::background().child();

  mutable std::mutex lifecycle_;
  int listener_ = -1;
  std::optional<Identity> identity_;
  std::optional<safedir::SafeLocalDirectory> directory_;

  base::SerialQueue installQueue_{base::kHostImeQueue};
  base::TaskGroup threads_;  // last: joined first
};

}  // namespace quornell::hostsocket
