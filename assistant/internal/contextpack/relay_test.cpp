// The relay of the agent's reads: certification first, fixed error envelopes, the tool list, and the
// message projection that keeps only what may reach the agent.
#include <gtest/gtest.h>

#include <map>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/agent_reads.h"
#include "assistant/internal/contextpack/assembler.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/media_evidence.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::contextpack {
namespace {

using OJson = nlohmann::ordered_json;

// Each call fails with ErrInputPending, so whatever the relay works on has to come from the
// payloads, the pack and the gate that the tests set up.
struct NoCalls final : ToolCaller {
  base::Result<Json> Tool(const base::Context&, std::string_view, const Json&) override {
    return base::fail(ErrInputPending);
  }
};

// One certified conversation, c1 of account acct in store A, with an assembler and a pack that
// agree about it. No configuration store is set here, which is why the tests on this fixture
// expect audio to be withheld.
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
    // The options carry raw pointers to fixture members. The constructor body runs after all
    // members are built, so both addresses are already usable here.
    AssemblerOptions o;
    o.caller = &caller;
    o.input = &gate;
    assembler = std::make_unique<Assembler>(o);
    InputEvidence ev;
    ev.StoreID = "A";
    ev.AccountID = "acct";
    ev.ConversationID = "c1";
    ev.TargetKind = "direct";
    // The pack gets its own copy of the certificate, while the gate reads cert itself. A test can
    // therefore spoil one without touching the other.
    ev.voiceCertificate = cert;
    pack.Input = ev;
  }

  // Builds an upstream message row. For "m1" the version id becomes "m1-v1", and every row gets
  // the same content hash of 64 'a' characters unless the test replaces it.
  static OJson Item(const char* id, const char* kind, std::string text, OJson extra = OJson::object()) {
    OJson it = {{"ref", {{"messageIdentityId", id}, {"messageVersionId", std::string(id) + "-v1"},
                         {"contentHash", std::string("sha256:") + std::string(64, 'a')}}},
                {"conversationId", "c1"},
                {"conversationKind", "direct"},
                {"sentAt", "2024-01-01T10:00:00Z"},
                {"messageKind", kind},
                {"text", std::move(text)},
                {"sender", {{"senderId", "u1"}, {"senderName", "Alice"}}}};
    // A key already in the row is overwritten, and a new one is appended at the end because the
    // JSON type keeps insertion order.
    for (auto& [k, v] : extra.items()) it[k] = v;
    return it;
  }

  // Wraps data in a successful upstream envelope. The head commit 5 equals the certificate's
  // message_commit, so the read is level with what was certified.
  static ToolRead Read(std::string name, OJson data, OJson args = OJson::object()) {
    ToolRead r;
    r.Name = std::move(name);
    r.Args = std::move(args);
    r.Payload = {{"ok", true}, {"meta", {{"messageHeadCommitSeq", 5}, {"truncated", false}}}, {"data", std::move(data)}};
    return r;
  }

  // Uses the fixture's one pack for each read, so what an earlier read released still counts when
  // a later one asks for it by reference.
  base::Result<ToolRead> Relayed(const ToolRead& r) {
    return assembler->RelayAgentRead(base::Context::background(), pack, r);
  }

  // Turns a relay result into a word that a table can compare. The empty string covers a read
  // relayed as an error envelope too, since that is still a value; an error other than the two
  // known ones gives its own message, so a mismatch explains itself.
  static std::string Verdict(const base::Result<ToolRead>& got) {
    if (got) return "";
    if (base::is(got.error(), ErrInputRejected)) return "rejected";
    if (base::is(got.error(), ErrInputPending)) return "pending";
    return got.error().message();
  }

  dataplanectl::ConversationInput cert;
  // The first callback certifies c1 alone and answers any other conversation as pending. It reads
  // cert through this at call time, so a later change to cert is seen. The second names store A,
  // matching cert.store_id.
  dataplanectl::InputGate gate{[this](const base::Context&, std::string_view, std::string_view conv)
                                   -> base::Result<dataplanectl::ConversationInput> {
                                 if (conv != "c1") return base::fail(ErrInputPending);
                                 return cert;
                               },
                               [] { return std::string("A"); }};
  NoCalls caller;
  // Declared after cert, gate and caller so that it is destroyed before them, because it was given
  // pointers to the gate and the caller. Keep this order.
  std::unique_ptr<Assembler> assembler;
  Pack pack;
};

// Separates the two ways a read can go wrong: an upstream failure is relayed as a value holding an
// error envelope, while a read that breaks the relay's own rules yields an error and no payload.
TEST_F(Relay, ErrorsToolsAndLimits) {
  // An upstream failure whose message is recognisable, so the check on the fixed wording below
  // would notice if it were passed on.
  auto failed = [](const char* code) {
    ToolRead r;
    r.Name = "search_messages";
    r.Args = OJson::object();
    r.Payload = {{"ok", false}, {"error", {{"code", code}, {"message", "raw upstream text"}}}};
    return r;
  };
  // Everything but the "ok" flag is in place, so the missing flag is what makes the envelope
  // malformed.
  ToolRead malformed = Read("search_messages", OJson::object());
  malformed.Payload.erase("ok");
  struct Case {
    const char* name;
    ToolRead read;
    std::string want;       // "" relayed, else the error
    std::string code;       // the error envelope's code, when relayed as one
  };
  // The failures split in two: a tool that is not offered is rejected, while an envelope,
  // conversation, identity or size that cannot be accepted is pending. The oversized message is
  // not shortened to fit; the whole read fails.
  const std::vector<Case> cases = {
      {"a known upstream code passes", failed("not_visible"), "", "not_visible"},
      {"any other code is masked", failed("disk_on_fire"), "", "upstream_unavailable"},
      {"a tool outside the eight", Read("delete_messages", {{"items", OJson::array({Item("m1", "text", "hi")})}}),
       "rejected", ""},
      {"a malformed envelope", malformed, "pending", ""},
      {"a read of an uncertified conversation",
       Read("search_messages", {{"items", OJson::array({[] {
                                   // The row is otherwise valid, so the conversation id is the one
                                   // thing wrong. The gate's callback answers c9 with
                                   // ErrInputPending.
                                   OJson it = Item("m1", "text", "hi");
                                   it["conversationId"] = "c9";
                                   return it;
                                 }()})}}),
       "pending", ""},
      {"a message item without its identity",
       Read("search_messages", {{"items", OJson::array({[] {
                                   // The identity is present but empty, which has to count the
                                   // same as having none.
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
    // The envelope checks need a value to read and an expected code; cases that want an error end
    // with the verdict.
    if (!got || c.code.empty()) continue;
    EXPECT_EQ(got->SafePayload["ok"], false);
    EXPECT_EQ(got->SafePayload["error"]["code"], c.code);
    // The wording is the same for the code that passes and for the masked one, so "raw upstream
    // text" reaches the agent in neither case.
    EXPECT_EQ(got->SafePayload["error"]["message"], "The requested media evidence is unavailable to this request.");
    EXPECT_TRUE(got->Voice.empty());
  }
}

TEST_F(Relay, MessageProjectionKeepsOnlyWhatMayBeShown) {
  // One row of each kind, with things that must not get through: an internal sort field, a file
  // name given twice, and a transcript stored on the message itself.
  const OJson items = OJson::array({
      Item("m1", "text", "see you at noon", {{"matchedFields", {"body"}}, {"sortSeq", 7}}),
      Item("m2", "file", "", {{"title", "salary-2024.pdf"}, {"fileName", "salary-2024.pdf"}}),
      Item("m3", "image", ""),
      Item("m4", "voice", "", {{"voiceTranscript", "stored transcript"}}),
  });
  // Without a query every item stays; the file's title and the voice's stored transcript never do.
  auto all = Relayed(Read("search_messages", {{"items", items}}));
  ASSERT_TRUE(all) << all.error().message();
  // Searching the whole serialised payload catches a leak in any field, not just in those where
  // the value is expected.
  const std::string text = all->SafePayload.dump();
  for (const char* hidden : {"salary-2024.pdf", "stored transcript", "sortSeq"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  const OJson& rows = all->SafePayload["data"]["items"];
  // This has to stop the test on a mismatch, since indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["text"], "see you at noon");
  // The upstream field name "body" is not passed on; the projection uses its own name,
  // "message_text", for a match in the text.
  EXPECT_EQ(rows[0]["matchedFields"], OJson::array({"message_text"}));
  EXPECT_EQ(rows[0]["snippet"], "see you at noon");
  // The file row came in with an empty text and goes out with null, so the key stays present but
  // claims no content.
  EXPECT_TRUE(rows[1]["text"].is_null());
  EXPECT_EQ(rows[2]["displayKind"], "image");
  // No configuration store: audio may not go out.
  EXPECT_EQ(rows[3]["media"], (OJson{{"originKind", "voice"}, {"contentState", "policy_denied"}}));
  EXPECT_EQ(all->SafePayload["meta"]["messageHeadCommitSeq"], 5);

  // A query drops what matched nothing that may be shown.
  auto queried = Relayed(Read("search_messages", {{"items", items}}, {{"query", "noon"}}));
  ASSERT_TRUE(queried) << queried.error().message();
  const OJson& data = queried->SafePayload["data"];
  // Of the four rows, just m1 has "noon" in its text, so the other three go.
  ASSERT_EQ(data["items"].size(), 1u);
  EXPECT_EQ(data["items"][0]["ref"]["messageIdentityId"], "m1");
  // The agent is told that the page was thinned after the source returned it, both in the
  // visibility block and in the ranking scope. Otherwise one row would look like the source's full
  // answer.
  EXPECT_EQ(data["visibility"]["sourcePageFiltered"], true);
  EXPECT_EQ(data["rankingScope"], "source_page_filtered");
}

// The same denial as for a plain voice row, but now the upstream read brings the transcript as
// matched evidence, which is a second way for the words to get out.
TEST_F(Relay, VoiceEvidenceNotAllowedOutIsPolicyDenied) {
  // No configuration store: audio may not go out, so the unit is withheld.
  OJson unit = {{"kind", "voice_transcript"}, {"assetKind", "audio"}, {"attachmentRefId", "a1"},
                {"unitIndex", 0},             {"text", "transcribed words"}};
  auto got = Relayed(Read("search_messages",
                          {{"items", OJson::array({Item("m4", "voice", "", {{"matchedEvidence", {unit}}})})}}));
  ASSERT_TRUE(got) << got.error().message();
  const OJson& data = got->SafePayload["data"];
  EXPECT_EQ(data["items"][0]["media"]["contentState"], "policy_denied");
  // The key is left out altogether rather than sent as an empty list; the denial shows in
  // contentState and in policyLimited instead.
  EXPECT_FALSE(data["items"][0].contains("matchedEvidence"));
  EXPECT_EQ(data["visibility"]["policyLimited"], true);
  EXPECT_EQ(got->SafePayload.dump().find("transcribed words"), std::string::npos);
  EXPECT_TRUE(got->Voice.empty());
}

// Covers evidence that a context read names directly. A refusal comes back as an error envelope
// with a media code and without voice records.
TEST_F(Relay, EvidenceByReferenceMustHaveBeenIssued) {
  const OJson anchor = Item("m4", "voice", "")["ref"];
  // The anchor equals the reference of the single row, so the reads differ just in the evidence
  // unit passed in. Passing nullptr gives a JSON null, meaning no evidence.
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
  // The first case expects the reference error although this fixture does not allow audio out
  // either, so for an audio unit the reference verdict comes before the policy one. The video unit
  // is refused by its kind.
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
  // With null evidence and all else in order, the lost flag alone causes the failure. It ends as
  // pending, not as an error envelope.
  bare.Payload["data"].erase("hasMoreAfter");
  EXPECT_EQ(Verdict(Relayed(bare)), "pending");
}

// A voice message with one whole-recording unit of recognised text, under an audio-allowing configuration.
class RelayVoice : public Relay {
 protected:
  // Order matters: the summary is filled before the unit and the item copy from it, and the unit's
  // text is complete before it is hashed and measured.
  RelayVoice() {
    store = std::move(config::Store::Open(dir.file("config.json")).store);
    // Both kinds of evidence are allowed at the start, so a test that needs a denial switches one
    // off through the same store.
    auto r = store->Update([](config::Config& c) {
      c.media.audio = true;
      c.media.image_ocr = true;
      return base::ok();
    });
    EXPECT_TRUE(r.status) << r.status.error().message();
    // The assembler gets a raw pointer and the fixture keeps ownership. An Update made later
    // through store is therefore seen by the same assembler, which the image test relies on.
    assembler->SetConfig(store.get());
    // Builds a predictable scope from source and store: "wechat" and "A" give "root/wechat/A", the
    // value the search test looks for.
    assembler->SetVoiceScope([](std::string_view source, std::string_view st) {
      return "root/" + std::string(source) + "/" + std::string(st);
    });
    // The summary describes the attachment and the unit below is a piece of it. Attachment id,
    // extraction id, definition hash, state hash and coverage are kept equal in both; a test that
    // changes one side has to change the other.
    summary.attachmentRefId = "a1";
    summary.originKind = "voice";
    summary.assetKind = "audio";
    summary.sourceRole = "original";
    summary.extractionId = "x1";
    summary.definitionHash = "sha256:" + std::string(64, 'd');
    summary.contentState = "readable";
    summary.semanticScope = "transcript_only";
    summary.stateHash = "sha256:" + std::string(64, 'e');
    summary.usable = true;
    summary.coverage = AudioCoverage{5000, 2, 2, {}};
    unit.kind = "voice_transcript";
    unit.assetKind = "audio";
    unit.sourceRole = "original";
    unit.originKind = "voice";
    unit.semanticScope = "transcript_only";
    unit.contentState = "readable";
    unit.attachmentRefId = "a1";
    unit.extractionId = "x1";
    unit.extractionDefinitionHash = *summary.definitionHash;
    unit.unitIndex = 0;
    unit.unitKind = "audio_transcript";
    // Each of these characters takes three bytes in UTF-8, so the text is 30 characters but 90
    // bytes. That lets the tests tell a limit in characters from an offset in bytes.
    for (int i = 0; i < 30; ++i) unit.text += "语";
    unit.textHash = "sha256:" + base::sha256_hex(unit.text);
    unit.releasedTextHash = unit.textHash;
    unit.stateHash = summary.stateHash;
    // The same revision as in item.media below, and the one passed to fragment() in the budget
    // test.
    unit.evidenceRevision = 7;
    // The range runs from 0 to 90 and the total is 90, so the unit starts out whole and any cut
    // seen later was made by the release.
    unit.byteStart = 0;
    unit.byteEnd = int64_t(unit.text.size());
    unit.totalBytes = int64_t(unit.text.size());
    unit.audioLocator = EvidenceAudioLocator{"whole_audio", 5000, {}, {}};
    unit.coverage = summary.coverage;
    unit.selected = true;
    unit.usable = true;
    item.messageKind = "voice";
    item.conversationId = "c1";
    item.conversationKind = "direct";
    // This content hash is not the one that the Item() helper writes, so a raw row standing for
    // the same message must have its hash replaced.
    item.ref = {"m4", "m4-v1", "sha256:" + base::sha256_hex("m4")};
    item.fromSelf = false;
    item.sentAt = *base::parse_rfc3339("2024-01-01T10:00:00Z");
    // Takes a copy of the summary, so later edits to the summary member do not reach the item.
    item.media = MessageMedia{1, 7, {summary}, false};
    // The budget is held by shared pointer. Besides the amount left, it is what issued() consults
    // to learn which fragments were released.
    pack.voiceBudget = std::make_shared<VoiceRelease>();
    // Counted in characters: the unit has 30, so it cannot fit unless a test raises this first.
    pack.voiceBudget->left = 10;
    pack.voiceBudget->initialComplete = true;
  }

  // Declared before store, so the directory is removed after the store that keeps its file there
  // has been destroyed.
  testsupport::TempDir dir{"relay-config-"};
  std::unique_ptr<config::Store> store;
  VoiceSummary summary;
  VoiceEvidence unit;
  // The qualification is needed because the base fixture's static Item() function hides the type
  // of that name here.
  contextpack::Item item;
};

// Ten characters of budget against a 30-character unit: the cut falls after character ten, at byte
// 30 of 90, and the record, citation and dependency all have to describe that shorter piece.
TEST_F(RelayVoice, TheBudgetCutsAUnitAndTheCutIsCited) {
  AgentVoice v = assembler->agentVoice({unit}, pack, item);
  ASSERT_EQ(v.Records.size(), 1u);
  const OJson& rec = v.Records[0];
  EXPECT_EQ(base::count_runes(rec["text"].get<std::string>()), 10u);
  EXPECT_EQ(rec["textTruncated"], true);
  EXPECT_EQ(rec["byteStart"], 0);
  EXPECT_EQ(rec["byteEnd"], 30);
  EXPECT_EQ(rec["totalBytes"], 90);
  // The hash covers the ten released characters, not the full unit, so it agrees with the text the
  // agent really holds.
  EXPECT_EQ(rec["releasedTextHash"], "sha256:" + base::sha256_hex(rec["text"].get<std::string>()));
  EXPECT_NE(rec["citationUri"].get<std::string>().find("/unit/0?start=0&end=30&h=sha256:"), std::string::npos);
  EXPECT_TRUE(v.BudgetLimited);
  ASSERT_TRUE(v.Dependency);
  EXPECT_EQ(v.Dependency->Disposition, "used");
  EXPECT_EQ(v.Dependency->Coverage, "partial");
  // The vector comparison makes the order of the limitations part of the expectation.
  EXPECT_EQ(v.Dependency->Limitations, (std::vector<std::string>{"budget_limited", "partial", "truncated"}));
  EXPECT_EQ(pack.voiceBudget->left, 0);
  // What was released is remembered; the spent budget now refuses the same unit asked for again.
  auto summary_now = voiceSummary(item);
  ASSERT_TRUE(summary_now);
  auto f = fragment(unit, 7, *summary_now);
  ASSERT_TRUE(f);
  // The fragment is built from the uncut unit and still counts as issued, so releasing a shortened
  // piece is enough for the unit to be asked for again.
  EXPECT_TRUE(issued(pack.voiceBudget.get(), item, *summary_now, *f));
  AgentVoice again = assembler->agentVoice({unit}, pack, item);
  // With nothing left, the unit is dropped rather than sent with an empty text, and the flag tells
  // the reason.
  EXPECT_TRUE(again.Records.empty());
  EXPECT_TRUE(again.BudgetLimited);
}

TEST_F(RelayVoice, ASearchCarriesTheReleasedEvidenceAndItsRecord) {
  // Enough for the 30-character unit several times over, so neither the search nor the first
  // request by reference is cut.
  pack.voiceBudget->left = 1000;
  OJson raw = Item("m4", "voice", "");
  // The row must carry the same content hash as the fixture's item in place of the helper's fixed
  // one.
  raw["ref"]["contentHash"] = item.ref.contentHash;
  // The fixture's summary in its JSON form, under the same version and revision as item.media.
  raw["media"] = {{"version", 1},
                  {"evidenceRevision", 7},
                  {"items", {{{"attachmentRefId", "a1"}, {"originKind", "voice"}, {"assetKind", "audio"},
                              {"sourceRole", "original"}, {"extractionId", "x1"},
                              {"definitionHash", *summary.definitionHash}, {"contentState", "readable"},
                              {"semanticScope", "transcript_only"}, {"stateHash", summary.stateHash},
                              {"usable", true},
                              {"coverage", {{"durationMs", 5000}, {"processedUnits", 2}, {"totalUnits", 2},
                                            {"omittedRanges", OJson::array()}}}}}}};
  // The JSON twin of the unit member. Its coverage is copied from the media entry above, so the
  // two cannot drift apart.
  OJson ev = {{"kind", "voice_transcript"}, {"assetKind", "audio"}, {"sourceRole", "original"},
                             {"originKind", "voice"}, {"semanticScope", "transcript_only"},
                             {"contentState", "readable"}, {"attachmentRefId", "a1"}, {"extractionId", "x1"},
                             {"extractionDefinitionHash", *summary.definitionHash}, {"unitIndex", 0},
                             {"unitKind", "audio_transcript"}, {"text", unit.text}, {"textHash", unit.textHash},
                             {"releasedTextHash", unit.textHash}, {"stateHash", summary.stateHash},
                             {"evidenceRevision", 7}, {"byteStart", 0}, {"byteEnd", *unit.byteEnd},
                             {"totalBytes", unit.totalBytes},
                             {"audioLocator", {{"kind", "whole_audio"}, {"durationMs", 5000}}},
                             {"coverage", raw["media"]["items"][0]["coverage"]}, {"selected", true},
                             {"usable", true}};
  raw["matchedEvidence"] = OJson::array({ev});
  // The row's own text is empty, so the query can match through the transcript alone. Keeping the
  // row shows that evidence allowed out counts as a match.
  auto got = Relayed(Read("search_messages", {{"items", OJson::array({raw})}}, {{"query", "语"}}));
  ASSERT_TRUE(got) << got.error().message();
  const OJson& row = got->SafePayload["data"]["items"][0];
  // The raw row had no matchedFields, so this value is worked out by the projection.
  EXPECT_EQ(row["matchedFields"], OJson::array({"voice_transcript"}));
  EXPECT_EQ(row["snippet"], unit.text);
  EXPECT_EQ(row["media"]["contentState"], "readable");
  ASSERT_EQ(row["matchedEvidence"].size(), 1u);
  EXPECT_EQ(row["matchedEvidence"][0]["textTruncated"], false);
  ASSERT_EQ(got->Voice.size(), 1u);
  EXPECT_EQ(got->Voice[0].Disposition, "used");
  EXPECT_EQ(got->Voice[0].Scope, "root/wechat/A");

  // The unit the agent was shown may be asked for again by reference, while the budget lasts.
  OJson held = raw;
  // The row no longer brings the unit itself, so the text can come back just through
  // attachmentEvidence.
  held.erase("matchedEvidence");
  // Builds the same read each time. The three outcomes below differ because the pack was changed
  // in between, not because the request was.
  auto by_reference = [&] {
    return Relayed(Read("get_message_context", {{"items", OJson::array({held})},
                                                {"anchor", held["ref"]},
                                                {"hasMoreBefore", false},
                                                {"hasMoreAfter", false},
                                                {"attachmentEvidence", ev}}));
  };
  auto again = by_reference();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->SafePayload["data"]["attachmentEvidence"]["text"], unit.text);
  EXPECT_EQ(again->Voice.size(), 1u);
  // The unit is still known as issued, so the refusal has to name the budget and not the
  // reference.
  pack.voiceBudget->left = 0;
  auto spent = by_reference();
  ASSERT_TRUE(spent) << spent.error().message();
  EXPECT_EQ(spent->SafePayload["error"]["code"], "media_budget_exhausted");
  EXPECT_TRUE(spent->Voice.empty());
  // Issued, allowed and within budget, but the message's evidence no longer ties to the draft's certified
  // input (its certificate names no account): the unit's context is stale, and no record goes with it.
  pack.voiceBudget->left = 1000;
  // Changes the pack's copy alone. The gate still certifies c1 from cert, so the read passes
  // certification and fails later, at the evidence.
  pack.Input->voiceCertificate.account_id.clear();
  auto stale = by_reference();
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_EQ(stale->SafePayload["error"]["code"], "media_context_stale");
  EXPECT_TRUE(stale->Voice.empty());
  // A refused unit costs nothing: the budget is the same as before the read.
  EXPECT_EQ(pack.voiceBudget->left, 1000);
}

// The release path for voice also serves image text. A unit passed twice must give one record and
// one cited fragment.
TEST_F(RelayVoice, ImageLinesAreReleasedOncePerUnitIndex) {
  pack.voiceBudget->left = 1000;
  VoiceSummary s = summary;
  s.originKind = "image";
  s.assetKind = "image";
  s.semanticScope = "text_only";
  // Audio coverage is removed and image coverage set in its place, here and on the line below, so
  // both describe an image and nothing else.
  s.coverage.reset();
  s.imageCoverage = ImageCoverage{2, 800, 600, 1, "ocr-1"};
  s.completeness = "complete";
  s.limitations = std::vector<std::string>{"text_only"};
  // The text stays as it was, so the copied hashes and byte range still fit it.
  VoiceEvidence line = unit;
  line.kind = "image_ocr";
  line.assetKind = "image";
  line.originKind = "image";
  line.semanticScope = "text_only";
  line.unitKind = "ocr_line";
  line.audioLocator = {};
  line.coverage.reset();
  line.imageCoverage = s.imageCoverage;
  line.imageLocator = draftstate::ImageLocatorV1{std::vector<int64_t>{0, 0, 1000, 0, 1000, 1000, 0, 1000}, 1, {}, ""};
  line.limitations = s.limitations;
  contextpack::Item image = item;
  image.messageKind = "image";
  image.media = MessageMedia{1, 7, {s}, false};
  struct Case {
    const char* name;
    std::string role;
    std::string completeness;
    std::vector<std::string> limitations;
  };
  const Case cases[] = {
      {"one line of two recognised", "original", "complete", {"partial"}},
      {"a partial preview", "preview", "partial", {"partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is shared by all passes, so role and completeness are set anew each time. The
    // limitations are replaced for the preview alone and would stay in place for a later case, so
    // the original has to come first.
    image.media->items[0].sourceRole = c.role;
    image.media->items[0].completeness = c.completeness;
    if (c.role == "preview") image.media->items[0].limitations = std::vector<std::string>{"text_only", "preview"};
    VoiceEvidence l = line;
    l.sourceRole = c.role;
    l.limitations = image.media->items[0].limitations;
    AgentVoice v = assembler->agentVoice({l, l}, pack, image);
    ASSERT_EQ(v.Records.size(), 1u);
    const OJson& rec = v.Records[0];
    EXPECT_EQ(rec["kind"], "image_ocr");
    EXPECT_EQ(rec["sourceRole"], c.role);
    EXPECT_EQ(rec["imageCoverage"]["imageWidth"], 800);
    EXPECT_FALSE(rec["imageLocator"].is_null());
    ASSERT_TRUE(v.Dependency);
    EXPECT_EQ(v.Dependency->AssetKind, "image");
    EXPECT_EQ(v.Dependency->SourceRole, c.role);
    ASSERT_TRUE(v.Dependency->Fragments);
    EXPECT_EQ(v.Dependency->Fragments->size(), 1u);
    // The dependency is partial even when the summary says complete, and the summary's own
    // "text_only" and "preview" do not appear in this list.
    EXPECT_EQ(v.Dependency->Limitations, c.limitations);
  }
  // Image text may not go out for this conversation: nothing, policy-denied.
  ASSERT_TRUE(store->Update([](config::Config& c) {
                     c.media.image_ocr = false;
                     return base::ok();
                   }).status);
  AgentVoice denied = assembler->agentVoice({line}, pack, image);
  EXPECT_TRUE(denied.Records.empty());
  EXPECT_TRUE(denied.PolicyDenied);
}

// The semantic form serves to compare two payloads as the agent would see them, so a difference in
// something withheld must not make them unequal.
TEST(AgentMessageSemantic, IgnoresWhatTheAgentNeverSaw) {
  // The two voice payloads share kind and sender id but differ in raw text, media and sender name,
  // and none of these may count.
  const OJson a = {{"items", {{{"messageKind", "voice"}, {"text", "raw"}, {"media", {{"v", 1}}},
                               {"sender", {{"senderId", "u"}, {"senderName", "A"}}}}}}};
  const OJson b = {{"items", {{{"messageKind", "voice"}, {"text", "other"}, {"media", {{"v", 2}}},
                               {"sender", {{"senderId", "u"}, {"senderName", "B"}}}}}}};
  EXPECT_EQ(agentMessageSemantic(a), agentMessageSemantic(b));
  // For a text message the text is what the agent reads, so here the same kind of difference must
  // show.
  const OJson t1 = {{"items", {{{"messageKind", "text"}, {"text", "one"}}}}};
  const OJson t2 = {{"items", {{{"messageKind", "text"}, {"text", "two"}}}}};
  EXPECT_NE(agentMessageSemantic(t1), agentMessageSemantic(t2));
}

}  // namespace
}  // namespace quornell::contextpack
