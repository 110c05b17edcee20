/*
 * Tells whether the environment marks the process as managed, and which application bundle
 * encloses its executable. The bundle search works on path text alone; the overload without
 * arguments feeds it the running executable's path and the current directory.
 */
#include "dataplane/ui/mode.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quornell::ui {

bool managedMode() {
  const char* by = std::getenv("QUORNELL_UI_MANAGED_BY");
  return by != nullptr && std::string_view(by) == "quornell";
}

std::string enclosingHostBundle(const std::string& executable, const std::string& workingDir) {
  if (executable.empty()) return {};
  std::string path = executable;
  if (path.front() != '/') {
    if (path.starts_with("./")) path.erase(0, 2);
    path = workingDir + "/" + path;
  }
  // Doubled slashes and "." parts would otherwise hide the pattern. Symlinks are not resolved.
  path = std::filesystem::path(path).lexically_normal().string();
  constexpr std::string_view kHelpers = "/Contents/Helpers/Quornell Settings.app/Contents/MacOS/";
  size_t at = path.find(kHelpers);
  if (at == std::string::npos || at == 0) return {};
  std::string bundle = path.substr(0, at);
  if (bundle.size() < 4 || !bundle.ends_with(".app")) return {};
  return bundle;
}

std::string enclosingHostBundle() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // The working directory matters only for a relative path, so failing to read it is not fatal.
  return enclosingHostBundle(exe.string(), ec ? std::string() : cwd.string());
}

}  // namespace quornell::ui
