// The relay of the agent's reads: certification first, fixed error envelopes, the tool list, and the
// message projection that keeps only what may reach the agent.
#include <gtest/gtest.h>

#include <map>

#include "assistant/internal/contextpack/agent_reads.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/dataplanectl/input_gate.h"

namespace quornell::contextpack {
namespace {

using OJson = nlohmann::ordered_json;

struct NoCalls final : ToolCaller {
  base::Result<Json> Tool(const base::Context&, std::string_view, const Json&) override {
    return base::fail(ErrInputPending);
  }
};

class Relay : public ::testing::Test {
 protected:
  Relay() {
    cert.version = 1;
    cert.source_id = "wechat";
    cert.account_id = "acct";
    cert.store_id = "A";
    cert.conversation_id = "c1";
    cert.state = "ready";
    cert.lower_bound = *base::parse_rfc3339("2024-01-01T00:00:00Z");
    cert.verified_through = *base::parse_rfc3339("2024-01-02T00:00:00Z");
    cert.message_commit = 5;
    AssemblerOptions o;
    o.caller = &caller;
    o.input = &gate;
    assembler = std::make_unique<Assembler>(o);
    InputEvidence ev;
    ev.StoreID = "A";
    ev.AccountID = "acct";
    ev.ConversationID = "c1";
    ev.TargetKind = "direct";
    ev.voiceCertificate = cert;
    pack.Input = ev;
  }

  static OJson Item(const char* id, const char* kind, std::string text, OJson extra = OJson::object()) {
    OJson it = {{"ref", {{"messageIdentityId", id}, {"messageVersionId", std::string(id) + "-v1"},
                         {"contentHash", std::string("sha256:") + std::string(64, 'a')}}},
                {"conversationId", "c1"},
                {"conversationKind", "direct"},
                {"sentAt", "2024-01-01T10:00:00Z"},
                {"messageKind", kind},
                {"text", std::move(text)},
                {"sender", {{"senderId", "u1"}, {"senderName", "Alice"}}}};
    for (auto& [k, v] : extra.items()) it[k] = v;
    return it;
  }

  static ToolRead Read(std::string name, OJson data, OJson args = OJson::object()) {
    ToolRead r;
    r.Name = std::move(name);
    r.Args = std::move(args);
    r.Payload = {{"ok", true}, {"meta", {{"messageHeadCommitSeq", 5}, {"truncated", false}}}, {"data", std::move(data)}};
    return r;
  }

  base::Result<ToolRead> Relayed(const ToolRead& r) {
    return assembler->RelayAgentRead(base::Context::background(), pack, r);
  }

  static std::string Verdict(const base::Result<ToolRead>& got) {
    if (got) return "";
    if (base::is(got.error(), ErrInputRejected)) return "rejected";
    if (base::is(got.error(), ErrInputPending)) return "pending";
    return got.error().message();
  }

  dataplanectl::ConversationInput cert;
  dataplanectl::InputGate gate{[this](const base::Context&, std::string_view, std::string_view conv)
                                   -> base::Result<dataplanectl::ConversationInput> {
                                 if (conv != "c1") return base::fail(ErrInputPending);
                                 return cert;
                               },
                               [] { return std::string("A"); }};
  NoCalls caller;
  std::unique_ptr<Assembler> assembler;
  Pack pack;
};

TEST_F(Relay, ErrorsToolsAndLimits) {
  auto failed = [](const char* code) {
    ToolRead r;
    r.Name = "search_messages";
    r.Args = OJson::object();
    r.Payload = {{"ok", false}, {"error", {{"code", code}, {"message", "raw upstream text"}}}};
    return r;
  };
  ToolRead malformed = Read("search_messages", OJson::object());
  malformed.Payload.erase("ok");
  struct Case {
    const char* name;
    ToolRead read;
    std::string want;       // "" relayed, else the error
    std::string code;       // the error envelope's code, when relayed as one
  };
  const std::vector<Case> cases = {
      {"a known upstream code passes", failed("not_visible"), "", "not_visible"},
      {"any other code is masked", failed("disk_on_fire"), "", "upstream_unavailable"},
      {"a tool outside the eight", Read("delete_messages", {{"items", OJson::array({Item("m1", "text", "hi")})}}),
       "rejected", ""},
      {"a malformed envelope", malformed, "pending", ""},
      {"a read of an uncertified conversation",
       Read("search_messages", {{"items", OJson::array({[] {
                                   OJson it = Item("m1", "text", "hi");
                                   it["conversationId"] = "c9";
                                   return it;
                                 }()})}}),
       "pending", ""},
      {"a message item without its identity",
       Read("search_messages", {{"items", OJson::array({[] {
                                   OJson it = Item("m1", "text", "hi");
                                   it["ref"]["messageIdentityId"] = "";
                                   return it;
                                 }()})}}),
       "pending", ""},
      {"a projection over the size cap",
       Read("search_messages", {{"items", OJson::array({Item("m1", "text", std::string(1048320, 'x'))})}}), "pending",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Relayed(c.read);
    EXPECT_EQ(Verdict(got), c.want);
    if (!got || c.code.empty()) continue;
    EXPECT_EQ(got->SafePayload["ok"], false);
    EXPECT_EQ(got->SafePayload["error"]["code"], c.code);
    EXPECT_EQ(got->SafePayload["error"]["message"], "The requested media evidence is unavailable to this request.");
    EXPECT_TRUE(got->Voice.empty());
  }
}

TEST_F(Relay, MessageProjectionKeepsOnlyWhatMayBeShown) {
  const OJson items = OJson::array({
      Item("m1", "text", "see you at noon", {{"matchedFields", {"body"}}, {"sortSeq", 7}}),
      Item("m2", "file", "", {{"title", "salary-2024.pdf"}, {"fileName", "salary-2024.pdf"}}),
      Item("m3", "image", ""),
      Item("m4", "voice", "", {{"voiceTranscript", "stored transcript"}}),
  });
  // Without a query every item stays; the file's title and the voice's stored transcript never do.
  auto all = Relayed(Read("search_messages", {{"items", items}}));
  ASSERT_TRUE(all) << all.error().message();
  const std::string text = all->SafePayload.dump();
  for (const char* hidden : {"salary-2024.pdf", "stored transcript", "sortSeq"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  const OJson& rows = all->SafePayload["data"]["items"];
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["text"], "see you at noon");
  EXPECT_EQ(rows[0]["matchedFields"], OJson::array({"message_text"}));
  EXPECT_EQ(rows[0]["snippet"], "see you at noon");
  EXPECT_TRUE(rows[1]["text"].is_null());
  EXPECT_EQ(rows[2]["displayKind"], "image");
  // No configuration store: audio may not go out.
  EXPECT_EQ(rows[3]["media"], (OJson{{"originKind", "voice"}, {"contentState", "policy_denied"}}));
  EXPECT_EQ(all->SafePayload["meta"]["messageHeadCommitSeq"], 5);

  // A query drops what matched nothing that may be shown.
  auto queried = Relayed(Read("search_messages", {{"items", items}}, {{"query", "noon"}}));
  ASSERT_TRUE(queried) << queried.error().message();
  const OJson& data = queried->SafePayload["data"];
  ASSERT_EQ(data["items"].size(), 1u);
  EXPECT_EQ(data["items"][0]["ref"]["messageIdentityId"], "m1");
  EXPECT_EQ(data["visibility"]["sourcePageFiltered"], true);
  EXPECT_EQ(data["rankingScope"], "source_page_filtered");
}

TEST_F(Relay, VoiceEvidenceNotAllowedOutIsPolicyDenied) {
  // No configuration store: audio may not go out, so the unit is withheld.
  OJson unit = {{"kind", "voice_transcript"}, {"assetKind", "audio"}, {"attachmentRefId", "a1"},
                {"unitIndex", 0},             {"text", "transcribed words"}};
  auto got = Relayed(Read("search_messages",
                          {{"items", OJson::array({Item("m4", "voice", "", {{"matchedEvidence", {unit}}})})}}));
  ASSERT_TRUE(got) << got.error().message();
  const OJson& data = got->SafePayload["data"];
  EXPECT_EQ(data["items"][0]["media"]["contentState"], "policy_denied");
  EXPECT_FALSE(data["items"][0].contains("matchedEvidence"));
  EXPECT_EQ(data["visibility"]["policyLimited"], true);
  EXPECT_EQ(got->SafePayload.dump().find("transcribed words"), std::string::npos);
  EXPECT_TRUE(got->Voice.empty());
}

TEST_F(Relay, EvidenceByReferenceMustHaveBeenIssued) {
  const OJson anchor = Item("m4", "voice", "")["ref"];
  auto context = [&](OJson unit) {
    return Read("get_message_context", {{"items", OJson::array({Item("m4", "voice", "")})},
                                        {"anchor", anchor},
                                        {"hasMoreBefore", false},
                                        {"hasMoreAfter", false},
                                        {"attachmentEvidence", std::move(unit)}});
  };
  struct Case {
    const char* name;
    OJson unit;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"never issued", {{"kind", "voice_transcript"}, {"assetKind", "audio"}, {"unitIndex", 0}, {"text", "t"}},
       "media_reference_invalid"},
      {"another asset kind", {{"kind", "video_frame"}, {"assetKind", "video"}, {"unitIndex", 0}}, "media_policy_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Relayed(context(c.unit));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->SafePayload["error"]["code"], c.code);
    EXPECT_TRUE(got->Voice.empty());
  }
  // Without the anchor's flags the context read cannot be projected.
  ToolRead bare = context(nullptr);
  bare.Payload["data"].erase("hasMoreAfter");
  EXPECT_EQ(Verdict(Relayed(bare)), "pending");
}

TEST(AgentMessageSemantic, IgnoresWhatTheAgentNeverSaw) {
  const OJson a = {{"items", {{{"messageKind", "voice"}, {"text", "raw"}, {"media", {{"v", 1}}},
                               {"sender", {{"senderId", "u"}, {"senderName", "A"}}}}}}};
  const OJson b = {{"items", {{{"messageKind", "voice"}, {"text", "other"}, {"media", {{"v", 2}}},
                               {"sender", {{"senderId", "u"}, {"senderName", "B"}}}}}}};
  EXPECT_EQ(agentMessageSemantic(a), agentMessageSemantic(b));
  const OJson t1 = {{"items", {{{"messageKind", "text"}, {"text", "one"}}}}};
  const OJson t2 = {{"items", {{{"messageKind", "text"}, {"text", "two"}}}}};
  EXPECT_NE(agentMessageSemantic(t1), agentMessageSemantic(t2));
}

}  // namespace
}  // namespace quornell::contextpack
