// The configuration patch of "admin.config.set": whole sections of config.json, merged into the stored
// configuration by the store's update.
#pragma once

#include <string_view>

#include "assistant/internal/config/config.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::config {
class Store;
}

namespace quornell::admin {

// The provider the cloud account owns; a patch can neither create, change nor remove it.
inline constexpr std::string_view kOfficialProviderID = "quornell-official";

struct Patch {
  config::Config sections;  // the sections as the configuration's own readers decoded them
  base::Json doc;           // the patch as sent, for telling which sections it carries
  bool has(std::string_view key) const;
};

// The patch's reader: the thirteen section keys only, each section read by the configuration's own record
// reader (unknown keys refused at every depth). Errors read "invalid config patch: ...".
base::Result<Patch> DecodePatch(const base::Json& value);

// Merges `patch` into `cfg` section by section; the first refusal stops it.
base::Status Apply(config::Config& cfg, const Patch& patch);

// "admin.config.set" after the line check: the managed-agent rule, the store's update with Apply, and the
// masked configuration after it. Errors carry the answer's code as their text.
base::Result<base::Json> ApplyPatch(config::Store& store, const base::Json& value, bool managed_agent);

// The error code of a failed configuration update: "save_result_unknown", "config_unusable" or "rejected".
std::string UpdateErrorCode(const base::Error& err);

}  // namespace quornell::admin
