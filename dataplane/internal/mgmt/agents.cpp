// The agent product operations of a Manager: the agentsetup functions over its root and executable, with
// the discovery of this process's home folder, search path and environment.
#include "dataplane/internal/mgmt/manager.h"

#include <utility>

namespace quornell::mgmt {

namespace {

// `op` over the agent setup of `m`, or the error of finding the user's home folder.
template <class Op>
auto overAgentSetup(const Manager& m, Op op) -> decltype(op(std::declval<const agentsetup::Setup&>())) {
  auto setup = m.agentSetup();
  if (!setup) return base::fail(setup.error());
  return op(*setup);
}

}  // namespace

base::Result<agentsetup::Setup> Manager::agentSetup() const {
  auto discover = agentsetup::SystemDiscoverOptions();
  if (!discover) return base::fail(discover.error());
  return agentsetup::Setup{.root = Root, .sync_binary = SyncBinary, .discover = std::move(*discover)};
}

base::Result<std::vector<agentsetup::Target>> Manager::agentTargets() const {
  return overAgentSetup(*this, [](const agentsetup::Setup& s) { return agentsetup::Discover(s.discover); });
}

base::Result<std::string> Manager::mcpSource() const {
  return agentsetup::mcpSource(agentsetup::Setup{.root = Root, .sync_binary = SyncBinary});
}

base::Result<std::vector<agentsetup::AgentClient>> Manager::Agents() const {
  return overAgentSetup(*this, [](const agentsetup::Setup& s) { return agentsetup::Agents(s); });
}

base::Result<agentsetup::AgentPlan> Manager::PlanAgents(const std::vector<std::string>& ids, bool remove) const {
  return overAgentSetup(*this, [&](const agentsetup::Setup& s) { return agentsetup::PlanAgents(s, ids, remove); });
}

AgentResults Manager::ApplyAgents(const base::Context& ctx, const std::vector<std::string>& ids, bool remove) const {
  AgentResults out;
  auto applied = overAgentSetup(
      *this, [&](const agentsetup::Setup& s) { return agentsetup::ApplyAgents(ctx, s, ids, remove); });
  if (!applied) {
    out.status = base::fail(applied.error());
    return out;
  }
  out.results = std::move(applied->results);
  if (applied->ended) out.status = base::fail(*applied->ended);
  return out;
}

base::Result<std::vector<agentsetup::LegacyClient>> Manager::LegacyClients() const {
  return overAgentSetup(*this, [](const agentsetup::Setup& s) { return agentsetup::LegacyClients(s); });
}

base::Result<std::vector<agentsetup::AgentResult>> Manager::RemoveLegacyClients(
    const std::vector<std::string>& ids) const {
  return overAgentSetup(*this, [&](const agentsetup::Setup& s) { return agentsetup::RemoveLegacyClients(s, ids); });
}

}  // namespace quornell::mgmt
