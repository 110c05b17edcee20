// The readiness report of "admin.readiness.get": what the service needs to draft, how old each observation
// is, and why it is not ready.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "assistant/internal/admin/server.h"
#include "assistant/internal/dataplanectl/records.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::config {
struct Config;
class Store;
}  // namespace quornell::config

namespace quornell::admin {

struct ConnectionsReading {
  bool imeOnline = false;
  bool screenOnline = false;
  std::string screenPermission = "unknown";
  uint64_t revision = 0;
};

struct EventsReading {
  std::string state;
  std::string storeId;
  base::Time observed = base::Time::zero();  // zero before the first poll
};

struct MCPReading {
  std::string state;
  base::Time observed = base::Time::zero();
  uint64_t generation = 0;
};

struct AgentReading {
  AgentStatus status;
  base::Time observed = base::Time::zero();  // zero: not checked for these settings
};

// The inputs of the report, bound by start-up. Every callback may be absent (its part keeps its starting
// value). Each reads from its owner under the owner's lock; Get runs on the caller's task and only reads.
class ReadinessSource {
 public:
  std::function<base::Result<dataplanectl::GenerationCoverage>(const base::Context&)> Coverage;
  const config::Store* Cfg = nullptr;
  std::function<ConnectionsReading()> Connections;
  std::function<EventsReading()> Events;
  std::function<MCPReading()> MCP;
  std::function<AgentReading(const config::Config&, bool usable)> Agent;
  std::function<base::Result<std::optional<dataplanectl::Readiness>>(const base::Context&)> Data;
  std::function<base::Time()> Now;  // the wall clock; the system's when absent

  // The report as its JSON record. Never fails: every problem becomes a reason code. `source` may be null.
  static base::Json Get(const ReadinessSource* source, const base::Context& ctx, const std::string& instance_id);
};

}  // namespace quornell::admin
