/*
 * Checks the matching rules through the public functions alone: case handling, which list entries
 * survive compiling, and list keys that tell different lists apart.
 */
#include "assistant/internal/groupchat/keywords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quornell::groupchat {
namespace {

TEST(Keywords, PlainKeywordsIgnoreCasePatternsDoNot) {
  const auto plain = compileKeywords({"ABC"});
  const auto pattern = compileKeywords({"/ABC/"});
  struct Case {
    const char* text;
    bool plain;
    bool pattern;
  };
  const std::vector<Case> cases = {
      {"xx abc yy", true, false}, {"xxABCyy", true, true}, {"Abc", true, false}, {"ab c", false, false}, {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchKeywords(plain, c.text), c.plain ? "ABC" : "") << c.text;
    EXPECT_EQ(matchKeywords(pattern, c.text), c.pattern ? "/ABC/" : "") << c.text;
  }
  // Unicode lower-casing, and patterns that ask for case folding themselves.
  EXPECT_EQ(matchKeywords(compileKeywords({"ÄRGER"}), "so ein ärger"), "ÄRGER");
  EXPECT_EQ(matchKeywords(compileKeywords({"/(?i)abc/"}), "xABCx"), "/(?i)abc/");
  // The gap holds one character, 新, which is three bytes in UTF-8. The pattern allows two at most,
  // so it matches only because RE2 counts characters.
  EXPECT_EQ(matchKeywords(compileKeywords({"/发布.{0,2}版本/"}), "今天发布新版本了"), "/发布.{0,2}版本/");
}

TEST(Keywords, BrokenPatternsAndBlanksAreDroppedTheRestStillMatch) {
  // The first entry has an unclosed parenthesis and the second is blank after trimming, so four of
  // the six remain, with " 上线 " trimmed.
  const auto m = compileKeywords({"/(ab/", "  ", " 上线 ", "/", "//", "/b+c/"});
  std::vector<std::string> raws;
  for (const auto& k : m) raws.push_back(k.raw);
  EXPECT_EQ(raws, (std::vector<std::string>{"上线", "/", "//", "/b+c/"}));
  EXPECT_EQ(matchKeywords(m, "(ab"), "");
  // The pattern is not anchored: it is found at "bbbc", after the leading "a".
  EXPECT_EQ(matchKeywords(m, "abbbc"), "/b+c/");
  EXPECT_EQ(matchKeywords(m, "a/b"), "/") << "\"/\" is a plain keyword";
  EXPECT_EQ(matchKeywords(m, "明天上线"), "上线") << "the first match in list order";
}

TEST(Keywords, KeyChangesWithTheList) {
  // The length 3 is given because a C string would end at the NUL.
  EXPECT_EQ(keywordsKey({"a", "b"}), std::string("a\0b", 3));
  EXPECT_NE(keywordsKey({"a", "b"}), keywordsKey({"ab"}));
  EXPECT_EQ(keywordsKey({}), "");
}

}  // namespace
}  // namespace quornell::groupchat
