// Small text helpers shared by the configuration's normalisation code.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quornell::config {

// `s` with Unicode white space removed at both ends.
std::string Trim(std::string_view s);

// `s` in double quotes with backslash escapes: quotes and backslashes escaped, control characters as
// \n \t ... or \xNN, other non-printable characters as \uNNNN, each invalid UTF-8 byte as \xNN.
std::string Quote(std::string_view s);

// Every entry trimmed; blank entries and repeats dropped (the first occurrence is kept), order kept.
std::vector<std::string> CleanList(const std::vector<std::string>& in);

// Whether `s` is exactly "HH:MM" with hours 00..23 and minutes 00..59.
bool IsClockTime(std::string_view s);

// Whether `v` is one of `allowed`.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed);

// "<key> out of range (<lo>..<hi>)".
std::string OutOfRange(std::string_view key, int64_t lo, int64_t hi);

// Whether lo <= v <= hi.
inline bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Renames repeated ids in place: an id already used earlier becomes "<id>_<position>" (position from 1),
// with "_<position>" appended again while the result is still taken, so the ids end up unique and a second
// pass changes nothing.
void UniquifyIds(std::vector<std::string*> ids);

}  // namespace quornell::config
