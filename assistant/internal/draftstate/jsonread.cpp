/*
 * Reads the fields of one JSON object with a single sticky error. The constructor checks every key
 * against the allowed names and remembers where the values are; the typed readers then look a key
 * up, check its type and copy the value out. After the first error the readers store no further
 * values, so a decoder can call them in a row and look at the error once at the end.
 */
#include "assistant/internal/draftstate/jsonread.h"

#include <limits>

#include "shared/base/text.h"

namespace quornell::draftstate {
namespace {

bool isString(const base::Json& j) { return j.is_string(); }
bool isBool(const base::Json& j) { return j.is_boolean(); }
bool isInteger(const base::Json& j) { return j.is_number_integer(); }
bool isObject(const base::Json& j) { return j.is_object(); }
bool isArray(const base::Json& j) { return j.is_array(); }

}  // namespace

base::Status readInt64(const base::Json& j, int64_t& out) {
  // Tested first, because an unsigned number also counts as an integer. 9223372036854775808 is one
  // above the int64 maximum and must fail here and not wrap to a negative value.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::fail("number out of range");
    }
    out = static_cast<int64_t>(v);
    return base::ok();
  }
  if (j.is_number_integer()) {
    out = j.get<int64_t>();
    return base::ok();
  }
  return base::fail("not an integer");
}

base::Status readText(const base::Json& j, std::string& out) {
  if (!j.is_string()) return base::fail("not a string");
  out = j.get<std::string>();
  return base::ok();
}

ObjectReader::ObjectReader(const base::Json& j, std::string where,
                           std::initializer_list<std::string_view> allowed, bool fold_keys)
    : where_(std::move(where)), fold_(fold_keys) {
  if (!j.is_object()) {
    err_ = base::Error(where_ + ": not a JSON object");
    return;
  }
  obj_ = &j;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const std::string_view* match = nullptr;
    for (const auto& name : allowed) {
      // With folding on, a key that differs only in case is accepted and stored under the spelling
      // of the allowed list, so the later lookups need no folding.
      if (name == key || (fold_ && base::equal_fold(name, key))) {
        match = &name;
        break;
      }
    }
    if (match == nullptr) {
      fail(key, "unknown key");
      return;
    }
    // Stores a view of the allowed name and a pointer into the document. The document, and the
    // characters of the names, must outlive the reader; string literals meet the second condition.
    fields_.emplace_back(*match, &it.value());
  }
}

// Keeps the first error, which is the one nearest to the cause, and ignores later ones.
void ObjectReader::fail(std::string_view key, std::string_view what) {
  if (!err_.empty()) return;
  err_ = base::Error(where_ + ": \"" + std::string(key) + "\": " + std::string(what));
}

const base::Json* ObjectReader::find(std::string_view key) const {
  for (const auto& [name, v] : fields_) {
    if (name == key) return v;
  }
  return nullptr;
}

// The common gate of the typed readers. It gives null after an earlier error, for a missing key,
// for a JSON null and for a wrong type, but only the wrong type records a new error.
const base::Json* ObjectReader::value(std::string_view key, const char* type, bool (*is)(const base::Json&)) {
  if (!ok()) return nullptr;
  const base::Json* v = find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!is(*v)) {
    fail(key, std::string("not ") + type);
    return nullptr;
  }
  return v;
}

void ObjectReader::text(std::string_view key, std::string& out) {
  if (auto* v = value(key, "a string", isString)) out = v->get<std::string>();
}

void ObjectReader::optionalText(std::string_view key, std::optional<std::string>& out) {
  // Cleared before the lookup, so a missing or null key leaves no value from before; the plain
  // text reader leaves its output untouched instead.
  out.reset();
  if (auto* v = value(key, "a string", isString)) out = v->get<std::string>();
}

void ObjectReader::int64(std::string_view key, int64_t& out) {
  if (auto* v = value(key, "an integer", isInteger)) {
    if (auto st = readInt64(*v, out); !st) fail(key, st.error().message());
  }
}

void ObjectReader::optionalInt64(std::string_view key, std::optional<int64_t>& out) {
  out.reset();
  int64_t n = 0;
  if (auto* v = value(key, "an integer", isInteger)) {
    // The number is read into a local first, so an out-of-range value leaves the optional empty.
    if (auto st = readInt64(*v, n); !st) {
      fail(key, st.error().message());
    } else {
      out = n;
    }
  }
}

void ObjectReader::uint64(std::string_view key, uint64_t& out) {
  if (auto* v = value(key, "an integer", isInteger)) {
    // A value such as -1 passes the integer check above but has no unsigned form, and converting
    // it would give a huge number.
    if (!v->is_number_unsigned()) {
      fail(key, "not an unsigned integer");
      return;
    }
    out = v->get<uint64_t>();
  }
}

void ObjectReader::boolean(std::string_view key, bool& out) {
  if (auto* v = value(key, "a boolean", isBool)) out = v->get<bool>();
}

void ObjectReader::time(std::string_view key, base::Time& out) {
  auto* v = value(key, "a time text", isString);
  if (v == nullptr) return;
  auto t = base::parse_rfc3339(v->get<std::string>());
  if (!t) {
    fail(key, t.error().message());
    return;
  }
  // Reached only after a successful parse, so a malformed time leaves the output as it was.
  out = *t;
}

void ObjectReader::object(std::string_view key, const std::function<base::Status(const base::Json&)>& decode) {
  auto* v = value(key, "an object", isObject);
  if (v == nullptr) return;
  // The nested decoder's message becomes part of this reader's error, which adds the outer record
  // and key in front.
  if (auto st = decode(*v); !st) fail(key, st.error().message());
}

void ObjectReader::list(std::string_view key, bool& present,
                        const std::function<base::Status(const base::Json&)>& each) {
  // The flag tells a missing or null list (false) from an empty one (true), a difference the
  // canonical bytes keep.
  present = false;
  auto* v = value(key, "a list", isArray);
  if (v == nullptr) return;
  // Set before the items are read, so it stays true when an item fails; the error, not this flag,
  // tells whether the list is usable.
  present = true;
  for (const auto& item : *v) {
    if (auto st = each(item); !st) {
      fail(key, st.error().message());
      return;
    }
  }
}

}  // namespace quornell::draftstate
