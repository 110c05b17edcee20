// The one-pass reader against a reader that looks each field up by key, field after field (the reader's
// former form): the same record or the same error text, for tricky lines and for mutations of link lines.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/internal/proto/msg.h"
#include "shared/base/text.h"
#include "shared/testsupport/mutate.h"

namespace quornell::proto {
namespace {

using base::Json;

// Errors made here must carry the same prefix as those of decode(), because expect_same() compares
// whole messages.
const base::Prefix kProto{"proto"};

// Names the key and the wanted type, as in: key "id": want signed 64-bit integer. The wording is
// part of what is compared, so it has to change together with that of decode().
base::Error wrong_type(std::string_view key, std::string_view want) {
  return kProto.error(std::string("key \"") + std::string(key) + "\": want " + std::string(want));
}

// Reads the members of one object into fields; the first type error is kept and later reads do nothing.
class Reader {
 public:
  // Keeps a reference, so the parsed object must outlive the Reader.
  explicit Reader(const Json& obj) : obj_(obj) {}

  // A key that is absent or null leaves `out` as it was, so the member keeps its default. The
  // other readers built on get() do the same.
  void text(const char* key, std::string& out) {
    if (const Json* v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "text");
    }
  }
  void flag(const char* key, bool& out) {
    if (const Json* v = get(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(key, "truth value");
    }
  }
  // Presence is checked first, so an absent or null key leaves the optional unset, while a written
  // false sets it. On a wrong type `out` is set to false as well, which does not matter because
  // reference_decode() drops the record after an error.
  void flag(const char* key, std::optional<bool>& out) {
    bool b = false;
    if (present(key)) { flag(key, b); out = b; }
  }
  void i64(const char* key, int64_t& out) {
    if (const Json* v = get(key)) {
      // An unsigned value must fit the signed range: 9223372036854775807 passes,
      // 9223372036854775808 is refused.
      if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        out = static_cast<int64_t>(v->get<uint64_t>());
      else if (v->is_number_integer() && !v->is_number_unsigned()) out = v->get<int64_t>();
      else fail(key, "signed 64-bit integer");
    }
  }
  void i64(const char* key, std::optional<int64_t>& out) {
    int64_t n = 0;
    if (present(key)) { i64(key, n); out = n; }
  }
  void u64(const char* key, uint64_t& out) {
    if (const Json* v = get(key)) {
      if (v->is_number_unsigned()) out = v->get<uint64_t>();
      else if (v->is_number_integer() && v->get<int64_t>() >= 0) out = static_cast<uint64_t>(v->get<int64_t>());
      else fail(key, "unsigned 64-bit integer");
    }
  }
  void texts(const char* key, std::vector<std::string>& out) {
    if (const Json* v = get(key)) {
      if (!v->is_array()) return fail(key, "list of texts");
      for (const Json& e : *v) {
        // For ["x",2] the "x" is already in `out` when the 2 fails; the error makes the caller
        // discard the record, so nothing is rolled back here.
        if (!e.is_string()) return fail(key, "list of texts");
        out.push_back(e.get<std::string>());
      }
    }
  }
  // A nested object handed to `read`; null counts as absent.
  template <typename T, typename F>
  void record(const char* key, std::optional<T>& out, F read) {
    if (const Json* v = get(key)) {
      if (!v->is_object()) return fail(key, "object");
      // The nested object gets its own Reader and error, and only its first error is handed up. It
      // names the inner key: {"caret":{"sel_empty":1}} is reported for "sel_empty", not for
      // "caret".
      Reader inner(*v);
      // Starts from defaults, so an empty object still gives a set record: {"caret":{}} becomes a
      // caret with three false values.
      T value{};
      read(inner, value);
      if (!inner.error_.empty()) return fail_with(inner.error_);
      out = std::move(value);
    }
  }
  void raw(const char* key, std::optional<Json>& out) {
    // Looks the member up directly because get() would hide a null.
    if (const Json* m = base::find_member(obj_, key)) out = *m;  // null too: Selection judges it
  }
  // A number, or NaN for anything else (an anchor with a non-number in it is invalid, not unreadable).
  void number_or_nan(const char* key, double& out) {
    // An absent or null coordinate is not turned into NaN but keeps its default 0. With
    // {"dx":null,"dy":"1","h":true}, dx stays 0 while dy and h become NaN.
    if (const Json* v = get(key)) out = v->is_number() ? v->get<double>() : std::nan("");
  }
  void fail_with(const base::Error& e) {
    // The first error stays, so the report names the first bad field in the order of the calls.
    // Reads after it still run and may fill members, but can no longer change the error.
    if (error_.empty()) error_ = e;
  }
  const base::Error& error() const { return error_; }

  template <typename T, typename F>
  void list(const char* key, std::vector<T>& out, F read) {
    if (const Json* v = get(key)) {
      if (!v->is_array()) return fail(key, "list of objects");
      for (const Json& e : *v) {
        // An element that is null is refused, unlike a null in place of the whole list.
        // [{"id":1},5] is reported for the list's own key, [{"id":-1}] for "id".
        if (!e.is_object()) return fail(key, "list of objects");
        Reader inner(e);
        T value{};
        read(inner, value);
        if (!inner.error_.empty()) return fail_with(inner.error_);
        out.push_back(std::move(value));
      }
    }
  }

 private:
  bool present(const char* key) const { return get(key) != nullptr; }
  // Folds null and absent into one case, which gives the typed readers their shared rule for null.
  const Json* get(const char* key) const {
    const Json* v = base::find_member(obj_, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(std::string_view key, std::string_view want) { fail_with(wrong_type(key, want)); }

  const Json& obj_;
  base::Error error_;
};

void read_caret(Reader& r, Caret& c) {
  r.flag("in_input_band", c.in_input_band);
  r.flag("sel_empty", c.sel_empty);
  r.flag("bundle_ok", c.bundle_ok);
}

// A coordinate never raises an error, so an anchor that is an object is always accepted; whether
// it is usable is left to Anchor::valid().
void read_anchor(Reader& r, Anchor& a) {
  r.number_or_nan("dx", a.dx);
  r.number_or_nan("dy", a.dy);
  r.number_or_nan("h", a.h);
}

void read_window(Reader& r, Window& w) { r.text("kind", w.kind); }

// The order of the reads picks the reported error: {"expires_at":"x","id":-1} is reported for
// "id", though "expires_at" stands first on the line.
void read_draft_item(Reader& r, DraftItem& d) {
  r.u64("id", d.id);
  r.text("text", d.text);
  r.text("source_kind", d.source_kind);
  r.text("source_label", d.source_label);
  r.text("conversation_name", d.conversation_name);
  r.i64("created_at", d.created_at);
  r.i64("expires_at", d.expires_at);
}

// Reads in the order of Msg, which settles the error when several fields are bad: with
// "has_next":1 and "id":"x" it is the one for "id". A new field must go in at its place in Msg.
// "t" is missing here because reference_decode() takes it beforehand.
void read_fields(Reader& r, Msg& m) {
  r.i64("id", m.id); r.i64("re", m.re); r.u64("epoch", m.epoch); r.texts("caps", m.caps);
  r.text("build", m.build); r.text("permission", m.permission); r.text("reason", m.reason);
  r.u64("ime_gen", m.ime_gen); r.flag("armed", m.armed); r.flag("panel", m.panel);
  r.i64("count", m.count); r.flag("tab", m.tab); r.raw("index", m.index); r.i64("expires_at", m.expires_at);
  r.record("caret", m.caret, read_caret); r.record("anchor", m.anchor, read_anchor);
  r.flag("empty", m.empty); r.u64("seq", m.seq); r.flag("composing", m.composing);
  r.flag("visible", m.visible); r.text("text", m.text); r.text("token", m.token); r.flag("ok", m.ok);
  r.text("attempt_id", m.attempt_id); r.text("write_id", m.write_id); r.text("grant_id", m.grant_id);
  r.text("context_id", m.context_id); r.u64("edit_revision", m.edit_revision);
  r.text("draft_id", m.draft_id); r.text("mode", m.mode);
  r.i64("offset_utf16", m.offset_utf16); r.i64("applied_utf16", m.applied_utf16);
  r.text("state", m.state); r.text("source_final", m.source_final); r.text("purpose", m.purpose);
  r.i64("debounce_ms", m.debounce_ms); r.text("title", m.title); r.flag("low_confidence", m.low_confidence);
  r.flag("stable", m.stable); r.i64("reads", m.reads); r.record("window", m.window, read_window);
  r.i64("ocr_ms", m.ocr_ms); r.text("kind", m.kind); r.texts("items", m.items);
  r.list("draft_items", m.draft_items, read_draft_item); r.u64("draft_id_num", m.draft_id_num);
  r.i64("delta", m.delta); r.i64("page", m.page); r.flag("has_prev", m.has_prev);
  r.flag("has_next", m.has_next);
}

// Parses the whole line into a tree, checks its shape and type, then looks up field after field.
// The stages run in a fixed order, so a line with several faults gives one predictable error:
// syntax first, then not an object, then "t", then the fields.
base::Result<Msg> reference_decode(std::string_view line) {
  base::ReadOptions options;
  options.allow_duplicates = true;  // a repeated key: the later one wins
  // Only a line with invalid UTF-8 is parsed from a repaired copy.
  auto parsed = base::valid_utf8(line) ? base::parse_strict(line, options)
                                       : base::parse_strict(base::sanitize_utf8(line), options);
  if (!parsed) return base::fail(parsed.error().wrap("proto"));
  const Json& obj = *parsed;
  if (!obj.is_object()) return base::fail(kProto.error("line is not a JSON object"));
  const Json* t = base::find_member(obj, "t");
  // Judged before the other fields, so {"id":"x"} is reported for the missing type and not for
  // "id". A null "t" is no string and gives the same error.
  if (!t || !t->is_string()) return base::fail(kProto.error("message type \"t\" missing"));
  Msg m;
  m.t = t->get<std::string>();
  Reader r(obj);
  read_fields(r, m);
  // Checked once after all the reads, so a partly filled record is never returned.
  if (!r.error().empty()) return base::fail(r.error());
  return m;
}


// The record with each NaN anchor coordinate (a non-number on the line) as one plain value, so that
// records compare equal when they agree.
Msg comparable(Msg m) {
  // NaN is unequal even to itself, so the defaulted comparison would call two agreeing records
  // different. The message is taken by value, which leaves the caller's record untouched.
  if (m.anchor) {
    for (double* d : {&m.anchor->dx, &m.anchor->dy, &m.anchor->h}) {
      if (std::isnan(*d)) *d = -12345;
    }
  }
  return m;
}

void expect_same(std::string_view line) {
  auto want = reference_decode(line);
  auto got = decode(line);
  // Has to be an ASSERT: past this point both sides hold a record or both hold an error, and the
  // branches below rely on it. It leaves only this function, not the calling test. PrintToString
  // keeps unprintable bytes of the line readable.
  ASSERT_EQ(got.has_value(), want.has_value()) << ::testing::PrintToString(std::string(line));
  if (want) {
    EXPECT_EQ(comparable(*got), comparable(*want)) << ::testing::PrintToString(std::string(line));
  } else {
    EXPECT_EQ(got.error().message(), want.error().message()) << ::testing::PrintToString(std::string(line));
  }
}

// The lines carry no expected result, since the reference reader supplies it; a new case is just
// one more line.
TEST(DecodeAgainstLookup, TrickyLines) {
  const char* lines[] = {
      // the error of the first field in the record's order, whatever the member order
      R"({"t":"a","has_next":1,"id":"x"})",
      R"({"id":"x","t":"a","has_next":1})",
      R"({"t":"a","draft_items":[{"expires_at":"x","id":-1}],"caret":{"bundle_ok":1,"in_input_band":2}})",
      R"({"t":"a","window":{"kind":1},"anchor":5,"caps":[1]})",
      R"({"t":"a","caret":{"sel_empty":1},"caret":null})",
      // "t" before any field error, wherever it stands
      R"({"id":"x"})",
      R"({"id":"x","t":3})",
      R"({"t":"a","t":"b","id":2})",
      R"({"id":"x","t":null})",
      // null as absent, but kept for index; repeats: the later wins
      R"({"t":"ime.tab","index":null,"armed":null,"count":null,"caret":null,"draft_items":null})",
      R"({"t":"a","seq":"x","seq":2,"armed":true,"armed":null})",
      R"({"t":"a","items":["x"],"items":["y","z"],"caps":[],"draft_items":[]})",
      // keys that differ from known ones only in case, or nested keys at the top level
      R"({"t":"a","ID":"x","Caret":1,"dx":"y","in_input_band":3,"kind":"k"})",
      R"({"t":"a","anchor":{"dx":null,"dy":"1","h":true,"kind":2}})",
      R"({"t":"a","draft_items":[{"id":1,"text":"x"},{"id":2,"text":3},{"id":-1}]})",
      R"({"t":"a","draft_items":[{"id":1},5]})",
      R"({"t":"a","epoch":-0,"id":-0,"offset_utf16":9223372036854775807,"re":-9223372036854775808})",
      R"({"t":"a","epoch":18446744073709551615,"id":18446744073709551615})",
      R"({"t":"a","text":"\u0000\ud83d\ude00","title":"a\u2028b"})",
      "{\"t\":\"a\xff\",\"text\":\"\xc3\"}",
      R"({"t":"a","future":{"t":1,"id":"x"},"empty":false,"ok":false,"count":0})",
      R"({"t":""})",
      // containers: built for known fields, skipped for unknown ones; repeats inside them
      R"({"t":"ime.tab","index":{"a":[1,{"b":null}],"a":2},"caret":{"sel_empty":true,"sel_empty":false}})",
      R"({"t":"ime.tab","index":[{"x":1,"y":[true,-0,1e400]}],"future":{"k":1,"k":{"k":[]}},"caps":["a","a"]})",
      R"({"t":{"x":"y"}})",
      R"({"t":["a"],"id":1})",
      R"({"t":"a","draft_items":[{"id":1,"id":2}],"window":{"kind":"main","kind":"x"}})",
      R"({"t":"a","draft_items":[{"id":1,"text":"x","future":{"id":"y"}}],"anchor":{"dx":-0,"dy":1e2,"h":2.5}})",
      R"({"t":"a","caps":null,"items":[null],"window":[]})",
      R"([{"t":"a"}])",
      R"({"t":"a"}{"t":"b"})",
      R"({"t":"a",})",
      R"( {"t":"a"} )",
  };
  for (const char* line : lines) expect_same(line);
  // The outer object is a level of its own, so 62 to 65 brackets make 63 to 66 levels.
  for (int depth : {62, 63, 64, 65}) {  // around the nesting limit, in a known and an unknown field
    for (const char* key : {"index", "future"}) {
      std::string line = std::string(R"({"t":"a",")") + key + "\":" + std::string(size_t(depth), '[') +
                         std::string(size_t(depth), ']') + "}";
      expect_same(line);
    }
  }
  for (bool repeated : {false, true}) {  // an object of a known field past the members scanned for repeats
    std::string line = R"({"t":"ime.tab","index":{)";
    // Writes k0 to k39, each followed by a comma, so the next line must add one more member to
    // close the object.
    for (int i = 0; i < 40; ++i) line += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats k3 with the value 0 in place of its earlier 3, or adds a new key; both objects have
    // 41 members on the line.
    line += repeated ? R"("k3":0}})" : R"("last":0}})";
    expect_same(line);
  }
}

TEST(DecodeAgainstLookup, MutatedLinkLines) {
  const std::vector<std::string> seeds = {
      R"({"t":"hello","id":1,"caps":["ime.arm","ime.insert"],"build":"b"})",
      R"({"t":"ime.tab","caret":{"in_input_band":true,"sel_empty":false,"bundle_ok":true},"index":2,"seq":3})",
      R"({"t":"hint.show","kind":"drafts","anchor":{"dx":1,"dy":0.5,"h":16},"draft_items":[{"id":2,"text":"x","created_at":-1}],"page":1})",
      R"({"t":"screen.title","title":"<a>","low_confidence":false,"reads":2,"window":{"kind":"main"},"ocr_ms":3})",
      R"({"t":"ime.write.applied","write_id":"w","offset_utf16":0,"applied_utf16":-9,"epoch":18,"ok":true})",
  };
  // The fixed seed gives the same sequence of lines on each run, so a failure can be repeated.
  testsupport::Mutator mutator(2207);
  // Stops at the first mismatch, so one fault does not print thousands of lines.
  for (int i = 0; i < 6000 && !HasFailure(); ++i) expect_same(mutator.next(seeds));
}

}  // namespace
}  // namespace quornell::proto
