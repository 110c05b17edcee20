// The `media` block of config.json: whether voice messages and images of chats may be sent to model
// providers.
//
// The block is read more strictly than the rest of the file: its object must hold exactly the expected
// keys (byte for byte, no repeats) and none of them may be null. Plain values; safe to copy.
#pragma once

#include <cstdint>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::config {

struct Media {
  int64_t version = 0;       // 0 is normalised to 1; any other value than 1 is refused
  bool audio = false;        // "audio": {"enabled": ...}
  bool image_ocr = false;    // "imageOCR": {"enabled": ...}, absent means off
  bool image_input = false;  // "imageInput": {"enabled": ...}, absent means off

  // On when either image switch is on.
  bool ImageEnabled() const { return image_ocr || image_input; }

  // Version 0 becomes 1; another version than 1 fails with "unknown media version".
  base::Status Normalize();

  bool operator==(const Media&) const = default;
};

// Reads a block. Errors (texts exact): "expected object", "unknown or duplicate field", "null field",
// "missing field", "unknown media version", or a type error of the value ("version: expected integer").
// Nothing is taken unless every step passes.
base::Result<Media> ReadMedia(const base::Json& block);

// Checks a whole config.json text for keys repeated inside a `media` block or inside one of its switch
// objects ("unknown or duplicate field"). The file's reader keeps the last of repeated keys, so the parsed
// document no longer shows them; this check reads the text itself. `document` must be valid JSON.
base::Status CheckMediaKeysRepeated(std::string_view document);

// The block as written: "version" and "audio", then each image switch that is on (always with
// "enabled": true).
base::Json WriteMedia(const Media& media);

}  // namespace quornell::config
