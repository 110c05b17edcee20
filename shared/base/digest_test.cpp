/*
 * Checks digests, encodings and random strings against known vectors, round trips and lists of
 * text that must be refused. The tables pin the exact text forms, and the base64 round trips add
 * all 256 byte values. Random output has no expected value, so those tests look at its length, its
 * form and whether two draws differ. The simulated failure of the random source is confined to a
 * block of its own, so that the draw after it can show that the source works again.
 */
#include "shared/base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace quornell::base {
namespace {

TEST(Digest, KnownVectors) {
  struct Case {
    std::string in, sha256, md5;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592",
       "9e107d9d372bb6826bd81d3542a419d6"},
      {"filehelper", "7f7d698d0ae00b0dd3386f46bd49c974733cee90d1e95e032f8ac468caa6662f",
       "9e20f478899dc29eb19741386f9343c8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.in), c.sha256) << c.in;
    EXPECT_EQ(md5_hex(c.in), c.md5) << c.in;
  }
  // The array is a temporary that lives to the end of the full expression, long enough for the
  // string to copy its 32 bytes.
  EXPECT_EQ(hex_encode(std::string(reinterpret_cast<const char*>(sha256("abc").data()), 32)),
            sha256_hex("abc"));
}

TEST(Digest, Incremental) {
  Sha256 h;
  h.update("The quick brown ");
  // An empty piece in the middle must leave the result unchanged.
  h.update("");
  h.update("fox jumps over the lazy dog");
  EXPECT_EQ(h.hex(), sha256_hex("The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(h.hex(), sha256_hex(""));  // a finished object starts again
  h.update("abc");
  EXPECT_EQ(h.hex(), sha256_hex("abc"));
}

TEST(Digest, WireForm) {
  EXPECT_EQ(wire_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(valid_wire_digest(wire_digest("x")));
  const std::string hex64 = sha256_hex("x");
  // Each text breaks the form in one way: no prefix, 63 digits, 65 digits, an upper-case prefix, a
  // letter that is no hex digit, an upper-case digit, no digits at all.
  for (const std::string& bad : {hex64, "sha256:" + hex64.substr(1), "sha256:" + hex64 + "0",
                                 "SHA256:" + hex64, "sha256:" + std::string(63, 'a') + "G",
                                 "sha256:" + std::string(63, 'a') + "A", std::string("sha256:")}) {
    EXPECT_FALSE(valid_wire_digest(bad)) << bad;
  }
  EXPECT_TRUE(valid_sha256_hex(hex64));
  EXPECT_FALSE(valid_sha256_hex(std::string(64, 'F')));
}

TEST(Hex, RoundTripAndRefusals) {
  // The length is given because the first byte is zero and would otherwise end the string.
  std::string bytes("\x00\x01\xab\xff", 4);
  EXPECT_EQ(hex_encode(bytes), "0001abff");
  EXPECT_EQ(hex_decode("0001ABff").value(), bytes);
  EXPECT_FALSE(hex_decode("abc").has_value());
  // The length is even, so this reaches the character check and not the length check.
  EXPECT_FALSE(hex_decode("zz").has_value());
}

TEST(Base64, KnownAndRoundTrips) {
  struct Case {
    std::string in, std_form, url_form;
  };
  // The inputs leave 0, 1 and 2 bytes after the last group of three. The bytes fb ff bf split into
  // 62, 63, 62, 63, the two values on which the alphabets differ.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
      {std::string("\x00\xfe", 2), "AP4=", "AP4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.in), c.std_form);
    EXPECT_EQ(base64url_encode(c.in), c.url_form);
    std::string padded_url = c.std_form;
    for (char& ch : padded_url) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    EXPECT_EQ(base64url_encode(c.in, true), padded_url);
    EXPECT_EQ(base64_decode(c.std_form).value(), c.in);
    EXPECT_EQ(base64url_decode(c.url_form).value(), c.in);
    EXPECT_EQ(base64url_decode(base64url_encode(c.in, true)).value(), c.in);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 256 is 3 * 85 + 1, so this text also ends in a partial group with two padding characters.
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)).value(), all);
}

TEST(Base64, Refusals) {
  // The first three fail on their length. "=Zg=" and "Zg==Zg==" have a fitting length and end, and
  // fail only when the decoder meets the inner "=".
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm-v", "Z", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  // "Zg" alone is accepted here, but padding that is present must be complete, so "Zg=" is
  // refused.
  for (const char* bad : {"Zm+v", "Z", "Zg=", "Zm9v!"}) {
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
}

TEST(Random, BytesAndTokens) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto t = random_hex(16);
  ASSERT_TRUE(t);
  EXPECT_TRUE(is_lower_hex(*t, 32));
  EXPECT_EQ(random_bytes(0).value(), "");
}

TEST(Random, UuidsAreVersionFourAndFailWithTheSource) {
  auto lower = random_uuid();
  auto upper = random_uuid(UuidLetters::kUpper);
  ASSERT_TRUE(lower && upper);
  for (const std::string* u : {&*lower, &*upper}) {
    ASSERT_EQ(u->size(), 36u) << *u;
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ((*u)[dash], '-') << *u;
    // Position 14 is the first digit of byte 6, the version; position 19 is the first digit of
    // byte 8, which is limited to 8, 9, a or b.
    EXPECT_EQ((*u)[14], '4') << *u;
    EXPECT_NE(std::string("89abAB").find((*u)[19]), std::string::npos) << *u;
  }
  EXPECT_EQ(lower->find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(upper->find_first_of("abcdef"), std::string::npos);
  EXPECT_NE(*lower, *random_uuid());
  {
    RandomFailureForTest failing;
    // The three results are made while the guard lives, one for each function that draws random
    // bytes.
    for (auto r : {random_uuid(), random_hex(4), random_bytes(1)}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), kErrRandomUnavailable)) << r.error().message();
    }
  }
  EXPECT_TRUE(random_uuid());
}

}  // namespace
}  // namespace quornell::base
