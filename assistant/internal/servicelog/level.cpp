/*
 * Rates an event by words found in its name and decides whether a line of a given level is
 * written. classifyLogLevel tries the word tables from most to least severe; should_log compares a
 * level with the limit taken from the settings or, failing that, from the build.
 */
#include "assistant/internal/servicelog/level.h"

#include <array>

#include "shared/base/text.h"

namespace quornell::servicelog {
namespace {

// Words in these tables must be lower case, because only the event name is lowered. They match
// inside longer words as well: "abandoned" contains "done" and so rates as info.
constexpr std::array kErrorWords = {"error", "fail", "unavailable", "unusable", "denied", "panic"};
constexpr std::array kWarnWords = {"warn", "timeout", "retry", "fallback", "cancel", "reject", "stale", "skip"};
constexpr std::array kInfoWords = {"start", "stop", "ready", "init", "sync",
                                   "plan",  "done", "account", "config", "history"};

template <typename Words>
bool contains_any(std::string_view name, const Words& words) {
  for (std::string_view w : words) {
    if (name.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string t = base::lower(base::trim_space(text));
  if (t == "error") return Level::kError;
  if (t == "warn") return Level::kWarn;
  if (t == "info") return Level::kInfo;
  if (t == "debug") return Level::kDebug;
  return std::nullopt;
}

}  // namespace

std::string_view level_tag(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
  }
  // Reached only by a value outside the enum.
  return "INFO";
}

Level classifyLogLevel(std::string_view event) {
  const std::string name = base::lower(event);
  if (contains_any(name, kErrorWords)) return Level::kError;
  if (contains_any(name, kWarnWords)) return Level::kWarn;
  if (contains_any(name, kInfoWords)) return Level::kInfo;
  return Level::kDebug;
}

bool is_release_channel(std::string_view channel) {
  return base::lower(base::trim_space(channel)) == "release";
}

bool should_log(const std::optional<Settings>& settings, bool release, Level level) {
  if (settings && settings->enabled.has_value() && !*settings->enabled) return false;
  std::optional<Level> effective = settings ? parse_level(settings->level) : std::nullopt;
  const Level limit = effective.value_or(release ? Level::kInfo : Level::kDebug);
  // A smaller rank is more severe: with a warn limit, 2 >= 1 lets an error through and 2 >= 3
  // drops an info line.
  return static_cast<int>(limit) >= static_cast<int>(level);
}

}  // namespace quornell::servicelog
