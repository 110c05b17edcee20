/*
 * Tests the task text given to an agent and the reading of its final answer. The task tests build
 * a small valid request, change one part of it and inspect the JSON record that is left after
 * cutting off the instructions. The size limits are tested on both sides of the boundary. The
 * answer tests pin the exact reason strings and the error message, so rewording either breaks them
 * on purpose.
 */
#include "assistant/internal/agentrun/task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "assistant/internal/agentrun/errors.h"
#include "shared/base/json.h"
#include "shared/testsupport/source_dir.h"

namespace quornell::agentrun {
namespace {

const base::Time kNow = base::Time::from_unix(1767225600);  // 2026-01-01T00:00:00Z

// The smallest request BuildTask() accepts in these tests: an id, a missing fact and one pending
// message, whose text a test can vary to change the size of the record.
Request request(std::string pendingText = "明天几点到？") {
  Request r;
  r.ConversationID = "wxid_friend";
  r.Missing = "约定的到达时间";
  contextpack::Line line;
  line.ID = "msg-1";
  line.Text = std::move(pendingText);
  r.Context.Pending.push_back(line);
  return r;
}

// The task record of a task text: what follows the instructions.
std::string record(const std::string& task, bool images = false) {
  // Must be called with the same `images` value that the task was built with, or the prefix does
  // not match and the cut falls in the wrong place.
  const std::string head = taskInstructions(images);
  EXPECT_TRUE(task.starts_with(head));
  return task.substr(head.size());
}

std::string readSource(std::string_view relative) {
  auto path = testsupport::source_path(relative);
  EXPECT_TRUE(path) << path.error().message();
  // Binary mode keeps line endings as stored, since the text is compared byte for byte.
  std::ifstream in(*path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(AgentTask, InstructionsAreTheStoredText) {
  // Any edit to the instructions has to be made in the stored file too.
  EXPECT_EQ(taskInstructions(false), readSource("assistant/internal/agentrun/testdata/task_instructions.txt"));
  const std::string images = taskInstructions(true);
  // The image paragraph goes in front and leaves the base instructions unchanged.
  EXPECT_TRUE(images.ends_with(taskInstructions(false)));
  EXPECT_TRUE(images.starts_with("随请求发送的图片是聊天证据"));
  EXPECT_TRUE(taskInstructions(false).ends_with("\n证据 JSON：\n"));
}

TEST(AgentTask, RecordHoldsTheRequestInItsKeyOrder) {
  Request r = request();
  r.Missing = "  约定的到达时间 ";  // kept untrimmed
  auto task = BuildTask(r, kNow);
  ASSERT_TRUE(task) << task.error().message();
  const std::string rec = record(*task);
  auto json = base::parse_strict(rec);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (const auto& [k, _] : json->items()) keys.push_back(k);
  // A vector comparison, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "conversationId", "missing", "context"}));
  EXPECT_EQ((*json)["source"], "wechat");
  EXPECT_EQ((*json)["missing"], r.Missing);
  EXPECT_NE((*json)["context"].get<std::string>().find("明天几点到？"), std::string::npos);
  // Writing the parsed record again must give identical bytes, which rules out extra spaces and
  // trailing text.
  EXPECT_EQ(rec, base::write_canonical(*json));  // compact, nothing after it
}

TEST(AgentTask, ImageParagraphOnlyWithNativeImages) {
  Request r = request();
  // A default-constructed entry is enough: the choice depends on the list being non-empty, not on
  // what the image holds.
  r.Context.Native.emplace_back();
  auto task = BuildTask(r, kNow);
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->starts_with(taskInstructions(true)));
  auto plain = BuildTask(request(), kNow);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with(taskInstructions(false)));
  EXPECT_FALSE(plain->starts_with("随请求发送的图片"));
}

TEST(AgentTask, LimitsOfIdAndMissingFact) {
  struct Case {
    const char* what;
    std::string id, missing;
    bool ok;
  } cases[] = {
      {"id 4096", std::string(4096, 'i'), "m", true},
      {"id 4097", std::string(4097, 'i'), "m", false},
      {"blank id", "   ", "m", false},
      {"empty id", "", "m", false},
      {"missing 100", "c", std::string(100 * 3, '\0'), true},
      {"missing 101", "c", std::string(101 * 3, '\0'), false},
      {"blank missing", "c", " \t\n", false},
  };
  for (auto& c : cases) {
    // The table marks such cases with zero bytes, three for each wanted character. 300 of them
    // become 100 characters and pass; 303 become 101 and are refused.
    if (!c.missing.empty() && c.missing[0] == '\0') {  // that many Chinese characters
      std::string chars;
      for (size_t i = 0; i < c.missing.size() / 3; ++i) chars += "字";
      c.missing = chars;
    }
    Request r = request();
    r.ConversationID = c.id;
    r.Missing = c.missing;
    auto task = BuildTask(r, kNow);
    EXPECT_EQ(bool(task), c.ok) << c.what;
    if (!task) {
      EXPECT_TRUE(base::is(task.error(), ErrRejected));
      // The refusal is the bare ErrRejected without a reason of its own, which RejectReason()
      // reports as "unknown".
      EXPECT_EQ(RejectReason(task.error()), "unknown") << c.what;
    }
  }
}

TEST(AgentTask, RecordOf131072BytesIsTheLargest) {
  // Gives the record size for a message of n letters, or 0 when the task is refused.
  auto sizeWith = [](size_t n) {
    auto task = BuildTask(request(std::string(n, 'a')), kNow);
    return task ? record(*task).size() : 0;
  };
  const size_t base = sizeWith(1000);
  ASSERT_GT(base, 0u);
  // Each further "a" adds one byte to the record, so the room left after a 1000-letter message is
  // also the number of letters to add.
  const size_t n = 1000 + (kMaxTaskRecordBytes - base);
  ASSERT_EQ(sizeWith(n), kMaxTaskRecordBytes);
  // One more letter makes 131073 bytes, the smallest record over the limit.
  auto over = BuildTask(request(std::string(n + 1, 'a')), kNow);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::is(over.error(), ErrRejected));
}

TEST(AgentFinal, ParsesTheThreeAnswers) {
  // White space around the object is accepted, and the spaces around the reply text are trimmed
  // away.
  auto reply = parseFinal(" {\"verdict\":\"reply\",\"text\":\" 八点到 \"}\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Verdict, "reply");
  EXPECT_EQ(reply->Text, "八点到");
  // An extra key does no harm with "needs_user", whereas the refusal table expects
  // "no_reply_shape" when "no_reply" has one.
  auto needs = parseFinal("{\"verdict\":\"needs_user\",\"text\":\"\",\"note\":1}");
  ASSERT_TRUE(needs);
  EXPECT_EQ(needs->Verdict, "needs_user");
  auto none = parseFinal("{\"verdict\":\"no_reply\",\"text\":\"\"}");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Verdict, "no_reply");
}

TEST(AgentFinal, RefusalsCarryTheParsersReason) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "empty_output"},
      {"```json\n{\"verdict\":\"reply\",\"text\":\"x\"}\n```", "fenced"},
      {"{\"verdict\":\"reply\",\"text\":\"x\"} {\"verdict\":\"reply\",\"text\":\"y\"}", "trailing"},
      {"好的 {\"verdict\":\"reply\",\"text\":\"x\"}", "text_before_json"},
      {"{\"verdict\":\"reply\",", "bad_json"},
      {"{\"verdict\":\"need_info\",\"text\":\"\",\"missing\":\"时间\"}", "verdict_unknown"},
      {"{\"verdict\":\"maybe\",\"text\":\"x\"}", "verdict_unknown"},
      {"{\"verdict\":\"no_reply\",\"text\":\"\",\"extra\":true}", "no_reply_shape"},
      {"{\"verdict\":\"reply\",\"text\":\"  \"}", "empty_text"},
  };
  for (const auto& c : cases) {
    auto r = parseFinal(c.text);
    ASSERT_FALSE(r) << c.text;
    // Whatever the reason, the error must still match ErrRejected, so callers can test for the
    // kind alone.
    EXPECT_TRUE(base::is(r.error(), ErrRejected)) << c.text;
    EXPECT_EQ(RejectReason(r.error()), c.reason) << c.text;
    EXPECT_EQ(r.error().message(), std::string("agentrun: output rejected: ") + c.reason);
  }
}

TEST(AgentFinal, RejectReasonLooksThroughWrapping) {
  const base::Error wrapped = RejectError{"too_long"}.error().wrap("run");
  EXPECT_EQ(RejectReason(wrapped), "too_long");
  // A rejection without a reason gives "unknown", while an unrelated error or none gives an empty
  // string. Callers can thus tell the two apart.
  EXPECT_EQ(RejectReason(ErrRejected), "unknown");
  EXPECT_EQ(RejectReason(base::Error::wrapping("x", ErrRejected)), "unknown");
  EXPECT_EQ(RejectReason(ErrBusy), "");
  EXPECT_EQ(RejectReason(base::Error()), "");
}

}  // namespace
}  // namespace quornell::agentrun
