// The access gate: whether the assistant may work at all, and the switching that follows from it.
//
// "Allowed" means a usable configuration and, once the store requires one, an active cloud account. The
// gate keeps the last value it evaluated. Evaluate() reads the value again; when it differs from the
// recorded one it records it, tells the links (the socket server, which tells the controller), and, when
// access was lost, runs the on-lost work (cancel the prewarm job in flight, suspend the MCP client); a
// change of access then counts as a configuration change. A configuration change runs the
// on-configuration-changed work (display settings, the trigger engine, the agent manager).
//
// Evaluate() runs under the gate's own lock, so the 3 s access task and a configuration commit never
// evaluate at the same time; the targets are called under that lock (lock order: the gate's lock before
// the socket server's event lock). The configuration store calls its subscribers after releasing its own
// locks, so Evaluate() may be a subscriber. Every target may be empty.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::service {

inline constexpr std::chrono::seconds kAccessInterval{3};

struct AccessTargets {
  std::function<bool()> allowed;            // the store's AssistantAllowed
  std::function<void(bool)> set_links;      // the socket server's SetAssistantAccess
  std::function<void()> on_lost;            // access went from allowed to refused
  std::function<void()> on_config_changed;  // after a commit, or after a change of access
};

class AccessGate {
 public:
  explicit AccessGate(AccessTargets targets);

  // Records the current value without telling anyone (start-up, right before subscribing).
  void Init();
  // One evaluation; `config_changed` is true when a committed configuration change runs it.
  void Evaluate(bool config_changed);
  // The recorded value.
  bool Allowed() const;

  // Evaluate(false) every `interval` on `clock` until `ctx` ends. Blocks the calling task.
  void Run(const base::Context& ctx, const base::Clock& clock,
           std::chrono::nanoseconds interval = kAccessInterval);

 private:
  AccessTargets targets_;
  mutable std::mutex mu_;
  bool allowed_ = false;  // guarded by mu_
};

}  // namespace quornell::service
