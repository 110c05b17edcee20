/*
 * Exercises the strict decoders, the presentation state and the draft text helpers. Decoder tests
 * mix bad types and boundary values; presentation tests run ordered calls on one object, so an
 * expectation depends on the epoch and watermark left by the calls before it. The text tests pass
 * their own measuring function, current time and calendar, which keeps them independent of fonts
 * and time zone.
 */
#include "screen-helper/hint/model.h"

#include <gtest/gtest.h>

#include <limits>

#include "screen-helper/hint/draft_text.h"
#include "screen-helper/hint/geometry.h"

namespace quornell::screen::hint {
namespace {

using base::Json;

const HintAnchor kA{120, 40, 18};
HintPosition pos(uint64_t seq, bool visible, std::optional<HintAnchor> a = kA) { return {seq, visible, a}; }

TEST(Decoders, SeqAndVisible) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const Json& bad : {Json(true), Json(false), Json(0), Json(-1), Json(1.5), Json("2"), Json(nullptr), Json(inf)})
    EXPECT_FALSE(decodePosition(Json{{"seq", bad}, {"visible", true}})) << bad.dump();
  for (const Json& bad : {Json(0), Json(1), Json("true"), Json(nullptr)})
    EXPECT_FALSE(decodePosition(Json{{"seq", 1}, {"visible", bad}})) << bad.dump();
  EXPECT_FALSE(decodePosition(Json{{"visible", true}}));
  EXPECT_FALSE(decodePosition(Json{{"seq", 1}}));
  // Parsed from text to hold 2^64 - 1 exactly; a double would round it up to 2^64.
  auto full = decodePosition(Json::parse(R"({"seq": 18446744073709551615, "visible": false})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->seq, std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(full->anchor);
  // A bad anchor is a position without anchor, not a bad position.
  auto noAnchor = decodePosition(Json{{"seq", 3}, {"visible", true}, {"anchor", {{"dx", "1"}, {"dy", 1}, {"h", 2}}}});
  ASSERT_TRUE(noAnchor);
  EXPECT_FALSE(noAnchor->anchor);
  // Zero is a valid unsigned number here, though decodePosition refuses it as a sequence.
  const Json epochs[] = {3, 0, true, -1, 1.5};
  EXPECT_EQ(wireUInt(&epochs[0]), 3u);
  EXPECT_EQ(wireUInt(&epochs[1]), 0u);
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(wireUInt(&epochs[i]));
  EXPECT_FALSE(wireUInt(nullptr));
}

TEST(Decoders, Anchors) {
  const double inf = std::numeric_limits<double>::infinity();
  // A height of 201 fails and 200 passes below, which marks the upper limit; offsets may be 0 but
  // not negative.
  const Json bad[] = {nullptr,
                      {{"dx", -1}, {"dy", 1}, {"h", 18}},
                      {{"dx", 1}, {"dy", -1}, {"h", 18}},
                      {{"dx", 1}, {"dy", 1}, {"h", 0}},
                      {{"dx", 1}, {"dy", 1}, {"h", 201}},
                      {{"dx", "x"}, {"dy", 1}, {"h", 18}},
                      {{"dx", 1}, {"dy", inf}, {"h", 18}},
                      true,
                      {{"dx", 1}, {"dy", "5"}, {"h", 18}},
                      {{"dx", true}, {"dy", 1}, {"h", 18}},
                      {{"dy", 1}, {"h", 18}}};
  for (const auto& a : bad) EXPECT_FALSE(decodeAnchor(&a)) << a.dump();
  const Json good{{"dx", 0}, {"dy", 0.5}, {"h", 200}};
  EXPECT_EQ(decodeAnchor(&good), (HintAnchor{0, 0.5, 200}));
}

TEST(Decoders, DraftItems) {
  // Items 7 and 0 survive. A wrong type in a label or time falls back to a default, while a bad or
  // absent id, or a text that is no string, drops the item. The unknown `expires_at` is ignored.
  const Json list = Json::parse(R"([
    {"id": 7, "text": "a", "source_label": "模型", "conversation_name": "张三", "created_at": 1700000000000},
    {"id": -1, "text": "skipped"},
    {"id": 0, "text": "b", "source_label": 5, "created_at": "x", "expires_at": 1},
    {"text": "no id"},
    {"id": 9, "text": 3}
  ])");
  auto items = decodeDraftItems(&list);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (DraftItemMeta{7, "a", "模型", "张三", 1700000000000}));
  EXPECT_EQ(items[1], (DraftItemMeta{0, "b", "", "", 0}));
  const Json mixed = Json::parse(R"([{"id": 1, "text": "a"}, 3])");
  EXPECT_TRUE(decodeDraftItems(&mixed).empty());
  EXPECT_TRUE(decodeDraftItems(nullptr).empty());
}

// The sequence of one epoch's positions and shows, in order.
TEST(Presentation, Sequence) {
  HintPresentation p;
  EXPECT_TRUE(p.show(1, false, pos(1, true), std::nullopt));
  EXPECT_TRUE(p.canPresent());
  // The hidden update raises the watermark to 2 and keeps the content, so position 3 can bring the
  // panel back without a new show.
  EXPECT_TRUE(p.position(1, pos(2, false)));
  EXPECT_TRUE(p.hasContent);
  EXPECT_FALSE(p.canPresent());
  EXPECT_FALSE(p.position(1, pos(1, true)));
  // A position cannot open a newer epoch; only show() and advance() do.
  EXPECT_FALSE(p.position(2, pos(9, true)));
  EXPECT_TRUE(p.position(1, pos(3, true)));
  EXPECT_TRUE(p.canPresent());
  EXPECT_FALSE(p.position(1, pos(3, false)));  // a duplicate cannot hide
  EXPECT_TRUE(p.canPresent());
  // Shows are held to the same watermark as positions, now 3, so 2 and 3 fail and 4 passes.
  EXPECT_FALSE(p.show(1, false, pos(2, true), std::nullopt));
  EXPECT_FALSE(p.show(1, false, pos(3, true), std::nullopt));
  EXPECT_TRUE(p.show(1, false, pos(4, false), std::nullopt));
  EXPECT_TRUE(p.hasContent);
  EXPECT_FALSE(p.canPresent());
  // A newer epoch starts the watermark again.
  EXPECT_TRUE(p.show(2, false, pos(1, true), std::nullopt));
  EXPECT_EQ(p.seq, 1u);
  EXPECT_TRUE(p.position(2, pos(2, true, std::nullopt)));
  EXPECT_FALSE(p.anchor);
  EXPECT_FALSE(p.canPresent());
  // An older epoch is refused and changes nothing.
  auto before = p;
  EXPECT_FALSE(p.show(1, false, pos(9, true), std::nullopt));
  EXPECT_EQ(p, before);
}

TEST(Presentation, NoticeAndLegacy) {
  HintPresentation p;
  p.show(1, false, pos(1, true), std::nullopt);
  p.position(1, pos(3, true));
  EXPECT_TRUE(p.show(1, true, std::nullopt, std::nullopt));
  // The notice kept the watermark, so the caret show with sequence 2 below is refused as outdated.
  EXPECT_EQ(p.seq, 3u);
  EXPECT_TRUE(p.canPresent());
  EXPECT_FALSE(p.position(1, pos(4, true)));  // positions are refused while a notice is held
  EXPECT_FALSE(p.show(1, false, pos(2, true), std::nullopt));
  EXPECT_TRUE(p.show(1, false, std::nullopt, HintAnchor{1, 2, 3}));
  EXPECT_FALSE(p.followsCaret);
  EXPECT_EQ(p.anchor, (HintAnchor{1, 2, 3}));
  EXPECT_FALSE(p.position(1, pos(5, true)));
  p.clear();
  EXPECT_FALSE(p.hasContent);
  EXPECT_EQ(p.seq, 3u);
  EXPECT_EQ(p.epoch, 1u);
  // A refused show of a newer epoch with a stale sequence still advanced the epoch.
  HintPresentation q;
  q.show(1, false, pos(5, true), std::nullopt);
  q.advance(2);
  EXPECT_FALSE(q.hasContent);
  EXPECT_EQ(q.seq, 0u);
}

TEST(DraftText, LinesAndSize) {
  auto seven = draftPanelLines(std::string("建议"), {"合成\n两行", "b", "c", "d", "e", "f", "g"});
  // The heading plus six of the seven drafts; "g" is cut.
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(seven[1], "1. 合成 两行");
  EXPECT_EQ(seven[6], "6. f");
  // A run of line breaks becomes one space and a trailing one disappears; a single draft gets no
  // number. The literal is split because `\x0c` followed directly by `c` would be read as one
  // longer hex escape.
  EXPECT_EQ(draftPanelLines(std::nullopt, {"a\r\n\u2028b\x0b\x0c" "c\u0085"}), std::vector<std::string>{"a b c"});
  EXPECT_EQ(draftPanelLines(std::string(""), {"x", "y"}), (std::vector<std::string>{"1. x", "2. y"}));
  auto small = draftPanelSize(100.2, [](double) { return 39.5; }, 20, 560);
  EXPECT_EQ(small.size, (localsocket::Size{101, 40}));
  EXPECT_FALSE(small.scroll);
  double askedAt = 0;
  // Width 900 is cut to 300 and the text is measured at that width; its 200 exceeds six lines of
  // 20, so the height stops at 120 and scrolling starts.
  auto capped = draftPanelSize(900, [&](double w) { askedAt = w; return 200.0; }, 20, 300);
  EXPECT_EQ(capped.size, (localsocket::Size{300, 120}));
  EXPECT_TRUE(capped.scroll);
  EXPECT_EQ(askedAt, 300);
  EXPECT_FALSE(draftPanelSize(10, [](double) { return 120.0; }, 20, 560).scroll);  // exactly six lines
  EXPECT_TRUE(draftPanelSize(10, [](double) { return 120.2; }, 20, 560).scroll);
}

TEST(DraftText, Clock) {
  // The cases go from time only on the same day, to month and day within the year, to the full
  // date. `400LL` keeps the product of about 3.5e10 out of 32-bit int.
  auto cal = fixedOffsetCalendar(8 * 3600);
  const int64_t now = 1718337600000;  // 2024-06-14 12:00 at +08:00
  struct Case {
    int64_t at;
    const char* want;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {now - 2 * 3600000 - 55 * 60000, "09:05"},
      {now - 24 * 3600000, "06-13 12:00"},
      {now - 400LL * 24 * 3600000, "2023-05-11 12:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDraftClock(c.at, now, cal), c.want) << c.at;
}

TEST(DraftText, Describe) {
  using windows::WinName;
  std::vector<windows::WinInfo> list{{1, {0, 0, 877.9, 737}, 0, WinName::main}, {2, {0, 0, 598, 420}, 0, WinName::other}};
  // Sizes are cut, not rounded: 877.9 prints as 877.
  EXPECT_EQ(describe(list), "L0:877x737:main,L0:598x420:other");
}

}  // namespace
}  // namespace quornell::screen::hint
