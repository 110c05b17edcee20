// The input method's settings socket run/ime-settings.sock and the service behind it.
//
// The socket accepts peers of the same user, at most 8 at a time. Each connection begins with a hello
// ({"t": "hello", "id": >0, "instanceId": a UUID text, "caps": [texts]}), answered by a "hello_ack" that
// grants the asked capabilities the service offers (sorted) and names the service's instance id; every
// later line is a request answered by exactly one line from IMESettingsService::request. A malformed line,
// a line over 65,536 bytes, a bad or second hello, a request before the hello, or 2 s of silence ends the
// connection without an answer.
//
// Requests are answered by the settings service (settings_service.h); the socket only frames them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "input-method/settings/settings_service.h"
#include "input-method/support/log.h"
#include "shared/base/context.h"
#include "shared/base/json.h"
#include "shared/base/linesock.h"

namespace quornell::im::settings {

inline constexpr size_t kSettingsLineLimit = 65'536;
inline constexpr int kSettingsMaxConnections = 8;

class IMESettingsSocket {
 public:
  // `lineWait`: how long a connection may stay silent before each complete line.
  IMESettingsSocket(std::string path, IMESettingsService& service, support::LogSink& log,
                    std::chrono::milliseconds lineWait = std::chrono::milliseconds(2000));
  ~IMESettingsSocket();
  IMESettingsSocket(const IMESettingsSocket&) = delete;
  IMESettingsSocket& operator=(const IMESettingsSocket&) = delete;

  // Creates the socket (its folder private, created when missing; a stale socket of ours replaced; a live
  // one or a file of another kind left alone) and starts accepting. A failure logs "ime_settings
  // unavailable" and leaves the socket off for good. False then, and after stop().
  bool start();
  // Final: stops accepting, ends every open connection, removes the socket file when it is still the one
  // made here, then stops the service.
  void stop();

  const std::string& path() const { return path_; }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  void acceptLoop();
  void serve(int fd);
  void reap();  // joins the connections that ended; mu_ held

  const std::string path_;
  IMESettingsService& service_;
  support::LogSink& log_;
  const std::chrono::milliseconds lineWait_;
  const base::Context root_ = base::Context::background().child();
  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  std::optional<base::UnixListener> listener_;  // used by the accept thread only until stop() joins it
  std::thread acceptor_;
  std::list<Connection> connections_;
};

}  // namespace quornell::im::settings
