#include "assistant/internal/proto/msg.h"

#include <cmath>

namespace quornell::proto {

using base::Json;

bool Anchor::valid() const {
  // NaN fails every comparison, so a coordinate that was no number makes the anchor invalid.
  return dx >= 0 && dx <= 20000 && dy >= 0 && dy <= 20000 && h >= 1 && h <= 200;
}

Selection Msg::selection() const {
  if (!index) return {1, false, true};
  const Json& v = *index;
  if (v.is_number_integer()) {
    // Unsigned and signed integers alike; fractions are number_float and never get here.
    bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= 9
                                           : v.get<int64_t>() >= 1 && v.get<int64_t>() <= 9;
    if (in_range) return {static_cast<int>(v.get<int64_t>()), true, true};
  }
  return {0, true, false};
}

namespace {

Json caret_json(const Caret& c) {
  Json o = Json::object();
  o["in_input_band"] = c.in_input_band;
  o["sel_empty"] = c.sel_empty;
  o["bundle_ok"] = c.bundle_ok;
  return o;
}

Json anchor_json(const Anchor& a) {
  Json o = Json::object();
  o["dx"] = a.dx;
  o["dy"] = a.dy;
  o["h"] = a.h;
  return o;
}

Json draft_item_json(const DraftItem& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["text"] = d.text;
  if (!d.source_kind.empty()) o["source_kind"] = d.source_kind;
  if (!d.source_label.empty()) o["source_label"] = d.source_label;
  if (!d.conversation_name.empty()) o["conversation_name"] = d.conversation_name;
  if (d.created_at != 0) o["created_at"] = d.created_at;
  if (d.expires_at != 0) o["expires_at"] = d.expires_at;
  return o;
}

// Builds the object one key at a time in the order of the calls, leaving out empty values.
class Builder {
 public:
  Builder& text(const char* key, const std::string& v) {
    if (!v.empty()) o_[key] = v;
    return *this;
  }
  template <typename I>
  Builder& num(const char* key, I v) {
    if (v != 0) o_[key] = v;
    return *this;
  }
  Builder& flag(const char* key, bool v) {
    if (v) o_[key] = true;
    return *this;
  }
  template <typename T>
  Builder& opt(const char* key, const std::optional<T>& v) {
    if (v) o_[key] = *v;
    return *this;
  }
  Builder& texts(const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) o_[key] = v;
    return *this;
  }
  Builder& value(const char* key, std::optional<Json> v) {
    if (v) o_[key] = std::move(*v);
    return *this;
  }
  Json take() { return std::move(o_); }

 private:
  Json o_ = Json::object();
};

std::optional<Json> draft_items_json(const std::vector<DraftItem>& items) {
  if (items.empty()) return std::nullopt;
  Json list = Json::array();
  for (const DraftItem& d : items) list.push_back(draft_item_json(d));
  return list;
}

template <typename T, typename F>
std::optional<Json> record(const std::optional<T>& v, F to_json) {
  if (!v) return std::nullopt;
  return to_json(*v);
}

}  // namespace

base::Result<std::string> encode(const Msg& m) {
  Builder b;
  b.value("t", Json(m.t)).num("id", m.id).num("re", m.re).num("epoch", m.epoch).texts("caps", m.caps);
  b.text("build", m.build).text("permission", m.permission).text("reason", m.reason);
  b.num("ime_gen", m.ime_gen).opt("armed", m.armed).opt("panel", m.panel).opt("count", m.count);
  b.opt("tab", m.tab).value("index", m.index).num("expires_at", m.expires_at);
  b.value("caret", record(m.caret, caret_json)).value("anchor", record(m.anchor, anchor_json));
  b.opt("empty", m.empty).num("seq", m.seq).opt("composing", m.composing).opt("visible", m.visible);
  b.text("text", m.text).text("token", m.token).opt("ok", m.ok);
  b.text("attempt_id", m.attempt_id).text("write_id", m.write_id).text("grant_id", m.grant_id);
  b.text("context_id", m.context_id).num("edit_revision", m.edit_revision);
  b.text("draft_id", m.draft_id).text("mode", m.mode);
  b.opt("offset_utf16", m.offset_utf16).opt("applied_utf16", m.applied_utf16);
  b.text("state", m.state).text("source_final", m.source_final).text("purpose", m.purpose);
  b.num("debounce_ms", m.debounce_ms).text("title", m.title).flag("low_confidence", m.low_confidence);
  b.flag("stable", m.stable).num("reads", m.reads);
  b.value("window", record(m.window, [](const Window& w) { return Json{{"kind", w.kind}}; }));
  b.num("ocr_ms", m.ocr_ms).text("kind", m.kind).texts("items", m.items);
  b.value("draft_items", draft_items_json(m.draft_items)).num("draft_id_num", m.draft_id_num);
  b.num("delta", m.delta).num("page", m.page).flag("has_prev", m.has_prev).flag("has_next", m.has_next);
  return base::try_write_canonical(b.take());
}

}  // namespace quornell::proto
