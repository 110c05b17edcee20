// The canonical JSON writer, written by hand so that every byte of the output is ours to decide.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "shared/base/json.h"
#include "shared/base/json_write.h"
#include "shared/base/text.h"

namespace quornell::base {

namespace {

// Lowercase digits are part of the canonical bytes; upper case would change the output of each
// escape that has a letter in it.
constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four digits, highest first: 0x2028 gives 2, 0, 2, 8. Bits above the lowest 16
// would be lost, so it must only get code points up to 0xFFFF, as the calls in escape_into do.
void append_u_escape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
}

template <typename T>
void append_integer(std::string& out, T v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters
  // each. to_chars adds no terminating NUL, so the end comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double; plain decimal from 1e-6 up to 1e21, exponent form
// outside ("1e-7", "1e+21"). Non-finite numbers have no JSON form: written as null, reported to the caller.
void append_double(std::string& out, double v, bool* unsupported) {
  if (!std::isfinite(v)) {
    // The pointer may be null, for callers that accept the null text without a report.
    if (unsupported) *unsupported = true;
    out += "null";
    return;
  }
  double a = std::fabs(v);
  // Zero is below 1e-6 too, so it is excluded by name to stay "0" and not become an exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t n = text.size();
  // to_chars pads the exponent to two digits. "1e-07" has its e at n - 4, so the 0 is dropped and
  // "1e-7" remains; "1e-10" and "1e-100" do not match. Positive exponents start at 21 and have no
  // padding to remove.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
    return;
  }
  out.append(text);
}

// Walks the string one code point at a time and appends it with its quotes. Characters that need
// no escape are copied as their original bytes, so valid non-ASCII text passes through unchanged.
// The step is r.len also for invalid input, so it must be at least 1 or the loop would not end.
void escape_into(std::string& out, std::string_view s, const WriteOptions& options) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else {
      switch (r.cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '/':
          out += options.escape_slash ? "\\/" : "/";
          break;
        case '<':
        case '>':
        case '&':
        case 0x2028:
        case 0x2029:
          if (options.html_safe)
            append_u_escape(out, r.cp);
          else
            out.append(s.substr(i, r.len));
          break;
        default:
          if (r.cp < 0x20)
            append_u_escape(out, r.cp);
          else
            out.append(s.substr(i, r.len));
      }
    }
    i += r.len;
  }
  out.push_back('"');
}

// Writer keeps a reference to its options, so the default needs an object that lives as long as
// the program.
constexpr WriteOptions kCanonical{};

// Walks a value recursively and appends to the caller's string, with no depth limit of its own.
// The string and the options are held by reference and must outlive the writer. The unsupported
// flag is set but never cleared, so one check after the walk covers the whole value.
struct Writer {
  std::string& out;
  int indent;  // 0: compact
  const WriteOptions& options = kCanonical;
  bool unsupported = false;

  void newline(int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  }

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::string:
        escape_into(out, v.get_ref<const std::string&>(), options);
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      // Signed and unsigned numbers are read through their own type, since values above INT64_MAX
      // fit only in uint64_t.
      case Json::value_t::number_integer:
        append_integer(out, v.get<int64_t>());
        break;
      case Json::value_t::number_unsigned:
        append_integer(out, v.get<uint64_t>());
        break;
      case Json::value_t::number_float:
        append_double(out, v.get<double>(), &unsupported);
        break;
      case Json::value_t::binary:
        unsupported = true;
        out += "null";
        break;
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        break;
    }
  }

  void object(const Json& v, int level) {
    const auto& map = v.get_ref<const Json::object_t&>();
    // Leaving early keeps an empty object as "{}" in indented output, without a line break between
    // the braces.
    if (map.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    if (options.sort_keys) {
      // Sorts pointers to the members, so the value stays untouched and no key or subtree is
      // copied. std::string compares chars as unsigned, which gives plain byte order for non-ASCII
      // keys as well.
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(map.size());
      for (const auto& m : map) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (size_t i = 0; i < sorted.size(); ++i) member(i == 0, sorted[i]->first, sorted[i]->second, level);
    } else {
      bool first = true;
      for (const auto& [k, m] : map) {
        member(first, k, m, level);
        first = false;
      }
    }
    if (indent) newline(level);
    out.push_back('}');
  }

  // The separator goes before each member but the first, so no trailing comma has to be removed.
  // Members sit one level deeper than the braces of their object.
  void member(bool first, const std::string& k, const Json& m, int level) {
    if (!first) out.push_back(',');
    if (indent) newline(level + 1);
    escape_into(out, k, options);
    out += indent ? ": " : ":";
    value(m, level + 1);
  }

  void array(const Json& v, int level) {
    const auto& items = v.get_ref<const Json::array_t&>();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out.push_back(',');
      first = false;
      if (indent) newline(level + 1);
      value(item, level + 1);
    }
    if (indent) newline(level);
    out.push_back(']');
  }
};

}  // namespace

void escape_string_into(std::string& out, std::string_view s) { escape_into(out, s, kCanonical); }

// Appends without clearing out first, which lets JsonObjectWriter put a value after its key. A
// non-finite number becomes null and the flag is dropped with the writer.
void write_canonical_into(std::string& out, const Json& value) {
  Writer w{out, 0};
  w.value(value, 0);
}

std::string write_canonical(const Json& value) {
  std::string out;
  write_canonical_into(out, value);
  return out;
}

Result<std::string> try_write_canonical(const Json& value) {
  std::string out;
  Writer w{out, 0};
  w.value(value, 0);
  // The text is complete by now but holds a null in place of the number, so it is discarded in
  // favour of the error.
  if (w.unsupported) return fail("json: unsupported value: non-finite number");
  return out;
}

Result<std::string> try_write(const Json& value, const WriteOptions& options) {
  std::string out;
  // The reference to options is used only during this call, so a temporary passed by the caller
  // lives long enough.
  Writer w{out, 0, options};
  w.value(value, 0);
  if (w.unsupported) return fail("json: unsupported value: non-finite number");
  return out;
}

std::string write_indented(const Json& value) {
  std::string out;
  // Only the layout differs from the canonical form: escapes and insertion order come from the
  // default options.
  Writer w{out, 2};
  w.value(value, 0);
  return out;
}

// JsonObjectWriter

void JsonObjectWriter::key(std::string_view k) {
  // An empty buffer means that no field has been written yet, so the first key opens the object
  // and later ones add a comma. Keys are not compared with earlier ones; a repeated key is written
  // twice.
  out_.push_back(out_.empty() ? '{' : ',');
  escape_string_into(out_, k);
  out_.push_back(':');
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view k, std::string_view value) {
  key(k);
  escape_string_into(out_, value);
  return *this;
}

// A std::string converts to string_view and to Json alike, so without this overload the call would
// be ambiguous.
JsonObjectWriter& JsonObjectWriter::field(std::string_view k, const std::string& value) {
  return field(k, std::string_view(value));
}

// Without this overload a string literal would choose bool, because pointer to bool is a standard
// conversion and ranks above string_view. A null pointer is written as "".
JsonObjectWriter& JsonObjectWriter::field(std::string_view k, const char* value) {
  return field(k, std::string_view(value ? value : ""));
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view k, double value) {
  key(k);
  // No flag is passed, so NaN or infinity is silently written as null here.
  append_double(out_, value, nullptr);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view k, std::nullptr_t) {
  key(k);
  out_ += "null";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view k, const Json& value) {
  key(k);
  write_canonical_into(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::field(std::string_view k, const Time& value) {
  return field(k, format_rfc3339(value));
}

JsonObjectWriter& JsonObjectWriter::int_field(std::string_view k, int64_t value) {
  key(k);
  append_integer(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::uint_field(std::string_view k, uint64_t value) {
  key(k);
  append_integer(out_, value);
  return *this;
}

// The text is inserted without parsing or escaping, so the caller must pass one complete JSON
// value, such as the str() of another writer.
JsonObjectWriter& JsonObjectWriter::raw_field(std::string_view k, std::string_view json_text) {
  key(k);
  out_.append(json_text);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::field_if_nonempty(std::string_view k, std::string_view value) {
  // The test comes before key(), so a skipped field leaves neither a key nor a comma behind.
  return value.empty() ? *this : field(k, value);
}

JsonObjectWriter& JsonObjectWriter::field_if_nonempty(std::string_view k, const std::string& value) {
  return field_if_nonempty(k, std::string_view(value));
}

JsonObjectWriter& JsonObjectWriter::field_if_nonempty(std::string_view k, const char* value) {
  return field_if_nonempty(k, std::string_view(value ? value : ""));
}

// Null, false, zero of any number type, "", [] and {} count as empty. Only the outer value is
// looked at, so an array holding one null is still written.
JsonObjectWriter& JsonObjectWriter::field_if_nonempty(std::string_view k, const Json& value) {
  bool empty = false;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      empty = true;
      break;
    case Json::value_t::boolean:
      empty = !value.get<bool>();
      break;
    case Json::value_t::number_integer:
      empty = value.get<int64_t>() == 0;
      break;
    case Json::value_t::number_unsigned:
      empty = value.get<uint64_t>() == 0;
      break;
    case Json::value_t::number_float:
      // -0.0 equals 0 and is left out; NaN does not, so it is written, as null.
      empty = value.get<double>() == 0;
      break;
    case Json::value_t::string:
      empty = value.get_ref<const std::string&>().empty();
      break;
    case Json::value_t::array:
    case Json::value_t::object:
      empty = value.empty();
      break;
    case Json::value_t::binary:
      break;
  }
  return empty ? *this : field(k, value);
}

// The closing brace is added to a copy while out_ stays open, so fields can still be added after a
// call and str() can be called again.
std::string JsonObjectWriter::str() const { return out_.empty() ? std::string("{}") : out_ + "}"; }

}  // namespace quornell::base
