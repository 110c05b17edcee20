/*
 * Serves the settings protocol on a Unix socket, one JSON object per line. An accepting thread
 * gives each connection a thread of its own, which expects a hello, fixes the granted capabilities
 * from it and then passes each further message to the service. Input that breaks the framing or
 * the hello order closes the connection without an answer. The lock covers the connection list and
 * the started and stopped flags, and stop() joins the acceptor before the connections.
 */
#include "input-method/settings/settings_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>

#include "input-method/settings/settings_failure.h"

namespace quornell::im::settings {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Looks the key up without inserting it and returns null when it is missing; the pointer refers
// into `obj`.
const Json* helloMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The hello's granted capabilities, or none when the hello is malformed.
std::optional<std::set<std::string>> helloGrant(const Json& hello) {
  const Json* id = helloMember(hello, "id");
  const Json* instance = helloMember(hello, "instanceId");
  const Json* caps = helloMember(hello, "caps");
  if (!id || !instance || !caps) return std::nullopt;
  auto n = settingsInteger(*id);
  // Ids begin at 1, so 0 is refused along with booleans and fractions.
  if (!n || *n < 1 || !instance->is_string() || !isUUIDText(instance->get<std::string>()) || !caps->is_array())
    return std::nullopt;
  std::set<std::string> asked;
  for (const Json& c : *caps) {
    if (!c.is_string()) return std::nullopt;
    asked.insert(c.get<std::string>());
  }
  // Names that are not offered are dropped without an error. The set may end up empty, which still
  // counts as a valid hello.
  std::set<std::string> granted;
  for (const auto& offered : IMESettingsService::capabilities())
    if (asked.contains(offered)) granted.insert(offered);
  return granted;
}

}  // namespace

IMESettingsSocket::IMESettingsSocket(std::string path, IMESettingsService& service, support::LogSink& log,
                                     std::chrono::milliseconds lineWait)
    : path_(std::move(path)), service_(service), log_(log), lineWait_(lineWait) {}

IMESettingsSocket::~IMESettingsSocket() { stop(); }

// Works once: after a failed attempt or a stop(), further calls return false as well.
bool IMESettingsSocket::start() {
  std::lock_guard lock(mu_);
  if (stopped_ || started_) return false;
  started_ = true;
  const std::string dir = path_.substr(0, path_.rfind('/'));
  // Stands as the result when the folder check fails, so no socket is opened there.
  base::Result<base::UnixListener> made = base::fail("settings folder is not private");
  if (base::ensure_private_dir(dir))
    made = base::UnixListener::listen(path_, base::ListenOptions{.remove_only_stale_socket = true,
                                                                  .backlog = kSettingsMaxConnections});
  if (!made) {
    log_.line("ime_settings unavailable");
    return false;
  }
  // Has to be in place before the thread starts, as acceptLoop() uses it without checking.
  listener_.emplace(std::move(*made));
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void IMESettingsSocket::acceptLoop() {
  while (!root_.done()) {
    auto fd = listener_->accept(root_);
    if (!fd) {
      if (root_.done() || base::is(fd.error(), base::kErrListenerClosed)) return;
      root_.wait_for(50ms);  // a failing accept (out of descriptors) must not spin
      continue;
    }
    std::lock_guard lock(mu_);
    // Ended connections go first, so they do not count against the limit.
    reap();
    if (stopped_ || connections_.size() >= kSettingsMaxConnections) continue;  // closed by `fd` going out of scope
    // A wait of 1,500 ms, for example, becomes 1 s and 500,000 microseconds.
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(lineWait_).count();
    timeval tv{.tv_sec = static_cast<time_t>(wait / 1'000'000), .tv_usec = static_cast<suseconds_t>(wait % 1'000'000)};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // A list element keeps its address while others come and go, so the thread can hold a
    // reference to it.
    Connection& c = connections_.emplace_back();
    c.thread = std::thread([this, &c, owned = std::make_shared<base::UniqueFd>(std::move(*fd))] {
      serve(owned->get());
      owned->reset();
      // Set last, so reap() joins a thread that has nothing left to do but return.
      c.ended = true;
    });
  }
}

// Call with the lock held, since it changes the connection list.
void IMESettingsSocket::reap() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->ended) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void IMESettingsSocket::serve(int fd) {
  const base::Context conn = root_.child();
  base::LineReader reader(fd, kSettingsLineLimit);
  std::optional<std::set<std::string>> granted;  // set once the hello is answered
  for (;;) {
    // The time limit starts anew for each line, so a client that stays silent longer is
    // disconnected.
    auto line = reader.read_line(conn.with_timeout(lineWait_));
    if (!line) return;
    auto message = base::parse_strict(*line);
    if (!message || !message->is_object()) return;
    const Json* t = helloMember(*message, "t");
    Json answer;
    if (t && t->is_string() && t->get<std::string>() == "hello") {
      // A second hello ends the connection, so a grant cannot change later.
      if (granted) return;
      auto grant = helloGrant(*message);
      if (!grant) return;
      granted = std::move(*grant);
      // The id holds an integer here, because helloGrant() has already checked it.
      answer = Json{{"t", "hello_ack"},
                    {"re", *settingsInteger((*message)["id"])},
                    {"ok", true},
                    {"caps", Json(std::vector<std::string>(granted->begin(), granted->end()))},
                    {"instanceId", service_.instanceId()}};
    } else {
      if (!granted) return;
      answer = service_.request(*message, *granted, conn);
    }
    auto text = base::try_write_canonical(answer);
    if (!text || text->size() > kSettingsLineLimit) return;
    if (!base::write_line(fd, *text, conn.with_timeout(lineWait_))) return;
  }
}

void IMESettingsSocket::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  root_.cancel();
  // Joined without the lock, which the acceptor takes itself; after this no connection can be
  // added.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> ending;
  {
    std::lock_guard lock(mu_);
    // Splicing does not move the elements, so the references held by the threads stay valid.
    ending.splice(ending.end(), connections_);
  }
  for (auto& c : ending) c.thread.join();
  if (listener_) listener_->close();
  listener_.reset();
  // Comes after the joins, when no connection thread can still be sending requests.
  service_.stop();
}

}  // namespace quornell::im::settings
