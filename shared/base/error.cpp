/*
 * Represents an error as a shared pointer to an immutable node with its text, code and cause; a
 * null pointer is the empty error. Wrapping puts a new node in front and leaves the old chain
 * untouched. Identity is the node's address, so equal texts do not make equal errors.
 */
#include "shared/base/error.h"

namespace quornell::base {

struct Error::Node {
  std::string text;
  std::string code;
  Error cause;  // empty when none
  bool has_cause = false;
};

Error::Error() = default;

Error::Error(std::string text, std::string code)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(code), Error(), false})) {}

Error Error::sentinel(std::string text, std::string code) { return Error(std::move(text), std::move(code)); }

Error Error::wrap(std::string_view context) const {
  std::string text(context);
  // An empty error adds no ": " and is not recorded as a cause.
  if (!message().empty()) {
    text += ": ";
    text += message();
  }
  return wrapping(std::move(text), *this);
}

Error Error::wrapping(std::string text, const Error& cause, std::string code) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(code), cause, !cause.empty()});
  return e;
}

const std::string& Error::message() const {
  // Static, because message() returns a reference even when there is no node.
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

std::string_view Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // The outermost code wins, whereas has_code() also finds the ones behind it.
    if (e->node_ && !e->node_->code.empty()) return e->node_->code;
  }
  return {};
}

const Error* Error::cause() const { return (node_ && node_->has_cause) ? &node_->cause : nullptr; }

bool Error::empty() const { return !node_; }

bool is(const Error& err, const Error& target) {
  // An empty target matches only an empty error.
  if (!target.node_) return err.empty();
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

bool has_code(const Error& err, std::string_view code) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->node_ && e->node_->code == code) return true;
  }
  return false;
}

Error Prefix::error(std::string_view text, std::string code) const {
  std::string full(name);
  full += ": ";
  full += text;
  return Error(std::move(full), std::move(code));
}

Error Prefix::wrap(std::string_view text, const Error& cause) const {
  std::string full(name);
  full += ": ";
  full += text;
  if (!cause.message().empty()) {
    full += ": ";
    full += cause.message();
  }
  // No code is passed, so code() answers the cause's.
  return Error::wrapping(std::move(full), cause);
}

}  // namespace quornell::base
