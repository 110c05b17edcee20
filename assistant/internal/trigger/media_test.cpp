// Voice and media drafts: coverage keys, saving and completing media replies with read-back, the
// published media drafts kept in memory, their re-check and their removal by policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "assistant/internal/config/store.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/draftstate/candidate.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/trigger/engine_test_util.h"
#include "assistant/internal/trigger/generation.h"
#include "shared/base/digest.h"

namespace quornell::trigger::testing {
namespace {

// The same id closes `scope_of()`, fills the StoreID of the voice record and is used for the
// scripted answer in `Start`, so all three must change together.
constexpr const char* kStore = "s1";
// Handed to the engine through `HistoryRoot`. A coverage that a test seeds by key is found only if
// the engine builds its scope from this same root.
constexpr const char* kRoot = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// Outbound use, a cloud tier for direct chats and audio are all on, because a voice message is
// prepared and launched only where the settings let it out. Tests that need audio off change the
// store afterwards.
constexpr const char* kVoiceCloud =
    R"({"defaults":{"directTier":"cloud"},"outboundEnabled":true,"generation":{"quietMillis":5000},)"
    R"("media":{"version":1,"audio":{"enabled":true}}})";

std::string scope_of() { return std::string(kRoot) + "/wechat/" + kStore; }

// The identity, version and content hash match the anchor in `Window`, so the record and the
// window speak of one message. Callers vary single fields from this base to see which of them
// matter.
draftstate::MediaDependencyV1 Voice(std::string disposition = "used") {
  draftstate::MediaDependencyV1 d;
  d.Scope = scope_of();
  d.SourceID = "wechat";
  d.StoreID = kStore;
  d.AccountID = "account-1";
  d.ConversationID = "c1";
  d.MessageIdentityID = "m1";
  d.MessageVersionID = "v1";
  d.MessageContentHash = "h-m1";
  d.EvidenceRevision = 3;
  d.StateHash = std::string(64, 'a');
  d.Disposition = std::move(disposition);
  d.Coverage = "complete";
  return d;
}

// The smallest window: the anchor is also its only message. `at` therefore decides alone whether
// the evidence is later than a candidate's creation time.
draftstate::Evidence Window(base::Time at) {
  draftstate::Evidence e;
  e.Anchor = {"m1", "v1", "h-m1", at, false};
  e.Messages = std::vector<draftstate::Ref>{e.Anchor};
  return e;
}

TEST(CoverageKey, LeavesOutWhatDoesNotChangeTheEvidence) {
  const base::Time at = base::Time::from_unix(1700000000);
  const history::CoverageKey base_key = coverage_key(scope_of(), "c1", Window(at), {Voice()});
  EXPECT_TRUE(base::valid_sha256_hex(base_key.Digest));
  // The message key comes from the anchor alone, while the digest also covers the window and the
  // records.
  EXPECT_EQ(base_key.MessageKey, history::messageKey(Window(at).Anchor));

  struct Case {
    std::string name;
    // Gets both inputs of the key, so one case can change the window, the record or the two
    // together.
    std::function<void(draftstate::Evidence&, draftstate::MediaDependencyV1&)> change;
    bool same_digest;
    bool same_message = true;
  };
  const std::vector<Case> cases = {
      {"another evidence revision", [](auto&, auto& d) { d.EvidenceRevision = 9; }, true},
      {"native image details",
       [](auto&, auto& d) {
         d.NativeImage = draftstate::NativeImageV1{};
         d.NativeImage->Width = 640;
       },
       true},
      {"the state of a record refused by policy",
       [](auto&, auto& d) {
         // Two fields change here, so this case alone can't show that the hash of a refused record
         // is ignored. The comparison after the loop does that with the disposition held equal.
         d.Disposition = "policy_denied";
         d.StateHash = std::string(64, 'b');
       },
       false},  // the disposition itself differs from the base
      {"another state of a used record", [](auto&, auto& d) { d.StateHash = std::string(64, 'b'); }, false},
      {"another window", [](auto& w, auto&) { w.WindowBefore = 1; }, false},
      {"a new version of the anchor",
       [](auto& w, auto&) {
         w.Anchor.VersionID = "v2";
         // `Messages` holds a copy of the anchor, so it is rebuilt after the version changes.
         // Otherwise the window would list v1 while its anchor says v2.
         w.Messages = std::vector<draftstate::Ref>{w.Anchor};
       },
       false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    draftstate::Evidence w = Window(at);
    draftstate::MediaDependencyV1 d = Voice();
    tc.change(w, d);
    const history::CoverageKey k = coverage_key(scope_of(), "c1", w, {d});
    EXPECT_EQ(k.Digest == base_key.Digest, tc.same_digest);
    EXPECT_EQ(k.MessageKey == base_key.MessageKey, tc.same_message);
  }
  // Two records refused by policy that differ only in their state hash give one key.
  draftstate::MediaDependencyV1 a = Voice("policy_denied"), b = Voice("policy_denied");
  // `a` keeps the hash of 64 times 'a' and `b` gets 64 times 'c'. For a used record such a change
  // gives another digest, as the table shows.
  b.StateHash = std::string(64, 'c');
  EXPECT_EQ(coverage_key(scope_of(), "c1", Window(at), {a}).Digest,
            coverage_key(scope_of(), "c1", Window(at), {b}).Digest);
}

// Result of one scripted write: done, refused, or done although an error was reported.
enum class Write { kOk, kRefused, kFailedAfterCommit };

// A refused write and one that failed after its commit give the same error. The caller can't tell
// them apart by status and has to read the row back, which is what the tests on reported errors
// exercise.
base::Status answer(Write w) {
  if (w == Write::kOk) return base::ok();
  return base::fail(base::Error("history: deadline exceeded"));
}

// Keeps candidates and coverages in maps, so a later read sees what a write left behind, and logs
// the writing calls in order. The three `Write` fields script how the media writes end.
class FakeMediaStore : public ActiveStore, public MediaActiveStore {
 public:
  base::Result<std::vector<draftstate::Candidate>> Active(const base::Context&, const std::string& scope,
                                                          const std::string& conv) override {
    std::lock_guard l(mu);
    std::vector<draftstate::Candidate> out;
    for (const auto& [id, m] : candidates) {
      if (m.Candidate.Scope == scope && m.Candidate.ConversationID == conv) out.push_back(m.Candidate);
    }
    return out;
  }
  // An empty candidate id clears the whole map, whatever the conversation. That is enough here
  // because the tests use the single conversation c1.
  base::Status DeleteActive(const base::Context&, const std::string&, const std::string& conv,
                            const std::string& cand) override {
    std::lock_guard l(mu);
    calls.push_back("delete " + conv + "/" + cand);
    if (cand.empty()) {
      candidates.clear();
    } else {
      candidates.erase(cand);
    }
    return base::ok();
  }
  // Only logged, not stored: a voice draft saved by this plain path would show up as a "save ..."
  // call and leave `candidates` empty.
  base::Status SaveActive(const base::Context&, const draftstate::Candidate& c) override {
    std::lock_guard l(mu);
    calls.push_back("save " + c.CandidateID);
    return base::ok();
  }
  base::Result<history::Found<history::MediaCoverage>> ReadCoverage(const base::Context&,
                                                                    const history::CoverageKey& key) override {
    std::lock_guard l(mu);
    auto it = coverages.find(key.Digest);
    // A miss is a successful result holding nothing, distinct from a failed read.
    if (it == coverages.end()) return history::Found<history::MediaCoverage>{};
    return history::Found<history::MediaCoverage>{it->second, true};
  }
  base::Result<history::Found<history::MediaCandidate>> ReadMediaCandidate(const base::Context&,
                                                                          const history::CandidateKey& key) override {
    std::lock_guard l(mu);
    auto it = candidates.find(key.CandidateID);
    if (it == candidates.end()) return history::Found<history::MediaCandidate>{};
    return history::Found<history::MediaCandidate>{it->second, true};
  }
  base::Status SaveMediaReply(const base::Context&, const draftstate::Candidate& c, const std::string&,
                              const std::vector<draftstate::MediaDependencyV1>& deps, const history::MediaCoverage& cov,
                              const std::vector<history::MediaTargetRef>&) override {
    std::lock_guard l(mu);
    // Logged ahead of the evidence check and of the scripted result, so refused attempts can be
    // seen in `calls` too.
    calls.push_back("save_media " + cov.Phase);
    // As the history store: a candidate whose messages are later than the candidate is refused.
    if (!draftstate::validEvidence(c.Evidence, c.CreatedAt)) {
      return base::fail(base::Error("invalid_request"));
    }
    // The candidate and its coverage row, which ReadCoverage reads as well.
    if (save != Write::kRefused) {
      candidates[c.CandidateID] = {c, deps, cov};
      coverages[cov.Key.Digest] = cov;
    }
    return answer(save);
  }
  base::Status FinalizeMediaReplyCoverage(const base::Context&, const history::CandidateKey& key, const std::string&,
                                          const std::string&) override {
    std::lock_guard l(mu);
    calls.push_back("finalize " + key.CandidateID);
    auto it = candidates.find(key.CandidateID);
    // An unknown candidate, or one without a coverage, is left alone, yet the scripted status is
    // still returned. A test must therefore look at the stored phase or at `calls`, not at the
    // status.
    if (finalize != Write::kRefused && it != candidates.end() && it->second.Coverage) {
      it->second.Coverage->Phase = "completed";
      coverages[it->second.Coverage->Digest] = *it->second.Coverage;
    }
    return answer(finalize);
  }
  base::Status CompleteMediaVerdict(const base::Context&, const history::MediaCoverage& cov,
                                    const std::vector<history::MediaTargetRef>& targets) override {
    std::lock_guard l(mu);
    // The text carries verdict, phase and number of targets: a no-reply resting on one voice
    // record logs "complete no_reply completed 1".
    calls.push_back("complete " + cov.Verdict + " " + cov.Phase + " " + std::to_string(targets.size()));
    if (complete != Write::kRefused) coverages[cov.Key.Digest] = cov;
    return answer(complete);
  }
  base::Result<std::vector<history::MediaRecheckTarget>> ListMediaRecheckTargets(const base::Context&,
                                                                                 const std::string&,
                                                                                 const std::string& after,
                                                                                 int64_t limit) override {
    std::lock_guard l(mu);
    listed_after.push_back(after);
    std::vector<history::MediaRecheckTarget> out;
    for (const auto& t : targets) {
      // The bound is exclusive, so passing the last key of a page starts the next page after it.
      // `targets` has to be filled in key order, since nothing sorts it here.
      if (t.Key > after && static_cast<int64_t>(out.size()) < limit) out.push_back(t);
    }
    return out;
  }
  base::Result<std::vector<history::CandidateKey>> MediaCandidatesForSource(const base::Context&,
                                                                            const history::MediaTargetRef&) override {
    // No candidate is tied to any listed target, so the paging test moves the cursor without
    // withdrawing a draft.
    return std::vector<history::CandidateKey>{};
  }

  // Taken by each override. The tests read and set the fields directly between their calls to the
  // engine.
  std::mutex mu;
  std::map<std::string, history::MediaCandidate> candidates;  // by candidate id
  std::map<std::string, history::MediaCoverage> coverages;    // by digest
  std::vector<history::MediaRecheckTarget> targets;
  std::vector<std::string> listed_after;
  std::vector<std::string> calls;
  Write save = Write::kOk, finalize = Write::kOk, complete = Write::kOk;
};

// Accepts every recovery, so a stored candidate isn't turned down here. Only the re-check of
// published voice drafts can be made to fail, through `still_valid`.
class MediaValidator : public RecoveryValidator, public CandidateRecoveryValidator, public PublishedVoiceRechecker {
 public:
  base::Result<bool> ValidateRecovery(const base::Context&, std::string_view, const draftstate::Evidence&) override {
    return true;
  }
  base::Result<bool> ValidateCandidateRecovery(const base::Context&, std::string_view,
                                               const draftstate::Candidate&) override {
    return true;
  }
  base::Result<bool> RecheckPublishedVoice(const base::Context&, std::string_view,
                                           const std::vector<draftstate::MediaDependencyV1>&) override {
    std::lock_guard l(mu);
    return still_valid;
  }
  std::mutex mu;
  bool still_valid = true;
};

class OneVoiceLookup : public PendingLookup {
 public:
  base::Result<std::vector<Pending>> Unanswered(const base::Context&, std::string_view) override {
    // The same message comes back on every lookup, even after it was handled. That no second
    // request follows is thus the engine's doing and not the lookup's.
    return std::vector<Pending>{message};
  }
  base::Result<std::vector<std::string>> RecentDirect(const base::Context&) override {
    return std::vector<std::string>{"c1"};
  }
  Pending message;
};

// Assembles packs resting on one voice record.
class VoiceAssembler : public Forgetter, public PackAssembler {
 public:
  void Forget(std::string_view) override {}
  base::Result<contextpack::Pack> Assemble(const base::Context&, std::string_view, const config::Profile&,
                                           const config::ContextSettings&, const std::vector<Pending>&) override {
    std::lock_guard l(mu);
    ++assembled;
    contextpack::Pack pack;
    pack.Input = contextpack::InputEvidence{};
    // This record and `window` are what the engine's coverage key rests on. Changing `record`
    // between sweeps is how a test makes the evidence change.
    pack.Input->Voice = {record};
    pack.Recovery = window;
    return pack;
  }
  std::mutex mu;
  int assembled = 0;
  draftstate::Evidence window;
  draftstate::MediaDependencyV1 record = Voice();
};

// Answers every run with `verdict`, resting on one voice record.
class VoiceDraft : public DraftGen {
 public:
  draftgen::Result Run(const base::Context&, draftgen::Request req) override {
    std::lock_guard l(mu);
    ++runs;
    // Tells whether the request brought a pack assembled during the preparation, or left the
    // generation to assemble its own.
    prepared = req.Prepared.has_value();
    draftgen::Result r;
    r.Verdict = verdict;
    if (verdict == draftgen::kVerdictReply) r.Text = "voice reply";
    r.Recovery = window;
    r.Input = contextpack::InputEvidence{};
    r.Input->Voice = {record};
    outbound::Entry asked;  // the model was asked: the run's try counts
    asked.ConversationID = "c1";
    asked.Purpose = "generate";
    asked.Result = "accepted";
    r.Outbound = {asked};
    return r;
  }
  std::mutex mu;
  int runs = 0;
  bool prepared = false;
  std::string verdict = std::string(draftgen::kVerdictReply);
  draftstate::Evidence window;
  // Separate from the assembler's record: this one travels with the finished draft, the other
  // decides whether a launch is needed. Changing one leaves the other as it was.
  draftstate::MediaDependencyV1 record = Voice();
};

// Runs a real engine and a real in-memory draft store against the fakes, with one voice message m1
// in chat c1. The clock is the fixture's, so nothing waits for real time.
class MediaTest : public EngineFixture {
 protected:
  void SetUp() override {
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    lookup.message.IdentityID = "m1";
    lookup.message.VersionID = "v1";
    lookup.message.IsVoice = true;
    lookup.message.EventSeq = 1;
    // Ten minutes ago is well beyond the 5000 ms quiet time, and earlier than any candidate
    // created now, as the store's evidence check demands.
    lookup.message.At = clock.now().add(-10min);
    draft.window = Window(lookup.message.At);
    assembler.window = draft.window;
    // Comes last, since the engine may use the message and both windows as soon as it runs.
    Start();
  }
  // The engine holds plain pointers to members of this class, and those are destroyed before the
  // members of the base. It has to be gone first.
  void TearDown() override { engine.reset(); }
  void Customize(EngineDeps& d) override {
    d.Launch = nullptr;
    d.Active = &media;
    d.Recovery = &validator;
    // A raw pointer: whoever replaces `drafts` must reset the engine before and call `Start`
    // after, or the engine keeps using the destroyed store.
    d.Store = drafts.get();
    d.Lookup = &lookup;
    d.Draft = &draft;
    d.Asm = &assembler;
    d.Input = &input;
    // Gives the engine the root that `scope_of()` uses, so keys computed by a test and by the
    // engine agree.
    d.HistoryRoot = [] { return std::string(kRoot); };
    d.Now = [this] { return clock.now(); };
  }
  // Also serves as a restart, since the fakes keep their contents. An assertion failing in here
  // returns from this helper only, and the calling test goes on.
  void Start() {
    engine.reset();
    Build(kVoiceCloud);
    source.Push(Answer(kStore, 10, 10));
    Cursor cursor;
    ASSERT_FALSE(engine->Step(base::Context::background(), cursor, 1500));
  }
  // Reads the in-memory store, not the saved candidates, so a draft can be listed here although
  // its save was refused.
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    for (const drafts::Draft& d : drafts->List("c1").drafts) out.push_back(d.Text);
    return out;
  }
  // True once the progress record of c1 lists a message. No records at all, or no entry for the
  // chat, counts as not handled.
  bool Handled() {
    const ProgressSnapshot p = engine->ProgressCopy();
    return p.Records && p.Records->contains("c1") && !p.Records->at("c1").Messages.empty();
  }

  // Certified input, as the data service offers it: the sweep looks at a media chat with a draft shown too.
  dataplanectl::InputGate input{{}, {}};
  FakeMediaStore media;
  VoiceAssembler assembler;
  MediaValidator validator;
  OneVoiceLookup lookup;
  VoiceDraft draft;
  std::unique_ptr<drafts::Store> drafts;
};

TEST_F(MediaTest, VoiceReplyIsSavedPreparedThenCompleted) {
  struct Case {
    std::string name;
    Write save, finalize;
    bool handled;
    std::chrono::nanoseconds sent = -10min;  // when the voice message was sent, from now
    bool saved = true;                       // a candidate is stored
  };
  // A message is handled when its write really took effect, whatever status came back. Only the
  // two refusals leave it open, although the draft is shown in both.
  const std::vector<Case> cases = {
      {"both written", Write::kOk, Write::kOk, true},
      {"saved although the save reported an error", Write::kFailedAfterCommit, Write::kOk, true},
      {"save refused", Write::kRefused, Write::kOk, false, -10min, false},
      {"completed although the completion reported an error", Write::kOk, Write::kFailedAfterCommit, true},
      {"completion refused", Write::kOk, Write::kRefused, false},
      // The clock stepped back two hours: no candidate can hold the message, yet it is handled.
      {"a voice message stamped ahead of the clock", Write::kOk, Write::kOk, true, 2h, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Goes before the stores are cleared and replaced, so that no engine works on them meanwhile.
    engine.reset();
    media.candidates.clear();
    media.coverages.clear();
    media.calls.clear();
    media.save = tc.save;
    media.finalize = tc.finalize;
    // Computed anew for each case because handled cases move the clock on by 31 minutes. With `2h`
    // the message lies ahead of any candidate created now.
    lookup.message.At = clock.now().add(tc.sent);
    draft.window = Window(lookup.message.At);
    // Both fakes must describe the same window: one is used for the coverage key, the other for
    // the candidate's evidence.
    assembler.window = draft.window;
    draft.runs = 0;
    // An empty store, so the draft published by the previous case can't satisfy the check below.
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    Start();
    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    EXPECT_EQ(Published(), (std::vector<std::string>{"voice reply"}));  // published either way
    EXPECT_EQ(Handled(), tc.handled);
    if (tc.handled) {  // its retry falls due and finds it handled: no second request
      clock.advance(31min);
      ASSERT_TRUE(engine->Sweep(base::Context::background()));
      EXPECT_EQ(draft.runs, 1);
    }
    // Leaves just the message ahead of the clock for the other branch: there the save isn't even
    // tried, whereas a refused save is logged before it fails.
    if (tc.saved || tc.save == Write::kRefused) {
      ASSERT_GE(media.calls.size(), 1u);
      EXPECT_EQ(media.calls[0], "save_media prepared");
    } else {
      // `calls[0]` is evaluated only when the check fails, and then the list has an entry.
      EXPECT_TRUE(media.calls.empty()) << media.calls[0];
    }
    if (tc.saved) {
      ASSERT_EQ(media.candidates.size(), 1u);
      const history::MediaCandidate& m = media.candidates.begin()->second;
      // The candidate must state its one dependency consistently: contract version 1, a count of 1
      // and one evidence entry, with the coverage pointing back to its id.
      EXPECT_EQ(m.Candidate.MediaContractVersion, 1);
      EXPECT_EQ(m.Candidate.MediaDependencyCount, 1);
      EXPECT_EQ(m.Candidate.MediaEvidence.size(), 1u);
      EXPECT_EQ(m.Coverage->CandidateKey->CandidateID, m.Candidate.CandidateID);
    }
  }
}

TEST_F(MediaTest, CompletedCoverageStopsLaunchesWhileTheEvidenceHolds) {
  history::MediaCoverage done;
  // Built from the assembler's own window and record, so the engine arrives at the same digest.
  // Only the coverage is seeded: there is no candidate that could be restored instead.
  done.Key = coverage_key(scope_of(), "c1", assembler.window, {assembler.record});
  done.Phase = "completed";
  done.Verdict = "no_reply";
  media.coverages[done.Key.Digest] = done;
  // A later revision of the same evidence still counts as answered.
  assembler.record.EvidenceRevision = 7;
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  // The pack is assembled even so, since its records are needed to compute the key. The completed
  // coverage then ends the preparation before a launch.
  EXPECT_EQ(assembler.assembled, 1);
  EXPECT_EQ(draft.runs, 0);

  // Changed evidence is drafted, with the pack prepared ahead of the launch.
  assembler.record.StateHash = std::string(64, 'd');
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_EQ(assembler.assembled, 2);
  EXPECT_EQ(draft.runs, 1);
  EXPECT_TRUE(draft.prepared);
}

TEST_F(MediaTest, NoReplyVerdictCompletesTheCoverage) {
  struct Case {
    std::string name;
    Write complete;
    bool handled;
  };
  const std::vector<Case> cases = {
      {"written", Write::kOk, true},
      {"written although an error was reported", Write::kFailedAfterCommit, true},
      {"refused", Write::kRefused, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    engine.reset();
    // A completed row left by the previous case would answer the message before the model is
    // asked, and no call would be logged.
    media.coverages.clear();
    media.calls.clear();
    media.complete = tc.complete;
    draft.verdict = std::string(draftgen::kVerdictNoReply);
    Start();
    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    EXPECT_TRUE(Published().empty());
    // A single write does it: with no candidate to save, the verdict goes straight to "completed"
    // instead of passing through "prepared".
    EXPECT_EQ(media.calls, (std::vector<std::string>{"complete no_reply completed 1"}));
    EXPECT_EQ(Handled(), tc.handled);
  }
}

TEST_F(MediaTest, HandledVoiceMessageIsDraftedAgainWhenItsEvidenceChanges) {
  draft.verdict = std::string(draftgen::kVerdictNoReply);
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  ASSERT_TRUE(Handled());
  ASSERT_EQ(draft.runs, 1);
  // The same evidence: answered already.
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_EQ(draft.runs, 1);
  // A better transcript, once the automatic try's spacing has passed: the handled message is drafted again.
  assembler.record.StateHash = std::string(64, 'e');
  clock.advance(30min);
  draft.verdict = std::string(draftgen::kVerdictReply);
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_EQ(draft.runs, 2);
  EXPECT_EQ(Published(), (std::vector<std::string>{"voice reply"}));
}

TEST_F(MediaTest, SwitchingAudioOffRemovesPublishedVoiceDraftsAtOnce) {
  struct Case {
    std::string disposition;
    bool stays;
  };
  // The disposition is set on the generation's record, while the assembler's stays "used". What
  // decides is therefore the record the draft was made from.
  for (const Case& tc : std::vector<Case>{{"used", false}, {"omitted", true}}) {
    SCOPED_TRACE(tc.disposition);
    engine.reset();
    media.candidates.clear();
    media.coverages.clear();
    draft.record = Voice(tc.disposition);
    drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
    Start();
    ASSERT_TRUE(engine->Sweep(base::Context::background()));
    ASSERT_EQ(Published(), (std::vector<std::string>{"voice reply"}));
    ASSERT_TRUE(store->Update([](config::Config& c) {
                       c.media.audio = false;
                       return base::ok();
                     })
                    .status);
    // No sweep runs between this call and the check, so the removal has to happen within the call
    // itself.
    engine->ConfigChanged();
    // A used record means the draft rests on the audio and must go, one that was omitted lets it
    // stay.
    EXPECT_EQ(Published().empty(), !tc.stays);
    // The sweep is not asked to draft again here: a later pass does.
    ASSERT_TRUE(store->Update([](config::Config& c) {
                       c.media.audio = true;
                       return base::ok();
                     })
                    .status);
  }
}

TEST_F(MediaTest, RecheckPagesThroughTargetsAndWithdrawsChangedDrafts) {
  for (int i = 1; i <= 20; ++i) {
    history::MediaRecheckTarget t;
    // The zero keeps text order equal to number order: "k2" would sort after "k10", but "k02"
    // sorts before it. The keys run from k01 to k20.
    t.Key = (i < 10 ? "k0" : "k") + std::to_string(i);
    t.Ref.Scope = scope_of();
    media.targets.push_back(t);
  }
  // A full page of 16 keeps the cursor after its last key; the next, shorter page clears it.
  EXPECT_FALSE(engine->RecheckVoiceDrafts(base::Context::background()));
  // Lists k17 to k20, four entries, and reports the end of the list. The call after it starts over
  // from the empty key and meets a full page again.
  EXPECT_TRUE(engine->RecheckVoiceDrafts(base::Context::background()));
  EXPECT_FALSE(engine->RecheckVoiceDrafts(base::Context::background()));
  EXPECT_EQ(media.listed_after, (std::vector<std::string>{"", "k16", ""}));

  // A published voice draft whose evidence changed is withdrawn with its candidate.
  media.targets.clear();
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  ASSERT_EQ(Published(), (std::vector<std::string>{"voice reply"}));
  // Taken while the draft is still listed, because the withdrawal removes the entry that holds the
  // id.
  const std::string candidate = drafts->List("c1").drafts.at(0).CandidateID;
  // The control run: with valid evidence the re-check must leave the draft in place, so the later
  // removal is due to `still_valid` alone.
  validator.still_valid = true;
  EXPECT_TRUE(engine->RecheckVoiceDrafts(base::Context::background()));
  EXPECT_EQ(Published().size(), 1u);
  validator.still_valid = false;
  EXPECT_TRUE(engine->RecheckVoiceDrafts(base::Context::background()));
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(media.calls.back(), "delete c1/" + candidate);
}

TEST_F(MediaTest, RestoreCompletesAMediaReplyLeftPrepared) {
  // Saved and published, but the service stopped before the coverage was completed.
  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  engine.reset();
  ASSERT_EQ(media.candidates.size(), 1u);
  // Turns the stored candidate back to the state between save and completion. Its text and
  // dependencies stay as the first run wrote them.
  media.candidates.begin()->second.Coverage->Phase = "prepared";
  media.calls.clear();
  // Published drafts live in memory only, so a restart begins with none. The draft seen below must
  // come from the stored candidate.
  drafts = std::make_unique<drafts::Store>(std::chrono::hours(24 * 365), [this] { return clock.now(); });
  Start();

  ASSERT_TRUE(engine->Sweep(base::Context::background()));
  EXPECT_EQ(Published(), (std::vector<std::string>{"voice reply"}));
  const std::string candidate = media.candidates.begin()->first;
  // No "save_media" precedes it: the preparation restores stored drafts first and launches nothing
  // once that succeeded, so the reply is completed without being drafted anew.
  EXPECT_EQ(media.calls, (std::vector<std::string>{"finalize " + candidate}));
  EXPECT_EQ(media.candidates.begin()->second.Coverage->Phase, "completed");
}

}  // namespace
}  // namespace quornell::trigger::testing
