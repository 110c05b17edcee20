// The requests the admin server answers itself, and the hand-offs to the configuration patch, the
// history, media and account handlers. Every handler sets `ok`, `error` and its result keys; the server
// adds `t` and `re`. Handlers run on the requesting connection's task.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/admin/request.h"
#include "assistant/internal/admin/server.h"

namespace quornell::admin {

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
};

}  // namespace quornell::admin
