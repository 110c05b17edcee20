/*
 * Runs the assembler against a fake data server and checks both the finished pack and the exact
 * tool arguments it received. A test first configures the messages, and where needed the fault
 * rules, then assembles and reads the recorded calls back. The snapshot count at the end shows
 * that opened snapshots were also closed, on failed requests as well. Expected values depend on
 * the positions in Conversation(), so a change there moves the indexes used throughout.
 */
#include "assistant/internal/contextpack/assembler.h"

#include <gtest/gtest.h>

#include "assistant/internal/contextpack/fake_data_test_util.h"

namespace quornell::contextpack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// c1: an older exchange, the user's reply, then three incoming lines.
Json Conversation() {
  // The number after the conversation counts back in time, so a smaller one is newer: i3 at 8 is
  // the latest line and o1 at 30 the user's latest own one. Indexes 3 to 5 are the unanswered
  // lines.
  Json m = Json::array();
  m.push_back(Msg("h1", "c1", 60, "周末去爬山吗", false));
  m.push_back(Msg("h2", "c1", 59, "好啊", true));
  m.push_back(Msg("o1", "c1", 30, "我明天到", true));
  m.push_back(Msg("i1", "c1", 10, "你几点到", false));
  m.push_back(Msg("i2", "c1", 9, "要接你吗", false));
  m.push_back(Msg("i3", "c1", 8, "回个话", false));
  return m;
}

Json AnchorOf(const Json& m) { return m["ref"]; }

class AssembleTest : public AssemblerFixture {};

TEST_F(AssembleTest, AutomaticRequestReadsOneWindowInOneSnapshot) {
  Json msgs = Conversation();
  data_.Configure(msgs);
  std::vector<Pending> pending = {PendingOf(msgs[3]), PendingOf(msgs[4]), PendingOf(msgs[5])};
  auto pack = Asm().Assemble(base::Context::background(), "c1", {"friend", "", "", "no money"}, Settings(20), pending);
  ASSERT_TRUE(pack) << pack.error().message();

  EXPECT_EQ(data_.Calls("open_snapshot").at(0), Json::parse(R"({"consistency":"indexed","sourceIds":["wechat"]})"));
  // The newest pending line, i3, is the anchor. The value 22 fits 20 + 3 - 1: the setting plus the
  // three pending lines, less the anchor, which `before` does not count.
  Json want = {{"snapshotToken", data_.Calls("close_snapshot").at(0)["snapshotToken"]},
               {"sourceId", "wechat"}, {"before", 22}, {"after", 0}, {"anchor", AnchorOf(msgs[5])}};
  EXPECT_EQ(data_.Calls("get_message_context"), std::vector<Json>{want});
  EXPECT_EQ(data_.BalancedSnapshots(), 1u);

  ASSERT_EQ(pack->Pending.size(), 3u);
  EXPECT_EQ(pack->Pending[0].Text, "你几点到");
  EXPECT_FALSE(pack->Pending[0].Self);
  // Each id gets "+" for an own line and "-" for an incoming one. The three pending lines must not
  // show up here again.
  std::vector<std::string> recent;
  for (const Line& l : pack->Recent) recent.push_back(l.ID + (l.Self ? "+" : "-"));
  EXPECT_EQ(recent, (std::vector<std::string>{"h1-", "h2+", "o1+"}));
  EXPECT_EQ(pack->Recovery.Anchor.IdentityID, "i3");
  // The recovery evidence holds the whole window, pending lines included: 3 recent and 3 pending
  // make 6, though up to 22 earlier lines were asked for.
  ASSERT_TRUE(pack->Recovery.Messages);
  EXPECT_EQ(pack->Recovery.Messages->size(), 6u);
  EXPECT_EQ(pack->Recovery.WindowBefore, 22);
  EXPECT_TRUE(pack->Covered.empty());
  EXPECT_FALSE(pack->Manual);
}

TEST_F(AssembleTest, WindowSizeFollowsRequestKindAndIsCappedAt100) {
  Json msgs = Conversation();
  data_.Configure(msgs);
  // 59 entries here and i3 added below make 60. The changed ids match no message, so the results
  // are ignored and only the requested window counts: 50 + 60 - 1 would be 109, above the cap of
  // 100.
  std::vector<Pending> sixty(59, PendingOf(msgs[3]));
  for (size_t i = 0; i < sixty.size(); ++i) sixty[i].IdentityID = "gone" + std::to_string(i);
  sixty.push_back(PendingOf(msgs[5]));
  base::Context bg = base::Context::background();
  (void)Asm().Assemble(bg, "c1", {}, Settings(50), sixty);
  (void)Asm().AssembleManualWithMinBefore(bg, "c1", {}, Settings(5), {}, 12);
  (void)Asm().AssembleManualWithMinBefore(bg, "c1", {}, Settings(30), {}, 12);
  auto calls = data_.Calls("get_message_context");
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0]["before"], 100);
  // Counted from the end, because the first request may add reads of its own for pending messages
  // it did not find. The minimum of 12 lifts a setting of 5 to 12 but leaves a setting of 30
  // alone.
  EXPECT_EQ(calls[calls.size() - 2]["before"], 12);
  EXPECT_EQ(calls.back()["before"], 30);
  data_.BalancedSnapshots();
}

TEST_F(AssembleTest, RefusedAutomaticRequestsOpenNoSnapshot) {
  Json msgs = Conversation();
  data_.Configure(msgs);
  // A lone image gives no text to answer. It is refused like an empty pending list, and before any
  // data call, as the empty open_snapshot list shows.
  Pending image = PendingOf(msgs[5], false);
  image.IsImage = true;
  for (const std::vector<Pending>& pending : {std::vector<Pending>{}, std::vector<Pending>{image}}) {
    auto pack = Asm().Assemble(base::Context::background(), "c1", {}, Settings(), pending);
    ASSERT_FALSE(pack);
    EXPECT_TRUE(base::is(pack.error(), ErrIncomplete));
  }
  EXPECT_TRUE(data_.Calls("open_snapshot").empty());
}

TEST_F(AssembleTest, ManualRequestDerivesPendingAfterTheLatestOwnMessage) {
  Json msgs = Conversation();
  data_.Configure(msgs);
  auto pack = Asm().AssembleManual(base::Context::background(), "c1", {}, Settings(20), {});
  ASSERT_TRUE(pack) << pack.error().message();
  Json search = data_.Calls("search_messages").at(0);
  // The token belongs to the run, so it is taken out before the comparison with fixed text.
  search.erase("snapshotToken");
  EXPECT_EQ(search, Json::parse(R"({"sourceId":"wechat","query":"","matchMode":"all","sort":"TIME_DESC",
      "pageSize":50,"filters":{"conversationIds":["c1"],"senderIds":[],"messageKinds":[],
      "sentAtFrom":"2000-01-01T00:00:00Z","sentAtTo":"2024-01-01T00:01:00Z"}})"));
  EXPECT_EQ(data_.Calls("get_message_context").at(0)["anchor"], AnchorOf(msgs[5]));
  ASSERT_EQ(pack->Covered.size(), 3u);
  EXPECT_EQ(pack->Covered[0].IdentityID, "i1");
  // Covered lines are derived from the conversation and not handed in with the request, so they
  // carry no event number.
  EXPECT_EQ(pack->Covered[0].EventSeq, 0);
  // The time of o1, the latest own message, though the caller passed no reply time.
  EXPECT_EQ(pack->RepliedAt, *base::parse_rfc3339(At(30)));
  EXPECT_TRUE(pack->Manual);
  EXPECT_EQ(pack->Pending.size(), 3u);
  data_.BalancedSnapshots();
}

TEST_F(AssembleTest, ManualRequestRules) {
  struct Case {
    const char* name;
    Json messages;
    base::Time replied_at;
    const base::Error* want;  // null: success
  };
  Json notices = Json::array({Notice("n1", "c1", 5), Notice("n2", "c1", 4)});
  Json no_own = Json::array({Msg("a", "c1", 20, "在吗", false), Msg("b", "c1", 10, "人呢", false)});
  Json missing_self = Json::array({Msg("a", "c1", 20, "在吗", std::nullopt)});
  // At(20) is later than the own message at 30, so the data lacks a reply the caller knows of. In
  // `no_own` the lines stand at 20 and 10: a reply at 30 precedes both, so its absence is
  // accepted, but one at 15 falls between them and should have been read. Without fromSelf a line
  // cannot be put on either side.
  std::vector<Case> cases = {
      {"no messages", Json::array(), {}, &ErrNoMessages},
      {"only notices", notices, {}, &ErrNoMessages},
      {"reply later than own message", Conversation(), *base::parse_rfc3339(At(20)), &ErrIncomplete},
      {"reply before window without own", no_own, *base::parse_rfc3339(At(30)), nullptr},
      {"reply inside window without own", no_own, *base::parse_rfc3339(At(15)), &ErrIncomplete},
      {"item without fromSelf", missing_self, {}, &ErrIncomplete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps recorded calls and snapshots apart. The declaration order
    // matters, as the assembler borrows the caller, which uses the client: they are destroyed in
    // reverse, users first.
    FakeData data;
    data.Configure(c.messages);
    mcpclient::Client client(FakeData::Command(), data.root(), {});
    McpCaller caller(client);
    AssemblerOptions opt;
    opt.caller = &caller;
    opt.clock = &clock_;
    Assembler a(std::move(opt));
    auto pack = a.AssembleManual(base::Context::background(), "c1", {}, Settings(), c.replied_at);
    if (c.want == nullptr) {
      ASSERT_TRUE(pack) << pack.error().message();
      EXPECT_EQ(pack->RepliedAt, c.replied_at);
      EXPECT_EQ(pack->Covered.size(), 2u);
    } else {
      ASSERT_FALSE(pack);
      EXPECT_TRUE(base::is(pack.error(), *c.want)) << pack.error().message();
    }
    // Runs for the refused cases too, since these fail only after a snapshot was opened.
    data.BalancedSnapshots();
  }
}

TEST_F(AssembleTest, PendingMessagesOutsideTheWindowAreReadAloneUpToFiveTimes) {
  Json msgs = Conversation();  // 6 messages, then 10 fillers, then 6 old ones far outside any window
  for (int i = 0; i < 10; ++i) msgs.push_back(Msg("x" + std::to_string(i), "c1", 100 + i, "中间", false));
  for (int i = 0; i < 6; ++i) msgs.push_back(Msg("far" + std::to_string(i), "c1", 300 + i, "早" + std::to_string(i), false));
  data_.Configure(msgs);
  std::vector<Pending> pending;
  // Indexes 0 to 5 are the conversation and 6 to 15 the fillers, so 16 to 20 are far0 to far4. i3
  // goes in last because the last pending entry becomes the anchor.
  for (int i = 0; i < 5; ++i) pending.push_back(PendingOf(msgs[16 + i]));
  pending.push_back(PendingOf(msgs[5]));
  auto pack = Asm().Assemble(base::Context::background(), "c1", {}, Settings(1), pending);
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->Pending.at(0).Text, "早0");
  EXPECT_FALSE(pack->Recovery.Messages.has_value());  // extra reads leave no recovery evidence
  // Call 0 is the window around i3; call 1 is the first read of a single message, far0.
  Json single = data_.Calls("get_message_context").at(1);
  EXPECT_EQ(single["before"], 0);
  EXPECT_EQ(single["after"], 0);
  EXPECT_EQ(single["anchor"], AnchorOf(msgs[16]));

  // far5 is the sixth message outside the window, one more than may be read alone, so the whole
  // request fails and no partial pack comes back.
  pending.insert(pending.begin(), PendingOf(msgs[21]));
  auto sixth = Asm().Assemble(base::Context::background(), "c1", {}, Settings(1), pending);
  ASSERT_FALSE(sixth);
  EXPECT_TRUE(base::is(sixth.error(), ErrIncomplete));
  EXPECT_EQ(data_.BalancedSnapshots(), 2u);
}

TEST_F(AssembleTest, RecalledAndFilePendingLines) {
  Json msgs = Conversation();
  Json recalled = Msg("r1", "c1", 7, "", false);
  recalled["recalled"] = true;
  Json file = Msg("f1", "c1", 6, "", false, "file");
  file["fileName"] = " 报价.pdf ";
  Json text = Msg("t1", "c1", 5, "最后一句", false);
  msgs.push_back(recalled);
  msgs.push_back(file);
  msgs.push_back(text);
  data_.Configure(msgs);
  // `false` marks the recalled and the file line as not text. The text line stands last, so the
  // request still has something to answer.
  std::vector<Pending> pending = {PendingOf(recalled, false), PendingOf(file, false), PendingOf(text)};
  auto pack = Asm().Assemble(base::Context::background(), "c1", {}, Settings(), pending);
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_TRUE(pack->Pending[0].Recalled);
  EXPECT_TRUE(pack->Pending[0].MetaLabel.empty());
  // The spaces around the file name in the data are trimmed in the label.
  EXPECT_EQ(pack->Pending[1].MetaLabel, "文件：报价.pdf");
  EXPECT_TRUE(pack->Pending[1].NonText);

  pending[0].IsText = true;  // marked text by the trigger engine, but recalled since
  auto changed = Asm().Assemble(base::Context::background(), "c1", {}, Settings(), pending);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(base::is(changed.error(), ErrIncomplete));
  data_.BalancedSnapshots();
}

TEST_F(AssembleTest, SnapshotIsClosedOnErrorsAndCancellation) {
  Json msgs = Conversation();
  // `nth` counts the calls of the tool over the whole test: the first context read gets an error
  // and the second never answers. The two requests below must therefore stay in this order.
  Json rules = Json::array({
      Json{{"method", "tools/call"}, {"tool", "get_message_context"}, {"nth", 1},
           {"envelope", {{"ok", false}, {"data", nullptr}, {"meta", nullptr},
                         {"error", {{"code", "not_visible"}, {"retryable", false}}}}}},
      Json{{"method", "tools/call"}, {"tool", "get_message_context"}, {"nth", 2}, {"hang", true}},
  });
  data_.Configure(msgs, Json::array(), rules);
  std::vector<Pending> pending = {PendingOf(msgs[5])};

  auto failed = Asm().Assemble(base::Context::background(), "c1", {}, Settings(), pending);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dataplane mcp: not_visible");

  base::Context ctx = base::Context::background().child();
  // Waits until the second context read is recorded, so the cancellation meets a read already in
  // progress and not a request that has yet to start.
  std::thread canceller([&] {
    WaitUntil([&] { return data_.Calls("get_message_context").size() >= 2; });
    ctx.cancel();
  });
  auto cancelled = Asm().Assemble(ctx, "c1", {}, Settings(), pending);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::is(cancelled.error(), base::kErrCanceled));
  // Two closes although the second request's context was cancelled, because closing runs under a
  // context of its own.
  EXPECT_EQ(data_.BalancedSnapshots(), 2u);
}

TEST_F(AssembleTest, SlowCloseIsGivenUpAfterItsOwnDeadline) {
  Json msgs = Conversation();
  // 2500 ms outlasts the default close_timeout of 2 s. The pack must still succeed, so a close
  // that times out does not spoil a finished result.
  Json rules = Json::array({Json{{"method", "tools/call"}, {"tool", "close_snapshot"}, {"delayMs", 2500}}});
  data_.Configure(msgs, Json::array(), rules);
  base::Context ctx = base::Context::background().with_timeout(60s);
  auto pack = Asm().Assemble(ctx, "c1", {}, Settings(), {PendingOf(msgs[5])});
  ASSERT_TRUE(pack) << pack.error().message();
  // The close was abandoned by its own 2 s deadline (the caller's 60 s had not passed) and still arrived.
  EXPECT_TRUE(data_.WaitCancelled(1));
  EXPECT_EQ(data_.BalancedSnapshots(), 1u);
}

}  // namespace
}  // namespace quornell::contextpack
