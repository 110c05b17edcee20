/*
 * Checks the strict JSON reader at the edges of its limits, then the media decoders built on it,
 * then the accepted sync scopes. The expected errors of the reader are matched by sentinel, those
 * of the media records by their full text, so rewording a media message breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "dataplane/internal/domain/media.h"
#include "dataplane/internal/domain/scope.h"
#include "dataplane/internal/domain/strict.h"

namespace quornell::domain {
namespace {

// Brackets only: depth 64 makes 128 bytes and 64 items, so the depth limit is the only one in
// reach.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"k0":0,...}: 1 object + 2 items per member.
std::string withItems(size_t items) {
  // The array itself is one item, so the loop starts at 1 and adds items - 1 zeros: 3 gives [0,0].
  std::string s = "[";
  for (size_t i = 1; i < items; ++i) s += i == 1 ? "0" : ",0";
  return s + "]";
}

TEST(StrictJSON, Limits) {
  // The two quotes count, so the text is exactly 65536 bytes long. One more space fails, since the
  // size is checked on the raw text, white space included.
  std::string exact = "\"" + std::string(kStrictMaxBytes - 2, 'a') + "\"";
  EXPECT_TRUE(decodeStrictJSON(exact));
  EXPECT_TRUE(base::is(decodeStrictJSON(exact + " ").error(), kErrByteLimit));
  EXPECT_TRUE(decodeStrictJSON(nested(64)));
  EXPECT_TRUE(base::is(decodeStrictJSON(nested(65)).error(), kErrResourceLimit));
  // 4095 zeros, 4094 commas and two brackets are 8191 bytes, far below the byte limit.
  EXPECT_TRUE(decodeStrictJSON(withItems(4096)));
  EXPECT_TRUE(base::is(decodeStrictJSON(withItems(4097)).error(), kErrResourceLimit));
  // Keys count as well: an object of 2048 members is 4097 items.
  std::string obj = "{";
  for (int i = 0; i < 2048; ++i) obj += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  EXPECT_TRUE(base::is(decodeStrictJSON(obj + "}").error(), kErrResourceLimit));
}

TEST(StrictJSON, Refusals) {
  // The second row repeats a key with an equal value inside a nested object: the value makes no
  // difference, and inner objects are checked too.
  const std::pair<const char*, const base::Error*> cases[] = {
      {"{\"a\":1,\"a\":2}", &kErrDuplicateKey}, {"{\"a\":{\"b\":1,\"b\":1}}", &kErrDuplicateKey},
      {"{1:2}", &kErrKeyInvalid},                {"{\"a\":1", &kErrObjectOpen},
      {"[1,2", &kErrArrayOpen},                  {"[1,]", &kErrDelimiter},
      {"{\"a\":}", &kErrDelimiter},              {"{} {}", &kErrTrailingData},
      {"1 x", &kErrTrailingData},                {"\"\xff\"", &kErrNotUTF8},
  };
  for (const auto& [text, want] : cases) {
    auto r = decodeStrictJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(base::is(r.error(), *want)) << text << ": " << r.error().message();
  }
  // A broken literal fits none of the named errors, so the tokenizer's own message must come
  // through.
  auto syntax = decodeStrictJSON("[tru]");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("syntax error"), std::string::npos);
  // White space around the value, a null, and the same key at two different depths are all
  // accepted.
  auto ok = decodeStrictJSON(" {\"a\":[1,null,{\"a\":2}]} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][2]["a"], 2);
}

TEST(Media, DecodesConfigAndView) {
  auto c = DecodeMediaConfig(R"({"version":1,"enabled":{"audio":true}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->enabled.audio);
  EXPECT_FALSE(c->enabled.image);
  // The absent image flag decodes to false and is left out again when written.
  EXPECT_EQ(base::write_canonical(ToJson(*c)), R"({"version":1,"enabled":{"audio":true}})");
  auto v = DecodeMediaConfigView(R"({"revision":7,"enabled":{"image":true,"audio":false},"version":1})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->revision, 7);
  EXPECT_TRUE(v->enabled.image);
  // The input has its keys in another order; the output follows the order in which ToJson inserts
  // them.
  EXPECT_EQ(base::write_canonical(ToJson(*v)),
            R"({"version":1,"enabled":{"audio":false,"image":true},"revision":7})");
}

TEST(Media, Refusals) {
  // `view` picks the decoder. Each row must fail, and where a text breaks several rules `want` is
  // the one checked first: a view without a revision also has too few keys, yet reads "media
  // revision required".
  struct Case {
    bool view;
    const char* text;
    const char* want;
  } cases[] = {
      {true, R"({"version":1,"enabled":{"audio":true},"revision":1,"extra":0})", "unknown media config fields"},
      {true, R"({"version":1,"enabled":{"audio":true}})", "media revision required"},
      {true, R"({"version":1,"enabled":{"audio":true,"image":null},"revision":1})", "unknown media enabled fields"},
      {false, R"({"version":1,"enabled":{"image":true}})", "unknown media enabled fields"},
      {false, R"({"version":1,"enabled":{"audio":true,"video":true}})", "unknown media enabled fields"},
      {false, R"({"version":1,"enabled":[]})", "unknown media enabled fields"},
      {true, R"({"version":1,"enabled":{"audio":true},"revision":0})", "invalid media config view"},
      {false, R"({"version":2,"enabled":{"audio":true}})", "invalid media config"},
      {false, R"({"version":1,"enabled":{"audio":true},"revision":1})", "unknown media config fields"},
      {false, R"({"version":1,"enabled":{"audio":true,"audio":false}})", "JSON contains duplicate key"},
      {false, R"({"version":"1","enabled":{"audio":true}})", "media config: version must be an integer"},
  };
  for (const auto& c : cases) {
    std::string got = c.view ? DecodeMediaConfigView(c.text).error().message()
                             : DecodeMediaConfig(c.text).error().message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(SyncScope, Valid) {
  // The match is exact: no case folding and no trimming, so "ALL" and "30d " are refused.
  for (const char* s : {"7d", "14d", "30d", "180d", "all"}) EXPECT_TRUE(SyncScope{s}.Valid()) << s;
  for (const char* s : {"", "1d", "ALL", "30d "}) EXPECT_FALSE(SyncScope{s}.Valid()) << s;
}

}  // namespace
}  // namespace quornell::domain
