/*
 * Detects a replacement by comparing the executable's device and inode at construction with those
 * on disk now, then checks that the bundle around it is complete. The lock guards only the claimed
 * flag, so file checks run without it and may overlap; a claim therefore reads the flag again
 * before setting it.
 */
#include "host/bundlewatch/watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include "host/platform/plist.h"

namespace quornell::bundlewatch {
namespace {

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<ExecutableFileIdentity> statIdentity(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return ExecutableFileIdentity{.dev = static_cast<int32_t>(st.st_dev), .ino = static_cast<uint64_t>(st.st_ino)};
}

BundleReplacementWatcher::BundleReplacementWatcher(std::string bundlePath, std::string executablePath)
    : bundlePath_(std::move(bundlePath)),
      executablePath_(std::move(executablePath)),
      initialIdentity_(statIdentity(executablePath_)) {}

std::optional<ExecutableFileIdentity> BundleReplacementWatcher::replacementReady() {
  {
    std::lock_guard g(lock_);
    if (handoffTriggered_) return std::nullopt;
  }
  // Trailing slashes are dropped only for the suffix test, so "/x/Quornell.app//" still counts as
  // a bundle.
  std::string_view b = bundlePath_;
  while (b.size() > 1 && b.back() == '/') b.remove_suffix(1);
  if (!b.ends_with(".app") || !initialIdentity_) return std::nullopt;
  auto now = statIdentity(executablePath_);
  // A file that is absent for the moment, as in the middle of an install, is not a replacement; a
  // later call can still succeed.
  if (!now || *now == *initialIdentity_) return std::nullopt;
  auto id = hostplatform::bundleIdentifier(bundlePath_);
  if (!id || *id != kAppIdentifier) return std::nullopt;
  for (const char* inside : {"Contents/Helpers/quornell-assistant",
                             "Contents/Helpers/Quornell Screen.app/Contents/MacOS/quornell-screen-helper",
                             "Contents/Helpers/Quornell Settings.app/Contents/MacOS/quornell-sync"}) {
    if (!executableFile(bundlePath_ + "/" + inside)) return std::nullopt;
  }
  return now;
}

std::optional<ExecutableFileIdentity> BundleReplacementWatcher::claimHandoff() {
  auto ready = replacementReady();
  if (!ready) return std::nullopt;
  std::lock_guard g(lock_);
  // Two threads can both have found the bundle ready; without this second look both would claim
  // it.
  if (handoffTriggered_) return std::nullopt;
  handoffTriggered_ = true;
  return ready;
}

}  // namespace quornell::bundlewatch
