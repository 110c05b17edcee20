// Reading one line into a Msg: known keys are type-checked, unknown keys ignored, null counts as absent.
//
// Each object is read in one pass over its members, each dispatched on its key to its field's reader.
// Of several type errors the one of the field that comes first in the record is reported, whatever the
// order of the members on the line.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>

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
    std::optional<size_t> rank = fields.find(key);
    if (!rank || *rank >= error_rank_) return;  // unknown, or an earlier field already failed
    const Field<R>& field = fields[*rank];
    if (value.is_null() && !field.keep_null) return;
    key_ = field.key;
    rank_ = *rank;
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

}  // namespace

base::Result<Msg> decode(std::string_view line) {
  base::ReadOptions options;
  options.allow_duplicates = true;  // a repeated key: the later one wins
  auto parsed = base::valid_utf8(line) ? base::parse_strict(line, options)
                                       : base::parse_strict(base::sanitize_utf8(line), options);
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

}  // namespace quornell::proto
