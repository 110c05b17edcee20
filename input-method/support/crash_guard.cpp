/*
 * Carries a launch count from one run to the next through a small file. begin() reads what the
 * previous launch left, works out the new count and at once stores it as unhealthy. A launch that
 * dies early leaves that record behind, and the next begin() adds one to it. A later markHealthy()
 * or reset() overwrites it with zero, so begin() has to come first.
 */
#include "input-method/support/crash_guard.h"

#include <charconv>
#include <limits>

#include "input-method/support/paths.h"
#include "shared/base/files.h"
#include "shared/base/text.h"

namespace quornell::im::support {
namespace {

constexpr size_t kMaxMarkerBytes = 64 * 1024;

// std::from_chars takes a minus but no plus, so one leading plus is removed by hand; "++4" still
// gives 0.
int64_t parse_count(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || value.front() == '+') return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Text left over after the digits, as in "3x", makes the whole value 0.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return n < 0 ? 0 : n;
}

}  // namespace

CrashGuard::Marker CrashGuard::parse(std::string_view text) {
  Marker marker;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == line.size()) continue;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "count") marker.count = parse_count(value);
    if (key == "healthy") marker.healthy = value == "1";
  }
  return marker;
}

int64_t CrashGuard::begin() {
  int64_t count = 0;
  auto text = base::read_file(url_, kMaxMarkerBytes);
  if (text && base::valid_utf8(*text)) {
    const Marker old = parse(*text);
    if (!old.healthy) {
      // Adding one to the largest value would be signed overflow, which is undefined.
      count = old.count == std::numeric_limits<int64_t>::max() ? old.count : old.count + 1;
    }
  }
  write({count, false});
  return count;
}

void CrashGuard::write(Marker marker) {
  (void)Paths::ensurePrivateDir(base::dir_name(url_));
  const std::string text =
      "count=" + std::to_string(marker.count) + "\nhealthy=" + (marker.healthy ? "1" : "0") + "\n";
  (void)base::atomic_write(url_, text, base::AtomicWriteOptions{.mode = 0600});
}

}  // namespace quornell::im::support
