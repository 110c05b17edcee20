/*
 * Serves JSON requests, one per line, on a Unix socket. start() claims the socket name, binds and
 * listens, then hands the descriptor to accept_loop, which gives each accepted connection its own
 * serve thread. serve cuts the byte stream into lines; answer_line parses one and passes it
 * through hello, or through gate to handle, and envelope turns the result into the answer's text.
 * The lifecycle_ mutex guards the listener, its file identity and the folder handle, while a
 * connection's state stays on its own thread.
 */
#include "host/hostsocket/host_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "host/hostlog/log.h"
#include "host/hostsocket/request.h"
#include "shared/base/accept.h"
#include "shared/base/linesock.h"

namespace quornell::hostsocket {
namespace {

using base::Json;

constexpr const char* kSocketName = "host.sock";
constexpr std::chrono::seconds kIoTimeout{3};
// sun_path holds 108 bytes on Linux, so a zero byte is left after the path. With "/host.sock"
// taking 10 bytes, the run folder's path may have up to 93; a longer one keeps start() from
// listening.
constexpr size_t kMaxPathBytes = 103;

Json failed(const char* code) { return Json{{"ok", false}, {"error", code}}; }

std::optional<sockaddr_un> address(const std::string& path) {
  if (path.size() > kMaxPathBytes) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Sends at once and waits for room only when the socket has none.
bool send_all(int fd, std::string_view data, const base::Context& ctx) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!base::poll_fd(ctx, fd, POLLOUT, kIoTimeout)) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// The answer's text: "t" and "re", then the handler's fields in their order, written without merging
// them into a document of their own. A field named "t" or "re" takes that key's place, as in the merged
// document. None when the answer cannot be written (a non-finite number).
std::optional<std::string> envelope(const std::string& t, int64_t re, Json body) {
  if (!body.is_object() || body.contains("t") || body.contains("re")) {
    Json answer = {{"t", t}, {"re", re}};
    for (auto it = body.begin(); it != body.end(); ++it) answer[it.key()] = std::move(it.value());
    auto text = base::try_write_canonical(answer);
    return text ? std::optional(std::move(*text)) : std::nullopt;
  }
  auto fields = base::try_write_canonical(body);
  if (!fields || !fields->starts_with('{')) return std::nullopt;
  std::string out;
  out.reserve(fields->size() + t.size() + 32);
  out += "{\"t\":";
  base::escape_string_into(out, t);
  out += ",\"re\":";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, re).ptr);
  // The append below skips the object's own opening brace: {"ok":true} goes on as ,"ok":true}
  // while an empty {} (size 2) adds just its closing brace and must get no comma.
  if (fields->size() > 2) out += ',';
  out.append(*fields, 1);
  return out;
}

}  // namespace

const std::vector<std::string>& caps() {
  static const std::vector<std::string> all = {"host.status",   "host.ime",      "host.restart",
                                               "host.screen.recheck", "host.settings", "host.settings.history",
                                               "host.setup"};
  return all;
}

// Lives on the stack of serve and is touched by that thread alone, so it needs no lock. helloSeen
// stays true once set, even if a later hello fails.
struct HostSocket::Conn {
  std::set<std::string> granted;
  bool helloSeen = false;
};

HostSocket::HostSocket(std::string runDir, Handlers handlers)
    : instanceId_(safedir::newUuid()),
      runDir_(std::move(runDir)),
      path_(runDir_ + "/" + kSocketName),
      handlers_(std::move(handlers)) {}

// stop() leaves open connections running; cancelling stop_ ends those at their next wait or read.
// The join has to come before the members the threads use are destroyed.
HostSocket::~HostSocket() {
  stop();
  stop_.cancel();
  threads_.join();
}

// ---- listening -------------------------------------------------------------------------------------

std::optional<HostSocket::Identity> HostSocket::identity_of(int dir) const {
  struct statx sx {};
  if (::statx(dir, kSocketName, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  // Inode numbers can be reused, and the birth time tells such files apart. Where the file system
  // reports none, both parts are 0 and the comparison rests on the other fields.
  bool birth = sx.stx_mask & STATX_BTIME;
  return Identity{sx.stx_ino, birth ? int64_t(sx.stx_btime.tv_sec) : 0, birth ? int64_t(sx.stx_btime.tv_nsec) : 0,
                  sx.stx_uid, sx.stx_mode, sx.stx_nlink};
}

// An existing host.sock: removed when it is this user's private socket that refuses connections and is
// unchanged after the probe. False when the server must not listen.
bool HostSocket::take_over_stale(int dir) {
  auto first = identity_of(dir);
  if (!first) return errno == ENOENT;
  bool ours = S_ISSOCK(first->mode) && (first->mode & 07777) == 0600 && first->uid == ::geteuid() && first->nlink == 1;
  if (!ours) return false;
  auto addr = address(path_);
  base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!addr || !probe) return false;
  // Non-blocking, since a live server with a full backlog could otherwise hold start() here; that
  // case gives EAGAIN and counts as not stale.
  int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // Kept now because closing the probe may change errno.
  int err = rc == 0 ? 0 : errno;
  probe.reset();
  if (err != ECONNREFUSED) return false;  // alive, or failing for another reason
  auto again = identity_of(dir);
  if (!again || !(*again == *first)) return false;
  return ::unlinkat(dir, kSocketName, 0) == 0;
}

// Runs under the lock as a whole, so two callers cannot both probe and bind. The members are set
// only after listen succeeded; on an earlier return the UniqueFd closes the socket.
void HostSocket::start() {
  std::lock_guard lock(lifecycle_);
  if (listener_ >= 0) return;
  auto dir = safedir::SafeLocalDirectory::open(runDir_, true);
  if (!dir) return;
  auto addr = address(path_);
  if (!addr || !take_over_stale(dir->fd())) return;
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // Bound inside the 0700 run folder, then narrowed to 0600 and checked; the file-creation mask of the
  // process stays as it is (other threads may be making files meanwhile).
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return;
  // Comes before listen: until then connects are refused, so no client gets in under a wider mode.
  if (::fchmodat(dir->fd(), kSocketName, 0600, 0) != 0) {
    (void)::unlinkat(dir->fd(), kSocketName, 0);
    return;
  }
  // Taken after the mode change, because the mode is part of Identity: a record from before it
  // might not match in stop(), which would then leave the file behind.
  auto made = identity_of(dir->fd());
  if (!made || !S_ISSOCK(made->mode) || (made->mode & 07777) != 0600 || made->uid != ::geteuid() ||
      made->nlink != 1) {
    return;
  }
  if (::listen(fd.get(), 8) != 0) {
    (void)::unlinkat(dir->fd(), kSocketName, 0);
    return;
  }
  directory_.emplace(std::move(*dir));
  identity_ = made;
  // From here the accept thread owns the descriptor and closes it; listener_ only keeps the
  // number.
  listener_ = fd.release();
  int l = listener_;
  threads_.spawn([this, l] { accept_loop(l); });
}

bool HostSocket::isListening() const {
  std::lock_guard lock(lifecycle_);
  return listener_ >= 0;
}

void HostSocket::stop() {
  std::lock_guard lock(lifecycle_);
  int old = listener_;
  listener_ = -1;
  // Closing it here would free the number for reuse while the accept thread may still be using it.
  if (old >= 0) ::shutdown(old, SHUT_RDWR);  // wakes the accept loop, which closes it
  if (identity_ && directory_) {
    auto now = identity_of(directory_->fd());
    if (now && *now == *identity_) (void)::unlinkat(directory_->fd(), kSocketName, 0);
  }
  identity_.reset();
  directory_.reset();
}

// Waits through a shortage of descriptors; ends once stop() shut the listener down (or the server ends).
void HostSocket::accept_loop(int fd) {
  for (;;) {
    {
      std::lock_guard lock(lifecycle_);
      // The old descriptor stays open until this loop closes it, so a listener made by a later
      // start() has another number and cannot be mistaken for this one.
      if (listener_ != fd) break;
    }
    auto conn = base::accept_connection(stop_, fd, [](int err) {
      hostlog::logLine(std::string("accept_retry socket=host.sock err=") + ::strerrordesc_np(err));
    });
    if (!conn) break;
    threads_.spawn([this, raw = conn->release()] { serve(raw); });
  }
  ::close(fd);
}

// ---- connections -----------------------------------------------------------------------------------

void HostSocket::serve(int raw) {
  base::UniqueFd fd(raw);
  if (!base::same_user(fd.get())) return;
  Conn conn;
  std::string buffer;
  char chunk[4096];
  // While lines come in faster than they are answered (the last read held more than one line's end, or
  // bytes after it, or was tried before waiting and found data) the next read is tried before waiting.
  bool read_first = false;
  for (;;) {
    if (!read_first) {
      if (!base::poll_fd(stop_, fd.get(), POLLIN, kIoTimeout)) return;
    } else if (stop_.done()) {
      // This path skips the wait that watches stop_; without the check a peer that sends without
      // pause could keep the thread alive after the cancel.
      return;
    }
    ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      read_first = false;
      continue;
    }
    if (n <= 0) return;
    const void* first_nl = ::memchr(chunk, '\n', size_t(n));
    // When the chunk is one line of 2 bytes with its end, 2 < 2 fails and the next round waits.
    // With one byte more after the line end, 2 < 3 holds and the next read comes first, until a
    // read finds nothing.
    read_first = read_first || (first_nl != nullptr && static_cast<const char*>(first_nl) + 1 < chunk + n);
    buffer.append(chunk, size_t(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLine) return;
      auto text = answer_line(std::string_view(buffer).substr(start, nl - start), conn);
      if (!text || text->size() > kMaxLine) return;
      text->push_back('\n');
      if (!send_all(fd.get(), *text, stop_)) return;
    }
    buffer.erase(0, start);
    // What is left has no line end yet, and this bounds the memory such a line can take. Exactly
    // 65,536 bytes may still wait for theirs.
    if (buffer.size() > kMaxLine) return;
  }
}

// The answer to one line as its text; none when the line ends the connection.
std::optional<std::string> HostSocket::answer_line(std::string_view line, Conn& conn) {
  auto req = base::parse_strict(line);
  if (!req || !req->is_object()) return std::nullopt;
  auto t = req->find("t");
  if (t == req->end() || !t->is_string()) return std::nullopt;
  std::string type = t->get<std::string>();
  std::optional<int64_t> id;
  if (auto it = req->find("id"); it != req->end()) id = hostlog::strictInteger(*it);
  Json body;
  bool valid_id = id && *id >= 1;
  // The id is checked first, so a hello without a valid one changes no grants either.
  if (!valid_id) {
    body = failed("invalid_request");
  } else if (type == "hello") {
    // Reached before the instanceId comparison, so a client that still holds the id of an earlier
    // server can say hello and learn the current one from the answer.
    body = hello(*req, conn);
  } else if (!conn.helloSeen) {
    body = failed("invalid_request");
  } else if (auto it = req->find("instanceId"); it != req->end() && !(it->is_string() && *it == instanceId_)) {
    body = failed("invalid_request");
  } else {
    body = gate(type, *req, conn);
  }
  return envelope(type == "hello" ? "hello_ack" : type + ".result", valid_id ? *id : 0, std::move(body));
}

Json HostSocket::hello(const Json& req, Conn& conn) {
  if (!onlyFields(req, {"caps", "version", "role", "name"})) return failed("invalid_request");
  std::set<std::string> asked(caps().begin(), caps().end());
  if (auto it = req.find("caps"); it != req.end()) {
    if (!it->is_array()) return failed("invalid_request");
    asked.clear();
    for (const Json& c : *it) {
      if (!c.is_string()) return failed("invalid_request");
      asked.insert(c.get<std::string>());
    }
  }
  // The checks all lie above this line, so a refused hello leaves the earlier grants as they were.
  conn.granted.clear();
  // Walking caps() drops unknown names: asking for "host.status" and "bogus" grants the first
  // alone. The answer still lists the full set, not the granted one.
  for (const auto& c : caps()) {
    if (asked.count(c)) conn.granted.insert(c);
  }
  conn.helloSeen = true;
  return Json{{"ok", true}, {"caps", caps()}, {"instanceId", instanceId_}};
}

// Passes the request on when its capability is granted (or is no host capability at all).
Json HostSocket::gate(const std::string& type, const Json& req, const Conn& conn) {
  std::vector<std::string> needed;
  if (starts_with(type, "host.settings.")) {
    needed.push_back("host.settings");
    auto page = req.find("page");
    if (type == "host.settings.open" && page != req.end() && *page == "generation-history") {
      needed.push_back("host.settings.history");
    }
  } else if (starts_with(type, "host.setup.")) {
    needed.push_back("host.setup");
  } else if (type == "host.ime.install") {
    needed.push_back("host.ime");
  } else {
    // A type that is no capability, such as "host.nothing", passes the loop below and gets
    // "unknown_message" from handle, whereas "host.setup.x" needs "host.setup" to get that far.
    needed.push_back(type);
  }
  for (const auto& cap : needed) {
    bool host_cap = std::find(caps().begin(), caps().end(), cap) != caps().end();
    if (host_cap && !conn.granted.count(cap)) return failed("unsupported_capability");
  }
  return handle(type, req);
}

Json HostSocket::handle(const std::string& type, const Json& req) {
  auto outcome = [](const Outcome& code, bool accepted) {
    if (code) return Json{{"ok", false}, {"error", *code}};
    return accepted ? Json{{"ok", true}, {"accepted", true}} : Json{{"ok", true}};
  };
  if (type == "host.settings.open" || type == "host.settings.pending" || type == "host.settings.ack") {
    if (!handlers_.navigation) return failed("unsupported_capability");
    if (type == "host.settings.open") return handlers_.navigation->open(req);
    if (type == "host.settings.pending") return handlers_.navigation->pending(req);
    return handlers_.navigation->ack(req);
  }
  if (type == "host.setup.get" || type == "host.setup.update") {
    if (!handlers_.setup) return failed("unsupported_capability");
    return type == "host.setup.get" ? handlers_.setup->get(req) : handlers_.setup->update(req);
  }
  bool known = type == "host.status" || type == "host.restart" || type == "host.screen.recheck" ||
               type == "host.ime.install";
  if (!known) return failed("unknown_message");
  if (!onlyFields(req, {})) return failed("invalid_request");
  if (type == "host.status") {
    Json body = Json::object();
    body["ok"] = true;
    body["status"] = handlers_.status ? handlers_.status() : Json::object();
    return body;
  }
  if (type == "host.ime.install") {
    if (!handlers_.install) return failed("unsupported_capability");
    Outcome code;
    // The result is read right after, so this has to wait until the installation ran. afterInstall
    // then runs on the connection's thread, outside the queue, and may overlap another client's
    // installation.
    installQueue_.run_sync([&] { code = handlers_.install(); });
    if (handlers_.afterInstall) handlers_.afterInstall();
    return outcome(code, false);
  }
  // Only the restart and the screen re-check are left here. A type added to known without a branch
  // of its own above would end up running screenRecheck.
  auto& fn = type == "host.restart" ? handlers_.restart : handlers_.screenRecheck;
  if (!fn) return failed("unsupported_capability");
  return outcome(fn(), true);
}

}  // namespace quornell::hostsocket
