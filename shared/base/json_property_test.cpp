// Property: whatever the strict reader accepts, the canonical writer turns into a fixed point: its bytes
// read back to an equal value that writes the very same bytes. Checked over deterministic mutations of
// documents that exercise numbers, escapes and nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "shared/base/json.h"
#include "shared/testsupport/mutate.h"

namespace quornell::base {
namespace {

constexpr int kRounds = 4000;

const std::vector<std::string> kSeeds = {
    R"({"a":[1,-2,3.5,-0,0,-0.0,1e-7,1e21,18446744073709551615,-9223372036854775808],"b":{"c":"x"}})",
    R"(["\u003c\u2028\ud83d\ude00","\n\t\"\\",{"k":true,"K":false},[],{}])",
    R"({"t":"hint.show","id":7,"anchor":{"dx":-0,"dy":0.25,"h":16},"items":["a","b"]})",
    R"([0.1,123456789,1e20,5e-324,1.7976931348623157e308,-1e-6,100000000000000000000])",
    "-0",
};

// Reads `text`; when accepted, checks the fixed point and returns true.
bool holdsFixedPoint(const std::string& text, const ReadOptions& options) {
  auto v = parse_strict(text, options);
  if (!v) return false;
  std::string once = write_canonical(*v);
  auto back = parse_strict(once, options);
  EXPECT_TRUE(back.has_value()) << "input " << ::testing::PrintToString(text) << " wrote " << once;
  if (!back) return true;
  EXPECT_EQ(write_canonical(*back), once) << "input " << ::testing::PrintToString(text);
  EXPECT_EQ(*back, *v) << "input " << ::testing::PrintToString(text);
  return true;
}

TEST(JsonProperty, NegativeZeroStaysNegativeZero) {
  for (const char* text : {"-0", "-0.0", "-0e3", "[-0]"}) {
    auto v = parse_strict(text);
    ASSERT_TRUE(v.has_value()) << text;
    const Json& n = v->is_array() ? (*v)[0] : *v;
    ASSERT_TRUE(n.is_number_float()) << text;
    EXPECT_TRUE(std::signbit(n.get<double>())) << text;
    EXPECT_EQ(write_canonical(n), "-0") << text;
  }
  EXPECT_EQ(write_canonical(parse_strict("0").value()), "0");
  EXPECT_EQ(write_canonical(Json(-0.0)), "-0");
}

TEST(JsonProperty, AcceptedInputWritesAFixedPoint) {
  testsupport::Mutator mutator(20261215);
  ReadOptions strict;
  strict.allow_null = false;
  strict.max_depth = 8;
  int accepted = 0;
  for (int i = 0; i < kRounds && !HasFailure(); ++i) {
    std::string text = mutator.next(kSeeds);
    accepted += holdsFixedPoint(text, {});
    holdsFixedPoint(text, strict);
  }
  EXPECT_GT(accepted, kRounds / 20);  // the mutations must leave enough documents readable to mean something
}

}  // namespace
}  // namespace quornell::base
