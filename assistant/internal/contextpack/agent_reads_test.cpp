// Certifying the agent's data reads against a draft's input evidence, over an input gate of scripted
// certificates.
#include "assistant/internal/contextpack/agent_reads.h"

#include <gtest/gtest.h>

#include <map>

#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/input_scope.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/mcpclient/errors.h"

namespace quornell::contextpack {
namespace {

using OJson = nlohmann::ordered_json;

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
base::Time ReadsT(const char* s) { return *base::parse_rfc3339(s); }

// A certificate that passes for account acct and store A from midnight on 1 January, up to commit
// 5. exhausted_before is left at its default, so unbounded reads need a case to set it.
dataplanectl::ConversationInput ReadsCert(const std::string& conv) {
  dataplanectl::ConversationInput c;
  c.version = 1;
  c.source_id = "wechat";
  c.account_id = "acct";
  c.store_id = "A";
  c.conversation_id = conv;
  c.state = "ready";
  c.lower_bound = ReadsT("2024-01-01T00:00:00Z");
  c.verified_through = ReadsT("2024-01-02T00:00:00Z");
  c.message_commit = 5;
  return c;
}

// The gate's callback captures this, so a Gate must stay where it was built; a copy would still
// look into the first one's certs. The maps are declared before the gate that uses them.
struct Gate {
  std::map<std::string, dataplanectl::ConversationInput> certs;
  std::vector<std::string> asked;
  dataplanectl::InputGate gate{[this](const base::Context&, std::string_view, std::string_view conv)
                                   -> base::Result<dataplanectl::ConversationInput> {
                                 // Recorded before the lookup, so requests for unknown
                                 // conversations are counted too.
                                 asked.emplace_back(conv);
                                 auto it = certs.find(std::string(conv));
                                 if (it == certs.end()) return base::fail(ErrInputPending);
                                 return it->second;
                               },
                               [] { return std::string("A"); }};
};

OJson ReadsItem(const std::string& conv, const std::string& at) {
  return {{"conversationId", conv}, {"sentAt", at}, {"text", "x"}};
}

// The default is an empty object rather than null because decodeRead turns away arguments that are
// not an object.
ToolRead Search(OJson meta, OJson items, OJson args = OJson::object()) {
  ToolRead r;
  r.Name = "search_messages";
  r.Args = std::move(args);
  r.Payload = {{"ok", true}, {"meta", std::move(meta)}, {"data", {{"items", std::move(items)}}}};
  return r;
}

// Checks the verdict together with the number of gate requests, which shows how early a read was
// turned away: 0 means before the gate was asked at all.
TEST(CertifyAgentRead, Cases) {
  const OJson head5 = {{"messageHeadCommitSeq", 5}};
  const OJson c1 = OJson::array({ReadsItem("c1", "2024-01-01T10:00:00Z")});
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
  // The same failure without its error object, so the pair shows that the code is what makes a
  // failed read acceptable.
  ToolRead failed_bare = failed;
  failed_bare.Payload = {{"ok", false}};
  // Both heads are 9, well past the certificate's commit 5, so the number of bounds is what makes
  // this read pending.
  const OJson two_bounds = {{"sourceBounds", OJson::array({{{"sourceId", "wechat"}, {"storeId", "A"},
                                                            {"messageHeadCommitSeq", 9}},
                                                           {{"sourceId", "wechat"}, {"storeId", "B"},
                                                            {"messageHeadCommitSeq", 9}}})}};
  // Has no top-level head, so it can be certified just through the head inside the bound.
  const OJson one_bound = {{"sourceBounds", OJson::array({{{"sourceId", "wechat"}, {"storeId", "A"},
                                                           {"messageHeadCommitSeq", 5}}})}};
  // Adds c2 and c3 from 01:00 to the c1 of the items at 10:00. All three times lie after the lower
  // bound at 00:00, so three requests are made and all pass.
  const OJson filters3 = {{"filters", {{"conversationIds", {"c2", "c3"}}, {"sentAtFrom", "2024-01-01T01:00:00Z"}}}};
  // Without sentAtFrom the filter enters c1 as unbounded, and the item at 10:00 does not narrow
  // it, so the verdict hangs on exhausted_before.
  const OJson unbounded = {{"filters", {{"conversationIds", {"c1"}}}}};
  const std::vector<Case> cases = {
      {"a failed read with a code needs no request", failed, nullptr, "", 0},
      {"a failed read without error", failed_bare, nullptr, "pending", 0},
      {"certified", Search(head5, c1), nullptr, "", 1},
      {"one source bound of this store", Search(one_bound, c1), nullptr, "", 1},
      {"two source bounds", Search(two_bounds, c1), nullptr, "pending", 0},
      {"a head one below the commit", Search({{"messageHeadCommitSeq", 4}}, c1), nullptr, "pending", 1},
      {"another account", Search(head5, c1), [](Gate& g) { g.certs["c1"].account_id = "other"; }, "rejected", 1},
      {"a time before the lower bound", Search(head5, OJson::array({ReadsItem("c1", "2023-12-31T23:00:00Z")})), nullptr,
       "pending", 1},
      {"filters name two, items a third: all three asked", Search(head5, c1, filters3), nullptr, "", 3},
      {"unbounded without exhaustedBefore", Search(head5, c1, unbounded), nullptr, "pending", 1},
      {"unbounded with exhaustedBefore", Search(head5, c1, unbounded),
       [](Gate& g) { g.certs["c1"].exhausted_before = true; }, "", 1},
      {"a pending certificate", Search(head5, c1), [](Gate& g) { g.certs["c1"].state = "pending"; }, "pending", 1},
      {"a rejected conversation", Search(head5, c1),
       [](Gate& g) {
         g.certs["c1"].state = "rejected";
         // A state other than ready would end as pending by itself, so the rejected verdict shows
         // that the reason was passed on and turned into an error.
         g.certs["c1"].reason = "conversation_hidden";
       },
       "rejected", 1},
      {"no items touched", Search(head5, OJson::array()), nullptr, "pending", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    // Every conversation gets a good certificate before the tweak, so a case differs from the
    // passing setup in what it changes and the request count reflects the read alone.
    for (const char* conv : {"c1", "c2", "c3"}) g.certs[conv] = ReadsCert(conv);
    if (c.tweak) c.tweak(g);
    InputEvidence ev;
    ev.StoreID = "A";
    ev.AccountID = "acct";
    ev.ConversationID = "c1";
    base::Status st = CertifyAgentRead(base::Context::background(), &g.gate, &ev, c.read);
    // An error that is neither of the two known ones shows its message, so a mismatch names it in
    // the test output.
    std::string got = st ? "" : base::is(st.error(), ErrInputRejected) ? "rejected"
                               : base::is(st.error(), ErrInputPending) ? "pending"
                                                                       : st.error().message();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(g.asked.size(), c.asked);
  }
}

TEST(SemanticRead, IgnoresRankingNamesAndCursors) {
  auto Sem = [](std::string_view raw) { return semanticRead(raw); };
  // The two texts differ in score, sender name, member order and the presence of a cursor, and
  // still must come out equal.
  EXPECT_EQ(Sem(R"({"items":[{"text":"a","score":0.5,"senderName":"A"}],"nextCursor":"x"})"),
            Sem(R"({"items":[{"senderName":"B","text":"a","score":0.9}]})"));
  // Guards the other direction: dropping too much would make differing message texts look the
  // same.
  EXPECT_NE(Sem(R"({"items":[{"text":"a"}]})"), Sem(R"({"items":[{"text":"b"}]})"));
  // ordered_json keeps insertion order, so sorted keys have to come from the semantic form itself.
  EXPECT_EQ(Sem(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  EXPECT_EQ(Sem("not json"), "");
}

TEST(WithAgentReads, AddsTheReadsAndTheirMedia) {
  // Missing evidence is an error even when there are no reads to add.
  EXPECT_TRUE(base::is(WithAgentReads(std::nullopt, {}).error(), ErrMissingAgentInput));
  InputEvidence ev;
  ev.Voice.resize(1);
  ToolRead r;
  r.Name = "search_messages";
  r.Voice.resize(2);
  auto out = WithAgentReads(ev, {r});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Agent.size(), 1u);
  // One entry from the evidence and two from the read make three, which shows they are appended,
  // not replaced.
  EXPECT_EQ(out->Voice.size(), 3u);
}

// A fresh session whose answers are scripted per tool and cursor; it records every call's arguments.
class ScriptedSession final : public InputSession {
 public:
  using Reply = std::function<base::Result<Answer>(const OJson& args)>;
  std::map<std::string, Reply> replies;  // "tool" or "tool@cursor"
  std::vector<OJson> calls;

  const std::string& snapshot_token() const override { return token_; }
  // Equals the message_commit of ReadsCert and both sequence numbers in AuthorityMeta, so a normal
  // replay is exactly up to date.
  uint64_t head() const override { return 5; }
  base::Result<Answer> call(const base::Context&, std::string_view tool, const OJson& args) override {
    // Stored before the reply is looked up, so calls that find no script are kept as well.
    calls.push_back(args);
    std::string key(tool);
    // Uses the cursor as sent, so "search_messages@new-1" answers just when the recorded rec-1 was
    // translated. An untranslated cursor finds no reply.
    if (args.contains("cursor") && args["cursor"].is_string()) key += "@" + args["cursor"].get<std::string>();
    auto it = replies.find(key);
    // This code is not among those that validateAgentReads counts as a change, so after a recorded
    // success an unscripted call surfaces as pending.
    if (it == replies.end()) return base::fail(mcpclient::MakeToolError({"unexpected_call", false}));
    return it->second(args);
  }

 private:
  std::string token_ = "fresh-snap";
};

// A null next stays in the object as JSON null, meaning no further page. A null truncated leaves
// the key out, which is how the missing-flag case is built.
OJson AuthorityMeta(OJson next = nullptr, OJson truncated = false) {
  OJson m = {{"messageHeadCommitSeq", 5}, {"completeThroughMessageCommitSeq", 5}, {"nextCursor", std::move(next)}};
  if (!truncated.is_null()) m["truncated"] = std::move(truncated);
  return m;
}

// The score and displayName are there to be ignored; the text is what makes two pages differ.
OJson Page(const char* text, double score) {
  return {{"items", OJson::array({{{"conversationId", "c1"}, {"sentAt", "2024-01-01T10:00:00Z"}, {"text", text},
                                   {"score", score}, {"displayName", "Alice"}}})}};
}

// The default arguments name the source replayArgs accepts, so a case has to pass its own to be
// rejected.
ToolRead Recorded(OJson data, OJson meta, OJson args = {{"sourceId", "wechat"}}) {
  ToolRead r;
  r.Name = "search_messages";
  r.Args = std::move(args);
  r.Payload = {{"ok", true}, {"meta", std::move(meta)}, {"data", std::move(data)}};
  return r;
}

// Args is an empty object because decodeRead requires one even for a failure.
ToolRead RecordedFailure(const char* code) {
  ToolRead r;
  r.Name = "get_message_context";
  r.Args = OJson::object();
  r.Payload = {{"ok", false}, {"error", {{"code", code}}}};
  return r;
}

ScriptedSession::Reply Answers(OJson data, OJson meta) {
  // Captures copies, so the reply stays valid after the table's temporaries are gone and can be
  // given repeatedly.
  return [data, meta](const OJson&) -> base::Result<InputSession::Answer> { return InputSession::Answer{data, meta}; };
}

ScriptedSession::Reply Fails(const char* code) {
  // Captures the pointer, not the text, so callers pass string literals.
  return [code](const OJson&) -> base::Result<InputSession::Answer> {
    return base::fail(mcpclient::MakeToolError({code, false}));
  };
}

// Runs the real certification and comparison against scripted answers. Cases that expect a
// rejection from their arguments have no replies, because they must end before the session is
// called.
TEST(ValidateAgentReads, Cases) {
  struct Case {
    const char* name;
    std::vector<ToolRead> reads;
    std::map<std::string, ScriptedSession::Reply> replies;
    std::string want;  // "unchanged", "changed", "pending", "rejected"
  };
  // No case scripts a reply for open_snapshot, so replaying this read would end as pending; an
  // unchanged verdict shows that it was skipped.
  ToolRead snapshot;
  snapshot.Name = "open_snapshot";
  snapshot.Args = OJson::object();
  snapshot.Payload = {{"ok", true}, {"meta", OJson::object()}, {"data", {{"snapshotToken", "old"}}}};
  // Asks for the page behind rec-1. It is unchanged after a first page that maps rec-1 to new-1,
  // and pending when that first page is absent.
  const OJson paged = {{"sourceId", "wechat"}, {"cursor", "rec-1"}};
  const std::vector<Case> cases = {
      {"only scores and names differ", {snapshot, Recorded(Page("a", 0.2), AuthorityMeta())},
       {{"search_messages", Answers(Page("a", 0.9), AuthorityMeta())}}, "unchanged"},
      {"a changed text", {Recorded(Page("a", 0.2), AuthorityMeta())},
       {{"search_messages", Answers(Page("b", 0.2), AuthorityMeta())}}, "changed"},
      {"a failure replayed alike", {RecordedFailure("not_visible")},
       {{"get_message_context", Fails("not_visible")}}, "unchanged"},
      {"a failure that now succeeds", {RecordedFailure("not_visible")},
       {{"get_message_context", Answers(Page("a", 0), AuthorityMeta())}}, "changed"},
      {"a failure that now fails otherwise", {RecordedFailure("not_visible")},
       {{"get_message_context", Fails("internal")}}, "pending"},
      {"a success now not visible", {Recorded(Page("a", 0), AuthorityMeta())},
       {{"search_messages", Fails("not_visible")}}, "changed"},
      {"a success now failing otherwise", {Recorded(Page("a", 0), AuthorityMeta())},
       {{"search_messages", Fails("internal")}}, "pending"},
      {"a search without the snapshot's authority", {Recorded(Page("a", 0), AuthorityMeta())},
       {{"search_messages", Answers(Page("a", 0), {{"messageHeadCommitSeq", 5}, {"truncated", false}})}},
       "pending"},
      {"truncated missing", {Recorded(Page("a", 0), AuthorityMeta(nullptr, nullptr))},
       {{"search_messages", Answers(Page("a", 0), AuthorityMeta())}}, "pending"},
      {"truncated differs", {Recorded(Page("a", 0), AuthorityMeta())},
       {{"search_messages", Answers(Page("a", 0), AuthorityMeta(nullptr, true))}}, "changed"},
      {"a next page on one side only", {Recorded(Page("a", 0), AuthorityMeta("rec-1"))},
       {{"search_messages", Answers(Page("a", 0), AuthorityMeta())}}, "changed"},
      {"the recorded cursor mapped to the replay's",
       {Recorded(Page("a", 0), AuthorityMeta("rec-1")), Recorded(Page("b", 0), AuthorityMeta(), paged)},
       {{"search_messages", Answers(Page("a", 0), AuthorityMeta("new-1"))},
        {"search_messages@new-1", Answers(Page("b", 0), AuthorityMeta())}},
       "unchanged"},
      {"an unknown cursor", {Recorded(Page("b", 0), AuthorityMeta(), paged)}, {}, "pending"},
      {"another store named", {Recorded(Page("a", 0), AuthorityMeta(), {{"storeId", "B"}})}, {}, "rejected"},
      {"another source named", {Recorded(Page("a", 0), AuthorityMeta(), {{"sourceId", "other"}})}, {}, "rejected"},
      {"a replay of another account", {Recorded(Page("a", 0), AuthorityMeta())},
       {{"search_messages", Answers(Page("a", 0), AuthorityMeta())}}, "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g;
    g.certs["c1"] = ReadsCert("c1");
    // Matched by name because the table has no field for the certificate. Renaming the case
    // without changing this text would leave its account at acct and its verdict unchanged.
    if (std::string_view(c.name) == "a replay of another account") g.certs["c1"].account_id = "other";
    ScriptedSession session;
    session.replies = c.replies;
    InputEvidence ev;
    ev.StoreID = "A";
    ev.AccountID = "acct";
    ev.ConversationID = "c1";
    ev.Agent = c.reads;
    base::Result<bool> got = validateAgentReads(base::Context::background(), &g.gate, session, ev);
    // Separates the two successful answers from the two errors, since false is a result here and
    // not a failure.
    std::string verdict = got ? (*got ? "unchanged" : "changed")
                              : base::is(got.error(), ErrInputRejected) ? "rejected"
                              : base::is(got.error(), ErrInputPending)  ? "pending"
                                                                        : got.error().message();
    EXPECT_EQ(verdict, c.want);
    // Holds trivially for cases that end before a call; for the rest it shows that the session's
    // token was put into the arguments.
    for (const OJson& args : session.calls) EXPECT_EQ(args["snapshotToken"], "fresh-snap");
  }
}

// Version and hash are derived from the id, so the anchor written out in the next test equals the
// reference built here for m5.
contextpack::Item ReadsMsg(const char* id, const char* at) {
  contextpack::Item it;
  it.conversationId = "c1";
  it.ref = {id, std::string(id) + "-v1", std::string("sha256:") + id};
  it.sentAt = ReadsT(at);
  it.messageKind = "text";
  return it;
}

TEST(InputEvidenceAffected, OnlyUnseenEarlierMessagesAreIgnored) {
  // A context read anchored at m5 that asked for `before` earlier messages and found one (m4).
  auto evidence = [](double before, const char* scope_lower) {
    InputEvidence ev;
    ev.ConversationID = "c1";
    InputQuery q;
    q.Name = "get_message_context";
    q.ScopeLowerBound = ReadsT(scope_lower);
    // The whole reference must match an entry of the signature. If any of its three parts
    // differed, the anchor would not be found and every case would be affected.
    q.Args = {{"anchor", {{"messageIdentityId", "m5"}, {"messageVersionId", "m5-v1"}, {"contentHash", "sha256:m5"}}},
              {"before", before},
              {"after", 0}};
    // Built by inputSignature rather than by hand, so Affected is tested on the form that function
    // writes. m4 stands before m5, which puts the anchor at position 1.
    q.Signature = inputSignature({ReadsMsg("m4", "2024-01-01T10:00:00Z"), ReadsMsg("m5", "2024-01-01T11:00:00Z")}, OJson::object());
    ev.Queries.push_back(q);
    // m2 is older than everything the query read, so an edit of it can be noticed just through
    // References.
    ev.References.push_back(ReadsMsg("m2", "2024-01-01T08:00:00Z"));
    return ev;
  };
  struct Case {
    const char* name;
    double before;
    const char* scope_lower;
    const char* conv;
    const char* id;
    const char* at;  // "" zero
    bool want;
  };
  // With before at 1 the read got all it asked for, so an unseen event is judged against m4 at
  // 10:00. With before at 3 it came up short, and an event at 09:00 counts if the scope began at
  // 08:30 but not if it began at 09:30.
  const Case cases[] = {
      {"an unseen message before everything read", 1, "2024-01-01T00:00:00Z", "c1", "m1", "2024-01-01T09:00:00Z", false},
      {"an unseen message after the oldest read", 1, "2024-01-01T00:00:00Z", "c1", "m9", "2024-01-01T10:30:00Z", true},
      {"an edit of a message read", 1, "2024-01-01T00:00:00Z", "c1", "m4", "2024-01-01T09:00:00Z", true},
      {"an edit of a referenced message", 1, "2024-01-01T00:00:00Z", "c1", "m2", "2024-01-01T08:00:00Z", true},
      {"another conversation", 1, "2024-01-01T00:00:00Z", "c2", "m1", "2024-01-01T09:00:00Z", true},
      {"no event time", 1, "2024-01-01T00:00:00Z", "c1", "m1", "", true},
      {"the read reached the start, event within its scope", 3, "2024-01-01T08:30:00Z", "c1", "m1",
       "2024-01-01T09:00:00Z", true},
      {"the read reached the start, event before its scope", 3, "2024-01-01T09:30:00Z", "c1", "m1",
       "2024-01-01T09:00:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text has the terminator as its first character, which selects the zero time instead
    // of parsing.
    const base::Time at = *c.at ? ReadsT(c.at) : base::Time{};
    EXPECT_EQ(evidence(c.before, c.scope_lower).Affected(c.conv, c.id, at), c.want);
  }
  InputEvidence bad = evidence(1, "2024-01-01T00:00:00Z");
  // The event is the one that gives false in the first case, so the true result comes from the
  // unreadable signature alone.
  bad.Queries[0].Signature = "not a signature";
  EXPECT_TRUE(bad.Affected("c1", "m1", ReadsT("2024-01-01T09:00:00Z")));
}

}  // namespace
}  // namespace quornell::contextpack
