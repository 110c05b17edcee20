// The admin socket: listening, the peer check, line framing, the handshake, the gates and routing.
#include "assistant/internal/admin/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "assistant/internal/admin/handlers.h"
#include "assistant/internal/admin/request.h"
#include "assistant/internal/config/store.h"
#include "shared/base/accept.h"
#include "shared/base/clock.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/base/linesock.h"
#include "shared/base/task.h"

namespace quornell::admin {
namespace {

// A line and its line feed must fit in this many bytes.
constexpr size_t kMaxLineBuffer = 262144;
constexpr size_t kMaxReadinessLine = 65536;

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

// Types that pass while the assistant is not allowed to work.
bool passes_logged_out(std::string_view t) {
  return starts_with(t, "admin.account.") || t == "admin.status" || t == "admin.readiness.get";
}

// The negotiation state of one connection.
struct Conn {
  bool greeted = false;
  bool readiness = false;
  bool history = false;
  bool health = false;
};

// The lines of one connection, read in place of a LineReader so that a connection waits for its next line
// without any timer: the idle limit runs only while part of a line is held. Its timer is set when a read
// leaves part of a line and dropped by the next read that brings anything; when it fires it ends the
// connection's own context, which wakes the wait. One context per connection, so each waiting connection
// holds its socket and that context's wake descriptor.
class LineFeed {
 public:
  // `own` is the connection's own context, a child of `server`.
  LineFeed(int fd, const base::Context& server, const base::Context& own, base::Clock& clock)
      : fd_(fd), server_(server), ctx_(own), clock_(clock) {}

  // The next line without its line feed (and without a carriage return right before it), valid until the
  // next call; none when the connection must end: end of input, a read error, a line over the bound, the
  // server's end, the idle limit (idle()) or the end of the connection's own context.
  std::optional<std::string_view> next();
  bool idle() const { return !server_.done() && base::is(ctx_.cause(), base::kErrDeadline); }
  size_t held() const { return buf_.size() - start_; }

 private:
  bool fill();
  void watch_partial_line();

  int fd_;
  base::Context server_;
  base::Context ctx_;  // the connection's own; ended by the server, the idle timer or a newer connection
  base::Clock& clock_;
  std::unique_ptr<base::Timer> timer_;
  std::string buf_;
  size_t start_ = 0;         // first byte of buf_ not yet returned
  size_t scanned_ = 0;       // bytes from start_ known to hold no line feed
  bool read_first_ = false;  // try a read before waiting: the peer was ahead at the last read
};

std::optional<std::string_view> LineFeed::next() {
  for (;;) {
    const size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      if (nl - start_ > kMaxLineBuffer - 1) return std::nullopt;
      std::string_view line(buf_.data() + start_, nl - start_);
      start_ = nl + 1;
      scanned_ = 0;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return line;
    }
    scanned_ = held();
    if (scanned_ > kMaxLineBuffer - 1 || !fill()) return std::nullopt;
  }
}

// Before a wait: while part of a line is held the timer runs, from the read that brought its last bytes.
void LineFeed::watch_partial_line() {
  if (held() == 0) {
    timer_.reset();
  } else if (!timer_) {
    timer_ = clock_.after(kPartialLineIdle, [ctx = ctx_] { ctx.cancel(base::kErrDeadline); });
  }
}

// Reads once data is there; false when the connection must end. While lines come in faster than they are
// answered the next read is tried before waiting, as LineReader does.
bool LineFeed::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  char chunk[65536];
  bool wait = !read_first_;
  for (;;) {
    if (wait) {
      watch_partial_line();
      if (!base::poll_fd(ctx_, fd_, POLLIN)) return false;
    } else if (ctx_.done()) {
      return false;
    }
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      timer_.reset();
      const void* nl = ::memchr(chunk, '\n', size_t(n));
      read_first_ = !wait || (nl != nullptr && static_cast<const char*>(nl) + 1 < chunk + n);
      buf_.append(chunk, size_t(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (errno != EINTR) wait = true;
  }
}

// The kMaxConnections places of admin.sock. A connection holds its place from its accept to its end. It is
// busy from reading a line until that line's answer is ready, and idle otherwise: while it waits for its next
// line, while its line waits for its peer's turn and while its answer is written. A new connection that finds
// every place taken gets the place of the connection that has been idle longest, which is ended; when none
// is idle, it gets none. At most kMaxBusyPerPeer connections of one peer process are busy at once, so one
// peer cannot make every place busy.
class Places {
 public:
  struct Place {
    base::Context ctx;    // the connection's own; ended when its place goes to a newer connection
    pid_t peer;           // the peer process (SO_PEERCRED), 0 when unknown
    uint64_t idle_since;  // the order in which it became idle; 0 while busy
    bool held = true;     // false once its place went to a newer connection
    bool busy = false;
  };
  struct Taken {
    std::shared_ptr<Place> place;  // none when no place is free and none idle
    bool made_room = false;        // an idle connection gave its place up
  };

  // A place for a new connection of `peer`, whose own context is a child of `server`.
  Taken take(const base::Context& server, pid_t peer);
  // The connection's answer is ready: from now on its place may go to a newer connection.
  void idle(Place& p);
  // The connection has read a line: waits (idle, calling `on_wait` first) while its peer has
  // kMaxBusyPerPeer busy connections, then is busy. False when its place went to a newer connection or
  // its context ended meanwhile.
  bool work(Place& p, const std::function<void()>& on_wait);
  void leave(const std::shared_ptr<Place>& p);

 private:
  void unbusy(Place& p);  // with mu_ held
  size_t busy_of(pid_t peer) const {
    auto it = busy_.find(peer);
    return it == busy_.end() ? 0 : it->second;
  }

  std::mutex mu_;
  std::condition_variable turn_;  // a busy connection became idle, or a waiting one's context ended
  std::vector<std::shared_ptr<Place>> taken_;
  std::map<pid_t, size_t> busy_;  // busy connections by peer
  uint64_t next_idle_ = 1;
};

Places::Taken Places::take(const base::Context& server, pid_t peer) {
  std::shared_ptr<Place> made_room;
  std::shared_ptr<Place> p;
  {
    std::lock_guard lock(mu_);
    if (taken_.size() >= kMaxConnections) {
      auto oldest = taken_.end();
      for (auto it = taken_.begin(); it != taken_.end(); ++it) {
        if ((*it)->idle_since != 0 && (oldest == taken_.end() || (*it)->idle_since < (*oldest)->idle_since)) {
          oldest = it;
        }
      }
      if (oldest == taken_.end()) return {};
      made_room = std::move(*oldest);
      made_room->held = false;
      taken_.erase(oldest);
    }
    p = std::make_shared<Place>(Place{server.child(), peer, next_idle_++});
    taken_.push_back(p);
  }
  if (made_room) made_room->ctx.cancel();  // ends its wait; it answers no further line
  return {std::move(p), made_room != nullptr};
}

void Places::unbusy(Place& p) {
  if (!p.busy) return;
  p.busy = false;
  if (--busy_[p.peer] == 0) busy_.erase(p.peer);
  turn_.notify_all();
}

void Places::idle(Place& p) {
  std::lock_guard lock(mu_);
  unbusy(p);
  p.idle_since = next_idle_++;
}

bool Places::work(Place& p, const std::function<void()>& on_wait) {
  base::Subscription wake;  // declared before the lock, so that it is dropped after the lock is released
  std::unique_lock lock(mu_);
  if (p.held && busy_of(p.peer) >= kMaxBusyPerPeer) {
    lock.unlock();
    if (on_wait) on_wait();
    wake = p.ctx.on_done([this] {
      std::lock_guard g(mu_);
      turn_.notify_all();
    });
    lock.lock();
    turn_.wait(lock, [&] { return !p.held || p.ctx.done() || busy_of(p.peer) < kMaxBusyPerPeer; });
  }
  if (!p.held || p.ctx.done()) return false;
  p.idle_since = 0;
  p.busy = true;
  ++busy_[p.peer];
  return true;
}

void Places::leave(const std::shared_ptr<Place>& p) {
  std::lock_guard lock(mu_);
  unbusy(*p);
  std::erase(taken_, p);
}

class SocketServer final : public Server {
 public:
  explicit SocketServer(ServerDeps deps)
      : h_(std::move(deps)), clock_(h_.deps.LineClock ? *h_.deps.LineClock : base::system_clock()) {
    if (!h_.deps.Log) h_.deps.Log = servicelog::discard_log();
    h_.instance = [this] { return Instance(); };
  }
  ~SocketServer() override {
    ctx_.cancel();
    tasks_.join();
    listener_.reset();
  }

  base::Status Listen(const std::string& run_dir) override;
  std::string Instance() override;

 private:
  void accept_loop();
  // What a line gets: `line` to write (none when empty); a failed write ends the connection when `required`.
  struct Answer {
    std::string line;
    bool required = true;
  };

  void serve(base::UniqueFd fd, Places::Place& place);
  bool peer_is_self(int fd);
  Answer answer_line(Conn& c, std::string_view line);
  Response route(Conn& c, const Request& req, std::string_view line);
  Response readiness_gate(const Conn& c, const Request& req, std::string_view line);
  void log(std::string_view event, std::initializer_list<servicelog::Value> kv) { h_.deps.Log(event, kv); }

  Handlers h_;
  base::Clock& clock_;
  Places places_;
  base::Context ctx_ = base::Context::background().child();
  std::optional<base::UnixListener> listener_;
  base::TaskGroup tasks_;
  std::mutex instance_mu_;
  std::string instance_id_;
};

base::Status SocketServer::Listen(const std::string& run_dir) {
  const std::string path = base::join_path(run_dir, "admin.sock");
  ::unlink(path.c_str());  // an old file goes first; a failure shows up at bind
  auto socket = base::UnixListener::listen(path);
  if (!socket) return base::fail(socket.error().wrap("admin: listen"));
  listener_.emplace(std::move(*socket));
  tasks_.spawn([this] { accept_loop(); });
  return base::ok();
}

std::string SocketServer::Instance() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::lock_guard lock(instance_mu_);
  if (!instance_id_.empty()) return instance_id_;
  auto bytes = base::random_bytes(17);  // 136 bits; 26 characters use 130 of them
  if (!bytes) return {};
  std::string id;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : *bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && id.size() < 26) {
      bits -= 5;
      id.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  instance_id_ = id;
  return instance_id_;
}

// Accepts on the descriptor itself (not the listener's same-user accept) so a peer of another user is seen
// and logged by the connection task. A connection that finds every place taken ends the longest idle one,
// or, when every connection is busy, is closed unread; each is logged once while the server stays full.
void SocketServer::accept_loop() {
  const int fd = listener_->fd();
  bool made_room = false;
  bool busy = false;
  for (;;) {
    auto conn = base::accept_connection(ctx_, fd, [this](int err) {
      log("accept_retry", {"socket", "admin.sock", "err", std::string_view(::strerrordesc_np(err))});
    });
    if (!conn) return;
    auto cred = base::peer_cred(conn->get());
    auto taken = places_.take(ctx_, cred ? cred->pid : 0);
    if (!taken.place) {
      if (!busy) log("admin_reject_busy", {"max", kMaxConnections});
      busy = true;
      continue;
    }
    if (taken.made_room) {
      if (!made_room) log("admin_close_idle", {"max", kMaxConnections});
      made_room = true;
    } else {
      made_room = busy = false;
    }
    tasks_.spawn([this, p = std::move(taken.place), c = std::make_shared<base::UniqueFd>(std::move(*conn))] {
      serve(std::move(*c), *p);
      places_.leave(p);
    });
  }
}

bool SocketServer::peer_is_self(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) return false;
  auto cred = base::peer_cred(fd);
  return cred && cred->uid == ::getuid();
}

void SocketServer::serve(base::UniqueFd fd, Places::Place& place) {
  if (!peer_is_self(fd.get())) {
    log("admin_reject_peer", {});
    return;
  }
  LineFeed in(fd.get(), ctx_, place.ctx, clock_);
  Conn c;
  for (;;) {
    auto line = in.next();
    if (!line) {
      if (in.idle()) log("admin_partial_line_timeout", {"bytes", in.held()});
      return;
    }
    if (!places_.work(place, [this] { log("admin_peer_busy", {"max", kMaxBusyPerPeer}); })) return;
    Answer answer = answer_line(c, *line);
    // Idle before the write: a peer that does not read its answer holds no place that a client needs. The
    // write ends when the place goes to a newer connection.
    places_.idle(place);
    if (!answer.line.empty() && !base::write_line(fd.get(), answer.line, place.ctx) && answer.required)
      return;
  }
}

// One line in the protocol's order.
SocketServer::Answer SocketServer::answer_line(Conn& c, std::string_view line) {
  auto req = DecodeRequest(line);
  if (!req) {
    auto head = DecodeHead(line);
    if (head && c.greeted && (head->t == "admin.config.set" || starts_with(head->t, "admin.media."))) {
      Response r = Fail("invalid_request");
      r.t = head->t + ".result";
      r.re = head->id;
      return {.line = EncodeResponse(r), .required = false};
    }
    log("admin_drop", {});
    return {};
  }
  if (req->t == "hello") {
    c = Conn{.greeted = true};
    for (const std::string& cap : req->caps) {
      c.readiness |= cap == "admin.readiness";
      c.history |= cap == "admin.history";
      c.health |= cap == "admin.history.health";
    }
    Response r;
    r.t = "hello_ack";
    r.re = req->id;
    r.ok = true;
    r.caps = h_.caps();
    r.instanceId = Instance();
    return {.line = EncodeResponse(r)};
  }
  if (!c.greeted) return {};
  Response r;
  if (h_.deps.RequireAccount && !(h_.deps.Cfg && h_.deps.Cfg->AssistantAllowed()) && !passes_logged_out(req->t)) {
    r = Fail("not_logged_in");
  } else {
    r = route(c, *req, line);
  }
  r.t = req->t + ".result";
  r.re = req->id;
  log("admin", {"t", starts_with(req->t, "admin.history.") ? std::string_view("admin.history") : req->t, "ok", r.ok});
  return {.line = EncodeResponse(r)};
}

Response SocketServer::route(Conn& c, const Request& req, std::string_view line) {
  const std::string& t = req.t;
  if (starts_with(t, "admin.media.")) return h_.media(req, line);
  if (starts_with(t, "admin.account.")) return h_.account(req);
  if (t == "admin.config.set") {
    if (!StrictPatchLine(line)) return Fail("invalid_request");
    return h_.handle(req);
  }
  if (starts_with(t, "admin.history.health.") && t.size() > 20) return h_.history_health(req, line, c.health);
  if (t.size() < 14) return h_.handle(req);
  if (starts_with(t, "admin.history.")) return h_.history(req, line, c.history);
  if (t == "admin.readiness.get") return readiness_gate(c, req, line);
  return h_.handle(req);
}

Response SocketServer::readiness_gate(const Conn& c, const Request& req, std::string_view line) {
  if (line.size() > kMaxReadinessLine || req.id <= 0) return Fail("invalid_request");
  auto doc = base::parse_strict(line, base::ReadOptions{.allow_duplicates = true});
  if (!doc || !base::check_keys(*doc, {"t", "id", "instanceId"}, "readiness")) return Fail("invalid_request");
  if (!req.instanceId.empty() && req.instanceId != Instance()) return Fail("invalid_request");
  if (!c.readiness) return Fail("unsupported_capability");
  return h_.handle(req);
}

}  // namespace

std::unique_ptr<Server> NewServer(ServerDeps deps) { return std::make_unique<SocketServer>(std::move(deps)); }

}  // namespace quornell::admin
