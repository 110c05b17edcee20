// A strict reader of one JSON object into a record's fields.
//
// The reader refuses an object that carries a key outside the allowed list, and a field whose value has the
// wrong JSON type. A missing key, or a null value, leaves the field at its zero value (callers that need
// presence use the optional forms). The first failure is kept; later calls do nothing, so a decoder reads
// every field in a row and asks error() once at the end.
//
//   ObjectReader r(json, "candidate", {"scope", "text"});
//   r.text("scope", c.Scope);
//   r.text("text", c.Text);
//   if (!r.ok()) return base::fail(r.error());
//
// With fold_keys set, keys match the allowed names without regard to case (Unicode simple case folding),
// as the legacy history file needs; duplicates under folding must have been refused before.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/time.h"

namespace quornell::draftstate {

class ObjectReader {
 public:
  ObjectReader(const base::Json& j, std::string where, std::initializer_list<std::string_view> allowed,
               bool fold_keys = false);

  bool ok() const { return err_.empty(); }
  const base::Error& error() const { return err_; }
  bool fold_keys() const { return fold_; }
  // Records a failure of the caller's own (the first one wins).
  void fail(std::string_view key, std::string_view what);

  // The value under `key`, or nullptr when the key is missing.
  const base::Json* find(std::string_view key) const;

  void text(std::string_view key, std::string& out);
  void optionalText(std::string_view key, std::optional<std::string>& out);  // null -> nullopt
  void int64(std::string_view key, int64_t& out);
  void optionalInt64(std::string_view key, std::optional<int64_t>& out);     // null -> nullopt
  void uint64(std::string_view key, uint64_t& out);
  void boolean(std::string_view key, bool& out);
  void time(std::string_view key, base::Time& out);

  // A nested object: `decode` receives its value (never null) and returns its status.
  void object(std::string_view key, const std::function<base::Status(const base::Json&)>& decode);

  // A list: null or missing leaves `present` false; every element goes to `each`.
  void list(std::string_view key, bool& present,
            const std::function<base::Status(const base::Json&)>& each);

 private:
  const base::Json* value(std::string_view key, const char* type, bool (*is)(const base::Json&));

  const base::Json* obj_ = nullptr;
  std::string where_;
  std::vector<std::pair<std::string_view, const base::Json*>> fields_;
  bool fold_ = false;
  base::Error err_;
};

// Convenience wrappers for lists of values.
template <typename T, typename Decode>
void readList(ObjectReader& r, std::string_view key, std::optional<std::vector<T>>& out, Decode decode) {
  std::vector<T> items;
  bool present = false;
  r.list(key, present, [&](const base::Json& j) -> base::Status {
    T item{};
    auto st = decode(j, item);
    if (!st) return st;
    items.push_back(std::move(item));
    return base::ok();
  });
  if (present) {
    out = std::move(items);
  } else {
    out.reset();
  }
}

// Decodes a JSON integer into a 64-bit signed value (refuses fractions and out-of-range numbers).
base::Status readInt64(const base::Json& j, int64_t& out);
// Decodes a JSON string.
base::Status readText(const base::Json& j, std::string& out);

}  // namespace quornell::draftstate
