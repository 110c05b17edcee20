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

// The keys each request type may carry besides "t", "id" and "instanceId".
const std::map<std::string, std::set<std::string>, std::less<>>& allowedKeys() {
  static const std::map<std::string, std::set<std::string>, std::less<>> table{
      {"ime.runtime.get", {}},
      {"ime.settings.get", {}},
      {"ime.settings.operation", {"operationId"}},
      {"ime.settings.set", {"requestId", "field", "value", "expectedRevision", "targetToken"}},
      {"ime.settings.apply", {"requestId", "field", "expectedRevision", "targetToken"}},
      {"ime.maintenance.start", {"requestId", "action"}},
  };
  return table;
}

std::string_view capabilityOf(std::string_view type) {
  if (type.starts_with("ime.settings.")) return "ime.settings";
  if (type.starts_with("ime.maintenance.")) return "ime.maintenance";
  return "ime.runtime";
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The hello's granted capabilities, or none when the hello is malformed.
std::optional<std::set<std::string>> helloGrant(const Json& hello) {
  const Json* id = member(hello, "id");
  const Json* instance = member(hello, "instanceId");
  const Json* caps = member(hello, "caps");
  if (!id || !instance || !caps) return std::nullopt;
  auto n = settingsInteger(*id);
  if (!n || *n < 1 || !instance->is_string() || !isUUIDText(instance->get<std::string>()) || !caps->is_array())
    return std::nullopt;
  std::set<std::string> asked;
  for (const Json& c : *caps) {
    if (!c.is_string()) return std::nullopt;
    asked.insert(c.get<std::string>());
  }
  std::set<std::string> granted;
  for (const auto& offered : IMESettingsService::capabilities())
    if (asked.contains(offered)) granted.insert(offered);
  return granted;
}

}  // namespace

std::optional<int64_t> settingsInteger(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u >= (uint64_t{1} << 63)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

const std::vector<std::string>& IMESettingsService::capabilities() {
  static const std::vector<std::string> caps{"ime.candidate-controls", "ime.maintenance", "ime.runtime",
                                             "ime.settings", "ime.shortcut-settings"};
  return caps;
}

IMESettingsService::IMESettingsService(std::string instanceId, Environment env)
    : instanceId_(std::move(instanceId)), env_(std::move(env)) {}

void IMESettingsService::stop() {
  std::lock_guard lock(stateMu_);
  stopped_ = true;
}

Json IMESettingsService::request(const Json& message, const std::set<std::string>& granted,
                                 const base::Context& ctx) {
  std::lock_guard serial(mu_);
  const Json* t = member(message, "t");
  const std::string type = t && t->is_string() ? t->get<std::string>() : "unknown";
  const Json* idField = member(message, "id");
  const std::optional<int64_t> id = idField ? settingsInteger(*idField) : std::nullopt;
  Json answer{{"t", type + ".result"}, {"re", id.value_or(0)}, {"ok", false}, {"instanceId", instanceId_}};
  auto refuse = [&](SettingsFailure f) {
    answer["error"] = std::string(rawValue(f));
    return answer;
  };
  {
    std::lock_guard lock(stateMu_);
    if (stopped_) return refuse(SettingsFailure::notReady);
  }
  const Json* instance = member(message, "instanceId");
  if (!id || *id < 1 || !instance || !instance->is_string() || instance->get<std::string>() != instanceId_)
    return refuse(SettingsFailure::invalidRequest);
  if (!granted.contains(std::string(capabilityOf(type)))) return refuse(SettingsFailure::unsupportedCapability);
  auto allowed = allowedKeys().find(type);
  if (allowed == allowedKeys().end()) return refuse(SettingsFailure::invalidRequest);
  for (const auto& [key, _] : message.items()) {
    if (key == "t" || key == "id" || key == "instanceId") continue;
    if (!allowed->second.contains(key)) return refuse(SettingsFailure::invalidRequest);
  }
  if (type != "ime.runtime.get") return refuse(SettingsFailure::notReady);
  std::optional<RuntimeObservation> seen = env_.observe ? env_.observe(ctx) : std::nullopt;
  if (!seen) return refuse(ctx.done() ? SettingsFailure::notReady : SettingsFailure::readFailed);
  answer["ok"] = true;
  answer["runtime"] =
      Json{{"engine", seen->engine}, {"sourceEnabled", seen->sourceEnabled}, {"maintenanceBusy", seen->maintenanceBusy}};
  return answer;
}

IMESettingsSocket::IMESettingsSocket(std::string path, IMESettingsService& service, support::LogSink& log,
                                     std::chrono::milliseconds lineWait)
    : path_(std::move(path)), service_(service), log_(log), lineWait_(lineWait) {}

IMESettingsSocket::~IMESettingsSocket() { stop(); }

bool IMESettingsSocket::start() {
  std::lock_guard lock(mu_);
  if (stopped_ || started_) return false;
  started_ = true;
  const std::string dir = path_.substr(0, path_.rfind('/'));
  base::Result<base::UnixListener> made = base::fail("settings folder is not private");
  if (base::ensure_private_dir(dir))
    made = base::UnixListener::listen(path_, base::ListenOptions{.remove_only_stale_socket = true,
                                                                  .backlog = kSettingsMaxConnections});
  if (!made) {
    log_.line("ime_settings unavailable");
    return false;
  }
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
    reap();
    if (stopped_ || connections_.size() >= kSettingsMaxConnections) continue;  // closed by `fd` going out of scope
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(lineWait_).count();
    timeval tv{.tv_sec = static_cast<time_t>(wait / 1'000'000), .tv_usec = static_cast<suseconds_t>(wait % 1'000'000)};
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Connection& c = connections_.emplace_back();
    c.thread = std::thread([this, &c, owned = std::make_shared<base::UniqueFd>(std::move(*fd))] {
      serve(owned->get());
      owned->reset();
      c.ended = true;
    });
  }
}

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
    auto line = reader.read_line(conn.with_timeout(lineWait_));
    if (!line) return;
    auto message = base::parse_strict(*line);
    if (!message || !message->is_object()) return;
    const Json* t = member(*message, "t");
    Json answer;
    if (t && t->is_string() && t->get<std::string>() == "hello") {
      if (granted) return;
      auto grant = helloGrant(*message);
      if (!grant) return;
      granted = std::move(*grant);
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
  if (acceptor_.joinable()) acceptor_.join();
  std::list<Connection> ending;
  {
    std::lock_guard lock(mu_);
    ending.splice(ending.end(), connections_);
  }
  for (auto& c : ending) c.thread.join();
  if (listener_) listener_->close();
  listener_.reset();
  service_.stop();
}

}  // namespace quornell::im::settings
