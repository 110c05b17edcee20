/*
 * Turns a Msg into its canonical line and judges two of its values, the anchor's range and the tab
 * index. encode() first does the work that can fail, then passes the fields in record order to a
 * Builder, whose methods decide by the kind of value whether a key is written. Nested records and
 * lists are first rendered to finished JSON text by small functions and then put in raw, so no
 * JSON tree of the whole message is built.
 */
#include "assistant/internal/proto/msg.h"

#include <cmath>

namespace quornell::proto {

using base::Json;

bool Anchor::valid() const {
  // NaN fails every comparison, so a coordinate that was no number makes the anchor invalid.
  return dx >= 0 && dx <= 20000 && dy >= 0 && dy <= 20000 && h >= 1 && h <= 200;
}

Selection Msg::selection() const {
  // A missing index means item 1 with explicit_ false, so a caller can tell it from a written 1,
  // which gives {1, true, true}.
  if (!index) return {1, false, true};
  const Json& v = *index;
  if (v.is_number_integer()) {
    // Unsigned and signed integers alike; fractions are number_float and never get here.
    bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= 9
                                           : v.get<int64_t>() >= 1 && v.get<int64_t>() <= 9;
    // The range is checked before the cast, so narrowing to int loses nothing: 9 gives {9, true,
    // true}, while 10 and -1 fall through to {0, true, false}.
    if (in_range) return {static_cast<int>(v.get<int64_t>()), true, true};
  }
  return {0, true, false};
}

namespace {

using base::JsonObjectWriter;

std::string caret_text(const Caret& c) {
  JsonObjectWriter w;
  w.field("in_input_band", c.in_input_band).field("sel_empty", c.sel_empty).field("bundle_ok", c.bundle_ok);
  return w.str();
}

std::string anchor_text(const Anchor& a) {
  JsonObjectWriter w;
  w.field("dx", a.dx).field("dy", a.dy).field("h", a.h);
  return w.str();
}

std::string window_text(const Window& w) {
  JsonObjectWriter o;
  o.field("kind", w.kind);
  return o.str();
}

std::string draft_item_text(const DraftItem& d) {
  JsonObjectWriter w;
  // These two keys stay even when empty: a default DraftItem becomes {"id":0,"text":""}.
  w.field("id", d.id).field("text", d.text);
  w.field_if_nonempty("source_kind", d.source_kind).field_if_nonempty("source_label", d.source_label);
  w.field_if_nonempty("conversation_name", d.conversation_name);
  w.field_if_nonempty("created_at", d.created_at).field_if_nonempty("expires_at", d.expires_at);
  return w.str();
}

// Writes the object one key at a time, straight into its canonical text, in the order of the calls and
// leaving out empty values.
class Builder {
 public:
  Builder& always(const char* key, const std::string& v) {
    w_.field(key, v);
    return *this;
  }
  Builder& text(const char* key, const std::string& v) {
    if (!v.empty()) w_.field(key, v);
    return *this;
  }
  // Drops only 0; negative values are written. The template keeps each integer in its own type, so
  // a uint64_t above the signed range is not bent into a negative number.
  template <typename I>
  Builder& num(const char* key, I v) {
    if (v != 0) w_.field(key, v);
    return *this;
  }
  Builder& flag(const char* key, bool v) {
    if (v) w_.field(key, true);
    return *this;
  }
  // Tests whether the value is set, not what it is: a count of 0 is written as "count":0.
  template <typename T>
  Builder& opt(const char* key, const std::optional<T>& v) {
    if (v) w_.field(key, *v);
    return *this;
  }
  Builder& texts(const char* key, const std::vector<std::string>& v) {
    if (v.empty()) return *this;
    std::string list = "[";
    for (const std::string& s : v) {
      // A size above 1 means an element already follows the bracket. This holds for empty texts
      // too, since each adds at least its two quotes.
      if (list.size() > 1) list += ',';
      base::escape_string_into(list, s);
    }
    list += ']';
    w_.raw_field(key, list);
    return *this;
  }
  template <typename T, typename F>
  Builder& record(const char* key, const std::optional<T>& v, F text_of) {
    if (v) w_.raw_field(key, text_of(*v));
    return *this;
  }
  Builder& items(const char* key, const std::vector<DraftItem>& v) {
    if (v.empty()) return *this;
    std::string list = "[";
    for (const DraftItem& d : v) {
      if (list.size() > 1) list += ',';
      list += draft_item_text(d);
    }
    list += ']';
    w_.raw_field(key, list);
    return *this;
  }
  Builder& raw(const char* key, std::string_view json_text) {
    w_.raw_field(key, json_text);
    return *this;
  }
  std::string str() const { return w_.str(); }

 private:
  JsonObjectWriter w_;
};

bool finite(const Anchor& a) { return std::isfinite(a.dx) && std::isfinite(a.dy) && std::isfinite(a.h); }

}  // namespace

base::Result<std::string> encode(const Msg& m) {
  // Only finiteness is required here, not valid(): an anchor with h 0 is still encoded.
  if (m.anchor && !finite(*m.anchor)) return base::fail("json: unsupported value: non-finite number");
  std::string index;
  // This asks whether an index is set, so a JSON null is set and gets written. Rendering it before
  // the Builder starts lets a failure return without a half-built line.
  if (m.index) {
    auto text = base::try_write_canonical(*m.index);
    if (!text) return base::fail(text.error());
    index = std::move(*text);
  }
  Builder b;
  // The order of these calls is the order of the keys in the output, so a new field goes in at its
  // place in Msg.
  b.always("t", m.t).num("id", m.id).num("re", m.re).num("epoch", m.epoch).texts("caps", m.caps);
  b.text("build", m.build).text("permission", m.permission).text("reason", m.reason);
  b.num("ime_gen", m.ime_gen).opt("armed", m.armed).opt("panel", m.panel).opt("count", m.count);
  b.opt("tab", m.tab);
  if (m.index) b.raw("index", index);
  b.num("expires_at", m.expires_at);
  b.record("caret", m.caret, caret_text).record("anchor", m.anchor, anchor_text);
  b.opt("empty", m.empty).num("seq", m.seq).opt("composing", m.composing).opt("visible", m.visible);
  b.text("text", m.text).text("token", m.token).opt("ok", m.ok);
  b.text("attempt_id", m.attempt_id).text("write_id", m.write_id).text("grant_id", m.grant_id);
  b.text("context_id", m.context_id).num("edit_revision", m.edit_revision);
  b.text("draft_id", m.draft_id).text("mode", m.mode);
  b.opt("offset_utf16", m.offset_utf16).opt("applied_utf16", m.applied_utf16);
  b.text("state", m.state).text("source_final", m.source_final).text("purpose", m.purpose);
  b.num("debounce_ms", m.debounce_ms).text("title", m.title).flag("low_confidence", m.low_confidence);
  b.flag("stable", m.stable).num("reads", m.reads).record("window", m.window, window_text);
  b.num("ocr_ms", m.ocr_ms).text("kind", m.kind).texts("items", m.items);
  b.items("draft_items", m.draft_items).num("draft_id_num", m.draft_id_num);
  b.num("delta", m.delta).num("page", m.page).flag("has_prev", m.has_prev).flag("has_next", m.has_next);
  return b.str();
}

}  // namespace quornell::proto
