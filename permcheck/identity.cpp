#include "permcheck/identity.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string_view>

#include "host/platform/plist.h"

namespace quornell::permcheck {

namespace {

constexpr size_t kPathBuffer = 4096;
constexpr std::string_view kBundleTail = ".app/Contents/MacOS/";

}  // namespace

std::string processPath(pid_t pid) {
  std::string link = pid == ::getpid() ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
  char buf[kPathBuffer];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return "";  // a full buffer may hold a cut path
  return std::string(buf, size_t(n));
}

std::string bundleIdOf(const std::string& exe) {
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "";
  std::string_view folder = std::string_view(exe).substr(0, slash + 1);
  if (!folder.ends_with(kBundleTail)) return "";
  std::string_view bundle = folder.substr(0, folder.size() - kBundleTail.size() + 4);  // up to ".app"
  if (bundle.size() <= 4 || bundle[bundle.size() - 5] == '/') return "";            // no name before ".app"
  return hostplatform::bundleIdentifier(std::string(bundle)).value_or("");
}

pid_t responsiblePidOf(pid_t pid) {
  using Lookup = pid_t (*)(pid_t);
  void* symbol = ::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid");
  if (!symbol) return -1;
  return reinterpret_cast<Lookup>(symbol)(pid);
}

Identity identity() {
  Identity id;
  id.pid = ::getpid();
  id.ppid = ::getppid();
  id.exe = processPath(id.pid);
  id.bundleId = bundleIdOf(id.exe);
  id.responsiblePid = responsiblePidOf(id.pid);
  if (id.responsiblePid > 0) id.responsibleExe = processPath(id.responsiblePid);
  return id;
}

}  // namespace quornell::permcheck
