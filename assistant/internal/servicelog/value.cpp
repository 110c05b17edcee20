/*
 * Turns the values handed to the log into text. Value::render visits the variant in v_, and the
 * Renderer overload for the alternative it holds picks the form, sending numbers through
 * std::to_chars so that the locale has no effect. A missing value and an empty error both come out
 * as "<nil>".
 */
#include <charconv>
#include <cmath>
#include <string>

#include "assistant/internal/servicelog/log.h"

namespace quornell::servicelog {
namespace {

template <typename N>
std::string decimal(N n) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, res.ptr);
}

// The shortest text that reads back as `d`, in exponent form when the decimal exponent is below -4 or at
// least 6 ("1e+06", "1.5e-05"), else plain ("123456", "0.0001").
std::string shortest_float(double d) {
  // NaN and the infinities must leave first: their to_chars text has no 'e', so e + 1 below would
  // wrap to 0 and std::stoi would throw.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string text(buf, sci.ptr);
  const auto e = text.find('e');
  // For 123456 the text is "1.23456e+05", so the exponent is 5 and the plain form is used.
  const int exponent = std::stoi(text.substr(e + 1));
  if (exponent < -4 || exponent >= 6) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

struct Renderer {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(bool b) const { return b ? "true" : "false"; }
  std::string operator()(std::int64_t i) const { return decimal(i); }
  std::string operator()(std::uint64_t u) const { return decimal(u); }
  std::string operator()(double d) const { return shortest_float(d); }
  std::string operator()(const base::Error& e) const { return e.empty() ? "<nil>" : e.message(); }
};

}  // namespace

std::string Value::render() const { return std::visit(Renderer{}, v_); }

LogFn discard_log() {
  return [](std::string_view, std::initializer_list<Value>) {};
}

}  // namespace quornell::servicelog
