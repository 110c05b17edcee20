// Certifying the agent's data reads against a draft's input evidence, over an input gate of scripted
// certificates.
#include "assistant/internal/contextpack/agent_reads.h"

#include <gtest/gtest.h>

#include <map>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/dataplanectl/input_gate.h"

namespace quornell::contextpack {
namespace {

using OJson = nlohmann::ordered_json;

base::Time T(const char* s) { return *base::parse_rfc3339(s); }

dataplanectl::ConversationInput Cert(const std::string& conv) {
  dataplanectl::ConversationInput c;
  c.version = 1;
  c.source_id = "wechat";
  c.account_id = "acct";
  c.store_id = "A";
  c.conversation_id = conv;
  c.state = "ready";
  c.lower_bound = T("2024-01-01T00:00:00Z");
  c.verified_through = T("2024-01-02T00:00:00Z");
  c.message_commit = 5;
  return c;
}

struct Gate {
  std::map<std::string, dataplanectl::ConversationInput> certs;
  std::vector<std::string> asked;
  dataplanectl::InputGate gate{[this](const base::Context&, std::string_view, std::string_view conv)
                                   -> base::Result<dataplanectl::ConversationInput> {
                                 asked.emplace_back(conv);
                                 auto it = certs.find(std::string(conv));
                                 if (it == certs.end()) return base::fail(ErrInputPending);
                                 return it->second;
                               },
                               [] { return std::string("A"); }};
};

OJson Item(const std::string& conv, const std::string& at) {
  return {{"conversationId", conv}, {"sentAt", at}, {"text", "x"}};
}

ToolRead Search(OJson meta, OJson items, OJson args = OJson::object()) {
  ToolRead r;
  r.Name = "search_messages";
  r.Args = std::move(args);
  r.Payload = {{"ok", true}, {"meta", std::move(meta)}, {"data", {{"items", std::move(items)}}}};
  return r;
}

TEST(CertifyAgentRead, Cases) {
  const OJson head5 = {{"messageHeadCommitSeq", 5}};
  const OJson c1 = OJson::array({Item("c1", "2024-01-01T10:00:00Z")});
  struct Case {
    const char* name;
    ToolRead read;
    std::function<void(Gate&)> tweak;
    std::string want;  // "" certified, "pending", "rejected"
    size_t asked;
  };
  ToolRead failed;
  failed.Name = "search_messages";
  failed.Args = OJson::object();
  failed.Payload = {{"ok", false}, {"error", {{"code", "not_visible"}}}};
  ToolRead failed_bare = failed;
  failed_bare.Payload = {{"ok", false}};
  const OJson two_bounds = {{"sourceBounds", OJson::array({{{"sourceId", "wechat"}, {"storeId", "A"},
                                                            {"messageHeadCommitSeq", 9}},
                                                           {{"sourceId", "wechat"}, {"storeId", "B"},
                                                            {"messageHeadCommitSeq", 9}}})}};
  const OJson one_bound = {{"sourceBounds", OJson::array({{{"sourceId", "wechat"}, {"storeId", "A"},
                                                           {"messageHeadCommitSeq", 5}}})}};
  const OJson filters3 = {{"filters", {{"conversationIds", {"c2", "c3"}}, {"sentAtFrom", "2024-01-01T01:00:00Z"}}}};
  const OJson unbounded = {{"filters", {{"conversationIds", {"c1"}}}}};
  const std::vector<Case> cases = {
      {"a failed read with a code needs no request", failed, nullptr, "", 0},
      {"a failed read without error", failed_bare, nullptr, "pending", 0},
      {"certified", Search(head5, c1), nullptr, "", 1},
      {"one source bound of this store", Search(one_bound, c1), nullptr, "", 1},
      {"two source bounds", Search(two_bounds, c1), nullptr, "pending", 0},
      {"a head one below the commit", Search({{"messageHeadCommitSeq", 4}}, c1), nullptr, "pending", 1},
      {"another account", Search(head5, c1), [](Gate& g) { g.certs["c1"].account_id = "other"; }, "rejected", 1},
      {"a time before the lower bound", Search(head5, OJson::array({Item("c1", "2023-12-31T23:00:00Z")})), nullptr,
       "pending", 1},
      {"filters name two, items a third: all three asked", Search(head5, c1, filters3), nullptr, "", 3},
      {"unbounded without exhaustedBefore", Search(head5, c1, unbounded), nullptr, "pending", 1},
      {"unbounded with exhaustedBefore", Search(head5, c1, unbounded),
       [](Gate& g) { g.certs["c1"].exhausted_before = true; }, "", 1},
      {"a pending certificate", Search(head5, c1), [](Gate& g) { g.certs["c1"].state = "pending"; }, "pending", 1},
      {"a rejected conversation", Search(head5, c1),
       [](Gate& g) {
         g.certs["c1"].state = "rejected";
         g.certs["c1"].reason = "conversation_hidden";
       },
       "rejected", 1},
      {"no items touched", Search(head5, OJson::array()), nullptr, "pending", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    for (const char* conv : {"c1", "c2", "c3"}) g.certs[conv] = Cert(conv);
    if (c.tweak) c.tweak(g);
    InputEvidence ev;
    ev.StoreID = "A";
    ev.AccountID = "acct";
    ev.ConversationID = "c1";
    base::Status st = CertifyAgentRead(base::Context::background(), &g.gate, &ev, c.read);
    std::string got = st ? "" : base::is(st.error(), ErrInputRejected) ? "rejected"
                               : base::is(st.error(), ErrInputPending) ? "pending"
                                                                       : st.error().message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(g.asked.size(), c.asked);
  }
}

TEST(SemanticRead, IgnoresRankingNamesAndCursors) {
  EXPECT_EQ(semanticRead(R"({"items":[{"text":"a","score":0.5,"senderName":"A"}],"nextCursor":"x"})"),
            semanticRead(R"({"items":[{"senderName":"B","text":"a","score":0.9}]})"));
  EXPECT_NE(semanticRead(R"({"items":[{"text":"a"}]})"), semanticRead(R"({"items":[{"text":"b"}]})"));
  EXPECT_EQ(semanticRead(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  EXPECT_EQ(semanticRead("not json"), "");
}

TEST(WithAgentReads, AddsTheReadsAndTheirMedia) {
  EXPECT_TRUE(base::is(WithAgentReads(std::nullopt, {}).error(), ErrMissingAgentInput));
  InputEvidence ev;
  ev.Voice.resize(1);
  ToolRead r;
  r.Name = "search_messages";
  r.Voice.resize(2);
  auto out = WithAgentReads(ev, {r});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Agent.size(), 1u);
  EXPECT_EQ(out->Voice.size(), 3u);
}

}  // namespace
}  // namespace quornell::contextpack
