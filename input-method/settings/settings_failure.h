// The settings subsystem's failures. The raw value is the failure's whole text and its wire code.
#pragma once

#include <optional>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::im::settings {

enum class SettingsFailure {
  invalidRequest,
  unsupportedCapability,
  notReady,
  busy,
  conflict,
  unsafePath,
  unsupportedConfig,
  readFailed,
  saveFailed,
  deployFailed,
  applyMismatch,
  waitTimeout,
  operationUnknown,
};

// "invalid_request", "unsupported_capability", ... in case order.
std::string_view rawValue(SettingsFailure failure);
// The failure of a raw value; none for any other text.
std::optional<SettingsFailure> settingsFailure(std::string_view raw);
// An Error whose text and code are the raw value.
base::Error settingsError(SettingsFailure failure);
inline std::unexpected<base::Error> fail(SettingsFailure failure) { return base::fail(settingsError(failure)); }
// The failure an Error carries as its code, if any.
std::optional<SettingsFailure> settingsFailure(const base::Error& err);

}  // namespace quornell::im::settings
