#include <gtest/gtest.h>

#include <cmath>

#include "screen-helper/title/layout.h"

namespace quornell::screen::title {
namespace {

constexpr PointSize kBand{600, 48};

TitleWord W(std::string text, double x, float confidence = 0.95f, double y = 14, double w = 40, double h = 20) {
  return {std::move(text), confidence, {x, y, w, h}};
}

struct Case {
  const char* name;
  std::vector<TitleWord> words;
  std::string reason;
  std::optional<std::string> text = std::nullopt;
};

TEST(TitleLayout, Table) {
  const Case cases[] = {
      {"spatial order", {W("Beta", 100), W("Alpha", 40)}, "ok", "Alpha Beta"},
      {"overlap 2 of 40-point words", {W("Alpha", 40), W("Beta", 78)}, "ok", "Alpha Beta"},
      {"overlap 3", {W("Alpha", 40), W("Beta", 77)}, "ambiguous"},
      {"gap 110", {W("Alpha", 40), W("Beta", 190)}, "ok", "Alpha Beta"},
      {"gap 111", {W("Alpha", 40), W("Beta", 191)}, "ambiguous"},
      {"left edge at 2", {W("Alpha", 2)}, "clipped"},
      {"top edge at 2", {W("Alpha", 40, 0.95f, 2)}, "clipped"},
      {"right edge at width - 2", {W("Alpha", 558)}, "clipped"},
      {"bottom edge at height - 2", {W("Alpha", 40, 0.95f, 26)}, "clipped"},
      {"no width", {W("Alpha", 40, 0.95f, 14, 0)}, "clipped"},
      {"not finite", {W("Alpha", NAN)}, "clipped"},
      {"5 points lower than a 10-point word", {W("A", 40, 0.9f, 14, 40, 10), W("B", 90, 0.9f, 19, 40, 10)},
       "multiple_rows"},
      {"4 points lower: within tolerance", {W("A", 40, 0.9f, 14, 40, 10), W("B", 90, 0.9f, 18, 40, 10)}, "ok", "A B"},
      {"ellipsis", {W("Alpha", 40), W("Be\u2026", 90)}, "truncated"},
      {"three dots", {W("Alpha...", 40)}, "truncated"},
      {"punctuation only", {W("!?", 40), W("\u2014", 90)}, "empty"},
      {"white space word", {W("Alpha", 40), W(" \n", 90)}, "empty"},
      {"no words", {}, "empty"},
      {"first failure in spatial order decides", {W("Beta", 191), W("   ", 40)}, "empty"},
      {"texts kept untrimmed inside", {W("合成", 40), W("会话 ", 85)}, "ok", "合成 会话"},
  };
  for (const Case& c : cases) {
    TitleRead r = titleLayout(c.words, kBand);
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_FALSE(r.lowConfidenceText) << c.name;
    EXPECT_EQ(r.minConfidence, 0) << c.name;  // the layout never looks at confidence
  }
}

TEST(SelectTitle, ConfidenceRule) {
  struct Conf {
    std::vector<TitleWord> words;
    TitleRead want;
  };
  const Conf cases[] = {
      {{W("Alpha", 40, 0.8f)}, {"Alpha", "ok", std::nullopt, 0.8f}},
      {{W("Alpha", 40, 0.79f)}, {std::nullopt, "low_confidence", "Alpha", 0.79f}},
      {{W("Alpha", 40, 0.9f), W("Beta", 90, NAN)}, {std::nullopt, "low_confidence", std::nullopt, 0}},
      {{W("Alpha", 40, 0.9f), W("Beta", 90, INFINITY)}, {std::nullopt, "low_confidence", std::nullopt, 0}},
      {{W("Alpha", 40, 0.9f), W("Beta", 90, 0.85f)}, {"Alpha Beta", "ok", std::nullopt, 0.85f}},
      {{W("Alpha", 2, NAN)}, {std::nullopt, "clipped", std::nullopt, 0}},  // layout first
  };
  for (const Conf& c : cases) EXPECT_EQ(selectTitle(c.words, kBand), c.want) << c.want.reason;
}

TEST(TitleOCRResult, KeyOfAllWordsInSpatialOrder) {
  KeyedTitleRead r = titleOCRResult({W("Beta!", 100), W("\uFF21lpha", 40)}, kBand);  // full-width A
  EXPECT_EQ(r.key, "alphabeta");
  EXPECT_EQ(r.read.text, "\uFF21lpha Beta!");
  // A failed layout still has the key of what was seen; no words have none.
  EXPECT_EQ(titleOCRResult({W("Alpha", 2), W("Beta", 300)}, kBand).key, "alphabeta");
  EXPECT_EQ(titleOCRResult({}, kBand), KeyedTitleRead::failure("empty"));
}

TEST(NormalizeForCompare, CompatibilityLettersDigitsLowerCase) {
  EXPECT_EQ(normalizeForCompare("\uFF21\uFF22 c-1 \u2460"), "abc11");  // circled one becomes 1 under NFKC
  EXPECT_EQ(normalizeForCompare("合成会话甲…"), "合成会话甲");
  EXPECT_EQ(normalizeForCompare(" !?"), "");
}

}  // namespace
}  // namespace quornell::screen::title
