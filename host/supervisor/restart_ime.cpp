/*
 * Prepares the restart of the installed input method: it finds the bundles on disk, refuses when
 * one is not the expected one, and hands back an object that can stop, start and query them. Two
 * callbacks do the work later: one opens the bundle, the other asks a running instance for its
 * state.
 */
#include "host/supervisor/restart_ime.h"

#include <sys/stat.h>
#include <unistd.h>

#include "host/platform/open_bundle.h"
#include "host/setupchecks/checks.h"

namespace quornell::supervisor {
namespace {

// lstat does not follow links, so even a dangling link counts as present and must pass the
// identity check.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The type is tested as well, because a folder can also pass X_OK.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool textAmong(const base::Json& body, const char* key, std::initializer_list<const char*> allowed) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return false;
  for (auto a : allowed)
    if (it->get<std::string>() == a) return true;
  return false;
}

}  // namespace

imeprocs::Outcome<std::shared_ptr<imeprocs::InputMethodRestart>> prepareInputMethodRestart(
    const imeinstall::Locations& at, const std::string& runDir) {
  std::vector<std::string> kept;
  for (const auto* place : {&at.dest, &at.legacy})
    if (exists(*place)) kept.push_back(*place);
  // Neither value nor failure: there is no input method to restart, which is no error.
  if (kept.empty()) return {};
  for (const auto& bundle : kept) {
    if (!imeinstall::isOurs(bundle) || !executableFile(bundle + "/" + imeinstall::kExecutable))
      return {.value = std::nullopt, .failure = imeprocs::Failure::identity};
  }
  // The regular place is looked at first, so it wins when both copies exist.
  std::string target = kept.front();
  auto launch = [target] {
    // Checked again, because the bundle may have changed between preparing and launching.
    if (!imeinstall::isOurs(target) || !executableFile(target + "/" + imeinstall::kExecutable)) return false;
    return !hostplatform::openBundle(target, {}).has_value();
  };
  auto responds = [runDir](const imeprocs::Instance& instance) {
    auto answer = setupchecks::capabilityQuery(runDir, {.socket = "ime-settings.sock",
                                                        .capability = "ime.runtime",
                                                        .message = "ime.runtime.get",
                                                        .field = "runtime",
                                                        .expectedPeerPID = instance.pid});
    if (!answer || !answer->body.is_object()) return false;
    const auto& b = answer->body;
    auto busy = b.find("maintenanceBusy");
    // An engine that reports "failed" still counts as responding: the question is whether this
    // process answers in the known form.
    return textAmong(b, "engine", {"ready", "starting", "failed"}) &&
           textAmong(b, "sourceEnabled", {"yes", "no", "unknown"}) && busy != b.end() && busy->is_boolean();
  };
  return imeprocs::InputMethodRestart::make(imeprocs::system({at.dest, at.legacy}, imeinstall::kBundleID), launch,
                                            responds);
}

}  // namespace quornell::supervisor
