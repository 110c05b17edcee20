/*
 * Asks the operating system for the executable's path and the account's home folder, giving an
 * empty string on failure.
 */
#include "host/platform/bundle.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace quornell::hostplatform {

const std::string& executablePath() {
  static const std::string path = [] {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink adds no terminating zero, so the length must come from n.
    return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
  }();
  return path;
}

std::string accountHome() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return "";
  return pw.pw_dir;
}

}  // namespace quornell::hostplatform
