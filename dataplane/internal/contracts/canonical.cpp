/*
 * Writes a JSON value as canonical text by walking it recursively, and hashes that text. Strings
 * and keys are normalised first, and object members are then sorted by their normalised keys,
 * since normalising can change the order. The first refused value stops the walk, and its error
 * travels up through the nested calls; CanonicalJSON then drops the partial text.
 */
#include "dataplane/internal/contracts/canonical.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::contracts {

using base::Json;

const base::Error kErrFloat = base::Error::sentinel("canonical JSON rejects floating-point values");
const base::Error kErrInvalidUTF8 = base::Error::sentinel("canonical JSON contains invalid UTF-8");
const base::Error kErrKeyCollision = base::Error::sentinel("canonical JSON key collision after normalization");
const base::Error kErrUnsupported = base::Error::sentinel("canonical JSON contains unsupported value");

namespace {

base::Result<std::string> canonicalString(std::string_view s) {
  if (!base::valid_utf8(s)) return base::fail(kErrInvalidUTF8);
  std::string lf;
  lf.reserve(s.size());
  // "x\r\ny\rz" becomes "x\ny\nz": a carriage return gives one line feed, and the line feed of a
  // pair is skipped. Validity is checked before this, NFC applied after.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      lf.push_back(s[i]);
      continue;
    }
    lf.push_back('\n');
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return base::nfc(lf);
}

base::Status writeCanonical(std::string& out, const Json& v);

base::Status writeObject(std::string& out, const Json& v) {
  // Holds normalised keys with pointers into `v`, so the values are not copied and `v` must stay
  // unchanged until the loop below ends.
  std::vector<std::pair<std::string, const Json*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto key = canonicalString(it.key());
    if (!key) return base::fail(key.error());
    members.emplace_back(std::move(*key), &it.value());
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // After sorting, equal keys are neighbours, so one pass finds a collision before this object
  // writes its opening brace.
  for (size_t i = 1; i < members.size(); ++i)
    if (members[i].first == members[i - 1].first) return base::fail(kErrKeyCollision);
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    base::escape_string_into(out, members[i].first);
    out.push_back(':');
    if (auto st = writeCanonical(out, *members[i].second); !st) return st;
  }
  out.push_back('}');
  return base::ok();
}

base::Status writeCanonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      return writeObject(out, v);
    case Json::value_t::array:
      out.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        if (auto st = writeCanonical(out, v[i]); !st) return st;
      }
      out.push_back(']');
      return base::ok();
    case Json::value_t::string: {
      auto s = canonicalString(v.get_ref<const std::string&>());
      if (!s) return base::fail(s.error());
      base::escape_string_into(out, *s);
      return base::ok();
    }
    // Also refuses a float with a whole value, such as 1.0.
    case Json::value_t::number_float:
      return base::fail(kErrFloat);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::boolean:
    case Json::value_t::null:
      base::write_canonical_into(out, v);
      return base::ok();
    // The message names the type, while the wrapped sentinel gives callers a fixed error to match.
    default:
      return base::fail(base::Error::wrapping(
          std::string("canonical JSON contains unsupported value ") + v.type_name(), kErrUnsupported));
  }
}

}  // namespace

base::Result<std::string> CanonicalJSON(const Json& value) {
  std::string out;
  if (auto st = writeCanonical(out, value); !st) return base::fail(st.error());
  return out;
}

base::Result<Canonical> HashCanonical(const Json& value) {
  auto text = CanonicalJSON(value);
  if (!text) return base::fail(text.error());
  // Braced initialisers run left to right, so the digest is taken before the text is moved out.
  return Canonical{HashBytes(*text), std::move(*text)};
}

std::string HashBytes(std::string_view bytes) { return base::wire_digest(bytes); }

}  // namespace quornell::contracts
