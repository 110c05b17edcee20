// JSON reading and writing.
//
// The document model is nlohmann::ordered_json (`Json`): objects keep their keys in insertion order, so the
// order a record is built in is the order it is written in. Nothing here relies on nlohmann's own key order,
// duplicate handling or serializer.
//
// Reading: `parse_strict` accepts exactly one JSON value (white space around it is fine) and refuses
// duplicate keys and anything after the value; per call it also refuses nulls and nesting deeper than a
// limit. The case-insensitive mode serves files whose keys match their fields without regard to letter case:
// a key equal to an earlier key of the same object under simple case folding replaces that member (the later
// one wins and keeps its own spelling). Unknown keys are refused by the decoders with `check_keys`. The number
// "-0" reads as the floating-point negative zero (not the integer 0), so that it writes back as "-0".
//
// Writing: `write_canonical` is the one canonical encoding of stored records and of digests over JSON:
// compact, keys in the object's insertion order, integers as written, floating-point numbers in their
// shortest round-trip form, < > & U+2028 U+2029 written as \u003c \u003e \u0026 \u2028 \u2029, other
// control characters as \n \r \t \b \f or \u00XX, and each byte of invalid UTF-8 as \ufffd.
// `write_indented` is the same with a 2-space indent and ": " after keys, for files people read (no final
// newline; empty objects and lists stay "{}" and "[]").
//
// All functions are pure and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::base {

using Json = nlohmann::ordered_json;

struct ReadOptions {
  bool allow_null = true;     // false: a null anywhere in the document is refused
  bool allow_unknown = true;  // carried for decoders; the reader itself does not know the schema
  int max_depth = 64;         // objects and arrays nested deeper than this are refused (top level = 1)
  bool case_insensitive_keys = false;  // keys compared under simple case folding; the later duplicate wins
  bool allow_duplicates = false;       // true: an exact duplicate key replaces the earlier member
};

// Error sentinels of the reader (the returned error wraps one of them; test with is()).
extern const Error kErrJsonSyntax;        // "json: syntax error"
extern const Error kErrJsonTrailingData;  // "json: trailing data"
extern const Error kErrJsonDuplicateKey;  // "json: duplicate key"
extern const Error kErrJsonNull;          // "json: null value"
extern const Error kErrJsonTooDeep;       // "json: too deep"
extern const Error kErrJsonUnknownKey;    // "json: unknown key"

Result<Json> parse_strict(std::string_view text, const ReadOptions& options = {});

// Fails with an error wrapping kErrJsonUnknownKey ("<where>: unknown key \"k\"") when `obj` holds a key
// outside `allowed` (compared byte for byte). A value that is not an object passes.
Status check_keys(const Json& obj, std::initializer_list<std::string_view> allowed, std::string_view where);
// The same with keys compared under simple case folding.
Status check_keys_folded(const Json& obj, std::initializer_list<std::string_view> allowed,
                         std::string_view where);

// The member of `obj` named `key`: the exact match, else (when `folded`) the first key equal under simple
// case folding; nullptr when none or when `obj` is no object.
const Json* find_member(const Json& obj, std::string_view key, bool folded = false);

std::string write_canonical(const Json& value);  // non-finite numbers are written as null
std::string write_indented(const Json& value);
// The canonical form, failing ("json: unsupported value: non-finite number") on NaN or infinity.
Result<std::string> try_write_canonical(const Json& value);

// Appends `s` as a quoted JSON string with the canonical escapes.
void escape_string_into(std::string& out, std::string_view s);
// Appends the canonical form of `value`.
void write_canonical_into(std::string& out, const Json& value);

// Writes one object with its fields in the order of the calls; the values use the canonical encoding.
//   JsonObjectWriter w; w.field("id", 7).field_if_nonempty("note", note); std::string s = w.str();
// Not thread-safe; cheap to create.
class JsonObjectWriter {
 public:
  JsonObjectWriter& field(std::string_view key, std::string_view value);
  JsonObjectWriter& field(std::string_view key, const std::string& value);
  JsonObjectWriter& field(std::string_view key, const char* value);
  JsonObjectWriter& field(std::string_view key, bool value);
  JsonObjectWriter& field(std::string_view key, double value);
  JsonObjectWriter& field(std::string_view key, std::nullptr_t);
  JsonObjectWriter& field(std::string_view key, const Json& value);
  // A time as its RFC 3339 text (format_rfc3339: fraction up to nine digits, trailing zeros dropped).
  JsonObjectWriter& field(std::string_view key, const Time& value);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) JsonObjectWriter& field(std::string_view key,
                                                                                     T value) {
    if constexpr (std::is_signed_v<T>)
      return int_field(key, static_cast<int64_t>(value));
    else
      return uint_field(key, static_cast<uint64_t>(value));
  }
  // A value that is already JSON text (for example another writer's str()); written as it is.
  JsonObjectWriter& raw_field(std::string_view key, std::string_view json_text);

  // Left out when empty: an empty text, 0, or a Json that is null, false, 0, "", [] or {}.
  JsonObjectWriter& field_if_nonempty(std::string_view key, std::string_view value);
  JsonObjectWriter& field_if_nonempty(std::string_view key, const std::string& value);
  JsonObjectWriter& field_if_nonempty(std::string_view key, const char* value);
  JsonObjectWriter& field_if_nonempty(std::string_view key, const Json& value);
  template <std::integral T>
  requires(!std::same_as<T, bool> &&
           !std::same_as<T, char>) JsonObjectWriter& field_if_nonempty(std::string_view key, T value) {
    if (value == 0) return *this;
    return field(key, value);
  }

  // The object text, "{...}".
  std::string str() const;

 private:
  JsonObjectWriter& int_field(std::string_view key, int64_t value);
  JsonObjectWriter& uint_field(std::string_view key, uint64_t value);
  void key(std::string_view k);
  std::string out_;
};

}  // namespace quornell::base
