/*
 * Tests the certified path from end to end: opening a session, assembling a pack, validating its
 * evidence, looking up unanswered messages, and re-proving stored and published drafts. Each test
 * builds a Rig, which puts an assembler and an input gate over a fake data service whose messages
 * come from a JSON fixture. A test steers the outcome through that fixture, whose messages can be
 * limited to certain snapshots, and through the Rig's edit and unsupported fields, consulted when
 * the gate reads a certificate. The checks then look at the answer, the calls the fake recorded
 * and the number of snapshots opened.
 */
#include "assistant/internal/contextpack/certified.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/fake_data_test_util.h"
#include "assistant/internal/contextpack/recovery.h"
#include "shared/base/digest.h"
#include "assistant/internal/dataplanectl/errors.h"
#include "assistant/internal/dataplanectl/input_gate.h"

namespace quornell::contextpack {
namespace {

using namespace testing;
using dataplanectl::ConversationInput;

// c1: an older matching line of the other party (h1), the user's own earlier line (h2, a style line), the
// user's "在吗" and the pending "爬山" (p1).
Json Messages() {
  // Tests pick these by position, p1 as element 3, q1 as 2 and h2 as 1, so a new message belongs
  // at the end. All four are younger than the three hours that Ready() certifies.
  Json m = Json::array();
  m.push_back(Msg("h1", "c1", 120, "上次爬山好累", false));
  m.push_back(Msg("h2", "c1", 119, "爬山很好玩", true));
  m.push_back(Msg("q1", "c1", 6, "在吗", true));
  m.push_back(Msg("p1", "c1", 5, "爬山", false));
  return m;
}

// Copies the message and limits it to some snapshots. With "fromSnapshot" 2 the assembly, which
// reads in snapshot 1, does not see it, while the validation in snapshot 2 does; the fixture need
// not be rewritten between the two.
Json Only(Json m, const char* key, int snapshot) {
  m[key] = snapshot;
  return m;
}

ConversationInput Ready(std::string_view conv) {
  ConversationInput c;
  c.version = 1;
  c.source_id = "wechat";
  c.account_id = "acct-1";
  c.store_id = "store-1";
  c.conversation_id = std::string(conv);
  c.state = "ready";
  // Now() is midnight, so three hours back gives the 2023-12-31T21:00:00Z that the bounded
  // searches are expected to send.
  c.lower_bound = Now().add(-std::chrono::hours(3));
  c.verified_through = Now();
  // Equal to the head the fake service reports, so the snapshot just covers the certificate; 101
  // would not be covered.
  c.message_commit = 100;
  return c;
}

// The assembler over a fresh fake-mcp and a scripted input gate: every certificate is Ready() unless
// `edit` changes it (given the certificate and the how-manyth read of its conversation it is).
struct Rig {
  explicit Rig(const Json& messages, Json store_extra = Json::object(), Json rules = Json::array()) {
    Json store = Json{{"messages", messages}};
    store.update(store_extra);
    testsupport::replace_file(data.root() + "/fake_mcp.json", Json{{"store", store}, {"rules", rules}}.dump());
    client = std::make_unique<mcpclient::Client>(FakeData::Command(), data.root(), nullptr);
    caller = std::make_unique<McpCaller>(*client);
    // The gate goes back to Read() for a certificate, so a test may set edit or unsupported after
    // construction. The fixed "store-1" agrees with the store in Ready().
    gate = std::make_unique<dataplanectl::InputGate>(
        [this](const base::Context&, std::string_view, std::string_view conv) { return Read(conv); },
        [] { return std::string("store-1"); });
    AssemblerOptions o;
    o.caller = caller.get();
    o.clock = &clock;
    o.input = gate.get();
    a = std::make_unique<Assembler>(std::move(o));
    cert = std::make_unique<CertifiedInput>(*a, Seams(false));
    a->SetCertified(cert->Hooks());
  }

  static CertifiedSeams Seams(bool audio_fallback) {
    CertifiedSeams seams;
    seams.voice_scope = [](std::string_view source, std::string_view store) {
      return "root/" + std::string(source) + "/" + std::string(store);
    };
    seams.audio_fallback = audio_fallback;
    return seams;
  }

  // Media rules from a configuration store (voice on unless switched off).
  config::Store& Config(bool audio = true) {
    // The store is opened once and later calls only flip the switch in it, so the pointer given to
    // the assembler stays good when a test turns voice off halfway.
    if (!config) {
      config = std::move(config::Store::Open(config_dir.file("config.json")).store);
      a->SetConfig(config.get());
    }
    auto r = config->Update([audio](config::Config& c) {
      c.media.audio = audio;
      return base::ok();
    });
    EXPECT_TRUE(r.status) << r.status.error().message();
    return *config;
  }

  base::Result<ConversationInput> Read(std::string_view conv) {
    std::lock_guard lock(mu);
    // Counts from 1 for each conversation, and counts an unsupported answer too. Cases use n to
    // change the certificate partway, for example from the validation's first read on.
    int n = ++reads[std::string(conv)];
    if (unsupported) return base::fail(dataplanectl::ControlError(dataplanectl::kCodeInputUnsupported));
    ConversationInput c = Ready(conv);
    if (edit) edit(c, n);
    return c;
  }

  base::Result<Pack> Auto(std::vector<Pending> pending, bool related = true) {
    config::ContextSettings s;
    s.recent_messages = 1;
    // A budget of 6000 is far above the fixture texts, so it cuts nothing here; the test of
    // budget-limited records calls Assemble itself with 8.
    s.max_chars = 6000;
    s.related_history = related;
    return a->Assemble(ctx, "c1", {}, s, pending);
  }

  FakeData data;
  // caller wraps client, and the assembler holds raw pointers to caller, clock and gate; they are
  // declared ahead of it and so outlive it.
  base::FakeClock clock{Now()};
  std::unique_ptr<mcpclient::Client> client;
  std::unique_ptr<McpCaller> caller;
  std::mutex mu;
  std::map<std::string, int> reads;
  bool unsupported = false;
  std::function<void(ConversationInput&, int)> edit;
  std::unique_ptr<dataplanectl::InputGate> gate;
  std::unique_ptr<Assembler> a;
  std::unique_ptr<CertifiedInput> cert;
  base::Context ctx = base::Context::background();
  testsupport::TempDir config_dir{"certified-config-"};
  std::unique_ptr<config::Store> config;
};

Pending P1() { return PendingOf(Messages()[3]); }

TEST(CertifiedOpen, OpensOnlyUnderAReadyCertificateThatTheSnapshotCovers) {
  // Its head of 500 is well above the commit of 100, so this case can fail only on the store id.
  Json other_store = Json{{"snapshotBounds", Json::parse(R"([{"sourceId":"wechat","storeId":"store-2",
      "messageHeadCommitSeq":500}])")}};
  struct Case {
    const char* name;
    std::function<void(ConversationInput&, int)> edit;
    Json store;
    const base::Error* want;
    size_t snapshots;  // authority snapshots opened (and closed)
  } cases[] = {
      {"pending", [](ConversationInput& c, int) { c.state = "pending"; }, {}, &ErrInputPending, 0},
      {"store changed", [](ConversationInput& c, int) { c.state = "rejected"; c.reason = "store_changed"; }, {},
       &ErrInputRejected, 0},
      {"rejected", [](ConversationInput& c, int) { c.state = "rejected"; c.reason = "account_mismatch"; }, {},
       &ErrInputRejected, 0},
      {"head below the commit", [](ConversationInput& c, int) { c.message_commit = 101; }, {}, &ErrInputPending, 1},
      {"bound of another store", nullptr, other_store, &ErrInputPending, 1},
  };
  // A certificate that is not ready stops the opening before the snapshot, hence 0 in three cases;
  // in the other two the snapshot is opened, found not to cover the certificate and closed again,
  // hence 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty initialiser makes a null Json, which the Rig could not merge into its store, so it
    // becomes an empty object.
    Rig rig(Messages(), c.store.is_null() ? Json::object() : c.store);
    rig.edit = c.edit;
    auto pack = rig.Auto({P1()});
    ASSERT_FALSE(pack);
    EXPECT_TRUE(base::is(pack.error(), *c.want)) << pack.error().message();
    EXPECT_EQ(rig.data.BalancedSnapshots(), c.snapshots);
    for (const Json& open : rig.data.Records("snapshot_open")) {
      EXPECT_EQ(open["consistency"], "authority");
      EXPECT_EQ(open["sourceIds"], Json::array({"wechat"}));
    }
  }
}

TEST(CertifiedOpen, UnsupportedStoreTakesThePlainPath) {
  Rig rig(Messages());
  rig.unsupported = true;
  auto pack = rig.Auto({P1()});
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_FALSE(pack->Input);
  ASSERT_EQ(rig.data.BalancedSnapshots(), 1u);
  EXPECT_EQ(rig.data.Records("snapshot_open")[0]["consistency"], "indexed");
}

TEST(CertifiedSessionTool, AnswersSnapshotCallsItselfAndChecksReads) {
  // A null flag counts as not stated, so context reads under this meta are refused, even one that
  // returns the right messages.
  Rig rig(Messages(), Json{{"toolMeta", Json{{"get_message_context", Json{{"truncated", nullptr}}}}}});
  bool supported = false;
  auto opened = rig.cert->Open(rig.ctx, "c1", supported);
  ASSERT_TRUE(opened && *opened) << (opened ? "no session" : opened.error().message());
  CertifiedSession& s = **opened;
  // The session answers with the token and head it already holds; the record counts below show
  // that neither snapshot call reached the service.
  auto snap = s.Tool(rig.ctx, "open_snapshot", Json::object());
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["snapshotToken"], s.snapshot_token());
  EXPECT_EQ((*snap)["messageHeadCommitSeq"], 100);
  EXPECT_EQ(*s.Tool(rig.ctx, "close_snapshot", Json::object()), Json::object());
  EXPECT_EQ(rig.data.Records("snapshot_open").size(), 1u);
  EXPECT_TRUE(rig.data.Records("snapshot_close").empty());

  Json anchor = Messages()[3]["ref"];
  auto truncated = s.Tool(rig.ctx, "get_message_context", Json{{"before", 1}, {"after", 0}, {"anchor", anchor}});
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(base::is(truncated.error(), ErrInputPending)) << "meta without `truncated`";
  // The version is wrong while the meta still lacks a usable flag: the service's error is judged
  // first, so the answer is ErrInputChanged and not ErrInputPending.
  Json gone = anchor;
  gone["messageVersionId"] = "p1-v0";
  auto stale = s.Tool(rig.ctx, "get_message_context", Json{{"before", 0}, {"after", 0}, {"anchor", gone}});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::is(stale.error(), ErrInputChanged)) << stale.error().message();

  // A search with a query text needs no authority and signs every item; the caller's arguments stay.
  Json args = Json{{"query", "爬山"}, {"snapshotToken", "mine"},
                   {"filters", Json{{"conversationIds", Json::array({"c1"})}}}};
  ASSERT_TRUE(s.Tool(rig.ctx, "hybrid_search", args));
  EXPECT_EQ(args["snapshotToken"], "mine");
  auto sent = rig.data.Calls("hybrid_search").at(0);
  EXPECT_EQ(sent["snapshotToken"], s.snapshot_token());
  // The search came without time limits; the session adds the certified three hours up to
  // verified_through.
  EXPECT_EQ(sent["filters"]["sentAtFrom"], "2023-12-31T21:00:00Z");
  EXPECT_EQ(sent["filters"]["sentAtTo"], "2024-01-01T00:00:00Z");
  // The two refused context reads left no record, so the search is the only query. Its 3
  // references are h1, h2 and p1, whose texts contain "爬山"; q1 does not match.
  ASSERT_EQ(s.queries().size(), 1u);
  EXPECT_FALSE(s.queries()[0].LatestOnly);
  EXPECT_FALSE(s.queries()[0].Args.contains("snapshotToken"));
  EXPECT_EQ(s.refs().size(), 3u);
  opened->reset();
  EXPECT_EQ(rig.data.BalancedSnapshots(), 1u);
}

TEST(CertifiedSessionTool, ClippedWindowMovesTheEarliestEvidenceToTheLowerBound) {
  // m1 ... m11 around m11: the 3 oldest lie before the lower bound (180.5 min ago); m0 is older still.
  Json msgs = Json::array();
  // m0 is 184 minutes old, m4 is 180 and m11 is 173. The bound of 10830 seconds, or 180.5 minutes,
  // falls between m3 and m4.
  for (int i = 0; i < 12; ++i) msgs.push_back(Msg("m" + std::to_string(i), "c1", 184 - i, "t", false));
  const base::Time lower_bound = Now().add(-std::chrono::seconds(10830));
  Rig rig(msgs);
  rig.edit = [&](ConversationInput& c, int) { c.lower_bound = lower_bound; };
  bool supported = false;
  auto opened = rig.cert->Open(rig.ctx, "c1", supported);
  ASSERT_TRUE(opened && *opened);
  CertifiedSession& s = **opened;
  auto data = s.Tool(rig.ctx, "get_message_context", Json{{"before", 10}, {"after", 0}, {"anchor", msgs[11]["ref"]}});
  ASSERT_TRUE(data) << data.error().message();
  // Ten before the anchor are m1 to m10, with m11 eleven items; dropping m1, m2 and m3 leaves 8.
  // hasMoreBefore is false although m0 exists, because m0 lies outside the certified window.
  EXPECT_EQ((*data)["items"].size(), 8u);
  EXPECT_EQ((*data)["hasMoreBefore"], false);
  EXPECT_EQ((*data)["items"][0]["ref"]["messageIdentityId"], "m4");
  // The bound at 180.5 minutes, not m4 at 180: the window was clipped, so the evidence counts from
  // the bound. finish then accepts it, as a time equal to the bound is not before it.
  EXPECT_EQ(s.lower(), lower_bound);
  ASSERT_EQ(s.queries().size(), 1u);
  EXPECT_EQ(s.queries()[0].ScopeLowerBound, lower_bound);
  EXPECT_TRUE(s.finish(rig.ctx));
  rig.edit = [&](ConversationInput& c, int) {
    c.lower_bound = lower_bound;
    c.verified_through = Now().add(-std::chrono::seconds(1));
  };
  EXPECT_TRUE(base::is(s.finish(rig.ctx).error(), ErrInputPending)) << "certificate moved backwards";
  rig.edit = [&](ConversationInput& c, int) {
    c.lower_bound = lower_bound;
    c.account_id = "acct-2";
  };
  EXPECT_TRUE(base::is(s.finish(rig.ctx).error(), ErrInputRejected));
}

TEST(CertifiedAssembly, BuildsThePackWithItsEvidence) {
  Rig rig(Messages());
  auto pack = rig.Auto({P1()});
  ASSERT_TRUE(pack) << pack.error().message();
  ASSERT_TRUE(pack->Input);
  const InputEvidence& ev = *pack->Input;
  EXPECT_EQ(ev.StoreID, "store-1");
  EXPECT_EQ(ev.AccountID, "acct-1");
  EXPECT_EQ(ev.ConversationID, "c1");
  EXPECT_EQ(ev.VerifiedThrough, Now());
  EXPECT_EQ(pack->Style, std::vector<std::string>{"爬山很好玩"});
  ASSERT_EQ(pack->Related.size(), 1u);
  std::vector<std::string> refs;
  for (const Item& it : ev.References) refs.push_back(it.ref.messageIdentityId);
  // Related h1 and style h2, as the tail read and the related search returned them.
  EXPECT_EQ(refs, (std::vector<std::string>{"h2", "h1", "h2", "h1"}));
  // The tail read is a search without a query text in descending time, hence latest; the related
  // search shows up in the references but not in this list.
  std::vector<std::string> queries;
  for (const InputQuery& q : ev.Queries) queries.push_back(q.Name + (q.LatestOnly ? ":latest" : ""));
  EXPECT_EQ(queries, (std::vector<std::string>{"search_messages:latest", "get_message_context"}));
  // The tail read: newest first from the look-back, raised to the lower bound, to verified-through.
  Json tail = rig.data.Calls("search_messages").at(0);
  // The look-back of nearly 48 hours would begin almost two days before midnight, so the 21:00
  // here is the certificate's bound.
  EXPECT_EQ(tail["filters"]["sentAtFrom"], "2023-12-31T21:00:00Z");
  EXPECT_EQ(tail["filters"]["sentAtTo"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(tail["pageSize"], 50);
  EXPECT_EQ(rig.data.BalancedSnapshots(), 1u) << "the inner assembly reads inside the session's snapshot";

  auto valid = rig.cert->ValidateInput(rig.ctx, ev);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_TRUE(*valid);
  EXPECT_EQ(rig.data.BalancedSnapshots(), 2u);
}

TEST(CertifiedAssembly, RefusesWhatNoLongerMatchesTheRequest) {
  Json voice = Msg("v1", "c1", 4, "", false, "voice");
  // The request lists this voice message as text, while the service says otherwise. The assembly
  // goes by the service's kind and marks the pending entry NonText instead of failing.
  Pending voice_as_text = PendingOf(voice);
  Json image = Msg("i1", "c1", 4, "", false, "image");
  Pending img = PendingOf(image, false);
  img.IsImage = true;
  struct Case {
    const char* name;
    Json extra;  // one more message of c1
    std::vector<Pending> pending;
    const base::Error* want;  // null: a pack
  } cases[] = {
      {"newer incoming message", Msg("p2", "c1", 1, "还在吗", false), {P1()}, &ErrInputChanged},
      {"the user has replied", Msg("r1", "c1", 1, "好啊", true), {P1()}, &ErrInputChanged},
      {"a voice message called text", voice, {P1(), voice_as_text}, nullptr},
      {"only an image", image, {img}, &ErrVoicePending},
  };
  // p1 is 5 minutes old, so a message 1 minute old from either side makes the request out of date:
  // the other party has added something, or the user has already answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json msgs = Messages();
    msgs.push_back(c.extra);
    Rig rig(msgs);
    auto pack = rig.Auto(c.pending, false);
    if (c.want == nullptr) {
      ASSERT_TRUE(pack) << pack.error().message();
      ASSERT_EQ(pack->Pending.size(), 2u);
      EXPECT_TRUE(pack->Pending[1].NonText);
    } else {
      ASSERT_FALSE(pack);
      EXPECT_TRUE(base::is(pack.error(), *c.want)) << pack.error().message();
    }
    rig.data.BalancedSnapshots();
  }
}

TEST(CertifiedAssembly, CancelledAssemblyStillClosesItsSnapshot) {
  // The fake service leaves the context read unanswered, so the assembly is still waiting inside
  // the session's snapshot when the cancel comes.
  Json rules = Json::array({Json{{"method", "tools/call"}, {"tool", "get_message_context"}, {"hang", true}}});
  Rig rig(Messages(), Json::object(), rules);
  rig.ctx = base::Context::background().child();
  std::thread cancel([&] {
    // Waits until the read has been recorded; an earlier cancel could stop the assembly before a
    // snapshot was open, and the count of 1 would not hold.
    WaitUntil([&] { return !rig.data.Calls("get_message_context").empty(); });
    rig.ctx.cancel();
  });
  auto pack = rig.Auto({P1()});
  // Joined ahead of the ASSERT, which returns from the test on failure; destroying a joinable
  // std::thread would end the process.
  cancel.join();
  ASSERT_FALSE(pack);
  EXPECT_TRUE(base::is(pack.error(), base::kErrCanceled)) << pack.error().message();
  // The close runs under a context detached from rig.ctx, so the cancelled context does not stop
  // it.
  EXPECT_EQ(rig.data.BalancedSnapshots(), 1u);
}

TEST(CertifiedValidation, FindsWhatChangedSinceTheAssembly) {
  Json edited = Messages()[1];
  edited["ref"]["messageVersionId"] = "h2-v2";
  edited["text"] = "爬山超好玩";
  struct Case {
    const char* name;
    std::function<void(Json&)> change;                // of the fixture, seen from the second snapshot on
    std::function<void(ConversationInput&, int)> edit;  // of the certificates
    bool changed_ok;                                  // false, or ErrInputChanged, is the answer
    const base::Error* want;
  } cases[] = {
      {"a new message", [](Json& m) { m.push_back(Only(Msg("p2", "c1", 1, "?", false), "fromSnapshot", 2)); },
       nullptr, true, nullptr},
      {"an edited style line",
       [&](Json& m) {
         // The old h2 disappears after snapshot 1 and the edited one begins at 2, so each snapshot
         // holds one version of it.
         m[1]["untilSnapshot"] = 1;
         m.push_back(Only(edited, "fromSnapshot", 2));
       },
       nullptr, true, nullptr},
      // Reads 1 and 2 serve the assembly, 3 the validation's session, 4 the first reference.
      {"a reference's certificate pending", nullptr,
       [](ConversationInput& c, int n) {
         if (n >= 4) c.state = "pending";
       },
       false, &ErrInputPending},
      {"another account", nullptr,
       [](ConversationInput& c, int n) {
         // Read 3 opens the validation's session, which is therefore already under acct-2 while
         // the evidence names acct-1.
         if (n >= 3) c.account_id = "acct-2";
       },
       false, &ErrInputRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json msgs = Messages();
    if (c.change) c.change(msgs);
    Rig rig(msgs);
    rig.edit = c.edit;
    auto pack = rig.Auto({P1()});
    ASSERT_TRUE(pack && pack->Input) << (pack ? "no evidence" : pack.error().message());
    auto valid = rig.cert->ValidateInput(rig.ctx, *pack->Input);
    // Either answer is allowed, a false or ErrInputChanged, because a change may show as a
    // different signature or as a tool error during the read.
    if (c.changed_ok) {
      EXPECT_TRUE((valid && !*valid) || (!valid && base::is(valid.error(), ErrInputChanged)))
          << (valid ? "true" : valid.error().message());
    } else {
      ASSERT_FALSE(valid);
      EXPECT_TRUE(base::is(valid.error(), *c.want)) << valid.error().message();
    }
    EXPECT_EQ(rig.data.BalancedSnapshots(), 2u);
  }
}

TEST(CertifiedUnanswered, WalksTheCertifiedTail) {
  Json trailing = Messages();
  // With p1 this makes two messages after q1, the user's own, where the walk stops; they come back
  // oldest first.
  trailing.push_back(Msg("p2", "c1", 3, "", false, "voice"));
  Json unattributed = Messages();
  // The session refuses an item that has no sender and is not a system notice, so the lookup fails
  // rather than guess whether x1 ends the walk.
  unattributed.push_back(Msg("x1", "c1", 3, "hm", std::nullopt));
  Json answered = Messages();
  answered.push_back(Msg("r1", "c1", 3, "好", true));
  struct Case {
    const char* name;
    Json msgs;
    std::vector<std::string> want;
    bool pending;
  } cases[] = {
      {"two unanswered", trailing, {"p1", "p2"}, false},
      {"an item without fromSelf", unattributed, {}, true},
      {"the user's own message first", answered, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.msgs);
    auto got = rig.a->Unanswered(rig.ctx, "c1");
    if (c.pending) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), ErrInputPending)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      std::vector<std::string> ids;
      for (const Pending& p : *got) ids.push_back(p.IdentityID);
      EXPECT_EQ(ids, c.want);
      if (ids.size() == 2) { EXPECT_TRUE((*got)[1].IsVoice); }
    }
    EXPECT_EQ(rig.data.BalancedSnapshots(), 1u);
  }
}

std::string WireOf(std::string_view text) { return "sha256:" + base::sha256_hex(text); }

// A voice message of c1 with one original recording and its whole transcript as matched evidence.
Json VoiceMsg(const std::string& id, int minutes_ago, const std::string& transcript) {
  Json coverage = Json{{"durationMs", 3000}, {"processedUnits", 1}, {"totalUnits", 1}, {"omittedRanges", Json::array()}};
  Json summary = Json{{"attachmentRefId", "att-1"}, {"originKind", "voice"}, {"assetKind", "audio"},
                      {"sourceRole", "original"}, {"extractionId", "ext-1"}, {"definitionHash", WireOf("def")},
                      {"contentState", "readable"}, {"semanticScope", "transcript_only"},
                      {"stateHash", WireOf("state")}, {"usable", true}, {"coverage", coverage}};
  // Bytes, not characters: "我快到楼下了" is 6 characters and 18 bytes in UTF-8, so its evidence runs
  // from 0 to 18.
  const int64_t size = int64_t(transcript.size());
  // The evidence starts as a copy of the summary, so ids, state and coverage agree between the
  // two. The definition hash has another key here and is put back with the same value below.
  Json ev = summary;
  ev.erase("definitionHash");
  ev["kind"] = "voice_transcript";
  ev["extractionDefinitionHash"] = WireOf("def");
  ev["unitIndex"] = 0;
  ev["unitKind"] = "audio_transcript";
  ev["text"] = transcript;
  ev["textHash"] = WireOf(transcript);
  ev["releasedTextHash"] = WireOf(transcript);
  ev["evidenceRevision"] = 3;
  ev["byteStart"] = 0;
  ev["byteEnd"] = size;
  ev["totalBytes"] = size;
  ev["textTruncated"] = false;
  ev["audioLocator"] = Json{{"kind", "whole_audio"}, {"durationMs", 3000}};
  ev["selected"] = true;
  Json m = Msg(id, "c1", minutes_ago, "", false, "voice");
  m["ref"]["contentHash"] = WireOf(id);
  m["conversationKind"] = "direct";
  m["media"] = Json{{"version", 1}, {"evidenceRevision", 3}, {"items", Json::array({summary})}, {"itemsTruncated", false}};
  m["matchedEvidence"] = Json::array({ev});
  return m;
}

TEST(CertifiedMedia, VoiceRecordsAreReprovedInAFreshSession) {
  Json voice = VoiceMsg("v1", 4, "我快到楼下了");
  Json msgs = Messages();
  msgs.push_back(voice);
  Pending pending = PendingOf(voice, false);
  pending.IsVoice = true;
  // The third context read is the fragment re-read of the direct validation below.
  Json bad = Json{{"anchor", voice["ref"]}, {"items", Json::array({voice})}, {"hasMoreBefore", true},
                  {"hasMoreAfter", false}, {"attachmentEvidence", Json{{"unitIndex", "zero"}}}};
  // The meta says not truncated and complete through commit 100, so this answer passes the
  // session's own checks and the validation stops at the unitIndex, a string where a number
  // belongs.
  Json rules = Json::array({Json{{"method", "tools/call"}, {"tool", "get_message_context"}, {"nth", 3},
                                 {"envelope", Json{{"ok", true}, {"data", bad}, {"error", nullptr},
                                                   {"meta", Json{{"truncated", false},
                                                                 {"completeThroughMessageCommitSeq", 100}}}}}}});
  struct Case {
    const char* name;
    std::function<void(Rig&, draftstate::MediaDependencyV1&)> change;  // after the assembly
    bool published;
    std::optional<bool> want;  // none: ErrInputPending
  } cases[] = {
      {"unchanged", nullptr, false, true},
      {"voice switched off", [](Rig& r, draftstate::MediaDependencyV1&) { r.Config(false); }, false, false},
      {"policy_denied while allowed",
       [](Rig&, draftstate::MediaDependencyV1& d) {
         // The record now claims that policy kept the voice out, and its other fields are made to
         // agree: no coverage, no fragments. The configuration still has voice on, so the claim
         // does not hold and the answer is false.
         d.Disposition = "policy_denied";
         d.Coverage = "none";
         d.Fragments.reset();
         d.Limitations = std::vector<std::string>{"policy_denied"};
       },
       false, false},
      {"another version", [](Rig&, draftstate::MediaDependencyV1& d) { d.MessageVersionID = "v1-v2"; }, true, false},
      {"another scope, published", [](Rig&, draftstate::MediaDependencyV1& d) { d.Scope = "elsewhere"; }, true,
       false},
      {"undecodable evidence", nullptr, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(msgs, Json::object(), std::string(c.name) == "undecodable evidence" ? rules : Json::array());
    // Voice is on for each assembly, so the pack starts with a used record; what a case changes
    // comes after that.
    rig.Config();
    auto pack = rig.Auto({P1(), pending}, false);
    ASSERT_TRUE(pack) << pack.error().message();
    ASSERT_EQ(pack->voice.size(), 1u);
    ASSERT_TRUE(pack->Pending[1].Voice);
    EXPECT_EQ(pack->Pending[1].Voice->Texts, std::vector<std::string>{"我快到楼下了"});
    EXPECT_EQ(pack->Input->Voice.size(), 1u);
    draftstate::MediaDependencyV1 record = pack->voice[0];
    EXPECT_EQ(record.Disposition, "used");
    EXPECT_EQ(record.Coverage, "complete");
    if (c.change) c.change(rig, record);
    base::Result<bool> got = false;
    // The published route opens its own session and looks at used records only. The other
    // validates inside a session the test opens, and its "" takes the target kind from the
    // conversation as read.
    if (c.published) {
      got = rig.cert->RecheckPublishedVoice(rig.ctx, "c1", {record});
    } else {
      bool supported = false;
      auto opened = rig.cert->Open(rig.ctx, "c1", supported);
      ASSERT_TRUE(opened && *opened);
      got = rig.cert->validateVoice(rig.ctx, **opened, "", {record}, false);
    }
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), ErrInputPending)) << got.error().message();
    }
    // One snapshot for the assembly and one for the check. On the unpublished route the session
    // ends with its block, before this count.
    EXPECT_EQ(rig.data.BalancedSnapshots(), 2u);
  }
}

TEST(CertifiedMedia, AVoiceMessageAwaitingEvidenceWaitsUnlessAudioCanBeHeard) {
  Json voice = Msg("v1", "c1", 4, "", false, "voice");  // no transcript evidence yet
  voice["conversationKind"] = "direct";
  Json msgs = Messages();
  msgs.push_back(voice);
  Pending pending = PendingOf(voice, false);
  pending.IsVoice = true;
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "audio fallback" : "no fallback");
    Rig rig(msgs);
    rig.Config();
    rig.cert->SetSeams(Rig::Seams(fallback));
    auto pack = rig.Auto({pending}, false);
    if (fallback) {
      ASSERT_TRUE(pack) << pack.error().message();
      // The line goes into the pack still marked as awaiting evidence; without the fallback the
      // same message holds up the whole pack.
      EXPECT_TRUE(pack->Pending[0].VoicePending);
    } else {
      ASSERT_FALSE(pack);
      EXPECT_TRUE(base::is(pack.error(), ErrVoicePending)) << pack.error().message();
    }
    rig.data.BalancedSnapshots();
  }
}

draftstate::Ref RecoveryRefOf(const Json& m) {
  // The values go in the order identity id, version, content hash, time, sender. The last
  // conversion needs a fromSelf that is true or false, so a message without one cannot be used
  // here.
  return {m["ref"]["messageIdentityId"], m["ref"]["messageVersionId"], m["ref"]["contentHash"],
          *base::parse_rfc3339(m["sentAt"].get<std::string>()), m["fromSelf"].get<bool>()};
}

TEST(CertifiedRecovery, StoredEvidenceIsReadAgainInsideTheCertifiedSession) {
  // The draft answered p1, with h2 and q1 before it.
  const Json base = Messages();
  draftstate::Evidence stored;
  stored.Anchor = RecoveryRefOf(base[3]);
  // Oldest first and ending in the anchor itself; the window of 2 counts h2 and q1 before it.
  stored.Messages = std::vector<draftstate::Ref>{RecoveryRefOf(base[1]), RecoveryRefOf(base[2]), stored.Anchor};
  stored.WindowBefore = 2;
  auto with = [&](Json extra) {
    Json m = base;
    m.push_back(std::move(extra));
    return m;
  };
  Json edited = base;
  edited[3]["ref"]["messageVersionId"] = "p1-v2";
  struct Case {
    const char* name;
    Json messages;
    std::function<void(ConversationInput&, int)> edit;  // the n-th gate read: 1 opens, 2 finishes
    bool unsupported;
    bool empty_evidence;
    const base::Error* err;  // null: no error, answer `valid`
    bool valid;
    size_t snapshots = 1;  // opened, all closed
  } cases[] = {
      {"unchanged", base, nullptr, false, false, nullptr, true},
      {"a newer message", with(Msg("p2", "c1", 3, "还在吗", false)), nullptr, false, false, nullptr, false},
      {"the anchor edited", edited, nullptr, false, false, nullptr, false},
      {"a late-synced message inside the window", with(Msg("x1", "c1", 7, "补上的", false)), nullptr, false, false,
       nullptr, false},
      {"empty evidence", base, nullptr, false, true, nullptr, false},
      {"certified only up to before the anchor",
       base, [](ConversationInput& c, int) { c.verified_through = Now().add(-std::chrono::minutes(10)); }, false,
       false, &ErrInputPending, false},
      {"window older than the certified lower bound",
       base, [](ConversationInput& c, int) { c.lower_bound = Now().add(-std::chrono::minutes(60)); }, false, false,
       &ErrInputPending, false},
      {"rejected conversation",
       base, [](ConversationInput& c, int) { c.state = "rejected"; c.reason = "account_mismatch"; }, false, false,
       &ErrInputRejected, false, 0},
      {"account changed before finishing",
       base, [](ConversationInput& c, int n) { if (n > 1) c.account_id = "acct-2"; }, false, false,
       &ErrInputRejected, false},
      {"legacy store", base, nullptr, true, false, nullptr, true},
  };
  // x1 is 7 minutes old and so falls between h2 and q1: the two messages before p1 are now x1 and
  // q1, no longer h2 and q1. A verified end 10 minutes ago misses p1 at 5, and a lower bound 60
  // minutes ago misses h2 at 119; both leave the evidence uncovered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.messages);
    rig.edit = c.edit;
    // An unsupported store takes the plain path, where text evidence can still answer true; a
    // stored media candidate in the same position gives ErrInputPending.
    rig.unsupported = c.unsupported;
    auto got = rig.a->ValidateRecovery(rig.ctx, "c1", c.empty_evidence ? draftstate::Evidence{} : stored);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), *c.err)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.valid);
    }
    // One snapshot, always closed: the certified session's own, or the plain path's indexed one.
    EXPECT_EQ(rig.data.BalancedSnapshots(), c.snapshots);
    for (const Json& open : rig.data.Records("snapshot_open")) {
      EXPECT_EQ(open["consistency"], c.unsupported ? "indexed" : "authority");
    }
  }
}

TEST(CertifiedRecovery, TheCertifiedLatestSearchEndsAtTheVerifiedEnd) {
  Rig rig(Messages());
  // The certificate ends one minute after p1, so it covers the anchor but stops short of the
  // clock's Now().
  rig.edit = [](ConversationInput& c, int) { c.verified_through = Now().add(-std::chrono::minutes(4)); };
  draftstate::Evidence stored;
  stored.Anchor = RecoveryRefOf(Messages()[3]);
  stored.Messages = std::vector<draftstate::Ref>{RecoveryRefOf(Messages()[2]), stored.Anchor};
  stored.WindowBefore = 1;
  auto got = rig.a->ValidateRecovery(rig.ctx, "c1", stored);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);
  auto searches = rig.data.Calls("search_messages");
  ASSERT_EQ(searches.size(), 1u);
  // The search for newer messages starts at the anchor's own time and ends at verified_through, 4
  // minutes ago, not at the clock.
  EXPECT_EQ(searches[0]["filters"]["sentAtFrom"], At(5));
  EXPECT_EQ(searches[0]["filters"]["sentAtTo"], At(4));
  EXPECT_EQ(searches[0]["pageSize"], 100);
  auto contexts = rig.data.Calls("get_message_context");
  ASSERT_EQ(contexts.size(), 1u);
  // One message before the anchor, as WindowBefore says; the equal tokens show that both reads saw
  // one state of the data.
  EXPECT_EQ(contexts[0]["before"], 1);
  EXPECT_EQ(contexts[0]["snapshotToken"], searches[0]["snapshotToken"]);
}

TEST(CertifiedRecovery, AStoredVoiceCandidateIsReprovedWithItsTextAndMedia) {
  Json voice = VoiceMsg("v1", 4, "我快到楼下了");
  Json msgs = Messages();
  msgs.push_back(voice);
  // Seen only from the second snapshot on, that is after the assembly.
  Json newer = Only(Msg("p2", "c1", 3, "还在吗", false), "fromSnapshot", 2);
  Pending pending = PendingOf(voice, false);
  pending.IsVoice = true;
  struct Case {
    const char* name;
    std::function<void(Rig&, draftstate::Candidate&)> change;  // after the assembly
    bool newer_message;
    const base::Error* err;  // null: no error, answer `valid`
    bool valid;
  } cases[] = {
      {"unchanged", nullptr, false, nullptr, true},
      {"a newer message", nullptr, true, nullptr, false},
      {"voice switched off", [](Rig& r, draftstate::Candidate&) { r.Config(false); }, false, nullptr, false},
      {"a record of another version",
       [](Rig&, draftstate::Candidate& c) { c.MediaEvidence[0].MessageVersionID = "v1-v2"; }, false, nullptr, false},
      {"a record of another scope", [](Rig&, draftstate::Candidate& c) { c.MediaEvidence[0].Scope = "elsewhere"; },
       false, &ErrInputRejected, false},
      {"no media records", [](Rig&, draftstate::Candidate& c) { c.MediaEvidence.clear(); }, false, &ErrInputPending,
       false},
      {"certified only up to before the anchor",
       [](Rig& r, draftstate::Candidate&) {
         // Set after the assembly, so the pack was built under the full certificate and just the
         // candidate's session sees the shorter one.
         r.edit = [](ConversationInput& c, int) { c.verified_through = Now().add(-std::chrono::minutes(10)); };
       },
       false, &ErrInputPending, false},
      {"legacy store", [](Rig& r, draftstate::Candidate&) { r.unsupported = true; }, false, &ErrInputPending,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json fixture = msgs;
    if (c.newer_message) fixture.push_back(newer);
    Rig rig(fixture);
    rig.Config();
    auto pack = rig.Auto({P1(), pending}, false);
    ASSERT_TRUE(pack) << pack.error().message();
    ASSERT_TRUE(validRecoveryEvidence(pack->Recovery));
    ASSERT_EQ(pack->voice.size(), 1u);
    draftstate::Candidate candidate;
    candidate.ConversationID = "c1";
    candidate.Evidence = pack->Recovery;
    candidate.MediaContractVersion = 1;
    candidate.MediaEvidence = pack->voice;
    if (c.change) c.change(rig, candidate);
    // Text evidence and media have to hold together: a newer message makes the answer false
    // although the voice record is unchanged, and switching voice off does so although the text is
    // unchanged.
    auto got = rig.a->ValidateCandidateRecovery(rig.ctx, "c1", candidate);
    if (c.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::is(got.error(), *c.err)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.valid);
    }
    rig.data.BalancedSnapshots();
  }
}

TEST(CertifiedRecovery, ABudgetLimitedRecordCountsForACandidateNotForAPublishedDraft) {
  Json used = VoiceMsg("v1", 4, "我快到楼下了");
  Json limited = VoiceMsg("v2", 3, "马上");
  Json msgs = Messages();
  msgs.push_back(used);
  msgs.push_back(limited);
  std::vector<Pending> pending = {P1(), PendingOf(used, false), PendingOf(limited, false)};
  pending[1].IsVoice = pending[2].IsVoice = true;
  Rig rig(msgs);
  rig.Config();
  // The budget (maximum less the pending text) takes the first transcript whole and leaves none after it.
  config::ContextSettings s;
  s.recent_messages = 1;
  // The pending "爬山" takes 2 of the 8, leaving 6, which is the exact length of "我快到楼下了"; for "马上"
  // 0 is left, so its record is budget_limited.
  s.max_chars = 8;
  auto pack = rig.a->Assemble(rig.ctx, "c1", {}, s, pending);
  ASSERT_TRUE(pack) << pack.error().message();
  ASSERT_EQ(pack->voice.size(), 2u);
  ASSERT_EQ(pack->voice[0].Disposition, "used");
  ASSERT_EQ(pack->voice[1].Disposition, "budget_limited");
  // The second attachment is no longer in the state recorded.
  std::vector<draftstate::MediaDependencyV1> records = pack->voice;
  records[1].StateHash = base::sha256_hex("another state");

  draftstate::Candidate candidate;
  candidate.ConversationID = "c1";
  candidate.Evidence = pack->Recovery;
  candidate.MediaContractVersion = 1;
  candidate.MediaEvidence = records;
  auto as_candidate = rig.a->ValidateCandidateRecovery(rig.ctx, "c1", candidate);
  ASSERT_TRUE(as_candidate) << as_candidate.error().message();
  // A candidate is held to its budget_limited record as well, so the altered second one fails it.
  // The published check passes over that record, since only used ones count there, and the used
  // one still holds.
  EXPECT_FALSE(*as_candidate);
  auto as_published = rig.cert->RecheckPublishedVoice(rig.ctx, "c1", records);
  ASSERT_TRUE(as_published) << as_published.error().message();
  EXPECT_TRUE(*as_published);
  // Unchanged, the candidate holds.
  candidate.MediaEvidence = pack->voice;
  auto unchanged = rig.a->ValidateCandidateRecovery(rig.ctx, "c1", candidate);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_TRUE(*unchanged);
  rig.data.BalancedSnapshots();
}

}  // namespace
}  // namespace quornell::contextpack
