// The page bridge: a small HTTP/1.1 server on 127.0.0.1 that serves the page files, the bound services
// (POST /api/call) and the event stream (GET /api/events, server-sent events) to the app's own web view.
//
// Every request must name this server as its Host ("127.0.0.1:PORT"); a request with any other Origin
// than "http://127.0.0.1:PORT" is refused; no CORS header is ever sent. Everything under /api/ and /test/
// needs the launch's token (32 random bytes in hex): the X-Quornell-Token header, or for the event stream,
// which a page cannot give headers, the query parameter "token". Nothing runs for a refused request.
//
// One task per connection, keep-alive honoured; each service call runs under its method's deadline
// (ServiceRegistry). A connection counts as the page's once one of its requests has the right Host, Origin
// and token; until then it is an outsider's:
//   - at most kMaxConnections of the page's connections are open at once; no other connection takes their
//     places, and one more is answered 503;
//   - at most kMaxOutsiders other connections are open at once, each for at most `head` from accept (head,
//     body and answer together) and for one request only; when they are all taken, a new connection
//     closes the oldest of them. So a local account without the token holds at most kMaxOutsiders tasks and
//     keeps the page out only by opening kMaxOutsiders connections within the moment the page needs to send
//     one request head.
// A request head, blank line included, is at most kMaxHeadBytes and must be complete within `head` of its
// first byte (of accept, on a new connection); a kept-alive connection waits up to a minute for it.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

struct BridgeTimes {
  std::chrono::milliseconds keepalive = std::chrono::seconds(15);  // between comments on a quiet event stream
  std::chrono::milliseconds head = std::chrono::seconds(5);        // for a whole request head, as above
};

class Bridge {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxOutsiders = 64;
  static constexpr size_t kMaxBodyBytes = 1 << 20;
  static constexpr size_t kMaxHeadBytes = 32 << 10;

  Bridge(ServiceRegistry& services, EventHub& events, AssetTable assets, BridgeTimes times = {});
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
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  enum class Standing { kOutsider, kPage, kPageFull, kClosed };
  enum class Read { kDone, kEnded, kTooLarge };

  void acceptLoop();
  void serve(base::UniqueFd conn, Deadline outsiderDeadline);
  // Reads into `buffer` up to the end of a request head, which must be complete by `deadline` or, without
  // one, within times_.head of its first byte. kEnded also on a time-out.
  Read readHead(int fd, std::string& buffer, Deadline deadline, size_t* headEnd) const;
  // Moves an outsider's connection among the page's: kPage, kPageFull when those are all taken, kClosed
  // when it was closed to make room for a newer one.
  Standing joinPage(int fd);
  void leave(int fd, Standing standing);
  HttpAnswer route(const Request& req);
  bool ownHost(const Request& req) const;
  bool authorized(const Request& req) const;
  void streamEvents(int fd);

  ServiceRegistry& services_;
  EventHub& events_;
  std::map<std::string, std::string_view> assets_;
  std::map<std::pair<std::string, std::string>, TestHandler> testRoutes_;
  const BridgeTimes times_;
  base::Context ctx_ = base::Context::background().child();
  base::UniqueFd listener_;
  int port_ = 0;
  std::string token_;
  std::string host_, origin_;
  base::TaskGroup tasks_;
  std::mutex connMu_;
  std::set<int> conns_;        // every open connection, for stop()
  std::deque<int> outsiders_;  // the connections not (yet) the page's, oldest first
  size_t pageConns_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace quornell::ui
