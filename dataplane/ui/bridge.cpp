/*
 * Serves the pages and their calls over HTTP on a loopback port, with one accepting task and one
 * task per connection. serve reads and checks each request, then hands it to route, which answers
 * assets, test routes and /api/call, or turns the connection into the event stream. A connection
 * begins as an outsider with a deadline and a single request, and joinPage makes it the page's
 * once it shows the token. connMu_ guards the connection lists that acceptLoop, serve and stop
 * share. Test routes are added before start, and url() is meaningful only after it.
 */
#include "dataplane/ui/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/base/accept.h"
#include "shared/base/digest.h"

namespace quornell::ui {

namespace {

constexpr int kIdleMillis = 60'000;  // a kept-alive connection without a request is closed after this

using SteadyClock = std::chrono::steady_clock;
using Cutoff = std::optional<SteadyClock::time_point>;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a byte above 127 would be where char is
  // signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Collects the differing bits of each pair of bytes, so it stays 0 only when all are equal.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A status without a case here goes out as "Unknown", so a new one needs its phrase added.
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string contentTypeOf(std::string_view path) {
  static const std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                  {".jpg", "image/jpeg"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".ttf", "font/ttf"},                   {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},  {".map", "application/json"},
  };
  // The order of the table does not matter, since no ending listed is the end of another: ".mjs"
  // does not end in ".js" because of the dot.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Waits until `fd` is ready for `events`, until `deadline` or, without one, for kIdleMillis. False on a
// time-out.
bool ready(int fd, short events, Cutoff deadline) {
  for (;;) {
    int wait = kIdleMillis;
    if (deadline) {
      // Rounded up so that the wait does not end early: with 0.4 ms left, cutting off would give 0
      // and report a time-out before the deadline, while ceil gives 1.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) return false;
      wait = static_cast<int>(std::min<decltype(left)>(left, kIdleMillis));
    }
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    // One wait lasts at most kIdleMillis, so under a longer deadline a quiet poll only ends a
    // slice; the loop then measures what is left.
    if (n == 0 && deadline) continue;
    // poll reports hang-ups and errors as ready too; the recv or send that follows finds them.
    return n > 0;
  }
}

// Appends what `fd` has, at most `most` bytes, to `buffer`; false at the stream's end, on an error or on a
// time-out as ready() has it.
bool receive(int fd, std::string& buffer, size_t most, Cutoff deadline) {
  char chunk[65536];
  for (;;) {
    if (!ready(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, chunk, std::min(most, sizeof chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's orderly end of the stream, negative an error.
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// Sends all of `data`; with a deadline, a peer that does not read cannot hold the sender past it.
bool sendAll(int fd, std::string_view data, Cutoff deadline = std::nullopt) {
  while (!data.empty()) {
    if (deadline && !ready(fd, POLLOUT, deadline)) return false;
    // With a deadline the send must not block: poll may report room for a few bytes, and a
    // blocking send of a large body would then wait for the peer past the deadline. A partial send
    // is normal, and the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Joining head and body up to this size matters because serve sets TCP_NODELAY, under which two
// small sends may travel as two packets.
constexpr size_t kOneSendBody = 64 * 1024;

bool sendAnswer(int fd, const HttpAnswer& answer, bool keepAlive, Cutoff deadline = std::nullopt) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\n";
  head += "Content-Type: " + answer.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  // A usual answer goes out in one send; a large body (a snapshot, an asset) is not copied for it.
  if (answer.body.size() <= kOneSendBody) return sendAll(fd, head + answer.body, deadline);
  return sendAll(fd, head, deadline) && sendAll(fd, answer.body, deadline);
}

// Percent-decoding of a query value; false on a broken escape.
bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both digits must be there: in "a%4" the sign is at 1 and 1 + 2 equals the size 3, so it is
      // refused, while "a%41" gives "aA".
      if (i + 2 >= in.size()) return false;
      auto hex = base::hex_decode(in.substr(i + 1, 2));
      if (!hex) return false;
      out->append(*hex);
      i += 2;
    } else if (in[i] == '+') {
      // Form encoding writes a space as "+"; a real plus has to come as %2B.
      out->push_back(' ');
    } else {
      out->push_back(in[i]);
    }
  }
  return true;
}

}  // namespace

// One request of a connection. parse fills everything but the body, which serve adds once it has
// read the announced length.
struct Bridge::Request {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  bool duplicateSensitive = false;             // Host, Origin or the token given twice
  std::string body;

  // Reads the request line and the header fields of `head` (without its blank line); false when they are
  // malformed. An HTTP/1.0 request clears `keepAlive`.
  bool parse(std::string_view head, bool* keepAlive) {
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = head.substr(0, lineEnd);
    // For "GET /a?x=1 HTTP/1.1" sp1 is 3 and sp2 is 10, which gives the target "/a?x=1", the path
    // "/a" and the query "x=1". A further space would end up in `version` and fail the test below.
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    method = std::string(requestLine.substr(0, sp1));
    std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = requestLine.substr(sp2 + 1);
    if (version == "HTTP/1.0") *keepAlive = false;
    size_t q = target.find('?');
    path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) query = std::string(target.substr(q + 1));
    // Asking for a leading "/" also refuses targets given as a full URL or as "*".
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || !path.starts_with("/")) return false;
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return false;
      std::string name = lower(line.substr(0, colon));
      std::string value(trimmed(line.substr(colon + 1)));
      if (headers.contains(name) &&
          (name == "host" || name == "origin" || name == "x-quornell-token" || name == "content-length")) {
        // A repeated Content-Length sets this as well, since two lengths leave open where the body
        // ends. Other repeated fields simply keep their last value.
        duplicateSensitive = true;
      }
      headers[name] = value;
    }
    return true;
  }

  // `name` must be in lower case, as parse stores it. Null means the field is missing, which
  // differs from an empty value.
  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
  // Gives the first match. A missing name, a part without "=", a broken escape and an empty value
  // all give "", which authorized takes as no token.
  std::string queryValue(std::string_view name) const {
    std::string_view q = query;
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view part = q.substr(0, amp);
      size_t eq = part.find('=');
      if (part.substr(0, eq) == name && eq != std::string_view::npos) {
        std::string value;
        if (percentDecode(part.substr(eq + 1), &value)) return value;
        return {};
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
    return {};
  }
};

// Has the same form as a failed call in route, so a page can read both kinds of failure alike.
HttpAnswer refusal(int status, const std::string& text) {
  base::Json doc = base::Json::object();
  doc["ok"] = false;
  doc["error"] = text;
  return {status, "application/json", base::write_canonical(doc)};
}

HttpAnswer jsonAnswer(const base::Json& doc, int status) { return {status, "application/json", base::write_canonical(doc)}; }

Bridge::Bridge(ServiceRegistry& services, EventHub& events, AssetTable assets, BridgeTimes times)
    : services_(services), events_(events), times_(times) {
  for (size_t i = 0; i < assets.count; ++i) assets_[std::string(assets.items[i].path)] = assets.items[i].data;
}

Bridge::~Bridge() { stop(); }

void Bridge::addTestRoute(const std::string& method, const std::string& path, TestHandler handler) {
  testRoutes_[{method, path}] = std::move(handler);
}

// Browsers do not send the part after "#" to a server, so loading the page does not put the token
// into the request.
std::string Bridge::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_; }

// The token, port, host and origin are all set before the accept task is spawned, so the
// connection tasks can read them without a lock.
base::Status Bridge::start() {
  auto token = base::random_hex(32);
  if (!token) return base::fail(token.error());
  token_ = *token;
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(std::string("bridge: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free one; getsockname below tells which it was.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 128) != 0) {
    return base::fail(std::string("bridge: listen on 127.0.0.1: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::fail(std::string("bridge: getsockname: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  host_ = "127.0.0.1:" + std::to_string(port_);
  origin_ = "http://" + host_;
  listener_ = std::move(fd);
  tasks_.spawn([this] { acceptLoop(); });
  return base::ok();
}

// Cancelling comes first so that woken tasks see they should end. The shutdowns then wake tasks
// waiting on a socket, events_.close() ends those waiting for an event, and only then can join
// return. A second call returns at once.
void Bridge::stop() {
  if (stopped_.exchange(true)) return;
  ctx_.cancel();
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
  {
    std::lock_guard lock(connMu_);
    // Shut down but not closed: the serve task still owns the descriptor, and closing it here
    // could let its number be reused under that task.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  events_.close();
  tasks_.join();
}

void Bridge::acceptLoop() {
  for (;;) {
    auto conn = base::accept_connection(ctx_, listener_.get());
    if (!conn) return;
    // Counted from the accept, not from the first byte, so a connection that stays silent ends as
    // well.
    const Deadline outsiderDeadline = SteadyClock::now() + times_.head;
    {
      std::lock_guard lock(connMu_);
      // stop() sets stopped_ before it takes connMu_. So either the flag is seen here, or the
      // descriptor is already in conns_ when stop() goes through them.
      if (stopped_) return;
      if (outsiders_.size() >= kMaxOutsiders) {
        // The oldest of them has had the longest to show the token: it makes room for the newcomer.
        ::shutdown(outsiders_.front(), SHUT_RDWR);
        // It stays in conns_ until its own task notices the shutdown and calls leave.
        outsiders_.pop_front();
      }
      outsiders_.push_back(conn->get());
      conns_.insert(conn->get());
    }
    // A shared pointer makes the lambda copyable although the descriptor itself can only be moved.
    auto shared = std::make_shared<base::UniqueFd>(std::move(*conn));
    tasks_.spawn([this, shared, outsiderDeadline] { serve(std::move(*shared), outsiderDeadline); });
  }
}

// Both changes happen under one lock, so a connection is not evicted as an outsider once it counts
// as the page's. After kPageFull it is in neither count, and leave only removes it from conns_.
Bridge::Standing Bridge::joinPage(int fd) {
  std::lock_guard lock(connMu_);
  auto it = std::find(outsiders_.begin(), outsiders_.end(), fd);
  if (it == outsiders_.end()) return Standing::kClosed;  // it made room for a newer connection meanwhile
  outsiders_.erase(it);
  if (pageConns_ >= kMaxConnections) return Standing::kPageFull;
  ++pageConns_;
  return Standing::kPage;
}

// serve calls this while it still owns the descriptor. After a close, a new connection could have
// the same number and lose its entry instead.
void Bridge::leave(int fd, Standing standing) {
  std::lock_guard lock(connMu_);
  conns_.erase(fd);
  if (standing == Standing::kPage) --pageConns_;
  if (standing == Standing::kOutsider) std::erase(outsiders_, fd);
}

Bridge::Read Bridge::readHead(int fd, std::string& buffer, Deadline deadline, size_t* headEnd) const {
  for (;;) {
    // Searched before reading, because an earlier read may already have brought the next request
    // in full.
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      *headEnd = end;
      return end + 4 <= kMaxHeadBytes ? Read::kDone : Read::kTooLarge;
    }
    if (buffer.size() >= kMaxHeadBytes) return Read::kTooLarge;
    // A page connection comes without a deadline and may idle between requests, but once a head
    // has begun, the rest must arrive within times_.head.
    if (!deadline && !buffer.empty()) deadline = SteadyClock::now() + times_.head;
    if (!receive(fd, buffer, 8192, deadline)) return Read::kEnded;
  }
}

void Bridge::serve(base::UniqueFd conn, Deadline outsiderDeadline) {
  const int fd = conn.get();
  // Sends small answers at once instead of holding them until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer;
  Standing standing = Standing::kOutsider;
  // An outsider's connection ends at its deadline whatever it is doing; the page's has none.
  auto limit = [&]() -> Deadline { return standing == Standing::kOutsider ? outsiderDeadline : std::nullopt; };
  bool keepAlive = true;
  while (keepAlive && !ctx_.done()) {
    size_t headEnd = 0;
    Read head = readHead(fd, buffer, limit(), &headEnd);
    if (head == Read::kTooLarge) sendAnswer(fd, refusal(431, "request head too large"), false, limit());
    if (head != Read::kDone) break;
    Request req;
    bool good = req.parse(std::string_view(buffer.data(), headEnd), &keepAlive);
    buffer.erase(0, headEnd + 4);
    // Bodies are read by Content-Length alone, so a chunked one would be taken for the next
    // request.
    if (!good || req.duplicateSensitive || req.header("transfer-encoding")) {
      sendAnswer(fd, refusal(400, "bad request"), false, limit());
      break;
    }
    // Done before the body is read, so a large body from the page is no longer bound by the
    // outsider's deadline.
    if (standing == Standing::kOutsider && ownHost(req) && authorized(req)) {
      standing = joinPage(fd);
      if (standing == Standing::kClosed) break;
      if (standing == Standing::kPageFull) {
        sendAnswer(fd, refusal(503, "too many connections"), false);
        break;
      }
    }
    if (standing == Standing::kOutsider) keepAlive = false;  // one request only
    if (const std::string* c = req.header("connection"); c && lower(*c) == "close") keepAlive = false;

    size_t length = 0;
    if (const std::string* cl = req.header("content-length")) {
      // At most 12 digits, so stoull cannot overflow and throw; the size limit below then refuses
      // what is too large.
      if (cl->empty() || cl->size() > 12 || cl->find_first_not_of("0123456789") != std::string::npos) {
        sendAnswer(fd, refusal(400, "bad request"), false, limit());
        break;
      }
      length = std::stoull(*cl);
    }
    if (length > kMaxBodyBytes) {
      sendAnswer(fd, refusal(413, "request body too large"), false, limit());
      break;
    }
    // The head's reads may have brought some or all of the body, so only the shortfall is read,
    // and anything beyond `length` stays in the buffer for the next request.
    bool complete = true;
    while (complete && buffer.size() < length) complete = receive(fd, buffer, 65536, limit());
    if (!complete) break;
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);

    if (req.method == "GET" && req.path == "/api/events") {
      // The event stream: checked like any other request, then this connection is the stream's.
      if (!ownHost(req)) {
        sendAnswer(fd, refusal(403, "forbidden"), false, limit());
        break;
      }
      if (!authorized(req)) {
        sendAnswer(fd, refusal(401, "missing or wrong token"), false, limit());
        break;
      }
      streamEvents(fd);
      break;
    }
    HttpAnswer answer = route(req);
    if (answer.status == 400 || answer.status == 413) keepAlive = false;
    if (req.method == "HEAD") answer.body.clear();
    if (!sendAnswer(fd, answer, keepAlive, limit())) break;
  }
  leave(fd, standing);
}

// The request names this server as its Host and, when it has an Origin, this server's.
bool Bridge::ownHost(const Request& req) const {
  const std::string* host = req.header("host");
  const std::string* origin = req.header("origin");
  return host && *host == host_ && (!origin || *origin == origin_);
}

// When the header is present it alone decides, and the query is not tried. The query form exists
// only for the event stream, since a browser's EventSource cannot set header fields.
bool Bridge::authorized(const Request& req) const {
  if (const std::string* t = req.header("x-quornell-token")) return sameSecret(*t, token_);
  if (req.path == "/api/events") {
    std::string t = req.queryValue("token");
    return !t.empty() && sameSecret(t, token_);
  }
  return false;
}

// Assets need no token, because the page has to load before it can send one. For /api/ and /test/
// the token is checked before the path, so without it a known and an unknown path both answer 401.
HttpAnswer Bridge::route(const Request& req) {
  if (!ownHost(req)) return refusal(403, "forbidden");
  const bool api = req.path.starts_with("/api/") || req.path.starts_with("/test/");
  if (!api) {
    if (req.method != "GET" && req.method != "HEAD") return refusal(405, "method not allowed");
    std::string path = req.path == "/" ? "index.html" : req.path.substr(1);
    // An exact lookup in the table, not a file path, so "/../x" is simply not found.
    auto it = assets_.find(path);
    if (it == assets_.end()) return refusal(404, "not found");
    return {200, contentTypeOf(path), std::string(it->second)};
  }
  if (!authorized(req)) return refusal(401, "missing or wrong token");
  if (req.path.starts_with("/test/")) {
    auto it = testRoutes_.find({req.method, req.path});
    if (it == testRoutes_.end()) return refusal(404, "not found");
    return it->second(req.body);
  }
  if (req.path != "/api/call") return refusal(404, "not found");
  if (req.method != "POST") return refusal(405, "method not allowed");
  const std::string* type = req.header("content-type");
  // Parameters are cut off first, so "Application/JSON; charset=utf-8" passes; without a ";" the
  // whole value is compared.
  if (!type || lower(trimmed(std::string_view(*type).substr(0, type->find(';')))) != "application/json") {
    return refusal(400, "expected a JSON body");
  }
  auto doc = base::parse_strict(req.body);
  if (!doc || !doc->is_object()) return refusal(400, "bad body");
  auto service = doc->find("service");
  auto method = doc->find("method");
  auto args = doc->find("args");
  // `args` may be missing, which calls the method with [], but if present it must be a list.
  if (service == doc->end() || !service->is_string() || method == doc->end() || !method->is_string() ||
      (args != doc->end() && !args->is_array())) {
    return refusal(400, "bad body");
  }
  const std::string s = service->get<std::string>(), m = method->get<std::string>();
  if (!services_.has(s, m)) return refusal(404, "unknown service or method");
  auto result = services_.call(s, m, args == doc->end() ? base::Json::array() : *args);
  base::Json out = base::Json::object();
  // A method's own failure still answers 200, with "ok" false; the other statuses speak of the
  // request, not of the method's outcome.
  if (result) {
    out["ok"] = true;
    out["result"] = std::move(*result);
  } else {
    out["ok"] = false;
    out["error"] = result.error().message();
  }
  return jsonAnswer(out);
}

void Bridge::streamEvents(int fd) {
  // Subscribed before the head goes out, so an event raised once the page sees the stream open is
  // not missed.
  auto sub = events_.subscribe();
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  if (sendAll(fd, head)) {
    while (!sub->closed() && !ctx_.done()) {
      auto event = sub->next(times_.keepalive);
      std::string frame;
      if (event) {
        // The data must be free of line breaks, as the text after one would be read as another
        // field of the event.
        frame = "event: " + event->name + "\ndata: " + event->data + "\n\n";
      } else if (sub->closed()) {
        break;
      } else {
        // A line that starts with ":" is a comment to the client. Sending it in quiet times also
        // reveals a peer that has gone, which ends the loop and frees the subscription.
        frame = ": keepalive\n\n";
      }
      if (!sendAll(fd, frame)) break;
    }
  }
  events_.unsubscribe(sub);
}

}  // namespace quornell::ui
