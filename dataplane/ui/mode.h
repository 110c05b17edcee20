// The settings app's mode and where its executable lies.
#pragma once

#include <string>

namespace quornell::ui {

// The application name, window title and the product of the page's host answer.
inline constexpr const char* kProductName = "Quornell";

// Managed mode: started by the host, which sets QUORNELL_UI_MANAGED_BY to exactly "quornell". Read from
// the environment at every call; nothing caches it.
bool managedMode();

// The host application bundle this executable lies in (its helpers folder), or "" when it lies elsewhere.
std::string enclosingHostBundle();
// The same for a given executable path; a relative path is taken from `workingDir`.
std::string enclosingHostBundle(const std::string& executable, const std::string& workingDir);

}  // namespace quornell::ui
