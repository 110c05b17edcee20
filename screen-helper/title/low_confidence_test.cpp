#include <gtest/gtest.h>

#include <cmath>

#include "screen-helper/title/low_confidence.h"

namespace quornell::screen::title {
namespace {

KeyedTitleRead ok(const char* text, const char* key, float min = 0.9f) { return {{text, "ok", std::nullopt, min}, key}; }
KeyedTitleRead low(std::optional<std::string> text, const char* key, float min) {
  return {{std::nullopt, "low_confidence", std::move(text), min}, key};
}
KeyedTitleRead failed(const char* reason, const char* key = "") { return {TitleRead::failure(reason), key}; }

struct LowCase {
  const char* name;
  KeyedTitleRead first, enlarged;
  std::optional<KeyedTitleRead> document;  // none: the fallback must not be called
  TitleRead want;
};

TEST(ResolveLowConfidenceTitle, Table) {
  const TitleRead unstable = TitleRead::failure("unstable_ocr");
  const LowCase cases[] = {
      {"confident first pass", ok("Alpha", "alpha"), failed("vision_error"), std::nullopt, ok("Alpha", "alpha").read},
      {"first pass failed otherwise", failed("clipped", "alpha"), low("Alpha", "alpha", 0.5f), std::nullopt,
       TitleRead::failure("clipped")},
      {"enlarged pass fails its own way", low("Alpha", "alpha", 0.7f), failed("clipped", "alpha"), std::nullopt,
       TitleRead::failure("clipped")},
      {"keys abc and abd", low("abc", "abc", 0.7f), low("abd", "abd", 0.7f), std::nullopt, unstable},
      {"first key empty", low(std::nullopt, "", 0), low(std::nullopt, "", 0), std::nullopt, unstable},
      {"enlarged confident", low("Alpha", "alpha", 0.7f), ok("Alpha", "alpha", 0.92f), std::nullopt,
       ok("Alpha", "alpha", 0.92f).read},
      {"document at 0.70 promotes", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f),
       low("Alpha", "alpha", 0.70f), {"Alpha", "ok", std::nullopt, 0.70f}},
      {"document at 0.69 does not", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f),
       low("Alpha", "alpha", 0.69f), {std::nullopt, "low_confidence", "Alpha", 0.69f}},
      {"document NaN", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f), low(std::nullopt, "alpha", NAN),
       {std::nullopt, "low_confidence", "Alpha", NAN}},
      {"document reads it confidently", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f),
       ok("ALPHA", "alpha"), ok("ALPHA", "alpha").read},
      {"document reads another title", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f), ok("Beta", "beta"),
       unstable},
      {"document low on another key", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f),
       low("Beta", "beta", 0.9f), unstable},
      {"document times out", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f), failed("vision_timeout"),
       TitleRead::failure("vision_timeout")},
      {"document busy", low("Alpha", "alpha", 0.7f), low("Alpha", "alpha", 0.75f), failed("vision_busy"),
       TitleRead::failure("vision_busy")},
      {"no document reader keeps the enlarged candidate", low("Alpha", "alpha", 0.7f), low("ALPHA", "alpha", 0.75f),
       low(std::nullopt, "", 0), {std::nullopt, "low_confidence", "ALPHA", 0}},
      {"document without text of its own uses the candidate", low("Alpha", "alpha", 0.7f),
       low(std::nullopt, "alpha", 0), low(std::nullopt, "alpha", 0.8f), {"Alpha", "ok", std::nullopt, 0.8f}},
  };
  for (const LowCase& c : cases) {
    int calls = 0;
    TitleRead got = resolveLowConfidenceTitle(c.first, c.enlarged, [&] {
      ++calls;
      return c.document.value_or(failed("not_expected"));
    });
    EXPECT_EQ(calls, c.document ? 1 : 0) << c.name;
    EXPECT_EQ(got.text, c.want.text) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
    EXPECT_EQ(got.lowConfidenceText, c.want.lowConfidenceText) << c.name;
    if (std::isnan(c.want.minConfidence)) {
      EXPECT_TRUE(std::isnan(got.minConfidence)) << c.name;
    } else {
      EXPECT_EQ(got.minConfidence, c.want.minConfidence) << c.name;
    }
  }
}

}  // namespace
}  // namespace quornell::screen::title
