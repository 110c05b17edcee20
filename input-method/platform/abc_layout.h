// The ABC (US) keyboard layout: the characters a key produces, whatever layout the user selected.
//
// The real system translates through the ABC input source's key layout data; on this platform the layout
// is a fixed table of the US key codes. Keys outside the table (function keys, arrows, modifiers) give
// nothing, as keys without a character do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quornell::im::platform {

inline constexpr const char* kABCSourceID = "com.apple.keylayout.ABC";

// The text of a key-down of `key_code`, with or without Shift (the only modifier considered).
std::optional<std::string> abc_character(uint16_t key_code, bool shift);

}  // namespace quornell::im::platform
