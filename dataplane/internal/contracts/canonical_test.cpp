/*
 * Pins the canonical JSON text and its digests, streamed file hashing and lexical path cleaning.
 * Expected texts are written out in full, because a digest depends on each byte of them. Refusals
 * are matched by error identity through base::is, except for the binary value, whose message is
 * compared.
 */
#include "dataplane/internal/contracts/canonical.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "dataplane/internal/contracts/paths.h"
#include "dataplane/internal/contracts/stream.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::contracts {
namespace {

using base::Json;

TEST(CanonicalJSON, SortsKeysAndNormalisesLineEnds) {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = "x\r\ny\rz";
  v["c"] = Json{{"z", Json::array({true, nullptr, -3})}, {"<&>", "\u2028"}};
  auto text = CanonicalJSON(v);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"({"a":"x\ny\nz","b":1,"c":{"\u003c\u0026\u003e":"\u2028","z":[true,null,-3]}})");
}

TEST(CanonicalJSON, BringsStringsToNFC) {
  // An e followed by the combining acute accent U+0301 must come out as the single code point
  // U+00E9.
  auto text = CanonicalJSON(Json{{"k", "e\u0301"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"k\":\"\u00e9\"}");
}

TEST(CanonicalJSON, Refusals) {
  struct Case {
    const char* name;
    Json value;
    const base::Error& want;
  } cases[] = {
      {"float", Json{{"a", Json::array({1, 2.5})}}, kErrFloat},
      {"invalid utf8 value", Json{{"a", std::string("\xff")}}, kErrInvalidUTF8},
      {"invalid utf8 key", Json{{std::string("\xc3"), 1}}, kErrInvalidUTF8},
      {"keys equal after NFC", Json{{"e\u0301", 1}, {"\u00e9", 2}}, kErrKeyCollision},
      {"keys equal after line ends", Json{{"a\r\n", 1}, {"a\n", 2}}, kErrKeyCollision},
  };
  for (const auto& c : cases) {
    auto text = CanonicalJSON(c.value);
    ASSERT_FALSE(text) << c.name;
    EXPECT_TRUE(base::is(text.error(), c.want)) << c.name << ": " << text.error().message();
  }
  EXPECT_EQ(CanonicalJSON(Json::binary({1, 2})).error().message(),
            "canonical JSON contains unsupported value binary");
}

TEST(HashCanonical, DigestIsOfTheCanonicalText) {
  auto h = HashCanonical(Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->text, R"({"a":"x","b":1})");
  EXPECT_EQ(h->digest, "sha256:" + base::sha256_hex(h->text));
  // The well-known SHA-256 test value for "abc", so this check does not rest on the code's own
  // hash function.
  EXPECT_EQ(HashBytes("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashFd, StreamsTheWholeFileAndRefusesMoreThanTheLimit) {
  testsupport::TempDir dir;
  // 3145745 bytes: 17 over a whole number of MiB, so a reader working in even-sized chunks ends on
  // a partial one.
  std::string data(3 * (1 << 20) + 17, 'q');
  ASSERT_TRUE(testsupport::replace_file(dir.file("f"), data));
  auto fd = base::default_fs().open(dir.file("f"), O_RDONLY | O_CLOEXEC, 0);
  ASSERT_TRUE(fd);
  EXPECT_EQ(HashFd(fd->get(), data.size()).value(), HashBytes(data));
  // Goes back to the start so that the second hash covers the same bytes. The limit is inclusive:
  // the exact size passes above, one byte less fails below.
  ASSERT_EQ(::lseek(fd->get(), 0, SEEK_SET), 0);
  auto over = HashFd(fd->get(), data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::is(over.error(), base::kErrTooLarge));
}

// In "../a/../../b" the second ".." cancels a; the third finds just a ".." before it and stays,
// which gives "../../b".
TEST(CleanPath, LexicalRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"a//b", "a/b"},   {"./a/./b/", "a/b"}, {"a/../..", ".."},
      {"/../x", "/x"},   {"a/b/../c", "a/c"}, {"/", "/"},        {"../a/../../b", "../../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_TRUE(EscapesUp("../x"));
  EXPECT_FALSE(EscapesUp("..x"));
}

}  // namespace
}  // namespace quornell::contracts
