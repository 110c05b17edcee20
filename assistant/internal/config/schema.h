// A small table-driven binding between records and JSON objects, used by codec.cpp only.
//
// A Schema<T> lists a record's keys in file order, each with how it is read and written and whether it is
// left out when empty. Reading an object matches each member to a field (exact key first, else without
// regard to letter case), refuses unknown members and skips nulls.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::config::codec {

using base::Json;
using base::Status;

enum class Omit { kNever, kIfEmpty };

std::string Join(const std::string& path, std::string_view key);
base::Error TypeError(const std::string& path, std::string_view expected);

Status ReadValue(const Json& v, std::string& out, const std::string& path);
Status ReadValue(const Json& v, int64_t& out, const std::string& path);
Status ReadValue(const Json& v, bool& out, const std::string& path);
Status ReadValue(const Json& v, std::map<std::string, std::string>& out, const std::string& path);
template <class U>
Status ReadValue(const Json& v, std::optional<U>& out, const std::string& path);
template <class U>
Status ReadValue(const Json& v, std::vector<U>& out, const std::string& path);
template <class T>
Status ReadValue(const Json& v, T& out, const std::string& path);

Json WriteValue(const std::string& v);
Json WriteValue(int64_t v);
Json WriteValue(bool v);
Json WriteValue(const std::map<std::string, std::string>& v);
template <class U>
Json WriteValue(const std::optional<U>& v);
template <class U>
Json WriteValue(const std::vector<U>& v);
template <class T>
Json WriteValue(const T& v);

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
template <class U>
bool IsEmpty(const std::optional<U>& v) {
  return !v.has_value();
}
template <class U>
bool IsEmpty(const std::vector<U>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const T&) {
  return false;
}  // records are always written

template <class T>
class Schema {
 public:
  using Reader = std::function<Status(const Json&, T&, const std::string&)>;
  using Writer = std::function<void(const T&, Json&)>;

  // A field bound to a member; optional values are written only when present.
  template <class M>
  Schema& add(const char* key, M T::*member, Omit omit = Omit::kNever) {
    Reader r = [member](const Json& v, T& out, const std::string& path) {
      return ReadValue(v, out.*member, path);
    };
    Writer w = [member, omit, key](const T& in, Json& obj) {
      const M& value = in.*member;
      if ((omit == Omit::kIfEmpty || IsOptional(value)) && IsEmpty(value)) return;
      obj[key] = WriteValue(value);
    };
    fields_.push_back({key, std::move(r), std::move(w)});
    return *this;
  }

  // A field with its own reader and writer (the writer decides whether to write). With `reads_null` the
  // reader also gets null values, which other fields skip.
  Schema& custom(const char* key, Reader r, Writer w, bool reads_null = false) {
    fields_.push_back({key, std::move(r), std::move(w), reads_null});
    return *this;
  }

  Status Read(const Json& v, T& out, const std::string& path) const {
    if (!v.is_object()) return base::fail(TypeError(path, "object"));
    for (const auto& [key, value] : v.items()) {
      const Field* f = Find(key);
      if (f == nullptr) return base::fail(fmt::format("unknown field \"{}\"", Join(path, key)));
      if (value.is_null() && !f->reads_null) continue;
      if (auto st = f->read(value, out, Join(path, f->key)); !st) return st;
    }
    return base::ok();
  }

  Json Write(const T& in) const {
    Json obj = Json::object();
    for (const Field& f : fields_) f.write(in, obj);
    return obj;
  }

 private:
  struct Field {
    std::string key;
    Reader read;
    Writer write;
    bool reads_null = false;
  };

  template <class M>
  static bool IsOptional(const M&) {
    return false;
  }
  template <class U>
  static bool IsOptional(const std::optional<U>&) {
    return true;
  }

  const Field* Find(const std::string& key) const {
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const Field& f : fields_) {
      if (base::equal_fold(f.key, key)) return &f;
    }
    return nullptr;
  }

  std::vector<Field> fields_;
};

// The schema of each record type; defined in codec.cpp.
template <class T>
const Schema<T>& SchemaOf();

template <class U>
Status ReadValue(const Json& v, std::optional<U>& out, const std::string& path) {
  if (!out) out.emplace();
  return ReadValue(v, *out, path);
}

template <class U>
Status ReadValue(const Json& v, std::vector<U>& out, const std::string& path) {
  if (!v.is_array()) return base::fail(TypeError(path, "list"));
  out.clear();
  for (size_t i = 0; i < v.size(); ++i) {
    U item{};
    if (!v[i].is_null()) {
      if (auto st = ReadValue(v[i], item, fmt::format("{}[{}]", path, i)); !st) return st;
    }
    out.push_back(std::move(item));
  }
  return base::ok();
}

template <class T>
Status ReadValue(const Json& v, T& out, const std::string& path) {
  return SchemaOf<T>().Read(v, out, path);
}

template <class U>
Json WriteValue(const std::optional<U>& v) {
  return v ? WriteValue(*v) : Json();
}

template <class U>
Json WriteValue(const std::vector<U>& v) {
  Json arr = Json::array();
  for (const U& item : v) arr.push_back(WriteValue(item));
  return arr;
}

template <class T>
Json WriteValue(const T& v) {
  return SchemaOf<T>().Write(v);
}

}  // namespace quornell::config::codec
