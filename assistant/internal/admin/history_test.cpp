// The size bound of history answers.
#include <gtest/gtest.h>

#include "assistant/internal/admin/handlers.h"

namespace quornell::admin {
namespace {

// An ok answer whose record, without `t` and `re`, is `size` bytes long.
Response answer_of(size_t size) {
  Response r;
  r.ok = true;
  r.t = "admin.history.list.result";
  r.re = 123456;
  const std::string frame = R"({"ok":true,"history":{"records":[""]}})";
  r.history = base::Json{{"records", base::Json::array({std::string(size - frame.size(), 'x')})}};
  return r;
}

TEST(HistoryAnswer, BoundIsOnTheRecordWithoutEnvelope) {
  EXPECT_TRUE(HistoryAnswerFits(answer_of(kMaxHistoryAnswerBytes)));
  EXPECT_FALSE(HistoryAnswerFits(answer_of(kMaxHistoryAnswerBytes + 1)));
  // Escapes count as written: 100,000 '<' take six bytes each.
  Response r;
  r.ok = true;
  r.history = base::Json{{"records", base::Json::array({std::string(100000, '<')})}};
  EXPECT_FALSE(HistoryAnswerFits(r));
}

}  // namespace
}  // namespace quornell::admin
