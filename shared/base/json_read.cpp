// The strict reader: a SAX handler over nlohmann's parser that builds the document itself, so that
// duplicate keys, nulls and depth are decided here and not by the library.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/base/json.h"
#include "shared/base/text.h"

namespace quornell::base {

const Error kErrJsonSyntax = Error::sentinel("json: syntax error");
const Error kErrJsonTrailingData = Error::sentinel("json: trailing data");
const Error kErrJsonDuplicateKey = Error::sentinel("json: duplicate key");
const Error kErrJsonNull = Error::sentinel("json: null value");
const Error kErrJsonTooDeep = Error::sentinel("json: too deep");
const Error kErrJsonUnknownKey = Error::sentinel("json: unknown key");

namespace {

using Members = std::vector<std::pair<const std::string, Json>>;

std::string quote_key(std::string_view s) {
  std::string out;
  escape_string_into(out, s);
  return out;
}

// Case-insensitive key comparison: two keys are the same when their characters are, after simple case
// folding, with each invalid byte read as U+FFFD. Neither needs a folded copy of the key.
bool same_folded(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = decode_rune(a, i);
    Rune rb = decode_rune(b, j);
    if (ra.cp != rb.cp && fold_case(ra.cp) != fold_case(rb.cp)) return false;
    i += ra.len;
    j += rb.len;
  }
  return i == a.size() && j == b.size();
}

size_t folded_hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over the folded code points
  for (size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    h = (h ^ uint64_t(fold_case(r.cp))) * 1099511628211ull;
    i += r.len;
  }
  return size_t(h);
}

// The set of an object's keys, compared exactly or folded.
struct KeyHash {
  bool fold = false;
  size_t operator()(const std::string& k) const {
    return fold ? folded_hash(k) : std::hash<std::string_view>{}(k);
  }
};
struct KeyEq {
  bool fold = false;
  bool operator()(const std::string& a, const std::string& b) const { return fold ? same_folded(a, b) : a == b; }
};
using KeySet = std::unordered_set<std::string, KeyHash, KeyEq>;

// The link's message reader (proto::DirectReader) builds values by these same rules for its usual lines
// (negative zero, depth, repeated keys); a change to them belongs there too.
class StrictSax {
 public:
  explicit StrictSax(const ReadOptions& options) : options_(options) {}

  bool null() {
    if (!options_.allow_null) return refuse(kErrJsonNull, "json: null value");
    return put(Json(nullptr));
  }
  bool boolean(bool v) { return put(Json(v)); }
  // Only "-0" reaches here as 0 (a non-negative integer arrives as unsigned); it is read as the floating-point
  // negative zero, which the canonical writer writes back as "-0".
  bool number_integer(Json::number_integer_t v) { return put(v == 0 ? Json(-0.0) : Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return refuse(kErrJsonSyntax, "json: syntax error: binary value"); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = frames_.back();
    if (options_.case_insensitive_keys) {
      if (seen(f, k)) remove_member(*f.value, k);
    } else if (seen(f, k)) {
      if (!options_.allow_duplicates) return refuse(kErrJsonDuplicateKey, "json: duplicate key " + quote_key(k));
      remove_member(*f.value, k);
    }
    f.pending_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (root_done_)
      return refuse(kErrJsonTrailingData, "json: trailing data at byte " + std::to_string(position));
    std::string detail = ex.what();
    if (auto at = detail.find("] "); at != std::string::npos) detail.erase(0, at + 2);
    return refuse(kErrJsonSyntax, "json: " + detail);
  }

  Result<Json> result() {
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

  void set_error(Error e) { error_ = std::move(e); }

 private:
  struct Frame {
    Json* value;
    std::string pending_key;
    // The keys as compared (see seen), once the object is large.
    KeySet keys;
  };

  bool same_key(std::string_view a, std::string_view b) const {
    return options_.case_insensitive_keys ? same_folded(a, b) : a == b;
  }

  // Whether the object already has the key `k` (exactly or folded, as the options say). Small objects, the
  // usual case, are searched member by member; from kScanLimit members on, the frame's set of keys takes
  // over.
  static constexpr size_t kScanLimit = 16;
  bool seen(Frame& f, const std::string& k) const {
    const auto& map = f.value->get_ref<const Json::object_t&>();
    if (f.keys.empty()) {
      if (map.size() < kScanLimit) {
        return std::any_of(map.begin(), map.end(), [&](const auto& m) { return same_key(m.first, k); });
      }
      for (const auto& m : map) f.keys.insert(m.first);
    }
    return !f.keys.insert(k).second;
  }

  bool refuse(const Error& sentinel, std::string text) {
    if (error_.empty()) error_ = Error::wrapping(std::move(text), sentinel);
    return false;
  }

  // Removes the earlier member that `k` repeats (exactly or folded), so the later one wins.
  void remove_member(Json& obj, const std::string& k) {
    auto& map = obj.get_ref<Json::object_t&>();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (same_key(it->first, k)) {
        map.erase(it);
        return;
      }
    }
  }

  // Places `v` in the current container (or as the root) and returns where it now lives.
  Json* place(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    if (f.value->is_array()) {
      f.value->get_ref<Json::array_t&>().push_back(std::move(v));
      return &f.value->get_ref<Json::array_t&>().back();
    }
    // Keys are known to be unique here, so the member is appended without the map's linear search.
    auto& members = static_cast<Members&>(f.value->get_ref<Json::object_t&>());
    members.emplace_back(std::move(f.pending_key), std::move(v));
    return &members.back().second;
  }

  bool put(Json v) {
    place(std::move(v));
    if (frames_.empty()) root_done_ = true;
    return true;
  }

  bool open(Json container) {
    if (static_cast<int>(frames_.size()) >= options_.max_depth) {
      return refuse(kErrJsonTooDeep, "json: nesting deeper than " + std::to_string(options_.max_depth));
    }
    Json* where = place(std::move(container));
    const bool fold = options_.case_insensitive_keys;
    frames_.push_back(Frame{where, {}, KeySet(0, KeyHash{fold}, KeyEq{fold})});
    return true;
  }

  bool close() {
    frames_.pop_back();
    if (frames_.empty()) root_done_ = true;
    return true;
  }

  const ReadOptions& options_;
  Json root_;
  std::vector<Frame> frames_;
  bool root_done_ = false;
  Error error_;
};

Result<Json> parse_whole(std::string_view text, const ReadOptions& options) {
  StrictSax sax(options);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &sax, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    sax.set_error(Error::wrapping(std::string("json: ") + e.what(), kErrJsonSyntax));
  }
  auto r = sax.result();
  if (ok || !r) return r;
  return fail(Error::wrapping("json: syntax error", kErrJsonSyntax));
}

}  // namespace

// The reader takes a raw NUL for the end of its input, which would judge only the text before it. The text
// is judged whole: a NUL after a complete value is trailing data, and anywhere else the value before it is
// cut short. (JSON has no raw NUL anywhere; inside a string it is written \u0000.)
Result<Json> parse_strict(std::string_view text, const ReadOptions& options) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return parse_whole(text, options);
  auto head = parse_whole(text.substr(0, nul), options);
  if (!head) return head;
  return fail(Error::wrapping("json: trailing data at byte " + std::to_string(nul), kErrJsonTrailingData));
}

namespace {
Status check_keys_with(const Json& obj, std::initializer_list<std::string_view> allowed,
                       std::string_view where, bool fold) {
  if (!obj.is_object()) return ok();
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (std::string_view a : allowed) {
      if (fold ? equal_fold(k, a) : k == a) {
        known = true;
        break;
      }
    }
    if (!known) {
      std::string text(where);
      text += where.empty() ? "unknown key " : ": unknown key ";
      return fail(Error::wrapping(text + quote_key(k), kErrJsonUnknownKey));
    }
  }
  return ok();
}
}  // namespace

Status check_keys(const Json& obj, std::initializer_list<std::string_view> allowed, std::string_view where) {
  return check_keys_with(obj, allowed, where, false);
}

Status check_keys_folded(const Json& obj, std::initializer_list<std::string_view> allowed,
                         std::string_view where) {
  return check_keys_with(obj, allowed, where, true);
}

const Json* find_member(const Json& obj, std::string_view key, bool fold) {
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const Json::object_t&>();
  for (const auto& [k, v] : map) {
    if (k == key) return &v;
  }
  if (!fold) return nullptr;
  for (const auto& [k, v] : map) {
    if (equal_fold(k, key)) return &v;
  }
  return nullptr;
}

}  // namespace quornell::base
