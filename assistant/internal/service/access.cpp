/*
 * Turns one yes-or-no question into ordered side effects: the new answer is recorded first, then
 * the targets run, all under one mutex.
 */
#include "assistant/internal/service/access.h"

#include <utility>

namespace quornell::service {

AccessGate::AccessGate(AccessTargets targets) : targets_(std::move(targets)) {}

void AccessGate::Init() {
  std::lock_guard lock(mu_);
  allowed_ = targets_.allowed ? targets_.allowed() : false;
}

void AccessGate::Evaluate(bool config_changed) {
  // mu_ is not recursive and stays held through the targets, so a target must not call back into
  // this gate's Init, Evaluate or Allowed.
  std::lock_guard lock(mu_);
  const bool now = targets_.allowed ? targets_.allowed() : false;
  if (now != allowed_) {
    allowed_ = now;
    if (targets_.set_links) targets_.set_links(now);
    if (!now && targets_.on_lost) targets_.on_lost();
    config_changed = true;
  }
  if (config_changed && targets_.on_config_changed) targets_.on_config_changed();
}

bool AccessGate::Allowed() const {
  std::lock_guard lock(mu_);
  return allowed_;
}

void AccessGate::Run(const base::Context& ctx, const base::Clock& clock, std::chrono::nanoseconds interval) {
  while (base::sleep(clock, ctx, interval)) Evaluate(false);
}

}  // namespace quornell::service
