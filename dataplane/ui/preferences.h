// preferences.json: the data root the user chose and the page theme.
//
// Managed mode keeps it in the host's ui folder (the host reads its root as the data root); standalone
// mode in Quornell-UI under the user's configuration folder. The mode is read at every call.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace quornell::ui {

struct Preferences {
  std::string root;   // absolute path, or "" for the default data root
  std::string theme;  // "system", "light" or "dark"
};

inline constexpr size_t kMaxPreferencesFileBytes = 65536;

std::string managedPreferencesPath();
std::string standalonePreferencesPath();
// The path for the current mode.
std::string preferencesPath();

// Never fails: a missing, unreadable, oversized or malformed file gives an empty root and "system"; a root
// that is not absolute becomes empty and an unknown theme "system".
Preferences loadPreferences();
Preferences decodePreferences(const std::string& text);
// The stored form: a compact JSON object, empty fields left out.
std::string encodePreferences(const std::string& root, const std::string& theme);
// Creates the folder (0700) and replaces the file atomically (0600): a reader sees the old or the new
// file, never a torn one, also when the process dies halfway.
base::Status savePreferences(const std::string& root, const std::string& theme);

}  // namespace quornell::ui
