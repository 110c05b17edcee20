// The page bridge: a small HTTP/1.1 server on 127.0.0.1 that serves the page files, the bound services
// (POST /api/call) and the event stream (GET /api/events, server-sent events) to the app's own web view.
//
// Every request must name this server as its Host ("127.0.0.1:PORT"); a request with any other Origin
// than "http://127.0.0.1:PORT" is refused; no CORS header is ever sent. Everything under /api/ and /test/
// needs the launch's token (32 random bytes in hex): the X-Quornell-Token header, or for the event stream,
// which a page cannot give headers, the query parameter "token". Nothing runs for a refused request.
//
// One task per connection (at most kMaxConnections at once), keep-alive honoured; each service call runs
// under its method's deadline (ServiceRegistry).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "dataplane/ui/assets.h"
#include "dataplane/ui/events.h"
#include "dataplane/ui/services.h"
#include "shared/base/context.h"
#include "shared/base/files.h"
#include "shared/base/task.h"

namespace quornell::ui {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// {"ok":false,"error":text} with the given status.
HttpAnswer refusal(int status, const std::string& text);
HttpAnswer jsonAnswer(const base::Json& doc, int status = 200);

class Bridge {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  static constexpr size_t kMaxHeadBytes = 32 << 10;

  Bridge(ServiceRegistry& services, EventHub& events, AssetTable assets,
         std::chrono::milliseconds keepalive = std::chrono::seconds(15));
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // A route under /test/ ("GET" or "POST"); the handler gets the request body.
  using TestHandler = std::function<HttpAnswer(const std::string& body)>;
  void addTestRoute(const std::string& method, const std::string& path, TestHandler handler);

  // Listens on a free port of 127.0.0.1 with a new token and starts serving.
  base::Status start();
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // The page's start address: http://127.0.0.1:PORT/#token=TOKEN
  std::string url() const;

 private:
  struct Request;
  void acceptLoop();
  void serve(base::UniqueFd conn);
  HttpAnswer route(const Request& req);
  bool authorized(const Request& req) const;
  void streamEvents(int fd);

  ServiceRegistry& services_;
  EventHub& events_;
  std::map<std::string, std::string_view> assets_;
  std::map<std::pair<std::string, std::string>, TestHandler> testRoutes_;
  const std::chrono::milliseconds keepalive_;
  base::Context ctx_ = base::Context::background().child();
  base::UniqueFd listener_;
  int port_ = 0;
  std::string token_;
  std::string host_, origin_;
  base::TaskGroup tasks_;
  std::mutex connMu_;
  std::set<int> conns_;
  std::atomic<bool> stopped_{false};
};

}  // namespace quornell::ui
