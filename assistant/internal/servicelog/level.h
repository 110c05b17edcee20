// Levels of the service log and the decision whether a line is written.
//
// The level of a line follows from its event name alone (classifyLogLevel). Whether the line is written
// follows from the configuration's logging settings, read afresh for every line, and from the build's
// channel. All functions here are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quornell::servicelog {

// Ranks: a line is written when the effective level's rank is at least the line's rank.
enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

// "ERROR", "WARN", "INFO", "DEBUG": the text in a line's brackets.
std::string_view level_tag(Level level);

// The level of an event: its name lower-cased is tested against the error words, then the warn words, then
// the info words; the first group with a word contained anywhere in the name decides, else debug.
// "history_unavailable" is an error (error words come first), "reject_peer" a warning, "owner_gone" debug.
Level classifyLogLevel(std::string_view event);

// The logging settings of a usable configuration (`logging` in config.json).
struct Settings {
  std::optional<bool> enabled;  // absent: on
  std::string level;            // "error", "warn", "info", "debug"; anything else means the build default
};

// True for a release build: the build channel, trimmed of white space, equals "release" ignoring case.
bool is_release_channel(std::string_view channel);

// Whether a line of `level` is written. `settings` is absent when there is no usable configuration; then
// (and when the configured level is not one of the four) the default is info in a release build and debug
// in any other. An explicit `enabled` false drops every line.
bool should_log(const std::optional<Settings>& settings, bool release, Level level);

}  // namespace quornell::servicelog
