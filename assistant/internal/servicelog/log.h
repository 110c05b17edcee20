// The service log function.
//
// Components log through a LogFn they are handed; they never open the log themselves:
//
//   log("history_unavailable", {"err", e, "path", p});
//
// Keys and values alternate; a last key without a value is dropped. A value renders like Go's %v: texts
// unquoted, numbers in decimal, booleans true/false, errors as their message, an absent value "<nil>".
// The event name alone picks the line's level (see level.h).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "shared/base/error.h"

namespace quornell::servicelog {

// One value of a log pair. Holds a copy of what it renders, so it may outlive the caller's locals.
class Value {
 public:
  Value(std::nullptr_t) : v_(std::monostate{}) {}
  Value(const char* s) : v_(s ? Rep(std::string(s)) : Rep(std::monostate{})) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const base::Error& e) : v_(e) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }

  // The value as it appears in a log line.
  std::string render() const;

 private:
  using Rep = std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, double, base::Error>;
  Rep v_;
};

using LogFn = std::function<void(std::string_view event, std::initializer_list<Value> kv)>;

// A log function that writes nothing, for tests and components built without a log.
LogFn discard_log();

}  // namespace quornell::servicelog
