// Errors and results.
//
// An Error is a text, an optional short code and an optional wrapped cause. Errors are values: cheap to
// copy (the cause chain is shared and immutable). A sentinel is an Error kept in a `const` variable and
// compared by identity of its first link, so `is(err, kSentinel)` finds it anywhere in a wrapped chain.
//
//   const base::Error kErrClosed = base::Error::sentinel("queue: closed");
//   Result<int> f() { return base::fail(kErrClosed); }
//   if (auto r = f(); !r && base::is(r.error(), kErrClosed)) ...
//
// `Result<T>` is std::expected<T, Error>; `Status` is Result<void>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quornell::base {

class Error {
 public:
  Error();  // the empty error: text "", no code, no cause
  explicit Error(std::string text, std::string code = {});

  // A named, fixed error. Two sentinels with the same text are still different sentinels.
  static Error sentinel(std::string text, std::string code = {});

  // This error with `context` put in front: text becomes "<context>: <cause text>", the code is kept and
  // the cause chain now holds this error, so is() still finds it.
  Error wrap(std::string_view context) const;
  // A new error with its own text (and code) whose cause is `cause`.
  static Error wrapping(std::string text, const Error& cause, std::string code = {});

  // The full text, as shown to a person or written to a log.
  const std::string& message() const;
  // The short snake_case code of errors that cross a process ("" when none). A wrapped error without a
  // code of its own answers its cause's code.
  std::string_view code() const;
  // The error this one wraps, or nullptr.
  const Error* cause() const;

  bool empty() const;

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
  friend bool is(const Error& err, const Error& target);
  friend bool has_code(const Error& err, std::string_view code);
};

// True when `target` (a sentinel or any Error value) is `err` or stands anywhere in its cause chain.
bool is(const Error& err, const Error& target);
// True when `err` or any cause has this code.
bool has_code(const Error& err, std::string_view code);

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string text, std::string code = {}) {
  return std::unexpected<Error>(Error(std::move(text), std::move(code)));
}
inline Status ok() { return {}; }

// Prefixed errors of one package: Prefix p{"dataplane control"}; p.error("closed") -> "dataplane control: closed".
struct Prefix {
  std::string_view name;
  Error error(std::string_view text, std::string code = {}) const;
  Error wrap(std::string_view text, const Error& cause) const;  // "<name>: <text>: <cause>"
};

}  // namespace quornell::base
