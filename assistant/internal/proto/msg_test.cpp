/*
 * Pins the behaviour of the link message by examples: the exact text of encoded records, a round
 * trip of a full record, lines that are refused or tolerated, and the limits of selection() and
 * valid(). typed() starts a record and enc() encodes it, reporting a failure by itself. Cases
 * mostly sit in tables whose loops name the failing entry. The expected texts are compared byte
 * for byte, so a change in key order or escaping shows up here.
 */
#include "assistant/internal/proto/msg.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quornell::proto {
namespace {

using base::Json;

// Uses EXPECT because an ASSERT cannot stand in a function that returns a value. After a failure
// it returns "", and the calling test goes on with that.
std::string enc(const Msg& m) {
  auto line = encode(m);
  EXPECT_TRUE(line.has_value()) << line.error().message();
  return line.value_or("");
}

// Sets only the type, so the other members keep the defaults that encode() leaves out.
Msg typed(std::string t) {
  Msg m;
  m.t = std::move(t);
  return m;
}

TEST(Encode, OptionalFieldsAndOmissions) {
  struct Case {
    const char* name;
    Msg msg;
    const char* want;
  };
  Msg arm = typed("ime.arm");
  arm.epoch = 3, arm.ime_gen = 7, arm.armed = false, arm.expires_at = 1700000000000;
  Msg zeros = typed("screen.title");  // plain zero values vanish, set optionals stay even at 0/false
  zeros.low_confidence = false, zeros.stable = false, zeros.count = 0, zeros.ok = false,
  zeros.applied_utf16 = 0;
  // The caret is assigned before the index, yet "index" comes first in the expected text: the
  // order is that of encode(), not of the assignments.
  Msg tab = typed("ime.tab");
  tab.caret = Caret{false, true, false};
  tab.index = Json(2);
  Msg progress = typed("hint.show");
  progress.kind = "progress", progress.text = "a<b>&c\u2028", progress.anchor = Anchor{10, 20.5, 16};
  Msg drafts = typed("hint.show");
  drafts.kind = "drafts", drafts.items = {"x"}, drafts.page = 1, drafts.has_next = true;
  // In the first item created_at is 0 and vanishes, while expires_at 5 stays. The second shows
  // what is left of an empty item: id and text.
  drafts.draft_items = {DraftItem{9, "x", "", "label", "", 0, 5}, DraftItem{}};
  Msg title = typed("screen.title");
  title.re = -4, title.purpose = "verify", title.title = "T", title.stable = true, title.reads = 2,
  title.window = Window{"main"}, title.ocr_ms = 30, title.low_confidence = true;
  const Case cases[] = {
      {"armed false written", arm, R"({"t":"ime.arm","epoch":3,"ime_gen":7,"armed":false,"expires_at":1700000000000})"},
      {"zero plain fields left out", zeros, R"({"t":"screen.title","count":0,"ok":false,"applied_utf16":0})"},
      {"caret keys always written", tab,
       R"({"t":"ime.tab","index":2,"caret":{"in_input_band":false,"sel_empty":true,"bundle_ok":false}})"},
      {"progress without items, html-safe text", progress,
       R"({"t":"hint.show","anchor":{"dx":10,"dy":20.5,"h":16},"text":"a\u003cb\u003e\u0026c\u2028","kind":"progress"})"},
      {"draft items", drafts,
       R"({"t":"hint.show","kind":"drafts","items":["x"],"draft_items":[{"id":9,"text":"x","source_label":"label","expires_at":5},{"id":0,"text":""}],"page":1,"has_next":true})"},
      {"table order of the screen title", title,
       R"({"t":"screen.title","re":-4,"purpose":"verify","title":"T","low_confidence":true,"stable":true,"reads":2,"window":{"kind":"main"},"ocr_ms":30})"},
  };
  for (const Case& c : cases) EXPECT_EQ(enc(c.msg), c.want) << c.name;
}

TEST(Encode, NonFiniteAnchorCannotBeEncoded) {
  Msg m = typed("hint.position");
  // One bad coordinate is enough to fail the whole message.
  m.anchor = Anchor{std::nan(""), 1, 1};
  EXPECT_FALSE(encode(m).has_value());
}

// Every field set to a value that survives the trip.
Msg full() {
  // The plain members need values other than 0, empty or false, since a default would compare
  // equal even if its key were lost. The optionals include false and 0 to show that being set
  // survives. A member added to Msg needs a value here, or the round trip proves nothing about it.
  Msg m = typed("everything");
  m.id = -9, m.re = 8, m.epoch = UINT64_MAX, m.caps = {"a", "b"}, m.build = "b1", m.permission = "granted";
  m.reason = "r", m.ime_gen = 5, m.armed = true, m.panel = false, m.count = 0, m.tab = true;
  // The text "3" is an invalid selection but a legal index, so it must come back unchanged.
  // INT64_MIN, like UINT64_MAX for epoch above, tests the end of the range.
  m.index = Json("3"), m.expires_at = INT64_MIN, m.caret = Caret{true, false, true};
  m.anchor = Anchor{1.25, 2, 3}, m.empty = false, m.seq = 6, m.composing = true, m.visible = false;
  m.text = "文字\n", m.token = "tok", m.ok = true, m.attempt_id = "att-1", m.write_id = "w-1";
  m.grant_id = "g-1", m.context_id = "c", m.edit_revision = 11, m.draft_id = "d", m.mode = "live";
  m.offset_utf16 = 0, m.applied_utf16 = 12, m.state = "applied", m.source_final = "complete";
  m.purpose = "switch", m.debounce_ms = 350, m.title = "t", m.low_confidence = true, m.stable = true;
  m.reads = 3, m.window = Window{"standalone"}, m.ocr_ms = 40, m.kind = "drafts", m.items = {"i1", "i2"};
  m.draft_items = {DraftItem{1, "x", "sk", "sl", "cn", 100, 200}}, m.draft_id_num = 77, m.delta = -1;
  m.page = 2, m.has_prev = true, m.has_next = true;
  return m;
}

TEST(Decode, RoundTripsEveryField) {
  // The fullest record and the barest one, which has nothing but its type.
  for (const Msg& m : {full(), typed("hello")}) {
    auto back = decode(enc(m));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, m);
    // Encoding the record that was read must give the same text again, not just an equal record.
    EXPECT_EQ(enc(*back), enc(m));
  }
}

TEST(Decode, RefusesWhatIsNoMessage) {
  const char* lines[] = {
      "",
      "not json",
      "[1]",
      "\"hello\"",
      "{}",
      R"({"t":1})",
      R"({"t":null})",
      R"({"t":"a"} x)",
      R"({"t":"a","id":"1"})",
      R"({"t":"a","id":1.5})",
      R"({"t":"a","epoch":-1})",
      R"({"t":"a","id":9223372036854775808})",
      R"({"t":"a","caps":["x",2]})",
      R"({"t":"a","armed":1})",
      R"({"t":"a","caret":5})",
      R"({"t":"a","caret":{"sel_empty":"yes"}})",
      R"({"t":"a","draft_items":[{"id":-1}]})",
      R"({"t":"a","window":{"kind":3}})",
  };
  // The checks ask only for a refusal; the error texts are compared in the test against the
  // reference reader.
  for (const char* line : lines) EXPECT_FALSE(decode(line).has_value()) << line;
  // A raw NUL does not end the line: the garbage after it is judged too.
  for (std::string_view nul_line : {std::string_view("{\"t\":\"hello\",\"caps\":[]}\0garbage", 31),
                                    std::string_view("{\"t\":\"hello\"}\0", 14)}) {
    // The lengths are passed by hand because a view made from the bare literal would end at the
    // NUL: 23 + 1 + 7 = 31 for the first line, 13 + 1 = 14 for the second.
    EXPECT_FALSE(decode(nul_line).has_value()) << nul_line.size();
  }
}

TEST(Decode, IsLenientWhereTheRecordAllows) {
  // The byte \xff stands in an ordinary literal between the raw ones, as raw strings take no
  // escapes.
  auto m = decode(R"({"t":"ime.context_changed","future":{"x":[1]},"T":"x","reason":null,"empty":null,)"
                  R"("caret":null,"seq":1,"seq":2,"text":"a)" "\xff" R"(z","anchor":{"dx":"5","dy":1,"h":2,"more":1}})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Keys are case-sensitive, so "T" counts as unknown and does not replace the type.
  EXPECT_EQ(m->t, "ime.context_changed");
  EXPECT_EQ(m->reason, "");
  EXPECT_FALSE(m->empty.has_value());
  EXPECT_FALSE(m->caret.has_value());
  EXPECT_EQ(m->seq, 2u);  // a repeated key: the later one wins
  EXPECT_EQ(m->text, "a\uFFFDz");
  ASSERT_TRUE(m->anchor.has_value());
  EXPECT_FALSE(m->anchor->valid());  // a non-number makes the anchor invalid, not the line
  // The good coordinates are kept beside the bad one.
  EXPECT_EQ(m->anchor->dy, 1);
}

TEST(Selection, OfIndex) {
  struct Case {
    // Holds JSON text, so "null" puts a null on the line, while nullptr leaves the key out; the
    // first is invalid, the second selects item 1.
    const char* index;  // nullptr: absent
    Selection want;
  };
  // 3.0 is refused although it is whole, because it is read as a floating-point number.
  const Case cases[] = {
      {nullptr, {1, false, true}}, {"1", {1, true, true}},   {"9", {9, true, true}},
      {"0", {0, true, false}},     {"10", {0, true, false}}, {"-1", {0, true, false}},
      {"2.5", {0, true, false}},   {"3.0", {0, true, false}}, {"\"3\"", {0, true, false}},
      {"null", {0, true, false}},  {"[1]", {0, true, false}},
  };
  for (const Case& c : cases) {
    std::string line = c.index ? std::string(R"({"t":"ime.tab","index":)") + c.index + "}" : R"({"t":"ime.tab"})";
    auto m = decode(line);
    ASSERT_TRUE(m.has_value()) << line;
    EXPECT_EQ(m->selection(), c.want) << line;
  }
}

TEST(Anchor, Validity) {
  struct Case {
    Anchor a;
    bool valid;
  };
  const double nan = std::nan("");
  // Both ends of each range are inside: {0, 0, 1} and {20000, 20000, 200} pass, while 20000.5,
  // -0.1 and 200.01 lie just outside.
  const Case cases[] = {
      {{0, 0, 1}, true},          {{20000, 20000, 200}, true}, {{10, 10, 0}, false},
      {{20000.5, 1, 10}, false},  {{1, 20000.5, 10}, false},   {{-0.1, 1, 10}, false},
      {{1, 1, 200.01}, false},    {{nan, 1, 10}, false},       {{1, 1, nan}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.valid(), c.valid) << c.a.dx << " " << c.a.dy << " " << c.a.h;
  }
}

}  // namespace
}  // namespace quornell::proto
