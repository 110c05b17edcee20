// What the input method core uses of the settings store.
#pragma once

#include <string_view>

namespace quornell::im::settings {

// True exactly when the whole id is 1 to 128 characters of A-Z, a-z, 0-9, "_" and "-".
bool validSchema(std::string_view id);

}  // namespace quornell::im::settings
