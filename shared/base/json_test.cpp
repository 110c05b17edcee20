/*
 * Pins the exact bytes of the JSON writers and the accept and refuse decisions of the strict
 * reader. Most tests are tables or short literals: a value goes through a writer and is compared
 * with a full expected string, or a text goes through parse_strict and the result or its error
 * sentinel is checked. Where a parse must succeed before its value is used, the result is checked
 * first or unwrapped with value(). Duplicate-key tests also write the parsed value back, so one
 * string shows which member survived, under which spelling and at which position.
 */
#include "shared/base/json.h"

#include <gtest/gtest.h>

#include "shared/base/json_write.h"

#include <string>

namespace quornell::base {
namespace {

// One row of the byte table: name only labels a failure, and want is the whole output including
// the outer quotes of a string.
struct CanonicalCase {
  const char* name;
  Json value;
  std::string want;
};

TEST(JsonCanonical, Bytes) {
  // Keys are inserted as z, a, m, which is not sorted, so the expected text shows that insertion
  // order survives on every level.
  Json nested = Json::object();
  nested["z"] = 1;
  nested["a"] = Json::object({{"list", Json::array({1, "x", nullptr, true})}, {"empty", Json::array()}});
  nested["m"] = Json::object();
  const CanonicalCase cases[] = {
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid utf8 per byte",
       std::string("a\xff\xfe"
                   "b"),
       R"("a\ufffd\ufffdb")"},
      {"truncated sequence", std::string("x\xe4\xb8"), R"("x\ufffd\ufffd")"},
      {"surrogate encoded", std::string("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},
      {"controls", std::string("\n\r\t\b\f\x01\x1f\x7f", 8), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"quote and backslash", "\"\\/", R"("\"\\/")"},
      {"non-ascii kept", "中文😀é", "\"中文😀é\""},
      {"nested in insertion order", nested, R"({"z":1,"a":{"list":[1,"x",null,true],"empty":[]},"m":{}})"},
      {"key escaped", Json::object({{"<k>", "v"}}), R"({"\u003ck\u003e":"v"})"},
      {"integers", Json::array({0, -1, INT64_MIN, UINT64_MAX}),
       "[0,-1,-9223372036854775808,18446744073709551615]"},
      {"floats", Json::array({1.0, 0.1, -2.5, 1e21, 1e-7, 123456789.0, 1e20, 0.000001}),
       "[1,0.1,-2.5,1e+21,1e-7,123456789,100000000000000000000,0.000001]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_canonical(c.value), c.want) << c.name;
  }
}

TEST(JsonCanonical, NonFiniteIsRefusedByCheckedWriter) {
  // The plain writer has no way to report a failure, so NaN turns into null there; the checked
  // writer refuses the whole value instead of returning the altered text.
  Json v = Json::array({1, std::nan("")});
  EXPECT_EQ(write_canonical(v), "[1,null]");
  EXPECT_FALSE(try_write_canonical(v).has_value());
  EXPECT_EQ(try_write_canonical(Json::array({1.5})).value(), "[1.5]");
}

TEST(JsonWriteOptions, DefaultsAreTheCanonicalForm) {
  // The values hold everything an option could change: unsorted keys, slashes in keys and strings,
  // HTML characters and an invalid byte. A changed default in WriteOptions would therefore show up
  // here.
  const Json values[] = {
      Json::object({{"z", "a/b<&>\u2028"}, {"a", Json::object({{"y/", 1}, {"b", Json::array({"/", 0.5})}})}}),
      std::string("x\xff/\n"),
      Json::array(),
  };
  for (const auto& v : values) EXPECT_EQ(try_write(v, {}).value(), write_canonical(v)) << write_canonical(v);
}

TEST(JsonWriteOptions, SortedSlashesAndNoHtmlEscapes) {
  // Keys sort by byte, so "B" (0x42) comes before "a/" (0x61), and "z" is last. The object inside
  // the array is there to show that sorting reaches through arrays too.
  Json v = Json::object({{"b", Json::object({{"z", 1}, {"a/", "<p>&</p>"}, {"B", 2}})},
                         {"a", Json::array({Json::object({{"y", 1}, {"x", 2}})})},
                         {"c", std::string("\"\\\n\x01\u2028\xfe")}});
  WriteOptions plain{.sort_keys = true, .escape_slash = true, .html_safe = false};
  EXPECT_EQ(try_write(v, plain).value(),
            "{\"a\":[{\"x\":2,\"y\":1}],\"b\":{\"B\":2,\"a\\/\":\"<p>&<\\/p>\",\"z\":1},"
            "\"c\":\"\\\"\\\\\\n\\u0001\u2028\\ufffd\"}");
  // Only sort_keys is set, so the slashes stay plain and the HTML escapes return.
  EXPECT_EQ(try_write(v, {.sort_keys = true}).value(),
            R"({"a":[{"x":2,"y":1}],"b":{"B":2,"a/":"\u003cp\u003e\u0026\u003c/p\u003e","z":1},)"
            R"("c":"\"\\\n\u0001\u2028\ufffd"})");
  EXPECT_FALSE(try_write(Json::array({std::nan("")}), plain).has_value());
}

TEST(JsonCanonical, ReadBackGivesSameBytes) {
  std::string text = R"({"b":[1,2.5,{"c":"\u003c\u2028"}],"a":null,"e":{}})";
  auto v = parse_strict(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(write_canonical(*v), text);
}

TEST(JsonIndented, TwoSpaces) {
  // Empty containers stay on one line even when indented, both as an array item and as a member
  // value.
  Json v = Json::object({{"b", 1}, {"a", Json::array({"<", Json::object()})}, {"c", Json::array()}});
  EXPECT_EQ(write_indented(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    \"\\u003c\",\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
  EXPECT_EQ(write_indented(Json(5)), "5");
}

TEST(JsonObjectWriter, ExplicitOrderAndOmission) {
  JsonObjectWriter inner;
  inner.field("k", "v");
  JsonObjectWriter w;
  // The plain field calls write false and null, while field_if_nonempty leaves out "", 0 and an
  // empty list together with their keys. The inner object goes in as finished text, so it must not
  // be quoted or escaped again.
  w.field("id", 7)
      .field("text", std::string("a&b"))
      .field_if_nonempty("skipped", "")
      .field_if_nonempty("skippedNum", 0)
      .field_if_nonempty("skippedList", Json::array())
      .field_if_nonempty("kept", "x")
      .field("flag", false)
      .field("ratio", 0.5)
      .field("big", uint64_t{18446744073709551615u})
      .field("none", nullptr)
      .field("list", Json::array({1, 2}))
      .raw_field("inner", inner.str());
  EXPECT_EQ(w.str(),
            R"({"id":7,"text":"a\u0026b","kept":"x","flag":false,"ratio":0.5,"big":18446744073709551615,)"
            R"("none":null,"list":[1,2],"inner":{"k":"v"}})");
  EXPECT_EQ(JsonObjectWriter().str(), "{}");
  JsonObjectWriter t;
  // Trailing zeros of the fraction are dropped: 120000000 ns is printed as .12, and a zero
  // fraction has no decimal point at all.
  t.field("at", Time::from_unix(1700000000, 120000000)).field("repliedAt", Time::zero());
  EXPECT_EQ(t.str(), R"({"at":"2023-11-14T22:13:20.12Z","repliedAt":"0001-01-01T00:00:00Z"})");
}

// One text that must be refused. The sentinel is kept as a pointer and matched with is(), so a row
// fixes the kind of error and not its wording.
struct RefusalCase {
  const char* name;
  std::string text;
  ReadOptions options;
  const Error* sentinel;
};

TEST(JsonStrict, Refusals) {
  ReadOptions no_null;
  no_null.allow_null = false;
  ReadOptions shallow;
  shallow.max_depth = 2;
  // With max_depth 2, three nested containers are one too many, even when the innermost is empty.
  // Rows with a NUL pass an explicit length, since building a std::string from a bare literal
  // would stop at the first NUL and test a shorter text.
  const RefusalCase cases[] = {
      {"duplicate key", R"({"a":1,"a":2})", {}, &kErrJsonDuplicateKey},
      {"duplicate nested key", R"({"x":{"a":1,"b":2,"a":3}})", {}, &kErrJsonDuplicateKey},
      {"trailing object", R"({"a":1}{"b":2})", {}, &kErrJsonTrailingData},
      {"trailing garbage", "{} x", {}, &kErrJsonTrailingData},
      {"trailing after scalar", "1 2", {}, &kErrJsonTrailingData},
      {"null member refused", R"({"a":null})", no_null, &kErrJsonNull},
      {"null in list refused", R"([1,null])", no_null, &kErrJsonNull},
      {"too deep", R"({"a":{"b":{"c":1}}})", shallow, &kErrJsonTooDeep},
      {"too deep arrays", "[[[]]]", shallow, &kErrJsonTooDeep},
      {"empty", "", {}, &kErrJsonSyntax},
      {"unterminated", R"({"a":1)", {}, &kErrJsonSyntax},
      {"comment", "{} // x", {}, &kErrJsonTrailingData},
      {"invalid utf8 in string", std::string("\"\xff\""), {}, &kErrJsonSyntax},
      {"single quotes", "{'a':1}", {}, &kErrJsonSyntax},
      {"trailing comma", "[1,]", {}, &kErrJsonSyntax},
      // A raw NUL never ends the text early: what follows it is judged too.
      {"NUL then garbage", std::string("{\"t\":\"hello\",\"id\":1}\0garbage", 29), {}, &kErrJsonTrailingData},
      {"NUL at the end", std::string("{}\0", 3), {}, &kErrJsonTrailingData},
      {"NUL then white space", std::string("1\0 ", 3), {}, &kErrJsonTrailingData},
      {"NUL inside a string", std::string("\"a\0b\"", 5), {}, &kErrJsonSyntax},
      {"NUL inside an object", std::string("{\"a\":\0 1}", 8), {}, &kErrJsonSyntax},
      {"NUL first", std::string("\0{}", 3), {}, &kErrJsonSyntax},
      {"NUL after a bad value", std::string("{\"a\":1,\"a\":2}\0", 14), {}, &kErrJsonDuplicateKey},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text, c.options);
    // ASSERT leaves the test at the first text that is wrongly accepted, because r.error() below
    // needs a failed result.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(is(r.error(), *c.sentinel)) << c.name << ": " << r.error().message();
  }
}

TEST(JsonStrict, Accepts) {
  ReadOptions shallow;
  shallow.max_depth = 2;
  // The object and its array use up both levels; the number inside adds none. White space around
  // the value is not trailing data.
  EXPECT_TRUE(parse_strict(" \n{\"a\":[1]}\n\t", shallow).has_value());
  EXPECT_TRUE(parse_strict(R"({"a":null})").value()["a"].is_null());
  EXPECT_EQ(parse_strict(R"({"a":"x","A":"y"})").value().size(), 2u);  // exact mode: distinct keys
  auto v = parse_strict(R"({"b":1,"a":2,"c":3})").value();
  EXPECT_EQ(v.begin().key(), "b");  // document order kept
  // The largest uint64_t has to come back exactly, which a detour through double would not give.
  EXPECT_EQ(parse_strict("18446744073709551615").value().get<uint64_t>(), 18446744073709551615u);
}

TEST(JsonStrict, MessagesNameTheKey) {
  auto r = parse_strict(R"({"dup":1,"dup":2})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(json: duplicate key "dup")");
  auto t = parse_strict("{} x");
  ASSERT_FALSE(t.has_value());
  // The position counts from one: the x has index 3 and is reported as byte 4.
  EXPECT_EQ(t.error().message(), "json: trailing data at byte 4");
}

TEST(JsonStrict, CaseInsensitiveLaterWins) {
  ReadOptions ci;
  ci.case_insensitive_keys = true;
  auto v = parse_strict(
      R"({"outboundEnabled":true,"n":1,"OUTBOUNDENABLED":false,"N":2,"n":3,"x":{"Kk":1,"kK":2}})", ci);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // A later member removes the earlier one and goes to the end with its own spelling. For n the
  // steps are n:1, then N:2, then n:3, so n:3 stands after OUTBOUNDENABLED. The nested object
  // follows the same rule.
  EXPECT_EQ(write_canonical(*v), R"({"OUTBOUNDENABLED":false,"n":3,"x":{"kK":2}})");
  const Json* found = find_member(*v, "outboundEnabled", /*folded=*/true);
  ASSERT_NE(found, nullptr);
  EXPECT_FALSE(found->get<bool>());
  // Without the folded flag the lookup compares exact bytes, and only the upper-case spelling is
  // left in the object.
  EXPECT_EQ(find_member(*v, "outboundEnabled"), nullptr);
  // Simple case folding: KELVIN SIGN and LONG S fold with K and S.
  auto k = parse_strict("{\"k\":1,\"\u212a\":2,\"s\":3,\"\u017f\":4}", ci);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->size(), 2u);
  EXPECT_EQ(write_canonical(*k), "{\"\u212a\":2,\"\u017f\":4}");
}

// Objects from 16 members on are checked through a set of their keys rather than member by member; the
// rules are the same: folded repeats replace the earlier member, exact repeats are refused.
TEST(JsonStrict, LargeObjectsKeepTheDuplicateRules) {
  std::string members;
  // Twenty members pass the threshold of 16. Each ends with a comma, so the string needs at least
  // one more member after it to be valid JSON.
  for (int i = 0; i < 20; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  ReadOptions ci;
  ci.case_insensitive_keys = true;
  // K5 replaces k5 and is then replaced by k5 again, while KELVIN SIGN plus 7 replaces k7. Three
  // extra members thus leave the count at 20. The set of keys must drop replaced spellings, or the
  // second k5 would look like an exact repeat.
  auto v = parse_strict("{" + members + "\"K5\":50,\"\u212a7\":70,\"k5\":51}", ci);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->size(), 20u);
  EXPECT_EQ(find_member(*v, "K5"), nullptr);
  ASSERT_NE(find_member(*v, "k5"), nullptr);
  EXPECT_EQ(find_member(*v, "k5")->get<int>(), 51);
  ASSERT_NE(find_member(*v, "\u212a7"), nullptr);
  EXPECT_EQ(find_member(*v, "k7"), nullptr);
  EXPECT_EQ(v->items().begin().key(), "k0");

  // In exact mode K5 and k5 are different keys, which makes 21 members.
  auto exact = parse_strict("{" + members + "\"K5\":50}");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 21u);
  auto repeated = parse_strict("{" + members + "\"k19\":1}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(is(repeated.error(), kErrJsonDuplicateKey));
}

TEST(JsonStrict, AllowDuplicatesLaterWins) {
  ReadOptions dup;
  dup.allow_duplicates = true;
  auto v = parse_strict(R"({"a":1,"b":2,"a":3})", dup);
  ASSERT_TRUE(v.has_value());
  // The surviving member takes the place of the later one, so a now follows b.
  EXPECT_EQ(write_canonical(*v), R"({"b":2,"a":3})");
}

TEST(JsonStrict, DepthLimitIsInclusive) {
  ReadOptions opt;
  opt.max_depth = 3;
  // The limit itself is still allowed: three arrays pass with max_depth 3, and a fourth fails.
  EXPECT_TRUE(parse_strict("[[[1]]]", opt).has_value());
  EXPECT_FALSE(parse_strict("[[[[1]]]]", opt).has_value());
  // The default limit bounds hostile nesting without exhausting the stack.
  EXPECT_FALSE(parse_strict(std::string(100000, '[') + std::string(100000, ']')).has_value());
}

TEST(JsonCheckKeys, UnknownKey) {
  Json v = parse_strict(R"({"a":1,"Bee":2})").value();
  // The last argument becomes the prefix of the error message. Case matters in check_keys, so
  // "bee" does not cover "Bee", whereas the folded variant accepts it.
  EXPECT_TRUE(check_keys(v, {"a", "Bee"}, "record").has_value());
  auto r = check_keys(v, {"a", "bee"}, "record");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), kErrJsonUnknownKey));
  EXPECT_EQ(r.error().message(), R"(record: unknown key "Bee")");
  EXPECT_TRUE(check_keys_folded(v, {"a", "bee"}, "record").has_value());
  // A value that is not an object has no keys to object to, so it passes even with an empty list.
  EXPECT_TRUE(check_keys(Json::array(), {}, "x").has_value());
}

}  // namespace
}  // namespace quornell::base
