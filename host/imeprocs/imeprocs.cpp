/*
 * Ends processes with SIGTERM and then SIGKILL, and brings a replacement up at most once. The
 * logic reaches the system only through an Environment, which system() fills with real calls and a
 * test can script. Doubt travels as an empty optional: remaining() returns none when a process
 * cannot be identified, and its callers turn that into failure. A restart runs make, stop, start
 * and then ready, which may be polled; the list taken in make is both what stop() ends and what
 * replacements() must no longer find.
 */
#include "host/imeprocs/imeprocs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "host/platform/plist.h"

namespace quornell::imeprocs {
namespace {

using Kind = Observation::Kind;

// An empty list means that all have ended, none that it cannot be told. A pid now showing another
// start time, say 200 instead of 100, gives none rather than counting as ended.
std::optional<std::vector<Instance>> remaining(const std::vector<Instance>& instances, const Environment& env) {
  std::vector<Instance> kept;
  for (const auto& i : instances) {
    auto o = env.observe(i.pid);
    if (o.kind == Kind::exited) continue;
    if (o.kind == Kind::unknown || !(o.instance == i)) return std::nullopt;
    kept.push_back(i);
  }
  return kept;
}

// Looks at each process again right before its signal, which keeps the time in which its pid could
// change hands short.
bool signalAll(const std::vector<Instance>& instances, int sig, const Environment& env) {
  for (const auto& i : instances) {
    auto still = remaining({i}, env);
    if (!still) return false;
    if (still->empty()) continue;
    // A send can fail because the process ended just after the look; the second observation tells
    // that from a signal that was refused.
    if (!env.send(i.pid, sig) && env.observe(i.pid).kind != Kind::exited) return false;
  }
  return true;
}

// Polls until every instance is gone (true), the limit passes (none: still some), or one cannot be
// observed with certainty (false).
std::optional<bool> waitGone(std::vector<Instance>& instances, double limit, const Environment& env) {
  double t0 = env.now();
  while (true) {
    auto left = remaining(instances, env);
    if (!left) return false;
    if (left->empty()) return true;
    // Narrows the caller's list, so after a timeout it holds just the survivors that SIGKILL is
    // meant for.
    instances = *left;
    double now = env.now();
    if (now >= t0 + limit) return std::nullopt;
    // The last pause is cut to the time left: at 2.95 s of a 3 s limit it is 0.05 s.
    env.wait(std::min(t0 + limit - now, 0.1));
  }
}

// Works on the text alone, "/a/./b" becoming "/a/b", and does not resolve links. Table keys and
// looked-up paths must both pass through it to match.
std::string standardised(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

bool retire(const std::vector<Instance>& instances, const Environment& env) {
  if (!signalAll(instances, SIGTERM, env)) return false;
  auto left = instances;
  auto gone = waitGone(left, kTermWait, env);
  // Both true and false are final here; only a timeout goes on to SIGKILL.
  if (gone) return *gone;
  if (!signalAll(left, SIGKILL, env)) return false;
  gone = waitGone(left, kKillWait, env);
  return gone.value_or(false);
}

bool stop(const Environment& env) {
  auto first = env.snapshot();
  if (!first || !retire(*first, env)) return false;
  // Catches a process that started while the first ones were ending. It is not ended in turn but
  // makes the stop fail.
  auto second = env.snapshot();
  return second && second->empty();
}

Environment system(const std::vector<std::string>& apps, const std::string& bundleID) {
  // Shared because the lambdas below are copied into the Environment and outlive this call.
  auto table = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& app : apps) (*table)[standardised(app + "/Contents/MacOS/Quornell")] = app;
  uid_t me = ::getuid();
  // A process of one of the bundles must be ours and come from a bundle that carries the identifier.
  auto trusted = [table, bundleID, me](const Instance& i) -> std::optional<bool> {
    auto it = table->find(standardised(i.executable));
    if (it == table->end()) return false;  // not the input method
    if (i.uid != me || hostplatform::bundleIdentifier(it->second) != bundleID) return std::nullopt;
    return true;
  };
  Environment env;
  env.snapshot = [trusted, me]() -> std::optional<std::vector<Instance>> {
    auto pids = hostplatform::listUserProcesses(me);
    if (!pids) return std::nullopt;
    std::set<pid_t> seen;
    std::vector<Instance> out;
    for (pid_t pid : *pids) {
      if (pid <= 0 || !seen.insert(pid).second) continue;
      auto o = hostplatform::inspectProcess(pid);
      if (o.kind == Kind::exited) continue;
      // One doubtful process voids the whole list; leaving it out could let stop() report success
      // while it still runs.
      if (o.kind == Kind::unknown) return std::nullopt;
      auto ours = trusted(o.instance);
      if (!ours) return std::nullopt;
      if (*ours) out.push_back(o.instance);
    }
    return out;
  };
  env.observe = [trusted](pid_t pid) {
    auto o = hostplatform::inspectProcess(pid);
    // This tests whether trusted() gave an answer, not whether the answer is true. An unrelated
    // program on the pid passes as running, and remaining() then rejects it because its Instance
    // differs.
    if (o.kind == Kind::running && !trusted(o.instance)) return Observation::unknown();
    return o;
  };
  // The guard matters because kill() takes 0 and negative numbers as process groups or as every
  // process it may signal.
  env.send = [](pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; };
  env.now = [] { return hostplatform::uptimeSeconds(); };
  env.wait = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
  return env;
}

const char* failureText(Failure f) {
  switch (f) {
    case Failure::identity: return "input_method_identity_failed";
    case Failure::stop: return "input_method_stop_failed";
    case Failure::start: return "input_method_start_failed";
  }
  return "";
}

// Goes through failureText(), so a new Failure has to be added to this list as well as to the
// switch.
std::optional<Failure> failureOf(const std::string& text) {
  for (auto f : {Failure::identity, Failure::stop, Failure::start}) {
    if (text == failureText(f)) return f;
  }
  return std::nullopt;
}

InputMethodRestart::InputMethodRestart(Environment env, std::vector<Instance> original, std::function<bool()> launch,
                                       std::function<bool(const Instance&)> responds)
    : env_(std::move(env)), original_(std::move(original)), launch_(std::move(launch)), responds_(std::move(responds)) {}

Outcome<std::shared_ptr<InputMethodRestart>> InputMethodRestart::make(Environment env, std::function<bool()> launch,
                                                                     std::function<bool(const Instance&)> responds) {
  auto original = env.snapshot();
  // An empty list is no failure: stop() then succeeds without sending a signal.
  if (!original) return {.value = std::nullopt, .failure = Failure::identity};
  return {.value = std::make_shared<InputMethodRestart>(std::move(env), std::move(*original), std::move(launch),
                                                        std::move(responds)),
          .failure = std::nullopt};
}

std::optional<std::vector<Instance>> InputMethodRestart::replacements() {
  auto now = env_.snapshot();
  if (!now) return std::nullopt;
  for (const auto& i : *now) {
    // An original that is still listed would pass for a replacement, so it makes the answer none.
    if (std::find(original_.begin(), original_.end(), i) != original_.end()) return std::nullopt;
  }
  return now;
}

std::optional<Failure> InputMethodRestart::stop() {
  if (!retire(original_, env_)) return Failure::stop;
  stopped_ = true;
  return std::nullopt;
}

std::optional<Failure> InputMethodRestart::start() {
  if (!stopped_ || started_) return Failure::start;
  auto fresh = replacements();
  if (!fresh) return Failure::start;
  // Set before the launch, so a failed launch is not repeated. The returns above leave it unset,
  // and start() can be called again after them.
  started_ = true;
  // A replacement that came up by itself is accepted without launching another.
  if (!fresh->empty()) return std::nullopt;
  return launch_ && launch_() ? std::nullopt : std::optional(Failure::start);
}

bool InputMethodRestart::ready() {
  if (!started_) return false;
  auto fresh = replacements();
  if (!fresh || fresh->empty()) return false;
  for (const auto& i : *fresh) {
    if (!responds_ || !responds_(i)) return false;
    // Looks again after the answer, since the process may have ended or its pid been reused in the
    // meantime.
    auto o = env_.observe(i.pid);
    if (o.kind != Kind::running || !(o.instance == i)) return false;
  }
  return true;
}

}  // namespace quornell::imeprocs
