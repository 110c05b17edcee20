/*
 * Builds prompts from one prepared rule with a few chat messages, with each fixture test changing
 * the parts it is about. Full texts are compared with golden files, so a change of wording or
 * order shows up there, while substring checks state which sections must be present or absent. The
 * tests at the end call the label and template functions directly with small inputs.
 */
#include "assistant/internal/groupchat/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/internal/groupchat/test_util.h"

namespace quornell::groupchat {
namespace {

using testing::ExpectGolden;
using testing::LocalTime;

// The messages cover the cases of a chat line: padded name and text, a blank text that must
// vanish, a message by the user, and one with a blank name and no time.
class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because both the times made below and the times printed in the prompt depend on
    // the local zone.
    testing::PinZone();
    rule.rule.conversation_id = "12345@chatroom";
    rule.rule.style_preset = "warm";
    rule.rule.style_prompt = "  多用短句  ";
    // Points at the fixture's own rule, so changes a test makes to `rule` before Build reach the
    // prompt.
    in.rule = &rule;
    in.window_end = LocalTime("2026-03-02 18:00:20");
    in.now = in.window_end;
    in.message_limit = 200;
    // Newest first, as the tail fetcher gives them.
    in.messages = {
        {12, false, "  王五 ", "  周五上线吗？ ", LocalTime("2026-03-02 17:58:00")},
        {11, false, "", "   ", LocalTime("2026-03-02 17:57:00")},
        {10, true, "我自己", "我看一下进度", LocalTime("2026-03-02 17:56:00")},
        {9, false, " ", "早上好", base::Time{}},
    };
    templates = {{"abc", "周报", "style", "风格模板正文"}, {"sum1", "复盘", "summary", "  按项目复盘  "}};
  }

  std::string Build(const config::GroupSchedule* schedule, std::string_view mode, std::string_view kind,
                    std::string_view label, base::Time start, std::vector<std::string> allowed) {
    return BuildPrompt(schedule, allowed, templates, mode, kind, label, start, in);
  }

  config::EffectiveGroupRule rule;
  PromptInput in;
  std::vector<config::GroupPromptTemplate> templates;
};

TEST_F(PromptTest, TriggeredReply) {
  // The only allowed conversation is the target itself, which gives the strict scope line.
  ExpectGolden("prompt_reply.txt", Build(nullptr, "reply", "mention_me", "@我", {}, {"12345@chatroom"}));
}

TEST_F(PromptTest, ManualReplyOfAnUnknownModeWithoutMessages) {
  in.messages.clear();
  rule.rule.style_preset = "tpl:abc";
  // "chat" is not "summary", so it is handled as a reply; the empty list of allowed conversations
  // gives the open scope line.
  const std::string p = Build(nullptr, "chat", "manual", "手动回复", {}, {});
  EXPECT_NE(p.find("\n风格模板正文\n"), std::string::npos);
  EXPECT_NE(p.find("（不要返回 no_reply）。\n"), std::string::npos);
  EXPECT_NE(p.find("检索范围：允许按需参考本机其他相关会话"), std::string::npos);
  EXPECT_EQ(p.find("聊天记录（按时间从早到晚）"), std::string::npos);
  EXPECT_EQ(p.find("输出模板"), std::string::npos) << "a reply has no output template";
  EXPECT_EQ(p.find("自 "), std::string::npos) << "nor a range label";
}

TEST_F(PromptTest, ScheduledSummaryWithHistory) {
  config::GroupSchedule s;
  s.id = "evening";
  s.name = "晚报";
  // Not one of the named ranges, so the label is made from the window start passed to Build.
  s.range = "since_last";
  s.template_name = "action_items";
  // Replaces the rule's "warm" preset for this summary.
  s.style_preset = "bullet";
  s.allow_web_search = true;
  s.reference_text = "  本周目标：完成 2.0 发布  ";
  ExpectGolden("prompt_summary_history.txt",
               Build(&s, "summary", "scheduled_summary", "晚报", LocalTime("2026-03-01 18:00:05"),
                     {"12345@chatroom", "678@chatroom"}));
}

TEST_F(PromptTest, ManualSummaryWithoutHistory) {
  config::GroupSchedule s;
  s.id = "notice";
  // Switches to the opening without history, where "notice" is read as a task and joined with the
  // custom prompt.
  s.use_wechat_history = false;
  s.template_name = "notice";
  s.custom_prompt = "提醒大家周五前提交周报";
  s.allow_web_search = true;
  s.reference_text = "会议室：3 楼";
  s.style_prompt = "语气正式";
  const std::string p = Build(&s, "summary", "manual", "手动总结", {}, {"12345@chatroom"});
  ExpectGolden("prompt_summary_plain.txt", p);
  // The fixture still passes an allowed conversation and messages; neither may show up in this
  // prompt.
  EXPECT_EQ(p.find("检索范围"), std::string::npos);
  EXPECT_EQ(p.find("聊天记录（按时间从早到晚）"), std::string::npos);
}

TEST_F(PromptTest, MemberFocusWithBlankNames) {
  config::GroupSchedule s;
  s.id = "focus";
  s.range = "today";
  s.template_name = "persona_focus";
  // Two senders are set but both names are blank: the member wording is chosen by the list, not by
  // the names that remain.
  s.summary_senders = {{"wxid_a", "  "}, {"wxid_b", ""}};
  // Keeps the first entry, which is the newest message.
  in.messages.resize(1);
  ExpectGolden("prompt_member_focus.txt", Build(&s, "summary", "test", "测试总结", {}, {"12345@chatroom"}));
}

TEST_F(PromptTest, UnknownCustomTemplateKey) {
  config::GroupSchedule s;
  s.id = "t";
  s.template_name = "tpl:nothing";
  in.messages.resize(1);
  // The same unknown key is built with and without history, because the two paths have different
  // defaults: a layout for the summary and a follow-up task for the plain draft. One golden file
  // holds both.
  std::string both = Build(&s, "summary", "scheduled_summary", "定时草稿", {}, {"12345@chatroom"});
  s.use_wechat_history = false;
  both += "\n----\n" + Build(&s, "summary", "scheduled_summary", "定时草稿", {}, {"12345@chatroom"});
  ExpectGolden("prompt_unknown_template.txt", both);
}

TEST_F(PromptTest, SummaryFallsBackToTheRulesSingleSchedule) {
  rule.rule.schedule.template_name = "timeline";
  rule.rule.schedule.range = "yesterday";
  // No schedule is passed, so template and range must come from the rule's own schedule. The
  // window start is zero, which does not matter for "yesterday".
  const std::string p = Build(nullptr, "summary", "manual", "手动总结", {}, {});
  EXPECT_NE(p.find("任务：结合该会话昨天全天的聊天内容"), std::string::npos);
  EXPECT_NE(p.find("输出模板（时间线纪要）："), std::string::npos);
}

// 80 messages of 300 bytes: the block keeps the newest lines that fit 14000 bytes, oldest first.
TEST_F(PromptTest, LongTailKeepsTheNewestLines) {
  in.messages.clear();
  // Counts down so that the list is newest first, the order the prompt expects.
  for (int i = 80; i >= 1; --i) {
    std::string text = "第" + std::to_string(i) + "条:";
    // Pads to 300 bytes, not characters: "第80条:" takes 9 bytes in UTF-8, so 291 x follow. With
    // time and name each line is longer than 300, so at most 46 of the 80 can fit.
    text += std::string(300 - text.size(), 'x');
    in.messages.push_back({i, false, "成员" + std::to_string(i % 7), text,
                           LocalTime("2026-03-02 09:00:00").add(std::chrono::minutes(i))});
  }
  const std::string p = Build(nullptr, "reply", "keyword", "关键词:上线", {}, {"12345@chatroom"});
  ExpectGolden("prompt_long_tail.txt", p);
  const size_t head = p.find("（按时间从早到晚）：\n") + std::string("（按时间从早到晚）：\n").size();
  // The last chat line ends with a line break and BuildPrompt adds another before the task, so the
  // first double break marks the end. The + 1 below counts the last line's own break.
  const size_t end = p.find("\n\n", head);
  EXPECT_LE(end + 1 - head, kMaxMessageBlockBytes);
  EXPECT_NE(p.find("第80条:"), std::string::npos) << "the trigger message is kept";
  EXPECT_EQ(p.find("第1条:"), std::string::npos);
  EXPECT_LT(p.find("第79条:"), p.find("第80条:"));
}

TEST(PromptParts, RangeLabels) {
  testing::PinZone();
  const base::Time start = LocalTime("2026-03-01 08:05:00");
  EXPECT_EQ(summaryRangeLabel("today", start, {}), "今天");
  EXPECT_EQ(summaryRangeLabel("yesterday", start, {}), "昨天全天");
  EXPECT_EQ(summaryRangeLabel("last_3d", start, {}), "近 3 天");
  EXPECT_EQ(summaryRangeLabel("last_7d", start, {}), "近 7 天");
  // With a zero start there is no date to print.
  EXPECT_EQ(summaryRangeLabel("since_last", {}, {}), "最近");
  EXPECT_EQ(summaryRangeLabel("whatever", start, {}), "自 2026-03-01 08:05 至今");
}

TEST(PromptParts, TemplatesAndTaskInstructions) {
  const std::vector<config::GroupPromptTemplate> t = {{"s1", "风格", "style", " 风格正文 "},
                                                       {"m1", "总结", "summary", " 总结正文 "}};
  EXPECT_EQ(resolveCustomTemplate(t, "tpl:m1", "summary"), "总结正文");
  // The id exists but has another kind; the next two keys have an empty id and no "tpl:" prefix.
  EXPECT_EQ(resolveCustomTemplate(t, "tpl:m1", "style"), "");
  EXPECT_EQ(resolveCustomTemplate(t, "tpl:", "summary"), "");
  EXPECT_EQ(resolveCustomTemplate(t, "m1", "summary"), "");
  EXPECT_EQ(stylePresetGuidance("tpl:s1", t), "风格正文");
  EXPECT_EQ(stylePresetGuidance("tpl:m1", t), "");
  EXPECT_EQ(stylePresetGuidance("default", t), "");
  EXPECT_TRUE(stylePresetGuidance("professional", t).starts_with("风格要求（专业得体）："));

  config::GroupSchedule s;
  s.template_name = "tpl:m1";
  EXPECT_EQ(summaryTemplateGuidance(t, s), "自定义总结模板要求：\n总结正文\n");
  s.template_name = "custom";
  // custom_prompt is still blank here, so the fallback of "custom" is expected; the next case sets
  // it.
  EXPECT_EQ(summaryTemplateGuidance(t, s), "输出模板：精简要点，按主题归纳核心信息。\n");
  s.custom_prompt = " 只列数字 ";
  EXPECT_EQ(summaryTemplateGuidance(t, s), "自定义总结要求：\n只列数字\n");

  EXPECT_EQ(resolvePlanTemplatePrompt("custom", "", t), "根据对象背景起草一条自然、可直接发送的微信草稿。");
  EXPECT_EQ(resolvePlanTemplatePrompt("custom", " 写首诗 ", t), "写首诗");
  EXPECT_EQ(resolvePlanTemplatePrompt("tpl:m1", "补一句", t), "总结正文\n补充要求：补一句");
  // "follow_up" has no branch of its own and stands for the default task, which an unknown
  // template and an empty key must reach too. The "news_brief" check shows that the keys do not
  // all give the same text.
  EXPECT_EQ(resolvePlanTemplatePrompt("tpl:x", "", t), resolvePlanTemplatePrompt("follow_up", "", t));
  EXPECT_EQ(resolvePlanTemplatePrompt("", "", t), resolvePlanTemplatePrompt("follow_up", "", t));
  EXPECT_NE(resolvePlanTemplatePrompt("news_brief", "", t), resolvePlanTemplatePrompt("follow_up", "", t));
}

}  // namespace
}  // namespace quornell::groupchat
