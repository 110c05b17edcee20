/*
 * Checks the acknowledgement filter with tables of chat texts: the key that core keeps of a text,
 * whether SkipOne lets that text be skipped, and whether Skip does so for a list. The single-text
 * table pins key and verdict together, the word loop checks further words by verdict alone, and
 * the last table combines texts into lists.
 */
#include "assistant/internal/decide/ack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quornell::decide {
namespace {

// An empty key means that no word was left; the rows that have one expect a true verdict.
struct OneCase {
  std::string text;
  std::string key;
  bool skip;
};

// Repeats have a limit: OKK passes and okkk does not, three 嗯 pass and four do not, though the key
// keeps every repeated letter.
TEST(AckTest, KeysAndVerdictsOfSingleTexts) {
  const std::vector<OneCase> cases = {
      {"好的！", "好的", true},
      {"好的~", "好的", true},
      {"  好的  ", "好的", true},
      {"OK.", "ok", true},
      {"ok~", "ok", true},
      {"Okay", "okay", true},
      {"OKK", "okk", true},
      {"okkk", "okkk", false},
      {"88", "88", true},
      {"８８", "８８", false},  // full-width digits stay full-width
      {"[微笑]", "", true},
      {"👍", "", true},
      {"。。。", "", true},
      {"?!…", "", true},
      {"[强][强]", "", true},
      {"好的[强]", "好的", true},
      {"[OK]", "", true},
      {"[一二三四五六七八]", "", true},                          // eight characters: an emoji code
      {"[一二三四五六七八九]", "一二三四五六七八九", false},  // nine: not an emoji code
      {"[a b]", "ab", false},                                    // white space inside: not an emoji code
      {"[[微笑]]", "", true},                                    // the inner code goes, the brackets are punctuation
      {"好的，明天见", "好的明天见", false},
      {"好的谢谢", "好的谢谢", false},  // words are not combined
      {"嗯嗯嗯", "嗯嗯嗯", true},
      {"嗯嗯嗯嗯", "嗯嗯嗯嗯", false},
      {"几点到？", "几点到", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core(c.text), c.key) << c.text;
    EXPECT_EQ(SkipOne(c.text), c.skip) << c.text;
  }
}

TEST(AckTest, EveryListedWordIsAnAcknowledgement) {
  for (const char* w : {"好", "好嘞", "行的", "可以", "噢噢", "收到了", "了解", "明白", "知道了", "谢谢你",
                        "谢谢啦", "谢了", "多谢", "感谢", "辛苦了", "辛苦", "哈哈哈哈", "嘿嘿", "呵呵",
                        "没事", "没关系", "不客气", "晚安", "拜拜", "再见"}) {
    EXPECT_TRUE(SkipOne(w)) << w;
  }
}

// An empty list is skipped, while a single question keeps the list whether it comes first or last.
TEST(AckTest, SkipNeedsEveryTextToBeAnAcknowledgement) {
  struct ListCase {
    std::vector<std::string> texts;
    bool skip;
  };
  const std::vector<ListCase> cases = {
      {{}, true},
      {{"嗯嗯", "收到了"}, true},
      {{"好的", "谢谢"}, true},
      {{"嗯嗯", "几点到？"}, false},
      {{"几点到？", "嗯嗯"}, false},
      {{"好的，明天见"}, false},
      {{"[强]", "👍", "OK"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Skip(c.texts), c.skip) << ::testing::PrintToString(c.texts);
  }
}

}  // namespace
}  // namespace quornell::decide
