// The requests the admin server answers itself, and the hand-offs to the configuration patch, the
// history, media and account handlers. Every handler sets `ok`, `error` and its result keys; the server
// adds `t` and `re`. Handlers run on the requesting connection's task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/admin/request.h"
#include "assistant/internal/admin/server.h"

namespace quornell::admin {

// History answers (the record without `t` and `re`) longer than this are "history_incomplete".
inline constexpr size_t kMaxHistoryAnswerBytes = 524032;
bool HistoryAnswerFits(const Response& r);

// The answer given to one media request id, and what that request asked.
struct MediaResult {
  std::array<uint8_t, 32> fingerprint{};
  Response answer;
};

struct Handlers {
  explicit Handlers(ServerDeps d) : deps(std::move(d)) {}

  ServerDeps deps;
  std::function<std::string()> instance;

  std::vector<std::string> caps() const;
  Response handle(const Request& req);
  Response media(const Request& req, std::string_view line);
  Response account(const Request& req);
  Response history(const Request& req, std::string_view line, bool negotiated);
  Response history_health(const Request& req, std::string_view line, bool negotiated);

 private:
  Response media_set(const base::Json& doc);
  Response status();
  Response config_get();
  Response config_set(const Request& req);
  Response outbound_switch(const Request& req);
  Response outbound_list(const Request& req);
  Response group_run(const Request& req);
  Response group_test(const Request& req);
  Response plan_run(const Request& req);
  Response plan_test(const Request& req);
  Response current_title();
  Response readiness();
  Response extmcp(const Request& req, bool list);
  Response provider_test(const Request& req);
  Response provider_models(const Request& req);
  Response voice_test(const Request& req);

  // Media request ids of this process; held from the look-up through the configuration update.
  std::mutex media_mu;
  std::map<std::string, MediaResult> media_requests;  // guarded by media_mu
};

}  // namespace quornell::admin
