#include "assistant/internal/titlekey/titlekey.h"

#include <gtest/gtest.h>

namespace quornell::titlekey {
namespace {

using Keys = std::vector<std::string>;

struct Case {
  const char* title;
  Keys keys;
};

TEST(TitleKeys, Table) {
  const Case cases[] = {
      {"Family Group\uFF0812\uFF09", {"familygroup12", "familygroup"}},
      {"Team @ Work (3)", {"teamwork3", "teamwork", "team"}},
      {"Team (3) @ Work", {"team3work", "team3"}},
      {"ab-cd", {"abcd"}},
      {"AB CD", {"abcd"}},
      {"  \uFF21\uFF22\uFF23  ", {"abc"}},                 // full-width letters, trimmed
      {"\u5BB6\u4EBA\u7FA4 ( 8 ) ", {"\u5BB6\u4EBA\u7FA48", "\u5BB6\u4EBA\u7FA4"}},
      {"a@b@c", {"abc", "ab"}},                             // only the last "@" starts the suffix
      {"(12)", {"12"}},                                     // count removed leaves nothing
      {"\xF0\x9F\x98\x80!!", {}},                           // emoji and punctuation only
      {"", {}},
      {"Caf\u00E9\u0301 \u0661\u0662", {"caf\u00E9\u0661\u0662"}},  // combining mark dropped, Arabic-Indic digits kept
      {"x\x80y", {"xy"}},                                   // invalid byte dropped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TitleKeys(c.title), c.keys) << c.title;
  }
}

TEST(TitleKeys, TitlesDifferingOnlyInCaseSpaceAndPunctuationShareKeys) {
  EXPECT_EQ(TitleKeys("Hello, World!"), TitleKeys("hello world"));
  EXPECT_EQ(TitleKeys("HELLO-world"), TitleKeys("hello world"));
}

TEST(NormalizeKey, KeepsLettersAndDigitsLowerCased) {
  EXPECT_EQ(NormalizeKey("A-b_C 1\u00B2"), "abc1");  // superscript two is not a decimal digit
  EXPECT_EQ(NormalizeKey("\u0391\u0392"), "\u03B1\u03B2");
}

}  // namespace
}  // namespace quornell::titlekey
