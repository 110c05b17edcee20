/*
 * Reads typed members of one JSON object through chainable getters that share a single error text.
 * Each getter finds its key through member(), checks the JSON type and writes its target only on
 * success. Once an error is set, member() returns nullptr, so the getters after it do nothing and
 * a caller can test ok() once at the end. Targets filled before the failure keep their new values.
 * The reader holds a pointer to the value, which must outlive it.
 */
#include "assistant/internal/dataplanectl/json_fields.h"

#include <limits>

namespace quornell::dataplanectl::detail {

Fields::Fields(const base::Json& value, std::string_view where) : value_(&value), where_(where) {
  if (!value.is_object()) fail("not an object");
}

void Fields::fail(std::string_view why) {
  if (!error_.empty()) return;
  error_ = where_;
  // An empty error_ means ok, so the separator also guarantees a non-empty text when both parts
  // are empty.
  error_ += ": ";
  error_ += why;
}

const base::Json* Fields::member(std::string_view key) {
  if (!ok()) return nullptr;
  const base::Json* m = base::find_member(*value_, key);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

bool Fields::has(std::string_view key) const {
  // Unlike member(), this ignores an earlier failure, so it needs its own check for a value that
  // is no object.
  if (!value_->is_object()) return false;
  const base::Json* m = base::find_member(*value_, key);
  return m != nullptr && !m->is_null();
}

Fields& Fields::str(std::string_view key, std::string& out) {
  const base::Json* m = member(key);
  if (m == nullptr) return *this;
  if (!m->is_string()) {
    fail(std::string(key) + " is not a string");
    return *this;
  }
  out = m->get<std::string>();
  return *this;
}

Fields& Fields::i64(std::string_view key, int64_t& out) {
  const base::Json* m = member(key);
  if (m == nullptr) return *this;
  if (m->is_number_unsigned()) {
    // 9223372036854775807 passes; one more would turn negative in the cast below, so it is
    // refused.
    if (m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail(std::string(key) + " is out of range");
      return *this;
    }
    out = static_cast<int64_t>(m->get<uint64_t>());
  } else if (m->is_number_integer()) {
    out = m->get<int64_t>();
  } else {
    fail(std::string(key) + " is not an integer");
  }
  return *this;
}

Fields& Fields::opt_i64(std::string_view key, std::optional<int64_t>& out) {
  if (member(key) == nullptr) return *this;
  int64_t v = 0;
  // Reads into a local so that `out` stays as it was when the type or range is wrong.
  i64(key, v);
  if (ok()) out = v;
  return *this;
}

Fields& Fields::u64(std::string_view key, uint64_t& out) {
  const base::Json* m = member(key);
  if (m == nullptr) return *this;
  // A non-negative number stored as signed is accepted too: 5 passes, -1 fails.
  if (m->is_number_unsigned()) {
    out = m->get<uint64_t>();
  } else if (m->is_number_integer() && m->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(m->get<int64_t>());
  } else {
    fail(std::string(key) + " is not an unsigned integer");
  }
  return *this;
}

Fields& Fields::f64(std::string_view key, double& out) {
  const base::Json* m = member(key);
  if (m == nullptr) return *this;
  if (!m->is_number()) {
    fail(std::string(key) + " is not a number");
    return *this;
  }
  out = m->get<double>();
  return *this;
}

Fields& Fields::boolean(std::string_view key, bool& out) {
  const base::Json* m = member(key);
  if (m == nullptr) return *this;
  if (!m->is_boolean()) {
    fail(std::string(key) + " is not a boolean");
    return *this;
  }
  out = m->get<bool>();
  return *this;
}

Fields& Fields::opt_bool(std::string_view key, std::optional<bool>& out) {
  if (member(key) == nullptr) return *this;
  bool v = false;
  boolean(key, v);
  if (ok()) out = v;
  return *this;
}

Fields& Fields::strings(std::string_view key, std::vector<std::string>& out) {
  const base::Json* m = member(key);
  if (m == nullptr) return *this;
  if (!m->is_array()) {
    fail(std::string(key) + " is not a list");
    return *this;
  }
  // Collected aside so that one bad item leaves `out` untouched; an empty list does replace it.
  std::vector<std::string> values;
  for (const base::Json& item : *m) {
    if (!item.is_string()) {
      fail(std::string(key) + " holds a value that is not a string");
      return *this;
    }
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return *this;
}

Fields& Fields::time(std::string_view key, base::Time& out) {
  std::string text;
  // Checked first because str() also succeeds on an absent key, which would send an empty text to
  // the parser.
  if (member(key) == nullptr) return *this;
  str(key, text);
  if (!ok()) return *this;
  auto parsed = base::parse_rfc3339(text);
  if (!parsed) {
    fail(std::string(key) + " is not an RFC 3339 time");
    return *this;
  }
  out = *parsed;
  return *this;
}

}  // namespace quornell::dataplanectl::detail
