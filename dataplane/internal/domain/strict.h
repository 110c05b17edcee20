// The strict JSON reader of records that cross from the data service: one value of bounded size, depth
// and count, no duplicate keys, nothing after it but white space. Nulls are read (the record decoders
// decide about them). Pure and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::domain {

inline constexpr size_t kStrictMaxBytes = 65536;
inline constexpr int kStrictMaxDepth = 64;       // nested objects and arrays, the outermost counting 1
inline constexpr size_t kStrictMaxItems = 4096;  // values (containers included) and object keys in all

extern const base::Error kErrByteLimit;         // "JSON byte limit exceeded"
extern const base::Error kErrNotUTF8;           // "JSON is not valid UTF-8"
extern const base::Error kErrResourceLimit;     // "JSON resource limit exceeded"
extern const base::Error kErrKeyInvalid;        // "JSON object key is invalid"
extern const base::Error kErrDuplicateKey;      // "JSON contains duplicate key"
extern const base::Error kErrObjectOpen;        // "JSON object is unterminated"
extern const base::Error kErrArrayOpen;         // "JSON array is unterminated"
extern const base::Error kErrDelimiter;         // "JSON delimiter is invalid"
extern const base::Error kErrTrailingData;      // "JSON contains trailing data"

// The document, or the first rule it breaks. A syntax error of the tokenizer comes back with the
// tokenizer's own text.
base::Result<base::Json> decodeStrictJSON(std::string_view text);

}  // namespace quornell::domain
