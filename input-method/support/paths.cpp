/*
 * Derives the fixed locations from home by joining strings, which touches no file, and creates the
 * private folders in a separate step. The bundled data is found from the running executable
 * instead of home.
 */
#include "input-method/support/paths.h"

#include <unistd.h>

#include <array>

#include "shared/base/files.h"

namespace quornell::im::support {
namespace {

constexpr std::string_view kRimeLogName = "rime";

}  // namespace

Paths::Paths() : home(base::home_dir()) {}

std::string Paths::userData() const { return base::join_path(home, "Library/Application Support/quornell/rime"); }
std::string Paths::logDir() const { return base::join_path(home, "Library/Logs/quornell"); }
std::string Paths::rimeLogDir() const { return base::join_path(logDir(), kRimeLogName); }
std::string Paths::socket() const {
  return base::join_path(home, "Library/Application Support/quornell/run/ime.sock");
}
std::string Paths::launchMarker() const { return base::join_path(userData(), ".quornell-launch"); }
std::string Paths::logFile() const { return base::join_path(logDir(), "input-method.log"); }

bool Paths::ensurePrivateDir(const std::string& folder, std::string_view below) {
  return base::open_private_dir(folder, below).has_value();
}

void Paths::prepareEngineDirs() const {
  ensurePrivateDir(userData());
  // The log folder is passed as the folder and "rime" as the part below, so logDir itself is
  // checked before anything is made inside it.
  ensurePrivateDir(logDir(), kRimeLogName);
}

std::string bundledRimeDir() {
  std::array<char, 4096> buf{};
  // readlink() adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  const std::string exe(buf.data(), size_t(n));
  // The first step drops the program name and the second its folder: "/opt/q/bin/ime" gives
  // "/opt/q".
  const std::string prefix = base::dir_name(base::dir_name(exe));
  return base::join_path(prefix, "share/quornell-input-method/rime");
}

}  // namespace quornell::im::support
