/*
 * Maps failures to their texts and back through one table indexed by the case number, and carries
 * them in a base::Error by its code.
 */
#include "input-method/settings/settings_failure.h"

#include <array>
#include <string>

namespace quornell::im::settings {
namespace {

// The order must match the enum: conflict is case 4 and kRaw[4] is "conflict". A case inserted in
// only one of them shifts the later texts.
constexpr std::array<std::string_view, 13> kRaw{
    "invalid_request", "unsupported_capability", "not_ready", "busy",
    "conflict",        "unsafe_path",            "unsupported_config", "read_failed",
    "save_failed",     "deploy_failed",          "apply_mismatch",     "wait_timeout",
    "operation_unknown",
};

}  // namespace

std::string_view rawValue(SettingsFailure failure) { return kRaw[size_t(failure)]; }

std::optional<SettingsFailure> settingsFailure(std::string_view raw) {
  for (size_t i = 0; i < kRaw.size(); ++i) {
    if (kRaw[i] == raw) return SettingsFailure(i);
  }
  return std::nullopt;
}

base::Error settingsError(SettingsFailure failure) {
  const std::string raw(rawValue(failure));
  return base::Error(raw, raw);
}

std::optional<SettingsFailure> settingsFailure(const base::Error& err) { return settingsFailure(err.code()); }

}  // namespace quornell::im::settings
