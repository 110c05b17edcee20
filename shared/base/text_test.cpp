/*
 * Checks the UTF-8 and Unicode text helpers on tables of chosen inputs, against a second, simpler
 * way of trimming, and against utf8proc's category table. Broken byte sequences turn up in many
 * cases, because the helpers take arbitrary bytes and count each byte that cannot be decoded as
 * one character. The tests share no state, so each can run alone.
 */
#include "shared/base/text.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>

namespace quornell::base {
namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string s;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"中文😀", true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe4\xb8", false},          // truncated
      {"a\x80", false},             // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.s), c.valid) << ::testing::PrintToString(c.s);
  // Byte 0xFF gives one U+FFFD and the cut-off pair 0xE4 0xB8 gives two, one per byte. The literal
  // is split before b because b is a hex digit and would otherwise join the escape.
  EXPECT_EQ(sanitize_utf8("a\xff\xe4\xb8"
                          "b"),
            "a\uFFFD\uFFFD\uFFFDb");
  EXPECT_EQ(sanitize_utf8("中"), "中");
}

TEST(Utf8, CountCutAndTruncate) {
  const std::string four = "😀";                   // 4 bytes
  const std::string s = "a" + four + "b" + four;  // 10 bytes, 4 characters
  EXPECT_EQ(count_runes(s), 4u);
  EXPECT_EQ(count_runes("a\xff"
                        "b"),
            3u);
  struct Cut {
    size_t n;
    std::string want;
  };
  for (const Cut& c : {Cut{0, ""}, Cut{1, "a"}, Cut{2, "a" + four}, Cut{3, "a" + four + "b"}, Cut{9, s}}) {
    EXPECT_EQ(cut_runes(s, c.n), c.want) << c.n;
  }
  struct Trunc {
    size_t max;
    std::string want;
  };
  // The first emoji fills bytes 1 to 4, b is byte 5 and the second emoji fills 6 to 9. Limits 2
  // and 4 therefore fall back to 1, and limit 9 falls back to 6.
  for (const Trunc& t : {Trunc{0, ""}, Trunc{1, "a"}, Trunc{2, "a"}, Trunc{4, "a"}, Trunc{5, "a" + four},
                         Trunc{9, "a" + four + "b"}, Trunc{10, s}, Trunc{100, s}}) {
    EXPECT_EQ(truncate_bytes_utf8(s, t.max), t.want) << t.max;
  }
  EXPECT_EQ(truncate_bytes_utf8("a\xff\xfe", 2), "a\xff");  // invalid bytes are one-byte characters
}

TEST(Utf8, Utf16LengthAndConversion) {
  EXPECT_EQ(utf16_length("a中😀"), 4u);
  EXPECT_EQ(utf16_length("\xff"), 1u);
  EXPECT_EQ(to_u32("a😀"), U"a😀");
  EXPECT_EQ(from_u32(U"a😀中"), "a😀中");
  // A surrogate and a value past U+10FFFF are given as numbers, since a string literal cannot
  // spell them as characters.
  EXPECT_EQ(from_u32(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
  EXPECT_EQ(to_u32("\xff"), std::u32string{kReplacementChar});
}

TEST(Text, TrimAndCollapse) {
  struct Case {
    std::string in, trimmed, collapsed;
  };
  const Case cases[] = {
      {"", "", ""},
      {"  a  b  ", "a  b", "a b"},
      {"\t\n\u3000中 \u00a0 文\u2028", "中 \u00a0 文", "中 文"},
      {"\u0085x\u200by", "x\u200by", "x\u200by"},  // zero-width space is not white space
      {" \r\n ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_space(c.in), c.trimmed) << c.in;
    EXPECT_EQ(collapse_space(c.in), c.collapsed) << c.in;
    EXPECT_EQ(is_blank(c.in), c.trimmed.empty()) << c.in;
  }
  EXPECT_FALSE(is_blank(" \xff "));  // an invalid byte is not white space
}

// trim_space as first written: one walk over the whole text.
std::string TrimByWalk(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decode_rune(s, begin);
    if (!r.valid || !is_space(r.cp)) break;
    begin += r.len;
  }
  // end moves past each character that is not white space, so inner gaps stay and only the
  // trailing run is lost: for " a b " begin is 1, end goes to 2 and then 4, and the result is "a
  // b". All-blank text leaves end at begin, hence an empty result.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    Rune r = decode_rune(s, i);
    i += r.len;
    if (!r.valid || !is_space(r.cp)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

TEST(Text, TrimAgreesWithAWalkOverRandomBytes) {
  // Neighbouring parts can join into valid characters: "\xe2\x80" followed by "\x80" or "\x85"
  // makes U+2000 or U+2005, both white space, while the same tails alone are invalid bytes. Code
  // that looks at bytes from the end has to tell these apart.
  const char* parts[] = {" ", "\u3000", "a", "中", "\xff", "\x80", "\xe4\xb8", "\u2028", "\u00a0", "\xe2\x80",
                         "\xf0\x9f\x98\x80", "\xf0\x9f", "\x85", "\n"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (int n = int(rng() % 7); n > 0; --n) s += parts[rng() % std::size(parts)];
    ASSERT_EQ(trim_space(s), TrimByWalk(s)) << ::testing::PrintToString(s);
    ASSERT_EQ(is_blank(s), TrimByWalk(s).empty()) << ::testing::PrintToString(s);
  }
}

// is_space skips the Unicode table outside the few ranges that hold separators: every code point, and a
// few values beyond, must still agree with the table.
TEST(Text, SpaceAgreesWithTheUnicodeTable) {
  for (char32_t c = 0; c <= 0x110010; ++c) {
    // These are set by hand because utf8proc files the control characters among them under Cc, not
    // under a separator category.
    bool table = (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85;
    if (!table && c >= 0x80 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
      auto k = utf8proc_category(static_cast<utf8proc_int32_t>(c));
      table = k == UTF8PROC_CATEGORY_ZS || k == UTF8PROC_CATEGORY_ZL || k == UTF8PROC_CATEGORY_ZP;
    }
    ASSERT_EQ(is_space(c), table) << std::hex << uint32_t(c);
  }
}

TEST(Text, Normalisation) {
  struct Case {
    std::string in, nfkc;
  };
  const Case cases[] = {
      {"ＡＢＣ１２３", "ABC123"},  // full-width letters and digits
      {"ｈｅｌｌｏ　ｗｏｒｌｄ！", "hello world!"},
      {"ｶﾀｶﾅ", "カタカナ"},  // half-width katakana
      {"ﬁ", "fi"},
      {"e\u0301", "\u00e9"},
      {"中文", "中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(nfkc(c.in), c.nfkc) << c.in;
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfc("ＡＢ"), "ＡＢ");  // NFC keeps compatibility forms
  EXPECT_EQ(nfkc("a\xff"), "a\uFFFD");
}

TEST(Text, ClassesAndCase) {
  EXPECT_TRUE(is_letter(U'a'));
  EXPECT_TRUE(is_letter(U'中'));
  EXPECT_FALSE(is_letter(U'1'));
  EXPECT_TRUE(is_digit(U'7'));
  EXPECT_TRUE(is_digit(U'７'));  // full-width digit is Nd
  EXPECT_FALSE(is_digit(U'Ⅷ'));  // letter number
  EXPECT_TRUE(is_number(U'Ⅷ'));
  EXPECT_TRUE(is_space(U'\u3000'));
  EXPECT_FALSE(is_space(U'\u200b'));
  EXPECT_FALSE(is_letter(0x110000));
  EXPECT_EQ(to_lower(U'Ä'), U'ä');
  EXPECT_EQ(to_upper(U'ß'), U'ß');  // simple mapping only
  EXPECT_EQ(lower("ÀBC中Ω"), "àbc中ω");
  EXPECT_TRUE(equal_fold("Outbound\u212a", "outboundk"));
  EXPECT_TRUE(equal_fold("\u017f", "S"));
  // The final sigma ς upper-cases to Σ, which lowers to σ, so both small forms fold alike.
  EXPECT_TRUE(equal_fold("ΣΑΣ", "σας"));
  EXPECT_FALSE(equal_fold("ab", "abc"));
  // Both bytes decode to U+FFFD, yet different invalid bytes must not compare equal.
  EXPECT_FALSE(equal_fold("a\xff", "a\xfe"));
  // ASCII folds without the tables, as the tables would fold it.
  for (char32_t c = 0; c < 0x80; ++c) EXPECT_EQ(fold_case(c), to_lower(to_upper(c))) << uint32_t(c);
  EXPECT_EQ(fold_case(U'\u212a'), U'k');
}

}  // namespace
}  // namespace quornell::base
