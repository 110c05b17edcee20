#include "input-method/app/host_link.h"

#include <sys/stat.h>

#include <algorithm>

#include "input-method/settings/settings_socket.h"
#include "shared/base/context.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"
#include "input-method/settings/settings_service.h"
#include "input-method/settings/settings_wire.h"

namespace quornell::im::app {

base::Result<std::string> newUUID() { return base::random_uuid(); }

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

struct HostSettingsNavigation::State {
  struct Intent {
    std::string requestId;
    int64_t issuedAtMillis = 0;
  };

  State(std::string path, support::Poster& main, base::SerialQueue& utility, const base::Clock& clock)
      // Empty when the random source failed: every request is then refused at once (see open).
      : path(std::move(path)),
        main(main),
        utility(utility),
        clock(clock),
        clientInstance(newUUID().value_or("")) {}

  void deliver(const std::shared_ptr<State>& self);
  void finish(const std::shared_ptr<State>& self, const std::optional<std::string>& expected, bool force);
  bool aged(const Intent& intent) const { return clock.raw_mono_ms() - intent.issuedAtMillis > budgetMillis; }
  bool isStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  // A deadline on `clock` as a deadline of the wire, which reads the system's raw monotonic clock.
  int64_t wireDeadline(int64_t deadline) const {
    return base::system_clock().raw_mono_ms() + std::max<int64_t>(deadline - clock.raw_mono_ms(), 0);
  }
  // A moment on `clock` as a reading of the system's raw monotonic clock, the one the host compares it with.
  int64_t onSystemClock(int64_t at) const {
    const base::Clock& system = base::system_clock();
    if (&clock == &system) return at;
    return system.raw_mono_ms() - (clock.raw_mono_ms() - at);
  }

  const std::string path;
  support::Poster& main;
  base::SerialQueue& utility;
  const base::Clock& clock;
  const std::string clientInstance;
  const base::Context ended = base::Context::background().child();  // ends with stop(): cuts a pause short

  std::mutex mu;  // guards the four below
  std::optional<Intent> pending;
  bool running = false;
  bool stopped = false;
  std::function<void(bool)> completion;
};

HostSettingsNavigation::HostSettingsNavigation(std::string hostSocket, support::Poster& main,
                                               base::SerialQueue& utility, const base::Clock& clock)
    : state_(std::make_shared<State>(std::move(hostSocket), main, utility, clock)) {}

HostSettingsNavigation::~HostSettingsNavigation() { stop(); }

void HostSettingsNavigation::open(const Opener& opener, std::function<void(bool)> completion) {
  auto requestId = newUUID();
  State::Intent intent{requestId.value_or(""), state_->clock.raw_mono_ms()};
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    // Without ids of its own the request cannot be told apart from others: it fails.
    if (intent.requestId.empty() || state_->clientInstance.empty()) {
      if (completion) state_->main.post([completion = std::move(completion)] { completion(false); });
      return;
    }
    // The newer request takes over: the earlier completion is dropped without being called.
    state_->pending = std::move(intent);
    state_->completion = std::move(completion);
    if (state_->running) return;  // the delivery under way delivers this one
    state_->running = true;
  }
  opener([weak = std::weak_ptr<State>(state_)](bool started) {
    auto self = weak.lock();
    if (!self) return;
    if (started) {
      self->utility.post([self] { self->deliver(self); });
    } else {
      self->finish(self, std::nullopt, true);
    }
  });
}

void HostSettingsNavigation::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->pending.reset();
    state_->completion = nullptr;
  }
  state_->ended.cancel();
}

// Ends the delivery with false, unless the pending request is no longer `expected` (none and none are the
// same): a newer request then gets its own attempt. `force` ends it in any case.
void HostSettingsNavigation::State::finish(const std::shared_ptr<State>& self,
                                           const std::optional<std::string>& expected, bool force) {
  std::function<void(bool)> done;
  {
    std::lock_guard lock(mu);
    const std::optional<std::string> current = pending ? std::optional(pending->requestId) : std::nullopt;
    if (!force && !stopped && current != expected) {
      utility.post([self] { self->deliver(self); });
      return;
    }
    pending.reset();
    running = false;
    if (!stopped) done = std::move(completion);
    completion = nullptr;
  }
  if (done) main.post([done = std::move(done)] { done(false); });
}

void HostSettingsNavigation::State::deliver(const std::shared_ptr<State>& self) {
  for (;;) {
    Intent intent;
    {
      std::unique_lock lock(mu);
      if (stopped || !pending) {
        lock.unlock();
        return finish(self, std::nullopt, false);
      }
      intent = *pending;
    }
    if (aged(intent)) return finish(self, intent.requestId, false);
    auto connection = settings::SettingsWire::connect(path, connectMillis);
    if (!connection) {
      (void)base::sleep(clock, ended, std::chrono::milliseconds(pauseMillis));
      if (isStopped()) return finish(self, std::nullopt, false);
      continue;  // the next pass checks the age again
    }
    base::UniqueFd fd = std::move(*connection);
    const base::Json hello{
        {"t", "hello"}, {"id", 1}, {"caps", base::Json::array({"host.settings"})}, {"instanceId", clientInstance}};
    if (!settings::SettingsWire::send(hello, fd.get())) return finish(self, intent.requestId, false);
    // The host must grant "host.settings" and name its instance, which the open request repeats.
    auto ack = settings::SettingsWire::read(fd.get(), wireDeadline(intent.issuedAtMillis + answerMillis));
    auto host = ack ? helloAckInstance(*ack) : std::nullopt;
    if (!host) return finish(self, intent.requestId, false);

    Intent sent;
    {
      std::unique_lock lock(mu);
      if (stopped || !pending || aged(*pending)) {
        lock.unlock();
        return finish(self, std::nullopt, false);
      }
      sent = std::move(*pending);  // the latest request, which may be newer than the one this pass began with
      pending.reset();
    }
    const base::Json request{{"t", "host.settings.open"},      {"id", 2},
                             {"instanceId", *host},            {"requestId", sent.requestId},
                             {"page", "input-method"},         {"issuedAtMillis", onSystemClock(sent.issuedAtMillis)}};
    bool accepted = false;
    if (settings::SettingsWire::send(request, fd.get())) {
      auto answer = settings::SettingsWire::read(fd.get(), wireDeadline(clock.raw_mono_ms() + answerMillis));
      accepted = answer && openAccepted(*answer);
    }
    fd.reset();

    std::function<void(bool)> done;
    {
      std::lock_guard lock(mu);
      if (pending) continue;  // a newer request arrived meanwhile: it gets its own pass
      running = false;
      if (!stopped) done = std::move(completion);
      completion = nullptr;
    }
    if (done) main.post([done = std::move(done), accepted] { done(accepted); });
    return;
  }
}

}  // namespace quornell::im::app
