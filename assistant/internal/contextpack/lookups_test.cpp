/*
 * Runs the lookups and MessagesSince against configured fake data and checks both the results and
 * the requests sent. Each test sets up messages, calls the assembler, then reads the recorded tool
 * calls by index, so adding or reordering calls shifts the indexes used further down.
 */
#include <gtest/gtest.h>

#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/fake_data_test_util.h"

namespace quornell::contextpack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class LookupsTest : public AssemblerFixture {};

// Reduces the list to identity ids in order, so a comparison also covers the sort order.
std::vector<std::string> Ids(const std::vector<Pending>& list) {
  std::vector<std::string> out;
  for (const Pending& p : list) out.push_back(p.IdentityID);
  return out;
}

TEST_F(LookupsTest, UnansweredTailWalk) {
  Json voice = Msg("v", "c2", 3, "", false, "voice");
  // The third argument is an age: a larger number means an older message. That is why o1 at 30
  // ends the tail of c1 and `a` at 10 comes first in it.
  Json msgs = Json::array({
      Msg("o1", "c1", 30, "好的", true), Msg("a", "c1", 10, "在吗", false), Notice("n", "c1", 9),
      Msg("b", "c1", 8, "人呢", false), Msg("c", "c1", 7, "回我", false),
      Msg("x", "c2", 20, "hi", false), voice,
      Msg("m", "c3", 10, "hi", false), Msg("mine", "c3", 5, "嗯", true),
      Msg("p", "c4", 10, "hi", false), Msg("q", "c4", 5, "?", std::nullopt),
  });
  data_.Configure(msgs);
  auto bg = base::Context::background();

  auto c1 = Asm().Unanswered(bg, "c1");
  ASSERT_TRUE(c1) << c1.error().message();
  EXPECT_EQ(Ids(*c1), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*c1)[0].EventSeq, 0);
  EXPECT_TRUE((*c1)[0].IsText);
  // A window of zero selects the default of 48 hours, which the recorded request below confirms.
  auto c2 = Asm().UnansweredWindow(bg, "c2", 0s);
  ASSERT_TRUE(c2);
  ASSERT_EQ(Ids(*c2), (std::vector<std::string>{"x", "v"}));
  EXPECT_TRUE((*c2)[1].IsVoice);
  EXPECT_FALSE((*c2)[1].IsText);
  EXPECT_TRUE(Asm().Unanswered(bg, "c3")->empty());  // the user's own message is the latest
  EXPECT_TRUE(Asm().Unanswered(bg, "c4")->empty());  // a latest message without fromSelf

  // Index 1 is the c2 search. The token is removed because the literal below does not list it; the
  // window there spans 48 hours and ends 60 seconds after the fixture's clock.
  Json search = data_.Calls("search_messages").at(1);
  search.erase("snapshotToken");
  EXPECT_EQ(search, Json::parse(R"({"sourceId":"wechat","query":"","matchMode":"all","sort":"TIME_DESC",
      "pageSize":50,"filters":{"conversationIds":["c2"],"senderIds":[],"messageKinds":[],
      "sentAtFrom":"2023-12-30T00:01:00Z","sentAtTo":"2024-01-01T00:01:00Z"}})"));
  EXPECT_EQ(data_.BalancedSnapshots(), 4u);
}

TEST_F(LookupsTest, RecentDirectFollowsCursorsAndPageSizes) {
  Json msgs = Json::array();
  Json convs = Json::array();
  for (int i = 0; i < 5; ++i) {
    std::string id = "d" + std::to_string(i);
    msgs.push_back(Msg(id + "m", id, 10 * (i + 1), "hi", false));
    convs.push_back(Json{{"conversationId", id}, {"kind", "direct"}});
  }
  msgs.push_back(Msg("gm", "g1", 5, "hi", false));
  convs.push_back(Json{{"conversationId", "g1"}, {"kind", "group"}});
  data_.Configure(msgs, convs);
  auto bg = base::Context::background();

  auto paged = Asm().RecentDirectWindow(bg, 0s, 2);
  ASSERT_TRUE(paged) << paged.error().message();
  EXPECT_EQ(*paged, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  auto pages = data_.Calls("list_conversations");
  // Five direct conversations at two per page need three requests.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[0].contains("cursor"));
  EXPECT_EQ(pages[1]["cursor"], "2");
  EXPECT_EQ(pages[0]["filters"], Json::parse(R"({"sentAtTo":null,"namePrefix":null,"kinds":["direct"],
      "sentAtFrom":"2023-12-30T00:01:00Z"})"));

  ASSERT_TRUE(Asm().RecentDirectWindow(bg, 1h, 500));
  ASSERT_TRUE(Asm().RecentDirectWindow(bg, 1h, 0));
  // Entries 0 to 2 belong to the paged call above, so the two calls just made are at 3 and 4.
  pages = data_.Calls("list_conversations");
  EXPECT_EQ(pages[3]["pageSize"], 100);
  EXPECT_EQ(pages[4]["pageSize"], 20);
  // One hour back from 00:01, which is the fixture's midnight plus 60 seconds.
  EXPECT_EQ(pages[4]["filters"]["sentAtFrom"], "2023-12-31T23:01:00Z");
  EXPECT_EQ(data_.Calls("open_snapshot").at(0)["consistency"], "indexed");
  EXPECT_EQ(data_.BalancedSnapshots(), 3u);
}

TEST_F(LookupsTest, MessagesSinceReportsTruncation) {
  Json msgs = Json::array();
  for (int i = 0; i < 6; ++i) msgs.push_back(Msg("m" + std::to_string(i), "c1", 20 - i, "t", i % 2 == 0));
  data_.Configure(msgs);
  auto r = Asm().MessagesSince(base::Context::background(), "c1", Now().add(-1h), 5);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->lines.size(), 5u);
  EXPECT_EQ(r->lines.front().ID, "m0");
  EXPECT_TRUE(r->lines.front().Self);
  Json args = data_.Calls("search_messages").at(0);
  EXPECT_EQ(args["sort"], "TIME_ASC");
  // One more than the limit of 5 is requested; a sixth hit reveals that lines were cut off.
  EXPECT_EQ(args["pageSize"], 6);
  // The given start is sent as it is, without the 60 second shift of the other lookups.
  EXPECT_EQ(args["filters"]["sentAtFrom"], "2023-12-31T23:00:00Z");
  data_.BalancedSnapshots();
}

}  // namespace
}  // namespace quornell::contextpack
