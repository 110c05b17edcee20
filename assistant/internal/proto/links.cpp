/*
 * Answers membership questions by linear, case-sensitive search, for message types and
 * capabilities alike. The check for required capabilities looks up each one in turn, so order and
 * duplicates don't matter and an empty requirement passes.
 */
#include "assistant/internal/proto/links.h"

#include <algorithm>

namespace quornell::proto {

bool accepts(std::span<const std::string_view> allowed, std::string_view type) {
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

bool offers(const std::vector<std::string>& offered, std::string_view cap) {
  return std::find(offered.begin(), offered.end(), cap) != offered.end();
}

bool has_all(const std::vector<std::string>& offered, std::span<const std::string_view> required) {
  return std::all_of(required.begin(), required.end(),
                     [&](std::string_view cap) { return offers(offered, cap); });
}

}  // namespace quornell::proto
