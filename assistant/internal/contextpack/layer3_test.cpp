/*
 * Checks how related lines, style texts and cross pairs reach a pack, by running whole assemblies
 * and looking at both the pack and the tool calls made. The fixture tests share one small set of
 * chats and a clock moved by hand, so the ages of remembered and prewarmed results are set
 * exactly. Counting "hybrid_search" calls shows whether a result was reused or searched anew. The
 * last test runs random hits through a caller with prepared answers and compares the pack with a
 * simpler model of the selection.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/cache.h"
#include "assistant/internal/contextpack/fake_data_test_util.h"
#include "assistant/internal/contextpack/item_json.h"
#include "assistant/internal/contextpack/item_rules.h"
#include "assistant/internal/contextpack/settings.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::contextpack {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Replaces the time Msg derives from whole minutes, for cases that must hit a limit to the second.
Json WithSentAt(Json m, base::Time t) {
  m["sentAt"] = base::format_rfc3339(t);
  return m;
}

// c1 holds the request: an own line just before the pending "爬山", and older matching lines. c2, c3, c5
// are other direct chats with replies 20 min, exactly 1 h and 1 h 1 s after the other party's message; c4 is
// switched off; g1 is a group.
Json Layer3Messages() {
  Json m = Json::array();
  m.push_back(Msg("h1", "c1", 120, "上次爬山好累", false));
  m.push_back(Msg("h2", "c1", 119, "爬山很好玩", true));
  m.push_back(Msg("q1", "c1", 6, "在吗", true));
  // Auto takes the pending message by its index 3, so new messages belong after this one.
  m.push_back(Msg("p1", "c1", 5, "爬山", false));
  m.push_back(Msg("a1", "c2", 40, "爬山吗", false));
  m.push_back(Msg("a2", "c2", 20, "去！", true));
  // With t three hours ago, b1 to b2 runs from t to t+1h, exactly one hour, while e1 to e2 runs
  // from t-1h to t+1s, one second too long.
  base::Time t = Now().add(-3h);
  m.push_back(WithSentAt(Msg("b1", "c3", 0, "明天爬山", false), t));
  m.push_back(WithSentAt(Msg("b2", "c3", 0, "好的", true), t.add(1h)));
  m.push_back(WithSentAt(Msg("e1", "c5", 0, "爬山去不去", false), t.add(-1h)));
  m.push_back(WithSentAt(Msg("e2", "c5", 0, "晚了", true), t.add(1s)));
  // This pair is only 1 minute apart, so nothing but the switched-off chat keeps it out.
  m.push_back(Msg("d1", "c4", 50, "爬山", false));
  m.push_back(Msg("d2", "c4", 49, "不", true));
  m.push_back(Msg("g1m", "g1", 45, "爬山", false));
  return m;
}

Json Conversations() {
  Json c = Json::array();
  for (const char* id : {"c1", "c2", "c3", "c4", "c5"}) c.push_back(Json{{"conversationId", id}, {"kind", "direct"}});
  c.push_back(Json{{"conversationId", "g1"}, {"kind", "group"}});
  return c;
}

Json Rule(const std::string& tool, Json actions) {
  Json r = Json{{"method", "tools/call"}, {"tool", tool}};
  // Merges the actions in beside the matching keys, so one object holds both the condition and the
  // effect.
  r.update(actions);
  return r;
}

class Layer3Test : public AssemblerFixture {
 protected:
  Layer3Test() {
    auto opened = config::Store::Open(config_dir_.file("config.json"));
    store_ = std::move(opened.store);
    // Goes through the store, so the assembler learns of the switched-off c4 from its
    // configuration, not from a test hook.
    auto r = store_->Update([](config::Config& c) {
      config::Conversation off;
      off.source_id = "wechat";
      off.conversation_id = "c4";
      off.tier = "off";
      c.conversations.push_back(off);
      return base::ok();
    });
    EXPECT_TRUE(r.status) << r.status.error().message();
  }

  // Call before assembling. The assembler gets plain pointers, and the fixture keeps owning the
  // store and the cache.
  Assembler& Wired(bool with_cache) {
    Assembler& a = Asm();
    a.SetConfig(store_.get());
    if (with_cache) {
      cache_ = std::move(*CacheStore::OpenCache("", &clock_));
      a.SetCache(cache_.get(), {});
      // Copies the id, since the view need not outlive the callback.
      a.SetPrewarmMiss([this](std::string_view id) { misses_.emplace_back(id); });
    }
    return a;
  }
  base::Result<Pack> Auto(const config::ContextSettings& s) {
    // An automatic request, with "爬山" as the pending message and therefore as the query.
    return Asm().Assemble(base::Context::background(), "c1", {}, s, {PendingOf(Layer3Messages()[3])});
  }

  testsupport::TempDir config_dir_{"ctx-config-"};
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<CacheStore> cache_;
  std::vector<std::string> misses_;
};

TEST_F(Layer3Test, NewSearchFillsRelatedStyleAndCrossPairs) {
  data_.Configure(Layer3Messages(), Conversations());
  Wired(false);
  auto pack = Auto(Settings(1, true, true));
  ASSERT_TRUE(pack) << pack.error().message();

  auto hybrid = data_.Calls("hybrid_search");
  // The first search is for related lines inside c1, the second for cross pairs in other chats.
  ASSERT_EQ(hybrid.size(), 2u);
  // The token is known only at run time, so it is taken from the first call and put into the
  // expected documents; the later calls must carry the same one.
  std::string token = hybrid[0]["snapshotToken"];
  EXPECT_EQ(hybrid[0], Json::parse(R"({"snapshotToken":")" + token + R"(","sourceId":"wechat","query":"爬山",
      "pageSize":20,"filters":{"sentAtFrom":null,"sentAtTo":null,"conversationIds":["c1"],"senderIds":[],
      "messageKinds":["text"]}})"));
  EXPECT_EQ(data_.Calls("list_conversations").at(0), Json::parse(R"({"snapshotToken":")" + token + R"(",
      "sourceId":"wechat","sort":"LAST_MESSAGE_DESC","pageSize":50,"filters":{"sentAtTo":null,"namePrefix":null,
      "kinds":["direct"],"sentAtFrom":"2023-10-03T00:00:00Z"}})"));
  Json cross = hybrid[1];
  // c1 is the request's own chat, c4 is switched off and g1 is a group. c5 is searched, as its
  // late reply shows only once the messages are read.
  EXPECT_EQ(cross["filters"]["conversationIds"], Json::parse(R"(["c2","c3","c5"])"));
  EXPECT_EQ(cross["filters"]["sentAtFrom"], "2023-10-03T00:00:00Z");
  EXPECT_EQ(cross["filters"]["messageKinds"], Json::parse(R"(["text"])"));
  EXPECT_TRUE(cross["filters"]["sentAtTo"].is_null());
  auto reads = data_.Calls("get_message_context");
  ASSERT_GE(reads.size(), 2u);
  // Read 0 fetches the window; read 1 belongs to the cross search, which needs just the one
  // message following a hit.
  EXPECT_EQ(reads[1]["before"], 0);
  EXPECT_EQ(reads[1]["after"], 1);

  // Of the older matches, h1 is from the other side and becomes a related line, while h2 is the
  // user's own and becomes a style text. The pending p1 matches too but must not come back as
  // history.
  ASSERT_EQ(pack->Related.size(), 1u);
  EXPECT_EQ(pack->Related[0].ID, "h1");
  EXPECT_EQ(pack->Style, std::vector<std::string>{"爬山很好玩"});
  std::vector<std::string> pairs;
  for (const Pair& p : pack->Cross) pairs.push_back(p.Other + "/" + p.Self);
  // Sorted because the test fixes which pairs are found, not their order.
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::string>{"明天爬山/好的", "爬山吗/去！"}));  // exactly 1 h in, 1 h 1 s out
  data_.BalancedSnapshots();
}

TEST_F(Layer3Test, MemoryOfTheLastMinuteServesAutomaticRequestsOnly) {
  data_.Configure(Layer3Messages(), Conversations());
  Wired(false);
  // Cross search is off, so each fresh run makes exactly one "hybrid_search" call and the counts
  // below are easy to follow.
  config::ContextSettings s = Settings(1, true, false);
  ASSERT_TRUE(Auto(s));
  // Served from memory: the count stays at 1.
  ASSERT_TRUE(Auto(s));
  EXPECT_EQ(data_.Calls("hybrid_search").size(), 1u);
  // Same chat and same instant, yet a manual request searches again.
  ASSERT_TRUE(Asm().AssembleManual(base::Context::background(), "c1", {}, s, {}));
  EXPECT_EQ(data_.Calls("hybrid_search").size(), 2u);
  // One second past the 60 s limit, counted from the latest stored result.
  clock_.advance(61s);
  ASSERT_TRUE(Auto(s));
  EXPECT_EQ(data_.Calls("hybrid_search").size(), 3u);
  // The clock has not moved since the last search, so only Forget can explain the fourth call.
  Asm().Forget("c1");
  auto pack = Auto(s);
  ASSERT_TRUE(pack);
  EXPECT_EQ(data_.Calls("hybrid_search").size(), 4u);
  EXPECT_EQ(pack->Related.size(), 1u);
}

TEST_F(Layer3Test, FreshPrewarmRecordIsUsedAndStaleOneSearchesInFastMode) {
  data_.Configure(Layer3Messages(), Conversations());
  Wired(true);
  config::ContextSettings s = Settings(1, true, true, true);
  PrewarmEntry e;
  e.Scope = "default";
  e.ConvID = "c1";
  // Must come from the same settings the request uses, or the lookup would not find this record.
  e.ConfigHash = ContextConfigHash(s);
  e.Style = {"嗯"};
  // Pairs and sources go together by position: x/y comes from c2 and u/v from c4.
  e.Cross = {Pair{"x", "y"}, Pair{"u", "v"}};
  e.CrossSources = {"c2", "c4"};
  // 14 minutes is inside the 15 minute limit; the 2 minutes added later take it past.
  e.Layer3At = Now().add(-14min);
  ASSERT_TRUE(cache_->putPrewarm(false, 0, e));

  auto fresh = Auto(s);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(data_.Calls("hybrid_search").empty());
  EXPECT_EQ(fresh->Style, std::vector<std::string>{"嗯"});
  ASSERT_EQ(fresh->Cross.size(), 1u);  // c4 is switched off since
  EXPECT_EQ(fresh->Cross[0].Other, "x");
  EXPECT_TRUE(misses_.empty());

  clock_.advance(2min);  // the record is now 16 min old
  auto stale = Auto(s);
  ASSERT_TRUE(stale);
  EXPECT_EQ(data_.Calls("hybrid_search").size(), 1u);  // related only: no cross search in fast mode
  EXPECT_TRUE(data_.Calls("list_conversations").empty());
  // One entry: the fresh run reported no miss, the stale one did.
  EXPECT_EQ(misses_, std::vector<std::string>{"c1"});
  EXPECT_EQ(stale->Related.size(), 1u);
  data_.BalancedSnapshots();
}

TEST_F(Layer3Test, RelatedSearchBudgetDependsOnFastMode) {
  // 700 ms lies between the two budgets, too slow for 300 ms and in time for 1500 ms, so the mode
  // alone decides the outcome.
  data_.Configure(Layer3Messages(), Conversations(), Json::array({Rule("hybrid_search", {{"delayMs", 700}})}));
  Wired(true);
  auto fast = Auto(Settings(1, true, false, true));
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_TRUE(fast->Related.empty());  // 300 ms budget: degraded, nothing remembered
  // The cache is still attached, but prewarm is off in these settings, which is enough to leave
  // fast mode. Had the degraded run been remembered, this one would get its empty result and make
  // no second search.
  auto again = Auto(Settings(1, true, false, false));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Related.size(), 1u);  // 1.5 s budget
  EXPECT_EQ(data_.Calls("hybrid_search").size(), 2u);
  data_.BalancedSnapshots();
}

TEST_F(Layer3Test, CrossSearchStopsAtItsBudget) {
  Json msgs = Layer3Messages();
  Json convs = Conversations();
  for (int i = 0; i < 6; ++i) {  // six more chats with a good pair each
    std::string c = "k" + std::to_string(i);
    // Each reply comes 10 minutes after its message, well within the hour: for i = 0 they were
    // sent 30 and 20 minutes ago.
    msgs.push_back(Msg(c + "a", c, 30 + i, "爬山" + std::to_string(i), false));
    msgs.push_back(Msg(c + "b", c, 20 + i, "好" + std::to_string(i), true));
    convs.push_back(Json{{"conversationId", c}, {"kind", "direct"}});
  }
  // The window read, being the first, stays quick. Taken one after another, the delayed reads end
  // at 1100 and 2200 ms, and a third would need 3300 ms, more than the 3 s budget.
  data_.Configure(msgs, convs, Json::array({Rule("get_message_context", {{"from", 2}, {"delayMs", 1100}})}));
  Wired(false);
  auto pack = Auto(Settings(1, true, true));
  ASSERT_TRUE(pack) << pack.error().message();
  // Running out of time keeps the pairs already found and does not fail the assembly.
  EXPECT_GE(pack->Cross.size(), 1u);
  EXPECT_LT(pack->Cross.size(), 4u);  // four were wanted and eight hits qualified
  // The window read and at most three reads of the cross search.
  EXPECT_LE(data_.Calls("get_message_context").size(), 4u);
  data_.BalancedSnapshots();
}

TEST_F(Layer3Test, CachedSummaryTrimsRecentAndDropsRelatedAndCross) {
  Json msgs = Json::array();
  // m0 is the oldest at 30 minutes and m8 the newest at 22; even numbers are the user's own.
  for (int i = 0; i < 9; ++i) msgs.push_back(Msg("m" + std::to_string(i), "c1", 30 - i, "第" + std::to_string(i), i % 2 == 0));
  data_.Configure(msgs, Conversations());
  Wired(true);
  ConversationSummary sum;
  sum.AnchorMsgID = "m8";
  sum.AnchorSentAt = Now();
  sum.KeyFacts = {"likes hiking"};
  ASSERT_TRUE(*cache_->putSummary("default", "c1", false, 0, sum));
  // Room for 8 lines, with related and cross both switched on, so the shorter and empty lists
  // below come from the summary.
  config::ContextSettings s = Settings(8, true, true, false);
  s.async_summary.enabled = true;
  auto pack = Asm().Assemble(base::Context::background(), "c1", {}, s, {PendingOf(msgs[8])});
  ASSERT_TRUE(pack) << pack.error().message();
  ASSERT_TRUE(pack->Summary);
  // m8 is pending, which leaves m0 to m7; keeping the last six makes m2 the first.
  ASSERT_EQ(pack->Recent.size(), 6u);
  EXPECT_EQ(pack->Recent.front().ID, "m2");
  EXPECT_TRUE(pack->Related.empty());
  EXPECT_TRUE(pack->Cross.empty());
}

// Answers at once from a fixed window and a fixed list of related hits.
class PreparedCaller final : public ToolCaller {
 public:
  PreparedCaller(Json window, Json hits) : window_(std::move(window)), hits_(std::move(hits)) {}
  base::Result<Json> Tool(const base::Context&, std::string_view tool, const Json&) override {
    if (tool == "open_snapshot") return Json{{"snapshotToken", "snap-1"}};
    // The arguments are ignored, so a round depends only on the two prepared documents.
    if (tool == "get_message_context") return window_;
    if (tool == "hybrid_search") return Json{{"items", hits_}};
    // Other tools get an empty object, so a call the test does not care about still succeeds.
    return Json::object();
  }

 private:
  Json window_;
  Json hits_;
};

// The related lines and style texts as the hits give them: each id once and none of the window's lines,
// text lines only, the first ten of the other side and of the user's own.
void ExpectedRelated(const std::vector<Item>& hits, std::set<std::string> seen,
                     const std::string& anchor_sender, std::vector<std::string>& related,
                     std::vector<std::string>& style) {
  for (const Item& hit : hits) {
    // `seen` is a copy of the caller's set. As in the assembler, an id is spent by its first hit
    // even when that hit gives no line.
    if (!seen.insert(hit.ref.messageIdentityId).second) continue;
    Line line = LineOfItem(hit, SelfOf(hit, anchor_sender));
    if (line.NonText) continue;
    if (line.Self) {
      // Builds the line before looking at the limit and never stops early. This is slower than the
      // assembler's order, but the choice must be the same.
      if (style.size() < 10) style.push_back(line.Text);
    } else if (related.size() < 10) {
      related.push_back(line.ID + ":" + line.Text);
    }
  }
}

TEST(RelatedHistory, RandomHitsGiveTheFirstTenOfEachSideOnce) {
  // The fixed seed lets a build repeat its rounds, so the round number printed on failure is
  // enough to find the case again.
  std::mt19937 rng(20240101);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // The first two are blank and give no text line; "爬山 " and the last, set between ideographic
  // spaces, try the trimming.
  const char* texts[] = {"", " ", "爬山 ", "好", "\u3000去\u3000"};
  const char* kinds[] = {"text", "text", "text", "image"};
  const char* senders[] = {"Alice", "Bob", "me"};
  for (int round = 0; round < 150; ++round) {
    Json window = Json::array();
    for (int i = 0; i < 5; ++i) window.push_back(Msg("m" + std::to_string(i), "c1", 10 - i, "在吗", i % 2 == 0));
    Json hits = Json::array();
    // From 10 to 79 hits, so some rounds leave a side short and others overfill it.
    int n = 10 + pick(70);
    for (int i = 0; i < n; ++i) {
      // About one hit in five repeats a window id; the others draw from 80 ids, so repeats among
      // the hits are common as well.
      std::string id = pick(5) == 0 ? "m" + std::to_string(pick(5)) : "h" + std::to_string(pick(80));
      int self = pick(3);
      // 0 gives the other side, 1 the user and 2 an absent `fromSelf`, where the sender's name has
      // to decide.
      Json m = Msg(id, "c1", 100 + i, texts[pick(5)], self == 2 ? std::nullopt : std::optional<bool>(self == 1),
                   kinds[pick(4)]);
      m["sender"]["senderName"] = senders[pick(3)];
      // A recalled hit keeps its id but has no text, so it may block a later hit with the same id.
      if (pick(8) == 0) m["recalled"] = true;
      hits.push_back(std::move(m));
    }
    PreparedCaller caller(Json{{"anchor", window.back()["ref"]}, {"items", window}, {"hasMoreBefore", true},
                               {"hasMoreAfter", false}},
                          hits);
    base::FakeClock clock(Now());
    AssemblerOptions opt;
    opt.caller = &caller;
    opt.clock = &clock;
    // A new assembler each round, because the memory of an earlier one would answer for c1 without
    // searching.
    Assembler a(std::move(opt));
    config::ContextSettings s;
    // Far above the five short window lines, so neither limit trims Recent and changes which ids
    // count as seen.
    s.recent_messages = 20;
    s.max_chars = 100000;
    s.related_history = true;
    auto pack = a.Assemble(base::Context::background(), "c1", {}, s, {PendingOf(window.back())});
    ASSERT_TRUE(pack) << pack.error().message();

    auto decoded = DecodeItems(Json{{"items", hits}});
    ASSERT_TRUE(decoded);
    // m4 is the pending message and so not in Recent; it has to be added by hand.
    std::set<std::string> seen = {"m4"};
    for (const Line& l : pack->Recent) seen.insert(l.ID);
    std::vector<std::string> related, style;
    // The anchor is the window's last message, so its sender is the name that hits of unknown side
    // are compared with.
    ExpectedRelated(*decoded, seen, window.back()["sender"]["senderName"], related, style);
    std::vector<std::string> got;
    for (const Line& l : pack->Related) got.push_back(l.ID + ":" + l.Text);
    // Compares whole lists, so the order of the hits must be kept as well as the choice.
    EXPECT_EQ(got, related) << "round " << round;
    EXPECT_EQ(pack->Style, style) << "round " << round;
  }
}

}  // namespace
}  // namespace quornell::contextpack
