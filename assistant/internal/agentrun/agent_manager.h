// The agent manager over the configuration store: it keeps the one runner that matches the agent section
// and the generation provider, rebuilds and re-checks it on a worker task whenever those settings change,
// watches it for drift every 3 s, and admits one run at a time, draft or group.
//
//   auto agent = agentrun::NewManager(root, store, {.state_dir = dir, .mcp_path = mcp, .data_root = root});
//   store->Subscribe([&] { agent->Refresh(); });
//   ... agent->Run(ctx, provider, request) ...
//   agent->Close();                                  // at shutdown; waits for a run in progress
//
// Statuses set here: "not_checked", "checking", "config_unusable", "not_configured",
// "provider_unavailable", the check reasons, "tool_violation" (final until restart), "closed" and the
// observation's "isolation_failed". Lock order: the manager's lock before a runner's.
#pragma once

#include <functional>
#include <memory>

#include "assistant/internal/agentrun/manager.h"
#include "assistant/internal/agentrun/runner.h"
#include "assistant/internal/config/config.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::config {
class Store;
}  // namespace quornell::config

namespace quornell::agentrun {

// The settings a runner is built for, compared field by field.
struct settings {
  config::Agent Agent;
  config::Provider Provider;  // the generation provider, or an empty record
  bool Usable = false;
  bool operator==(const settings&) const = default;
};

// Settings from a configuration; `base`'s agent paths replace the configuration's when both are set.
settings settingsOf(const config::Config& cfg, bool usable, const Options& base);

using runnerFactory = std::function<base::Result<std::unique_ptr<managedRunner>>(const Options&)>;

// The manager with the runner constructor as factory, on the system clock.
std::unique_ptr<Manager> NewManager(const base::Context& ctx, config::Store* store, Options base);
// With a factory and a clock of the caller's (tests). `store` outlives the manager.
std::unique_ptr<Manager> newManager(const base::Context& ctx, config::Store* store, Options base,
                                    runnerFactory factory, base::Clock& clock);

}  // namespace quornell::agentrun
