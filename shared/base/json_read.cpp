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

std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    append_utf8(out, fold_case(r.cp));
    i += r.len;
  }
  return out;
}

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
      std::string seen_as = folded(k);
      if (!f.keys.insert(seen_as).second) remove_member(*f.value, seen_as);
    } else if (seen_exact(f, k)) {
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
    // The keys as compared: always in the case-insensitive mode (folded); in the exact mode only once the
    // object is large (see seen_exact).
    std::unordered_set<std::string> keys;
  };

  // Whether the object already has the key `k` (exact mode). Small objects, the usual case, are searched
  // member by member; from kScanLimit members on, the frame's set of keys takes over.
  static constexpr size_t kScanLimit = 16;
  static bool seen_exact(Frame& f, const std::string& k) {
    const auto& map = f.value->get_ref<const Json::object_t&>();
    if (f.keys.empty()) {
      if (map.size() < kScanLimit) {
        return std::any_of(map.begin(), map.end(), [&](const auto& m) { return m.first == k; });
      }
      for (const auto& m : map) f.keys.insert(m.first);
    }
    return !f.keys.insert(k).second;
  }

  bool refuse(const Error& sentinel, std::string text) {
    if (error_.empty()) error_ = Error::wrapping(std::move(text), sentinel);
    return false;
  }

  // Removes the earlier member that `seen_as` stands for (exact or folded), so the later one wins.
  void remove_member(Json& obj, const std::string& seen_as) {
    auto& map = obj.get_ref<Json::object_t&>();
    for (auto it = map.begin(); it != map.end(); ++it) {
      bool same = options_.case_insensitive_keys ? folded(it->first) == seen_as : it->first == seen_as;
      if (same) {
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
    frames_.push_back(Frame{where, {}, {}});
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

}  // namespace

Result<Json> parse_strict(std::string_view text, const ReadOptions& options) {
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
