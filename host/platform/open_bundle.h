// Opening an application bundle as a new instance: its Contents/MacOS/<CFBundleExecutable> started in a
// session of its own, with this process's environment plus `env`, no arguments, standard streams to the
// null device. The opened program outlives the opener. An entry of `env` without "=" removes that
// variable.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quornell::hostplatform {

// None when started (its process id in `pid`), else a description of the failure.
std::optional<std::string> openBundle(const std::string& bundle, const std::vector<std::string>& env,
                                      int* pid = nullptr);

}  // namespace quornell::hostplatform
