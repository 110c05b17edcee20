// The client of user-configured remote MCP servers. Start-up gives it an HTTP client that refuses every
// redirect; the draft module, the group-chat engine and the admin server share the one client.
#pragma once

namespace quornell::extmcp {

struct ClientOptions {
  bool follow_redirects = false;  // start-up: never
};

class Client {
 public:
  virtual ~Client() = default;
};

}  // namespace quornell::extmcp
