// config.json as text: reading a record from the file's JSON and writing it back.
//
// Reading follows the file's rules: keys match their fields exactly or, when no exact match exists,
// without regard to letter case; a repeated key keeps its last value; null leaves a field absent; a key
// that matches no field is refused at any depth (the scope table of `activeRecovery` is free); the `media`
// block is read by its own strict reader (media.h). Reading does not normalise.
//
// Writing gives the file as saved: the record's keys in their fixed order, 2-space indentation, HTML-safe
// escapes, one line feed at the end, and the keys of each record left out when empty as the format says.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/config/config.h"
#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::config {

// Decodes one JSON object. A second value or any other text after the object fails with an error that
// wraps base::kErrJsonTrailingData; every other failure is the reader's error ("unknown field
// \"generation.foo\"", "generation.quietMillis: expected integer", "expected object", ...).
base::Result<Config> DecodeConfig(std::string_view text);
base::Result<Config> ConfigFromJson(const base::Json& doc);

// The file's text, ending in one line feed.
std::string EncodeConfig(const Config& cfg);
base::Json ConfigToJson(const Config& cfg);

}  // namespace quornell::config
