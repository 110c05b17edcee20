// Reading one line into a Msg: known keys are type-checked, unknown keys ignored, null counts as absent.
//
// Each object is read in one pass over its members, each dispatched on its key to its field's reader.
// Of several type errors the one of the field that comes first in the record is reported, whatever the
// order of the members on the line. A usual line is read straight from the parser's events
// (DirectReader); any other line, and every line that is refused, through the whole document.
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "assistant/internal/proto/msg.h"
#include "shared/base/text.h"

namespace quornell::proto {

using base::Json;

namespace {

const base::Prefix kProto{"proto"};

base::Error wrong_type(std::string_view key, std::string_view want) {
  return kProto.error(std::string("key \"") + std::string(key) + "\": want " + std::string(want));
}

class Reader;

// One field of a record: its key, and how a member under it is read into the record. `keep_null`: a
// null member is read too (else it counts as absent).
template <typename R>
struct Field {
  std::string_view key;
  void (*read)(Reader&, Json&, R&);
  bool keep_null = false;
};

// The fields of a record in its order, found by key.
template <typename R>
class Fields {
 public:
  explicit Fields(std::span<const Field<R>> fields) : fields_(fields) {
    if (fields.size() > kScanLimit) {
      for (size_t i = 0; i < fields.size(); ++i) index_.emplace(fields[i].key, i);
    }
  }
  // The rank of the field named `key`, or none.
  std::optional<size_t> find(std::string_view key) const {
    if (fields_.size() <= kScanLimit) {
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].key == key) return i;
      }
      return std::nullopt;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  const Field<R>& operator[](size_t rank) const { return fields_[rank]; }

 private:
  static constexpr size_t kScanLimit = 8;
  std::span<const Field<R>> fields_;
  std::unordered_map<std::string_view, size_t> index_;
};

// Reads the members of one object into a record; keeps the type error of the first field in the record's
// order.
class Reader {
 public:
  // Reads every member of `obj` that names a field. `obj` is an object; its values may be moved from.
  template <typename R>
  void members(Json& obj, const Fields<R>& fields, R& out) {
    for (auto& [key, value] : obj.get_ref<Json::object_t&>()) member(fields, key, value, out);
  }
  // Reads one member when it names a field.
  template <typename R>
  void member(const Fields<R>& fields, std::string_view key, Json& value, R& out) {
    if (std::optional<size_t> rank = fields.find(key)) field(fields, *rank, value, out);
  }
  // Reads a member of the field with rank `rank`.
  template <typename R>
  void field(const Fields<R>& fields, size_t rank, Json& value, R& out) {
    if (rank >= error_rank_) return;  // an earlier field already failed
    const Field<R>& field = fields[rank];
    if (value.is_null() && !field.keep_null) return;
    key_ = field.key;
    rank_ = rank;
    field.read(*this, value, out);
  }

  void text(Json& v, std::string& out) {
    if (v.is_string()) out = std::move(v.get_ref<std::string&>());
    else fail("text");
  }
  void flag(const Json& v, bool& out) {
    if (v.is_boolean()) out = v.get<bool>();
    else fail("truth value");
  }
  void flag(const Json& v, std::optional<bool>& out) {
    bool b = false;
    flag(v, b);
    out = b;
  }
  void i64(const Json& v, int64_t& out) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      out = static_cast<int64_t>(v.get<uint64_t>());
    else if (v.is_number_integer() && !v.is_number_unsigned()) out = v.get<int64_t>();
    else fail("signed 64-bit integer");
  }
  void i64(const Json& v, std::optional<int64_t>& out) {
    int64_t n = 0;
    i64(v, n);
    out = n;
  }
  void u64(const Json& v, uint64_t& out) {
    if (v.is_number_unsigned()) out = v.get<uint64_t>();
    else if (v.is_number_integer() && v.get<int64_t>() >= 0) out = static_cast<uint64_t>(v.get<int64_t>());
    else fail("unsigned 64-bit integer");
  }
  void texts(Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return fail("list of texts");
    out.reserve(v.size());
    for (Json& e : v) {
      if (!e.is_string()) return fail("list of texts");
      out.push_back(std::move(e.get_ref<std::string&>()));
    }
  }
  // A number, or NaN for anything else (an anchor with a non-number in it is invalid, not unreadable).
  void number_or_nan(const Json& v, double& out) { out = v.is_number() ? v.get<double>() : std::nan(""); }
  // A nested object read with `fields`.
  template <typename T>
  void record(Json& v, std::optional<T>& out, const Fields<T>& fields) {
    if (!v.is_object()) return fail("object");
    T value{};
    if (read_inner(v, fields, value)) out = std::move(value);
  }
  template <typename T>
  void list(Json& v, std::vector<T>& out, const Fields<T>& fields) {
    if (!v.is_array()) return fail("list of objects");
    for (Json& e : v) {
      if (!e.is_object()) return fail("list of objects");
      T value{};
      if (!read_inner(e, fields, value)) return;
      out.push_back(std::move(value));
    }
  }
  void raw(Json& v, std::optional<Json>& out) { out = std::move(v); }  // null too: Selection judges it

  const base::Error& error() const { return error_; }

 private:
  template <typename T>
  bool read_inner(Json& obj, const Fields<T>& fields, T& value) {
    Reader inner;
    inner.members(obj, fields, value);
    if (inner.error_.empty()) return true;
    fail_with(inner.error_);
    return false;
  }
  void fail(std::string_view want) { fail_with(wrong_type(key_, want)); }
  void fail_with(const base::Error& e) {
    if (rank_ < error_rank_) {
      error_ = e;
      error_rank_ = rank_;
    }
  }

  std::string_view key_;  // the field being read and its rank
  size_t rank_ = 0;
  base::Error error_;
  size_t error_rank_ = SIZE_MAX;
};

#define FIELD(rec, key, how, member) \
  Field<rec> { key, [](Reader& r, Json& v, rec& m) { r.how(v, m.member); } }
#define NESTED(rec, key, how, member, fields) \
  Field<rec> { key, [](Reader& r, Json& v, rec& m) { r.how(v, m.member, fields()); } }

const Fields<Caret>& caret_fields() {
  static const Field<Caret> fields[] = {
      FIELD(Caret, "in_input_band", flag, in_input_band),
      FIELD(Caret, "sel_empty", flag, sel_empty),
      FIELD(Caret, "bundle_ok", flag, bundle_ok),
  };
  static const Fields<Caret> table(fields);
  return table;
}

const Fields<Anchor>& anchor_fields() {
  static const Field<Anchor> fields[] = {
      FIELD(Anchor, "dx", number_or_nan, dx),
      FIELD(Anchor, "dy", number_or_nan, dy),
      FIELD(Anchor, "h", number_or_nan, h),
  };
  static const Fields<Anchor> table(fields);
  return table;
}

const Fields<Window>& window_fields() {
  static const Field<Window> fields[] = {FIELD(Window, "kind", text, kind)};
  static const Fields<Window> table(fields);
  return table;
}

const Fields<DraftItem>& draft_item_fields() {
  static const Field<DraftItem> fields[] = {
      FIELD(DraftItem, "id", u64, id),
      FIELD(DraftItem, "text", text, text),
      FIELD(DraftItem, "source_kind", text, source_kind),
      FIELD(DraftItem, "source_label", text, source_label),
      FIELD(DraftItem, "conversation_name", text, conversation_name),
      FIELD(DraftItem, "created_at", i64, created_at),
      FIELD(DraftItem, "expires_at", i64, expires_at),
  };
  static const Fields<DraftItem> table(fields);
  return table;
}

const Fields<Msg>& msg_fields() {
  static const Field<Msg> fields[] = {
      FIELD(Msg, "id", i64, id),
      FIELD(Msg, "re", i64, re),
      FIELD(Msg, "epoch", u64, epoch),
      FIELD(Msg, "caps", texts, caps),
      FIELD(Msg, "build", text, build),
      FIELD(Msg, "permission", text, permission),
      FIELD(Msg, "reason", text, reason),
      FIELD(Msg, "ime_gen", u64, ime_gen),
      FIELD(Msg, "armed", flag, armed),
      FIELD(Msg, "panel", flag, panel),
      FIELD(Msg, "count", i64, count),
      FIELD(Msg, "tab", flag, tab),
      Field<Msg>{"index", [](Reader& r, Json& v, Msg& m) { r.raw(v, m.index); }, /*keep_null=*/true},
      FIELD(Msg, "expires_at", i64, expires_at),
      NESTED(Msg, "caret", record, caret, caret_fields),
      NESTED(Msg, "anchor", record, anchor, anchor_fields),
      FIELD(Msg, "empty", flag, empty),
      FIELD(Msg, "seq", u64, seq),
      FIELD(Msg, "composing", flag, composing),
      FIELD(Msg, "visible", flag, visible),
      FIELD(Msg, "text", text, text),
      FIELD(Msg, "token", text, token),
      FIELD(Msg, "ok", flag, ok),
      FIELD(Msg, "attempt_id", text, attempt_id),
      FIELD(Msg, "write_id", text, write_id),
      FIELD(Msg, "grant_id", text, grant_id),
      FIELD(Msg, "context_id", text, context_id),
      FIELD(Msg, "edit_revision", u64, edit_revision),
      FIELD(Msg, "draft_id", text, draft_id),
      FIELD(Msg, "mode", text, mode),
      FIELD(Msg, "offset_utf16", i64, offset_utf16),
      FIELD(Msg, "applied_utf16", i64, applied_utf16),
      FIELD(Msg, "state", text, state),
      FIELD(Msg, "source_final", text, source_final),
      FIELD(Msg, "purpose", text, purpose),
      FIELD(Msg, "debounce_ms", i64, debounce_ms),
      FIELD(Msg, "title", text, title),
      FIELD(Msg, "low_confidence", flag, low_confidence),
      FIELD(Msg, "stable", flag, stable),
      FIELD(Msg, "reads", i64, reads),
      NESTED(Msg, "window", record, window, window_fields),
      FIELD(Msg, "ocr_ms", i64, ocr_ms),
      FIELD(Msg, "kind", text, kind),
      FIELD(Msg, "items", texts, items),
      NESTED(Msg, "draft_items", list, draft_items, draft_item_fields),
      FIELD(Msg, "draft_id_num", u64, draft_id_num),
      FIELD(Msg, "delta", i64, delta),
      FIELD(Msg, "page", i64, page),
      FIELD(Msg, "has_prev", flag, has_prev),
      FIELD(Msg, "has_next", flag, has_next),
  };
  static const Fields<Msg> table(fields);
  return table;
}

#undef FIELD
#undef NESTED

// The usual line, read straight from the parser's events into the record without building the document
// around it: only the values of known container fields are built, and handed to their readers. It gives
// up (returns false) on anything but a well-formed object with a text "t", no key of a known record
// repeated and every known field of its type; decode() then reads the line the general way, which also
// words the error. Its limits are those of the general way.
class DirectReader {
 public:
  static constexpr int kMaxDepth = base::ReadOptions{}.max_depth;
  // Members an object of a known field may have before the line is read the general way.
  static constexpr size_t kMaxScannedMembers = 16;

  explicit DirectReader(Msg& msg) : msg_(msg), fields_(msg_fields()) {}

  bool done() const { return depth_ == 0 && root_done_ && has_type_; }

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  // Only "-0" reaches here as 0 (a non-negative integer arrives as unsigned); the general way reads it as
  // the floating-point negative zero.
  bool number_integer(Json::number_integer_t v) { return value(v == 0 ? Json(-0.0) : Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool key(std::string& k) {
    if (depth_ == 1) return top_key(k);
    if (building_.empty()) return true;  // inside the value of an unknown key
    Frame& f = building_.back();
    const auto& members = f.value->get_ref<const Json::object_t&>();
    // A large object is left to the general way, whose repeated-key check does not grow with its square.
    if (members.size() >= kMaxScannedMembers) return false;
    for (const auto& member : members) {
      if (member.first == k) return false;  // repeated: the later one would win
    }
    f.key = std::move(k);
    return true;
  }

 private:
  using Members = std::vector<std::pair<const std::string, Json>>;
  static constexpr size_t kUnknown = SIZE_MAX;
  static constexpr size_t kType = SIZE_MAX - 1;

  struct Frame {
    Json* value;
    std::string key;
  };

  bool top_key(std::string_view k) {
    if (k == "t") {
      target_ = kType;
    } else if (std::optional<size_t> rank = fields_.find(k)) {
      if (*rank >= 63) return false;  // beyond the bits of seen_
      target_ = *rank;
    } else {
      target_ = kUnknown;
      return true;
    }
    const size_t bit = target_ == kType ? 63 : target_;
    if (seen_ & (uint64_t(1) << bit)) return false;  // repeated: the later one would win
    seen_ |= uint64_t(1) << bit;
    return true;
  }

  // A value of the root object's member under target_.
  bool deliver(Json v) {
    if (target_ == kUnknown) return true;
    if (target_ == kType) {
      if (!v.is_string()) return false;
      msg_.t = std::move(v.get_ref<std::string&>());
      has_type_ = true;
      return true;
    }
    reader_.field(fields_, target_, v, msg_);
    return reader_.error().empty();
  }

  // Places `v` in the container being built and returns where it now lives.
  Json* place(Json v) {
    Frame& f = building_.back();
    if (f.value->is_array()) {
      auto& items = f.value->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    auto& members = static_cast<Members&>(f.value->get_ref<Json::object_t&>());
    members.emplace_back(std::move(f.key), std::move(v));
    return &members.back().second;
  }

  bool value(Json v) {
    if (depth_ == 0) return false;  // no object
    if (!building_.empty()) {
      place(std::move(v));
      return true;
    }
    return depth_ > 1 || deliver(std::move(v));
  }

  bool open(Json container) {
    if (depth_ >= kMaxDepth) return false;
    if (depth_ == 0) {
      if (!container.is_object() || root_done_) return false;
    } else if (!building_.empty()) {
      building_.push_back(Frame{place(std::move(container)), {}});
    } else if (depth_ == 1 && target_ != kUnknown) {
      built_ = std::move(container);
      building_.push_back(Frame{&built_, {}});
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0) {
      root_done_ = true;
      return true;
    }
    if (building_.empty()) return true;
    building_.pop_back();
    return !building_.empty() || deliver(std::move(built_));
  }

  Msg& msg_;
  const Fields<Msg>& fields_;
  Reader reader_;
  int depth_ = 0;
  bool root_done_ = false;
  bool has_type_ = false;
  size_t target_ = kUnknown;  // the rank of the root member's field, kType or kUnknown
  uint64_t seen_ = 0;         // the fields met, by rank ("t" as bit 63)
  Json built_;                // the value of a known field being built, and its containers
  std::vector<Frame> building_;
};

// The record of a line read directly, or none when the line needs the general way. A line with a raw NUL
// goes the general way, which judges it whole (the reader here would stop at the NUL).
std::optional<Msg> read_directly(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Msg m;
  DirectReader reader(m);
  try {
    if (!Json::sax_parse(text.data(), text.data() + text.size(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false) ||
        !reader.done()) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return m;
}

// The general way: the whole document first, then its members.
base::Result<Msg> read_document(std::string_view text) {
  base::ReadOptions options;
  options.allow_duplicates = true;  // a repeated key: the later one wins
  auto parsed = base::parse_strict(text, options);
  if (!parsed) return base::fail(parsed.error().wrap("proto"));
  Json& obj = *parsed;
  if (!obj.is_object()) return base::fail(kProto.error("line is not a JSON object"));
  Msg m;
  Reader r;
  const Fields<Msg>& fields = msg_fields();
  Json* t = nullptr;
  for (auto& [key, value] : obj.get_ref<Json::object_t&>()) {
    if (key == "t") t = &value;
    else r.member(fields, key, value, m);
  }
  if (!t || !t->is_string()) return base::fail(kProto.error("message type \"t\" missing"));
  if (!r.error().empty()) return base::fail(r.error());
  m.t = std::move(t->get_ref<std::string&>());
  return m;
}

}  // namespace

base::Result<Msg> decode(std::string_view line) {
  std::string sanitized;
  if (!base::valid_utf8(line)) {
    sanitized = base::sanitize_utf8(line);
    line = sanitized;
  }
  if (std::optional<Msg> m = read_directly(line)) return std::move(*m);
  return read_document(line);
}

}  // namespace quornell::proto
