#include "input-method/app/host_link.h"

#include <sys/stat.h>

#include "shared/base/context.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"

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
  const int64_t deadline = intent.issuedAt + 3000;
  base::UniqueFd fd;
  while (clock_.raw_mono_ms() - intent.issuedAt <= 2999) {
    auto ctx = base::Context::background().with_timeout(std::chrono::milliseconds(200));
    auto conn = base::unix_connect(socket_, ctx);
    if (conn) {
      fd = std::move(*conn);
      break;
    }
    (void)base::Context::background().wait_for(std::chrono::milliseconds(50));
  }
  if (!fd) return false;
  const int64_t left = deadline - clock_.raw_mono_ms();
  if (left <= 0) return false;
  auto ctx = base::Context::background().with_timeout(std::chrono::milliseconds(left));
  base::Json hello{{"t", "hello"}, {"id", 1}, {"caps", base::Json::array({"host.settings"})}, {"instanceId", instanceId_}};
  base::Json open{{"t", "host.settings.open"}, {"id", 2}, {"requestId", intent.requestId}, {"page", "input-method"},
                  {"issuedAtMillis", intent.issuedAt}};
  if (!base::write_line(fd.get(), base::write_canonical(hello), ctx)) return false;
  base::LineReader reader(fd.get(), 65536);
  auto ack = reader.read_line(ctx);
  if (!ack) return false;
  if (!base::write_line(fd.get(), base::write_canonical(open), ctx)) return false;
  for (;;) {
    auto line = reader.read_line(ctx);
    if (!line) return false;
    auto msg = base::parse_strict(*line);
    if (!msg || !msg->is_object()) continue;
    if (msg->value("t", "") != "host.settings.open.result") continue;
    auto ok = msg->find("ok");
    auto accepted = msg->find("accepted");
    return ok != msg->end() && *ok == true && accepted != msg->end() && *accepted == true;
  }
}

void HostSettingsNavigation::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  pending_.reset();
}

}  // namespace quornell::im::app
