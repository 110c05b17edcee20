// The crash guard: stops a crash loop at start-up.
//
// Every launch is counted in a marker file (".quornell-launch" in the Rime user folder); a launch that
// lives `kHealthySeconds` marks itself healthy, and a launch that finds three unhealthy launches before it
// trips and does not start the engine. The marker is two lines, "count=<n>" and "healthy=<0|1>", mode
// 0600 in a 0700 folder, replaced atomically. The guard never reports an error: an unreadable marker
// counts as a fresh start and a failed write is ignored. A stored count at the 64-bit limit stays there.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quornell::im::support {

class CrashGuard {
 public:
  static constexpr int64_t kThreshold = 3;
  static constexpr double kHealthySeconds = 10.0;

  struct Marker {
    int64_t count = 0;
    bool healthy = false;
    friend bool operator==(const Marker&, const Marker&) = default;
  };

  explicit CrashGuard(std::string url) : url_(std::move(url)) {}
  const std::string& url() const { return url_; }

  // Counts this launch and returns the new count (0 after a healthy launch or without a marker).
  int64_t begin();
  // The count reached the threshold.
  static bool tripped(int64_t count) { return count > kThreshold - 1; }
  void markHealthy() { write({0, true}); }
  void reset() { write({0, false}); }

  // Lines split at line feeds (empty ones dropped), each at its first "=" into a key and a value taken
  // as they stand; lines without both are ignored, the last of a repeated key wins. "count" reads an
  // optionally signed decimal, 0 when it is not one, does not fit or is negative; "healthy" is "1".
  static Marker parse(std::string_view text);

 private:
  void write(Marker marker);

  std::string url_;
};

}  // namespace quornell::im::support
