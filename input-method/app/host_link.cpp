#include "input-method/app/host_link.h"

#include <sys/stat.h>

#include "input-method/settings/settings_socket.h"
#include "shared/base/context.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"
#include "input-method/settings/settings_service.h"
#include "input-method/settings/settings_wire.h"

namespace quornell::im::app {

std::string newUUID() {
  auto bytes = base::random_bytes(16);
  std::string b = bytes ? *bytes : std::string(16, '\0');
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(static_cast<unsigned char>(b[i]) >> 4) & 0xF];
    out += hex[static_cast<unsigned char>(b[i]) & 0xF];
  }
  return out;
}

namespace {

// The member `key` of `msg` when it is a text; none for any other type or when it is missing.
const base::Json* textMember(const base::Json& msg, std::string_view key) {
  const base::Json* v = base::find_member(msg, key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

bool isTrue(const base::Json& msg, std::string_view key) {
  const base::Json* v = base::find_member(msg, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool answers(const base::Json& msg, std::string_view type, int64_t id) {
  const base::Json* t = textMember(msg, "t");
  const base::Json* re = base::find_member(msg, "re");
  return t != nullptr && t->get_ref<const std::string&>() == type && re != nullptr &&
         settings::settingsInteger(*re) == id && isTrue(msg, "ok");
}

}  // namespace

// The host's instance id from its answer to the hello; none unless the answer is a hello_ack of the
// first request that grants "host.settings".
std::optional<std::string> helloAckInstance(std::string_view line) {
  auto msg = base::parse_strict(line);
  if (!msg) return std::nullopt;
  return helloAckInstance(*msg);
}

std::optional<std::string> helloAckInstance(const base::Json& ack) {
  const base::Json* msg = &ack;
  if (!msg->is_object() || !answers(*msg, "hello_ack", 1)) return std::nullopt;
  const base::Json* instance = textMember(*msg, "instanceId");
  if (instance == nullptr || !settings::isUUIDText(instance->get_ref<const std::string&>())) return std::nullopt;
  const base::Json* caps = base::find_member(*msg, "caps");
  if (caps == nullptr || !caps->is_array()) return std::nullopt;
  bool granted = false;
  for (const base::Json& c : *caps) {
    if (!c.is_string()) return std::nullopt;
    granted = granted || c.get_ref<const std::string&>() == "host.settings";
  }
  if (!granted) return std::nullopt;
  return instance->get<std::string>();
}

bool openAccepted(std::string_view line) {
  auto msg = base::parse_strict(line);
  return msg && openAccepted(*msg);
}

bool openAccepted(const base::Json& msg) {
  return msg.is_object() && answers(msg, "host.settings.open.result", 2) && isTrue(msg, "accepted");
}

std::string_view HostLauncher::rawValue(Result r) {
  switch (r) {
    case Result::throttled: return "throttled";
    case Result::running: return "running";
    case Result::notFound: return "not_found";
    case Result::started: return "started";
    case Result::failed: return "failed";
  }
  return "failed";
}

HostLauncher::HostLauncher(platform::Workspace& workspace, base::SerialQueue& utility, support::LogSink& log,
                           const base::Clock& clock, std::string applications, std::string home)
    : workspace_(workspace),
      utility_(utility),
      log_(log),
      clock_(clock),
      candidates_{applications + "/Quornell.app", home + "/Applications/Quornell.app"} {}

HostLauncher::~HostLauncher() { alive_->store(false); }

std::vector<std::string> HostLauncher::defaultCandidates(const std::string& home) {
  return {"/Applications/Quornell.app", home + "/Applications/Quornell.app"};
}

std::optional<std::string> HostLauncher::locate(
    const std::vector<std::string>& candidates,
    const std::function<std::optional<std::string>(const std::string&)>& bundleID) {
  for (const auto& path : candidates) {
    if (bundleID(path) == kHostBundleID) return path;
  }
  return std::nullopt;
}

void HostLauncher::poke() {
  const auto now = clock_.mono();
  if (lastAttempt_ && now - *lastAttempt_ < std::chrono::duration<double>(minInterval)) {
    if (onResult) onResult(Result::throttled);  // not logged: activations come often
    return;
  }
  lastAttempt_ = now;
  // The task holds no pointer to the launcher: it reports to onResult only while the launcher lives.
  utility_.post([&workspace = workspace_, &log = log_, candidates = candidates_, alive = alive_, notify = onResult] {
    auto report = [&](Result r) {
      if (r != Result::running) log.line("host_launch result=" + std::string(rawValue(r)));
      if (alive->load() && notify) notify(r);
    };
    if (workspace.isRunning(kHostBundleID)) return report(Result::running);
    auto path = locate(candidates, [&](const std::string& p) { return workspace.bundleIdentifier(p); });
    if (!path) return report(Result::notFound);
    report(workspace.openBundle(*path, true) ? Result::started : Result::failed);
  });
}

void HostLauncher::openSettings(std::function<void(Result)> done) {
  utility_.post([&workspace = workspace_, candidates = candidates_, done = std::move(done)] {
    auto path = locate(candidates, [&](const std::string& p) { return workspace.bundleIdentifier(p); });
    if (!path) return done(Result::notFound);
    done(workspace.openBundle(*path, false) ? Result::started : Result::failed);
  });
}

HostSettingsNavigation::HostSettingsNavigation(std::string hostSocket, support::Poster& main,
                                               base::SerialQueue& utility, const base::Clock& clock)
    : socket_(std::move(hostSocket)), main_(main), utility_(utility), clock_(clock), instanceId_(newUUID()) {}

void HostSettingsNavigation::open(const Opener& opener, std::function<void(bool)> completion) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    pending_ = Intent{newUUID(), clock_.raw_mono_ms(), std::move(completion)};
    if (delivering_) return;
    delivering_ = true;
  }
  opener([this](bool ok) {
    if (ok) {
      utility_.post([this] { deliver(); });
      return;
    }
    std::function<void(bool)> done;
    {
      std::lock_guard lock(mu_);
      delivering_ = false;
      if (stopped_ || !pending_) return;
      done = std::move(pending_->completion);
      pending_.reset();
    }
    main_.post([done] { done(false); });
  });
}

void HostSettingsNavigation::deliver() {
  for (;;) {
    Intent intent;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || !pending_) {
        delivering_ = false;
        return;
      }
      intent = std::move(*pending_);
      pending_.reset();
    }
    const bool ok = exchange(intent);
    std::lock_guard lock(mu_);
    if (stopped_) {
      delivering_ = false;
      return;
    }
    if (!pending_) {
      delivering_ = false;
      main_.post([done = intent.completion, ok] { done(ok); });
      return;
    }
    // A newer intent replaced this one while it was delivered: its completion is never called.
  }
}

bool HostSettingsNavigation::exchange(const Intent& intent) {
  base::UniqueFd fd;
  while (clock_.raw_mono_ms() - intent.issuedAt <= 2999) {
    auto conn = settings::SettingsWire::connect(socket_, 200);
    if (conn) {
      fd = std::move(*conn);
      break;
    }
    (void)base::Context::background().wait_for(std::chrono::milliseconds(50));
  }
  if (!fd) return false;
  const base::Json hello{
      {"t", "hello"}, {"id", 1}, {"caps", base::Json::array({"host.settings"})}, {"instanceId", instanceId_}};
  if (!settings::SettingsWire::send(hello, fd.get())) return false;
  // The host's answer must grant "host.settings" and name the host's instance, which the request carries.
  auto ack = settings::SettingsWire::read(fd.get(), intent.issuedAt + 3000);
  if (!ack) return false;
  auto host = helloAckInstance(*ack);
  if (!host || clock_.raw_mono_ms() - intent.issuedAt > 2999) return false;
  const base::Json open{{"t", "host.settings.open"}, {"id", 2},         {"instanceId", *host},
                        {"requestId", intent.requestId}, {"page", "input-method"}, {"issuedAtMillis", intent.issuedAt}};
  if (!settings::SettingsWire::send(open, fd.get())) return false;
  auto answer = settings::SettingsWire::read(fd.get(), clock_.raw_mono_ms() + 3000);
  return answer && openAccepted(*answer);
}

void HostSettingsNavigation::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  pending_.reset();
}

}  // namespace quornell::im::app
