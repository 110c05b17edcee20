// The strict JSON reader and writer of agent configuration files, and the JSON entry rules.
#include <algorithm>
#include <charconv>
#include <cstdint>

#include "dataplane/internal/agentsetup/internal.h"
#include "shared/base/text.h"

namespace quornell::agentsetup::detail {

using base::Error;
using base::fail;
using Kind = JValue::Kind;

// Searches in order and returns null when the key is absent. The pointer leads into this object,
// so it should not be kept across set or erase.
const JValue* JValue::get(std::string_view key) const {
  for (const auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

JValue* JValue::get(std::string_view key) {
  for (auto& [k, v] : members)
    if (k == key) return &v;
  return nullptr;
}

// Replaces the value in place if the key exists, so keys set this way stay unique; otherwise it
// adds the member at the end.
void JValue::set(std::string key, JValue value) {
  if (JValue* v = get(key)) {
    *v = std::move(value);
    return;
  }
  members.emplace_back(std::move(key), std::move(value));
}

bool JValue::erase(std::string_view key) {
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  if (it == members.end()) return false;
  members.erase(it);
  return true;
}

namespace {

// A recursive reader over one shared position: value() looks at the next character and hands over
// to object, array, string or number, and the first two call value() again. Each leaves pos_ just
// after what it read. Anything outside strict JSON ends in an error, with no attempt to recover.
class StrictJsonReader {
 public:
  explicit StrictJsonReader(std::string_view text) : s_(text) {}

  // depth counts the containers around this value. The top value has depth 0, so exactly
  // kMaxNesting nested containers are accepted; the limit also bounds the recursion.
  Result<JValue> value(int depth) {
    skip_space();
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    char c = s_[pos_];
    // This is also what refuses a trailing comma in an array: after "[1," the next value would
    // start with "]".
    if (c == '}' || c == ']') return fail("invalid JSON delimiter");
    if (c == '{' || c == '[') {
      if (depth >= kMaxNesting) return fail("configuration nesting limit exceeded");
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') {
      auto str = string();
      if (!str) return fail(str.error());
      return JValue::string(std::move(*str));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Only the word itself is consumed. In "truex" the x is left over, and the caller refuses it
    // as a bad delimiter or as trailing text.
    for (auto [word, kind] : {std::pair{std::string_view("true"), Kind::kBool}, {"false", Kind::kBool},
                              {"null", Kind::kNull}}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return JValue{kind, kind == Kind::kBool ? std::string(word) : std::string(), {}, {}};
      }
    }
    return fail("invalid character in JSON value");
  }

  void skip_space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  size_t pos() const { return pos_; }

 private:
  Result<JValue> object(int depth) {
    ++pos_;
    JValue obj = JValue::object();
    skip_space();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skip_space();
      // Reached with a closing bracket only after a comma, since the empty object has been handled
      // above; {"a":1,} fails here.
      if (peek() == '}' || peek() == ']') return fail("invalid JSON delimiter");
      if (peek() != '"') return fail("JSON object key must be a string");
      auto key = string();
      if (!key) return fail(key.error());
      if (obj.get(*key)) return fail("duplicate JSON key");
      skip_space();
      if (peek() != ':') return fail("JSON object key must be followed by a colon");
      ++pos_;
      auto v = value(depth);
      if (!v) return v;
      obj.members.emplace_back(std::move(*key), std::move(*v));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      return fail("invalid JSON delimiter");
    }
  }

  Result<JValue> array(int depth) {
    ++pos_;
    JValue arr{Kind::kArray, {}, {}, {}};
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      auto v = value(depth);
      if (!v) return v;
      arr.items.push_back(std::move(*v));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      return fail("invalid JSON delimiter");
    }
  }

  // Checks the grammar but keeps the number as text, so rewriting a file does not change its
  // precision or spelling.
  Result<JValue> number() {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "01" reads as 0 and the 1 is left for the caller to refuse.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("invalid JSON number");
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return fail("invalid JSON number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return fail("invalid JSON number");
    }
    return JValue{Kind::kNumber, std::string(s_.substr(start, pos_ - start)), {}, {}};
  }

  // Returns false when there was not a single digit, which is how "-", "1." and "1e" are refused.
  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fail("invalid JSON string escape");
    uint32_t v = 0;
    auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, v, 16);
    // All four characters must be hex digits. from_chars takes no sign or prefix here, so "0x1f"
    // stops at the x and fails.
    if (r.ptr != s_.data() + pos_ + 4) return fail("invalid JSON string escape");
    pos_ += 4;
    return v;
  }

  // Called with pos_ on the opening quote; returns the decoded text with pos_ after the closing
  // one.
  Result<std::string> string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated JSON string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail("control character in JSON string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      if (++pos_ >= s_.size()) return fail("unterminated JSON string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return fail(hi.error());
          char32_t cp = *hi;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            auto lo = hex4();
            if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              // The second escape was not a low surrogate, so it is given back and decoded by
              // itself on the next turn.
              pos_ = save;
            }
          }
          // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
          // character instead of an error.
          if (cp >= 0xD800 && cp < 0xE000) cp = base::kReplacementChar;
          base::append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid JSON string escape");
      }
    }
  }

  // Returns a zero byte at the end of the text. It matches none of the characters the callers look
  // for, so truncated input runs into their error branches.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  std::string_view s_;
  size_t pos_ = 0;
};

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Going through unsigned char keeps bytes from 0x80 up out of the "below 0x20" test and makes
  // the shift below well defined.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// indent is the level of the line the value starts on: children go one level deeper, at two spaces
// each, and the closing bracket returns to the value's own level.
void write_value(std::string& out, const JValue& v, int indent) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.kind) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool:
    case Kind::kNumber: out += v.text; return;
    case Kind::kString: write_string(out, v.text); return;
    case Kind::kArray:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        newline(indent + 1);
        write_value(out, v.items[i], indent + 1);
      }
      newline(indent);
      out.push_back(']');
      return;
    case Kind::kObject: {
      if (v.members.empty()) {
        out += "{}";
        return;
      }
      // Sorts pointers, so the value itself is neither copied nor reordered. The output then
      // depends only on the content, not on the order in which members were read or set.
      std::vector<const std::pair<std::string, JValue>*> sorted;
      sorted.reserve(v.members.size());
      for (const auto& m : v.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out.push_back('{');
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i) out.push_back(',');
        newline(indent + 1);
        write_string(out, sorted[i]->first);
        out += ": ";
        write_value(out, sorted[i]->second, indent + 1);
      }
      newline(indent);
      out.push_back('}');
      return;
    }
  }
}

// Takes plain digits only: "30" passes, while "0", "-5", "1.5" and "1e3" do not.
// 9223372036854775808 is one past the largest int64_t and fails through r.ec.
bool positive_int64(std::string_view text) {
  if (text.empty() || text[0] == '0' || text[0] == '-') return false;
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && v > 0;
}

}  // namespace

// Reads one value and allows text after it; end tells where it stopped and is left untouched on
// failure.
Result<JValue> jsonValue(std::string_view text, size_t& end) {
  StrictJsonReader reader(text);
  auto v = reader.value(0);
  if (v) end = reader.pos();
  return v;
}

// Requires the whole text to be one value, with nothing but white space after it. Empty text is an
// error, so an empty file is not treated like a missing one.
Result<JValue> jsonDocument(std::string_view text) {
  size_t end = 0;
  auto v = jsonValue(text, end);
  if (!v) return fail(Error::wrapping("invalid or ambiguous JSON configuration", v.error()));
  for (size_t i = end; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return fail("JSON configuration must contain one document");
  }
  return v;
}

std::string writeJSON(const JValue& value) {
  std::string out;
  write_value(out, value, 0);
  out.push_back('\n');
  return out;
}

// Object members may come in any order, but array items may not, so reordered arguments make
// entries differ. Numbers compare by their text: 1 and 1.0 are not equal.
bool equalJSON(const JValue& a, const JValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::kNull: return true;
    case Kind::kBool:
    case Kind::kNumber:
    case Kind::kString: return a.text == b.text;
    case Kind::kArray:
      return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), equalJSON);
    case Kind::kObject:
      // With equal counts and unique keys, finding each member of a in b is enough; b cannot have
      // an extra one.
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [k, v] : a.members) {
        const JValue* other = b.get(k);
        if (!other || !equalJSON(v, *other)) return false;
      }
      return true;
  }
  return false;
}

// Drops the two fields WorkBuddy may add, after checking them, so that the rest can be compared
// with a plain entry. {"type": "stdio", "command": "/x", "args": [], "disabled": true} comes back
// without disabled. A timeout of 0 or "30" is a conflict.
Result<JValue> workBuddyFields(const JValue& entry) {
  JValue kept = JValue::object();
  for (const auto& [k, v] : entry.members) {
    if (k == "timeout") {
      if (!v.is(Kind::kNumber) || !positive_int64(v.text)) return fail(std::string(kConflict));
    } else if (k == "disabled") {
      if (!v.is(Kind::kBool)) return fail(std::string(kConflict));
    } else {
      // Unknown fields are kept on purpose: they make the later comparison fail, so an entry with
      // settings of unknown meaning is not taken for ours.
      kept.members.emplace_back(k, v);
    }
  }
  return kept;
}

// The exact entry that is written and that existing ones are compared with. args is present even
// when empty, so an entry lacking it does not match.
JValue stdioEntry(const Server& server) {
  JValue args{Kind::kArray, {}, {}, {}};
  for (const auto& a : server.Args) args.items.push_back(JValue::string(a));
  JValue entry = JValue::object();
  entry.set("type", JValue::string("stdio"));
  entry.set("command", JValue::string(server.Command));
  entry.set("args", std::move(args));
  return entry;
}

// Returns the new file text, or no value when nothing has to change. An entry under our name that
// differs from the given server is a conflict for adding and removing alike, so it is neither
// overwritten nor deleted.
Result<std::optional<std::string>> transformJSON(std::string_view content, bool exists, const Server& server,
                                                 bool remove, bool workbuddy) {
  JValue top = JValue::object();
  // A missing file starts as an empty object, which lets one path serve both creating and editing.
  if (exists) {
    auto doc = jsonDocument(content);
    if (!doc) return fail(doc.error());
    if (!doc->is(Kind::kObject)) return fail("JSON configuration must be an object");
    top = std::move(*doc);
  }
  JValue servers = JValue::object();
  if (const JValue* s = top.get("mcpServers")) {
    if (!s->is(Kind::kObject)) return fail("mcpServers must be an object");
    // Works on a copy and puts it back into top only at the end.
    servers = *s;
  }
  // While the older integration's entry is present, neither adding nor removing goes ahead; it has
  // to be taken out first.
  if (servers.get(kLegacyName)) return fail(std::string(kConflict));
  JValue wanted = stdioEntry(server);
  const JValue* existing = servers.get("quornell");
  if (existing) {
    bool equal = false;
    if (!existing->is(Kind::kObject)) {
      equal = false;
    } else if (workbuddy) {
      auto fields = workBuddyFields(*existing);
      if (!fields) return fail(fields.error());
      equal = equalJSON(*fields, wanted);
    } else {
      JValue typed = *existing;
      // The type is filled in on a copy, for the comparison only, so an entry written without it
      // still matches.
      if (!typed.get("type")) typed.set("type", JValue::string("stdio"));
      equal = equalJSON(typed, wanted);
    }
    if (!equal) return fail(std::string(kConflict));
  }
  // Adding an entry that is already there, or removing one that is not, needs no write. existing
  // points into servers, so it is used here, before the erase or set below.
  if (remove != static_cast<bool>(existing)) return std::optional<std::string>();
  if (remove) {
    servers.erase("quornell");
  } else {
    servers.set("quornell", std::move(wanted));
  }
  // On removal mcpServers stays as an empty object. All other top-level members are carried over,
  // though the whole file comes out in the writer's sorted layout.
  top.set("mcpServers", std::move(servers));
  return std::optional<std::string>(writeJSON(top));
}

}  // namespace quornell::agentsetup::detail
