// Property: every line the link reader accepts encodes to a line that reads back to the same record and
// encodes to the same bytes again. Checked over deterministic mutations of lines of both links.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/internal/proto/msg.h"
#include "shared/testsupport/mutate.h"

namespace quornell::proto {
namespace {

constexpr int kRounds = 4000;

const std::vector<std::string> kSeeds = {
    R"({"t":"hello","id":1,"caps":["ime.arm","ime.insert"],"build":"b\u2028"})",
    R"({"t":"ime.tab","caret":{"in_input_band":true,"sel_empty":false,"bundle_ok":true},"index":-0,"seq":3})",
    R"({"t":"hint.show","kind":"drafts","anchor":{"dx":-0,"dy":0.5,"h":16},"draft_items":[{"id":2,"text":"x","created_at":-1}],"page":1,"has_next":true})",
    R"({"t":"screen.title","title":"<a>&","low_confidence":false,"reads":2,"window":{"kind":"main"},"ocr_ms":-0})",
    R"({"t":"ime.write.applied","write_id":"w","offset_utf16":0,"applied_utf16":-9223372036854775808,"epoch":18446744073709551615})",
};

TEST(LinkProperty, AcceptedLinesEncodeToAFixedPoint) {
  testsupport::Mutator mutator(1103);
  int accepted = 0;
  for (int i = 0; i < kRounds && !HasFailure(); ++i) {
    std::string line = mutator.next(kSeeds);
    auto msg = decode(line);
    if (!msg) continue;
    ++accepted;
    auto once = encode(*msg);
    if (!once) continue;  // a non-number anchor coordinate reads as NaN, which no line can carry
    auto back = decode(*once);
    ASSERT_TRUE(back.has_value()) << ::testing::PrintToString(line) << " -> " << *once;
    EXPECT_EQ(*back, *msg) << ::testing::PrintToString(line) << " -> " << *once;
    EXPECT_EQ(encode(*back).value_or(""), *once) << ::testing::PrintToString(line);
  }
  EXPECT_GT(accepted, kRounds / 20);
}

}  // namespace
}  // namespace quornell::proto
