// The JSON form of the settings app's socket records, described once per record by a table of fields.
//
// A record type lists its fields with `fields(tag<T>)`, each a wire key, a member and a write rule:
//   kAlways    written every time;
//   kOmitEmpty left out when empty, zero or false (a record, a list or an optional that is not set);
//   kNullable  an optional written as null when not set.
// An std::optional member written with kAlways is "present whenever set": left out only when not set.
//
// Reading is lenient the way the servers' peers expect: unknown keys are ignored, a null or absent key
// leaves the member at its default, and a value of the wrong type (a fraction or a negative number for a
// counter included) fails the whole record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::replyassistant::wire {

using base::Json;

enum class Rule { kAlways, kOmitEmpty, kNullable };

template <typename T>
struct Tag {};

template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
  Rule rule;
};

template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member, Rule rule = Rule::kAlways) {
  return {key, member, rule};
}

template <typename T>
concept Record = requires {
  fields(Tag<T>{});
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- Writing ---------------------------------------------------------------------------------------

template <typename T>
Json to_json(const T& value);

template <typename T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Json>) {
    return v.is_null();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // a record is always written unless it is an optional
  }
}

template <typename T>
Json to_json(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Json(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? to_json(*value) : Json(nullptr);
  } else if constexpr (requires { typename T::mapped_type; }) {
    Json out = Json::object();
    for (const auto& [k, v] : value) out[k] = to_json(v);
    return out;
  } else if constexpr (requires { value.begin(); }) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(to_json(v));
    return out;
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          auto put = [&](const auto& fd) {
            const auto& v = value.*(fd.member);
            using M = std::remove_cvref_t<decltype(v)>;
            if (fd.rule == Rule::kOmitEmpty && is_empty(v)) return;
            if constexpr (IsOptional<M>::value) {
              if (!v && fd.rule != Rule::kNullable) return;
            }
            out[std::string(fd.key)] = to_json(v);
          };
          (put(f), ...);
        },
        fields(Tag<T>{}));
    return out;
  }
}

// ---- Describing ------------------------------------------------------------------------------------

// The shape of what to_json writes for a T, for the pages' tests: {"kind": "record", "fields": {key: shape}},
// {"kind": "list" or "map", "item": shape} or a value kind ("text", "int", "float", "bool", "any"). A key
// that may be left out is marked "optional": true; a key written as null stays unmarked.
template <typename T>
Json describe() {
  if constexpr (std::is_same_v<T, Json>) {
    return Json{{"kind", "any"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json{{"kind", "bool"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json{{"kind", "text"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json{{"kind", "float"}};
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Json{{"kind", "int"}};
  } else if constexpr (IsOptional<T>::value) {
    return describe<typename T::value_type>();
  } else if constexpr (requires { typename T::mapped_type; }) {
    return Json{{"kind", "map"}, {"item", describe<typename T::mapped_type>()}};
  } else if constexpr (requires { typename T::value_type; }) {
    return Json{{"kind", "list"}, {"item", describe<typename T::value_type>()}};
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    Json keys = Json::object();
    std::apply(
        [&](const auto&... f) {
          auto put = [&](const auto& fd) {
            using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(fd.member))>;
            Json shape = describe<M>();
            if (fd.rule == Rule::kOmitEmpty || (IsOptional<M>::value && fd.rule != Rule::kNullable))
              shape["optional"] = true;
            keys[std::string(fd.key)] = std::move(shape);
          };
          (put(f), ...);
        },
        fields(Tag<T>{}));
    return Json{{"kind", "record"}, {"fields", std::move(keys)}};
  }
}

// ---- Reading ---------------------------------------------------------------------------------------

template <typename T>
base::Status from_json(const Json& j, T& out, std::string_view where);

inline base::Status type_error(std::string_view where) {
  return base::fail("wrong type for " + std::string(where));
}

template <typename T>
base::Status from_json(const Json& j, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return type_error(where);
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return type_error(where);
    out = j.get<std::string>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return type_error(where);
    out = j.get<T>();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!j.is_number_unsigned()) return type_error(where);
    out = j.get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      if (j.get<uint64_t>() > uint64_t(INT64_MAX)) return type_error(where);
      out = static_cast<T>(j.get<uint64_t>());
    } else if (j.is_number_integer()) {
      out = j.get<T>();
    } else {
      return type_error(where);
    }
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (auto st = from_json(j, v, where); !st) return st;
    out = std::move(v);
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (!j.is_object()) return type_error(where);
    out.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.value().is_null()) continue;
      typename T::mapped_type v{};
      if (auto st = from_json(it.value(), v, where); !st) return st;
      out[it.key()] = std::move(v);
    }
  } else if constexpr (requires { out.push_back(typename T::value_type{}); }) {
    if (!j.is_array()) return type_error(where);
    out.clear();
    for (const Json& e : j) {
      typename T::value_type v{};
      if (!e.is_null()) {
        if (auto st = from_json(e, v, where); !st) return st;
      }
      out.push_back(std::move(v));
    }
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    if (!j.is_object()) return type_error(where);
    base::Status status = base::ok();
    std::apply(
        [&](const auto&... f) {
          auto get = [&](const auto& fd) {
            if (!status) return;
            auto it = j.find(fd.key);
            if (it == j.end() || it->is_null()) return;
            status = from_json(*it, out.*(fd.member), fd.key);
          };
          (get(f), ...);
        },
        fields(Tag<T>{}));
    return status;
  }
  return base::ok();
}

// A record from a JSON value; the error names the first key of the wrong type.
template <typename T>
base::Result<T> decode(const Json& j) {
  T out{};
  if (auto st = from_json(j, out, "record"); !st) return base::fail(st.error());
  return out;
}

}  // namespace quornell::replyassistant::wire
