// Settings-page intents: a request to show one page of the settings window ("host.settings.open"), the
// window's poll for it ("host.settings.pending") and its confirmation ("host.settings.ack").
//
// At most one intent is pending. An open is accepted when it was issued at most 3,000 ms before the
// host's clock and at most 100 ms after it, and not before the last accepted one (newestClick); accepting
// it opens (or fronts) the settings window and ties the intent to that window's token. An intent lives
// 30 s and only while its window runs. Answers of opens are replayed by request id for 10 minutes.
//
// Times are milliseconds of the raw monotonic clock, which the settings application and the input method
// read too. Every operation runs under one lock, held while openWindow and windowAlive run: this lock
// comes before the supervisor's settings lock. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/hostsocket/host_socket.h"
#include "host/hostsocket/request.h"
#include "shared/base/json.h"

namespace quornell::navigation {

inline constexpr int64_t kMaxAgeMs = 3000;    // an open issued longer ago than this has expired
inline constexpr int64_t kMaxAheadMs = 100;   // an open issued further ahead than this is refused
inline constexpr int64_t kIntentLifeMs = 30'000;
inline constexpr int64_t kMaxSequence = 9'007'199'254'740'991;

// The pages that can be asked for.
bool knownPage(const std::string& page);

class SettingsNavigation : public hostsocket::Navigation {
 public:
  struct Options {
    bool enabled = true;                                        // false: "--no-ui"
    std::function<int64_t()> clock{};                           // raw monotonic milliseconds
    std::function<bool(const std::string&)> windowAlive{};      // empty: always alive
    std::function<std::optional<std::string>()> openWindow{};   // the window's token; none: no window
  };

  explicit SettingsNavigation(Options options);

  base::Json open(const base::Json& request) override;
  base::Json pending(const base::Json& request) override;
  base::Json ack(const base::Json& request) override;
  // The window with this token has ended: its pending intent goes.
  void windowClosed(const std::string& token);
  // The host is shutting down: no more intents.
  void stop();

 private:
  struct Intent {
    int64_t seq = 0;
    std::string page;
    int64_t issued = 0;
    int64_t expires = 0;
    std::string window;
  };

  base::Json decide(const std::string& page, int64_t issued, int64_t now);
  bool alive(const std::string& token) const;

  const Options options_;
  std::mutex lock_;
  bool stopping_ = false;
  int64_t sequence_ = 0;
  int64_t newestClick_ = -1;
  std::optional<Intent> intent_;
  std::optional<std::pair<int64_t, std::string>> lastAck_;
  hostsocket::HostRequestCache requests_;
};

}  // namespace quornell::navigation
