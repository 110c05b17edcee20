// Notices a newer copy of the application installed over the running one: the executable at the same
// path is another file (device and inode) and the bundle at the same path is complete (our identifier,
// the assistant, the screen helper and the data service executables in place). The hand-over is claimed
// at most once per process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quornell::bundlewatch {

struct ExecutableFileIdentity {
  int32_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const ExecutableFileIdentity&) const = default;
};

inline constexpr const char* kAppIdentifier = "com.quornell.app";

// None for an empty path, an unreadable one (links followed) and anything but a regular file.
std::optional<ExecutableFileIdentity> statIdentity(const std::string& path);

class BundleReplacementWatcher {
 public:
  // Records the executable's identity now.
  BundleReplacementWatcher(std::string bundlePath, std::string executablePath);

  std::optional<ExecutableFileIdentity> replacementReady();
  // Like replacementReady(), but succeeds at most once.
  std::optional<ExecutableFileIdentity> claimHandoff();

  const std::string& bundlePath() const { return bundlePath_; }
  const std::string& executablePath() const { return executablePath_; }
  const std::optional<ExecutableFileIdentity>& initialIdentity() const { return initialIdentity_; }

 private:
  const std::string bundlePath_;
  const std::string executablePath_;
  const std::optional<ExecutableFileIdentity> initialIdentity_;
  std::mutex lock_;
  bool handoffTriggered_ = false;
};

}  // namespace quornell::bundlewatch
