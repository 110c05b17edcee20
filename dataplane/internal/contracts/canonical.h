// The canonical JSON form shared with the data service, and its digests.
//
// Canonical text: compact JSON, object keys in ascending byte order, integers as written, no
// floating-point numbers, every string and key in Unicode NFC with "\r\n" and a lone "\r" turned into
// "\n", and the kit's escapes (< > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029). Two keys of
// one object that become equal under that normalisation are refused rather than merged.
//
// A digest is "sha256:" followed by the 64 lower-case hex digits of the SHA-256 of the text.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::contracts {

extern const base::Error kErrFloat;          // "canonical JSON rejects floating-point values"
extern const base::Error kErrInvalidUTF8;    // "canonical JSON contains invalid UTF-8"
extern const base::Error kErrKeyCollision;   // "canonical JSON key collision after normalization"
extern const base::Error kErrUnsupported;    // "canonical JSON contains unsupported value ..."

base::Result<std::string> CanonicalJSON(const base::Json& value);

struct Canonical {
  std::string digest;  // "sha256:" + hex
  std::string text;
};
base::Result<Canonical> HashCanonical(const base::Json& value);

// "sha256:" + the hex SHA-256 of `bytes`.
std::string HashBytes(std::string_view bytes);

}  // namespace quornell::contracts
