// Voice and media drafts: the coverage of media messages, saving and completing media replies, and the
// published media drafts the engine keeps in memory, re-checks on every sweep pass and drops by policy.
#include <algorithm>

#include "assistant/internal/config/store.h"
#include "assistant/internal/contextpack/errors.h"
#include "assistant/internal/contextpack/pack_ops.h"
#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/media.h"
#include "assistant/internal/trigger/generation.h"
#include "assistant/internal/trigger/locked.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

// Applies to each store call or recheck separately. A save followed by its read-back can therefore
// take ten seconds, unless the parent context ends sooner.
constexpr auto kMediaDeadline = 5s;
// The most targets one recheck pass takes from the store. A page of this size is read as a sign
// that more may follow.
constexpr int64_t kRecheckPage = 16;

bool used(const draftstate::MediaDependencyV1& d) { return d.Disposition == "used"; }

bool same_key(const history::CoverageKey& a, const history::CoverageKey& b) {
  return a.Scope == b.Scope && a.ConversationID == b.ConversationID && a.MessageKey == b.MessageKey &&
         a.Digest == b.Digest;
}

std::string deps_form(const std::vector<draftstate::MediaDependencyV1>& deps) {
  return draftstate::Encode(draftstate::Dependencies(deps));
}


}  // namespace

// The digest is a SHA-256 over canonical JSON of the window and the dependencies, so equal
// evidence gives an equal key across runs. Changing what goes into it makes coverage saved earlier
// impossible to find.
history::CoverageKey coverage_key(const std::string& scope, const std::string& conversation_id,
                                  const draftstate::Evidence& window,
                                  const std::vector<draftstate::MediaDependencyV1>& records) {
  history::CoverageKey key;
  key.Scope = scope;
  key.ConversationID = conversation_id;
  // An incomplete anchor leaves MessageKey empty, and MediaResult will not reuse such a key.
  if (!window.Anchor.IdentityID.empty() && !window.Anchor.VersionID.empty()) {
    key.MessageKey = history::messageKey(window.Anchor);
  }
  std::vector<draftstate::MediaDependencyV1> normal = records;
  // Fields that may differ while the evidence counts as the same are cleared, on a copy so that
  // the caller's records stay whole. Records that differ only in EvidenceRevision, say 3 and 7,
  // both become 0 and give one digest.
  for (draftstate::MediaDependencyV1& d : normal) {
    d.EvidenceRevision = 0;
    d.NativeImage.reset();
    if (d.Disposition == "policy_denied") d.StateHash.clear();
  }
  base::Json rec = base::Json::object();
  rec["Window"] = draftstate::ToJSON(window);
  rec["Voice"] = draftstate::ToJSON(draftstate::Dependencies(std::move(normal)));
  key.Digest = base::sha256_hex(base::write_canonical(rec));
  return key;
}

// Keeps the first record for each target key in the order met: keys a, b, a give a, b. The search
// is linear, so the cost grows with the square of the number of distinct targets.
std::vector<history::MediaTargetRef> voice_targets(const std::vector<draftstate::MediaDependencyV1>& records) {
  std::vector<history::MediaTargetRef> out;
  std::vector<std::string> seen;
  for (const draftstate::MediaDependencyV1& d : records) {
    history::MediaTargetRef ref = history::refOf(d);
    std::string key = history::targetKey(ref);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(ref));
  }
  return out;
}

// Builds the coverage in memory and saves nothing. The phase starts as "completed", which suits
// CompleteVoiceVerdict; PersistVoiceReply sets it back to "prepared" for a reply that still has to
// be finalized.
std::optional<history::MediaCoverage> ReplyEngine::MediaResult(const std::string& scope, const std::string& id,
                                                               const std::string& token,
                                                               const std::string& request_id,
                                                               const draftgen::Result& r,
                                                               const std::optional<history::CoverageKey>& prepared) {
  if (!r.Input || r.Input->Voice.empty()) return std::nullopt;
  history::MediaCoverage c;
  // Reusing the prepared key files the result under the key PrepareVoice looked up, so a later
  // preparation of the same evidence can find it.
  c.Key = prepared && !prepared->MessageKey.empty() ? *prepared : coverage_key(scope, id, r.Recovery, r.Input->Voice);
  c.Digest = c.Key.Digest;
  c.Phase = "completed";
  c.Verdict = r.Verdict;
  c.RecoverySaveToken = token;
  // The read-backs compare this id to tell this run's record from one another run saved under the
  // same key.
  c.RequestID = request_id.empty() ? new_history_id() : request_id;
  c.Window = r.Recovery;
  c.Dependencies = r.Input->Voice;
  return c;
}

// First of two steps: this saves the candidate with its coverage as "prepared", and
// FinalizeVoiceReply later marks it "completed". It also fills in coverage.CandidateKey, without
// which the second step refuses to run. True means handled, which is not the same as saved.
bool ReplyEngine::PersistVoiceReply(const base::Context& ctx, const std::string& fingerprint, const drafts::Draft& d,
                                    history::MediaCoverage& coverage) {
  MediaActiveStore* media = MediaStore();
  const std::string& scope = coverage.Key.Scope;
  if (!media || !KeepsScope(scope) || !coverage.Window.Messages ||
      coverage.Window.Messages->empty()) {
    return false;
  }
  // Handled without a candidate, as a text reply; nothing is saved, so nothing is completed after it, and
  // the run spends the messages' retries in place of the completed coverage a later preparation looks for.
  if (AheadOfClock(d, coverage.Window)) return true;
  if (FlushActiveRevocation()) return false;
  // The token is fetched again and compared with the one the coverage was built with; if it has
  // changed since, the reply is not saved.
  const auto token = RecoverySaveToken(scope);
  if (!token || *token != coverage.RecoverySaveToken) return false;
  coverage.CandidateKey = history::CandidateKey{scope, d.ConversationID, d.CandidateID};
  coverage.Phase = "prepared";
  draftstate::Candidate c = ActiveCandidate(scope, fingerprint, coverage.RecoverySaveToken, d, coverage.Window);
  // The count, digest and evidence have to describe the same list that is passed to the save as
  // its dependencies, so all are taken from coverage.Dependencies.
  c.MediaContractVersion = 1;
  c.MediaDependencyCount = static_cast<int64_t>(coverage.Dependencies.size());
  c.MediaDependencyDigest = draftstate::VoiceDependencyDigest(coverage.Dependencies);
  c.MediaEvidence = coverage.Dependencies;
  {
    const base::Context save = ctx.with_timeout(*clock_, kMediaDeadline);
    const base::Status st = media->SaveMediaReply(save, c, coverage.RecoverySaveToken, coverage.Dependencies,
                                                  coverage, voice_targets(coverage.Dependencies));
    save.cancel();
    if (st) return true;
  }
  // The save may have landed even though it reported an error: read it back.
  const base::Context read = ctx.with_timeout(*clock_, kMediaDeadline);
  const auto back = media->ReadMediaCandidate(read, *coverage.CandidateKey);
  read.cancel();
  // Finding a candidate under the key is not enough: request, phase, text, times, config hash,
  // token and dependencies must all match what was sent. The same text under another RequestID is
  // someone else's save and counts as a failure here.
  const bool done = back && back->found && back->value.Coverage && same_key(back->value.Coverage->Key, coverage.Key) &&
                    back->value.Coverage->RequestID == coverage.RequestID && back->value.Coverage->Phase == "prepared" &&
                    back->value.Candidate.Text == c.Text && back->value.Candidate.CreatedAt == c.CreatedAt &&
                    back->value.Candidate.ExpiresAt == c.ExpiresAt && back->value.Candidate.ConfigHash == fingerprint &&
                    back->value.Candidate.RecoverySaveToken == c.RecoverySaveToken &&
                    deps_form(back->value.Dependencies) == deps_form(coverage.Dependencies);
  if (!done) RecoveryFailure();
  return done;
}

bool ReplyEngine::FinalizeVoiceReply(const base::Context& ctx, const history::MediaCoverage& coverage) {
  MediaActiveStore* media = MediaStore();
  if (!media || !coverage.CandidateKey) return false;
  {
    const base::Context fin = ctx.with_timeout(*clock_, kMediaDeadline);
    const base::Status st =
        media->FinalizeMediaReplyCoverage(fin, *coverage.CandidateKey, coverage.RecoverySaveToken, coverage.Digest);
    fin.cancel();
    if (st) return true;
  }
  const base::Context read = ctx.with_timeout(*clock_, kMediaDeadline);
  const auto back = media->ReadMediaCandidate(read, *coverage.CandidateKey);
  read.cancel();
  // An error may hide a finalization that took effect, so the stored coverage decides: it must be
  // this request's and already "completed".
  return back && back->found && back->value.Coverage && same_key(back->value.Coverage->Key, coverage.Key) &&
         back->value.Coverage->RequestID == coverage.RequestID && back->value.Coverage->Phase == "completed";
}

// Records a verdict by coverage key alone, so no CandidateKey is needed. If the store reports an
// error, the coverage is read back, and success requires this request's id, the "completed" phase
// and the same verdict.
bool ReplyEngine::CompleteVoiceVerdict(const base::Context& ctx, const history::MediaCoverage& coverage) {
  MediaActiveStore* media = MediaStore();
  if (!media || coverage.Key.Scope.empty()) return false;
  history::MediaCoverage c = coverage;
  c.Phase = "completed";
  {
    const base::Context done = ctx.with_timeout(*clock_, kMediaDeadline);
    const base::Status st = media->CompleteMediaVerdict(done, c, voice_targets(c.Dependencies));
    done.cancel();
    if (st) return true;
  }
  const base::Context read = ctx.with_timeout(*clock_, kMediaDeadline);
  const auto back = media->ReadCoverage(read, c.Key);
  read.cancel();
  return back && back->found && back->value.RequestID == c.RequestID && back->value.Phase == "completed" &&
         back->value.Verdict == c.Verdict;
}

// There are three outcomes, and callers must tell them apart: an error, a successful but empty
// optional when the evidence has already been answered, and a preparation holding the pack to
// generate from.
base::Result<std::optional<ReplyEngine::VoicePreparation>> ReplyEngine::PrepareVoice(
    const base::Context& ctx, const std::string& id, const config::Config& cfg, const std::vector<Pending>& pending) {
  auto* assembler = dynamic_cast<PackAssembler*>(d_.Asm);
  if (!assembler) return base::fail(contextpack::ErrVoicePending);
  const std::string scope = RecoveryScope();
  if (scope.empty()) return base::fail(contextpack::ErrInputPending);
  const config::Conversation* own = cfg.FindConversation(id);
  auto pack = assembler->Assemble(ctx, id, own ? own->profile : config::Profile{}, cfg.context, pending);
  if (!pack) return base::fail(pack.error());
  // Until it is handed over, the pack's native image bytes are wiped on every way out.
  struct Wipe {
    // Null means there is nothing to wipe. The guard is declared after the result it points into,
    // so it is destroyed first and the pointer is still valid in its destructor.
    contextpack::Pack* pack;
    ~Wipe() {
      if (pack) contextpack::ClearNativeImages(*pack);
    }
  } wipe{&*pack};
  if (!pack->Input) return base::fail(contextpack::ErrInputPending);
  VoicePreparation prep;
  const std::vector<draftstate::MediaDependencyV1>& deps = pack->Input->Voice;
  // Only "used" records count here, while the key below is built from all of them. A lone
  // "policy_denied" record leaves hasVoice false and still gets a key.
  prep.hasVoice = std::any_of(deps.begin(), deps.end(), used);
  if (!deps.empty() && pack->Recovery.Messages && !pack->Recovery.Messages->empty()) {
    prep.key = coverage_key(scope, id, pack->Recovery, deps);
    if (MediaActiveStore* media = MediaStore()) {
      const base::Context read = ctx.with_timeout(*clock_, kMediaDeadline);
      auto found = media->ReadCoverage(read, prep.key);
      read.cancel();
      // A failed read is returned as an error and not taken as "not found", which could answer the
      // same messages twice. Coverage that is only "prepared" does not stop the run.
      if (!found) return base::fail(found.error());
      // Already answered under this very evidence.
      if (found->found && found->value.Phase == "completed") return std::optional<VoicePreparation>{};
    }
  }
  prep.pack = *pack;
  wipe.pack = nullptr;
  return std::optional<VoicePreparation>{std::move(prep)};
}

// Drafts that rest on no used media are not tracked. Tracking the same draft id again replaces the
// earlier entry. No lock is taken here, although RecheckVoiceDrafts guards this map with
// publish_mu_, so the caller has to hold it.
void ReplyEngine::TrackVoiceDraft(const drafts::Draft& d, const std::vector<draftstate::MediaDependencyV1>& deps) {
  if (std::none_of(deps.begin(), deps.end(), used)) return;
  published_voice_[d.ID] = PublishedVoice{d, deps};
}

// An unusable configuration drops every tracked draft. Otherwise one used record that is no longer
// allowed is enough to drop the draft, and the records that were not used are ignored.
void ReplyEngine::DropVoiceByPolicy(bool usable, const config::Config& cfg) {
  for (auto it = published_voice_.begin(); it != published_voice_.end();) {
    const drafts::Draft& d = it->second.draft;
    const bool drop = !usable || std::any_of(it->second.deps.begin(), it->second.deps.end(),
                                             [&](const draftstate::MediaDependencyV1& r) {
                                               if (!used(r)) return false;
                                               const std::string_view direct = config::kKindDirect;
                                               const bool allowed =
                                                   r.AssetKind == "image"         ? cfg.ImageOCROutbound(d.ConversationID, direct)
                                                   : r.AssetKind == "image_input" ? cfg.ImageInputOutbound(d.ConversationID, direct)
                                                                                  : cfg.AudioOutbound(d.ConversationID, direct);
                                               const config::Conversation* own = cfg.FindConversation(r.ConversationID);
                                               // A conversation absent from the configuration has
                                               // no tier to fail, so only the switch decides for
                                               // it.
                                               return !allowed || (own && !config::IsOutboundTier(own->tier));
                                             });
    if (!drop) {
      ++it;
      continue;
    }
    // Must come before the erase, because d refers into the map entry.
    if (d_.Store) (void)d_.Store->Remove(d.ConversationID, d.ID);
    it = published_voice_.erase(it);
  }
}

// Gathers candidates from the tracked drafts and from one page of the store, merges them, and
// revokes those the rechecker finds invalid. False means that a step failed, the context ended or
// more targets may be waiting, so another pass is needed.
bool ReplyEngine::RecheckVoiceDrafts(const base::Context& ctx) {
  auto* rechecker = dynamic_cast<PublishedVoiceRechecker*>(d_.Recovery);
  if (!rechecker || !d_.Cfg || !d_.Cfg->Usable()) return true;
  const std::string scope = RecoveryScope();
  if (scope.empty()) return false;
  // The cursor is a position within one scope, so a change of scope starts the listing from the
  // beginning.
  if (scope != voice_recheck_scope_) {
    voice_recheck_scope_ = scope;
    voice_recheck_after_.clear();
  }
  // Remembered so that an answer obtained under one configuration is not acted on under another.
  const uint64_t revision = d_.Cfg->Snapshot().revision;

  struct Key {
    history::CandidateKey key;
    std::optional<uint64_t> draft;  // the tracked draft it came from
    std::vector<draftstate::MediaDependencyV1> deps;
  };
  std::vector<Key> keys;
  {
    std::lock_guard publish(publish_mu_);
    for (auto it = published_voice_.begin(); it != published_voice_.end();) {
      const drafts::Draft& d = it->second.draft;
      const auto listed = d_.Store ? d_.Store->List(d.ConversationID).drafts : std::vector<drafts::Draft>{};
      // A draft the store no longer lists has been removed elsewhere and needs no more rechecking.
      // Without a store the list is empty, and every entry is forgotten.
      if (std::none_of(listed.begin(), listed.end(), [&](const drafts::Draft& x) { return x.ID == d.ID; })) {
        it = published_voice_.erase(it);
        continue;
      }
      if (!it->second.deps.empty() && it->second.deps.front().Scope == scope) {
        keys.push_back({{scope, d.ConversationID, d.CandidateID}, d.ID, it->second.deps});
      }
      ++it;
    }
  }
  bool result = true;
  if (MediaActiveStore* media = MediaStore()) {
    const base::Context list = ctx.with_timeout(*clock_, kMediaDeadline);
    auto targets = media->ListMediaRecheckTargets(list, scope, voice_recheck_after_, kRecheckPage);
    list.cancel();
    if (!targets) {
      result = false;
    } else {
      bool all = true;
      for (const history::MediaRecheckTarget& t : *targets) {
        const base::Context ask = ctx.with_timeout(*clock_, kMediaDeadline);
        auto found = media->MediaCandidatesForSource(ask, t.Ref);
        ask.cancel();
        if (!found) {
          all = false;
          break;
        }
        for (history::CandidateKey& k : *found) keys.push_back({std::move(k), std::nullopt, {}});
        // The cursor moves only after the target's candidates have been read, so a target that
        // failed is asked for again on the next pass.
        voice_recheck_after_ = t.Key;
      }
      // With 40 targets the passes read 16, 16 and 8: the first two report false, and the third
      // clears the cursor so that the next round starts over. With exactly 32, the third pass gets
      // an empty page and ends the round.
      const bool full = static_cast<int64_t>(targets->size()) >= kRecheckPage;
      if (all && !full) voice_recheck_after_.clear();
      result = all && !full;
    }
  }
  // Tracked drafts were added first, and the stable sort keeps them ahead of store entries with
  // the same key. The unique step below keeps the first of each group, so the draft id and its
  // dependencies survive.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.key.ConversationID != b.key.ConversationID) return a.key.ConversationID < b.key.ConversationID;
    return a.key.CandidateID < b.key.CandidateID;
  });
  keys.erase(std::unique(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key == b.key; }),
             keys.end());

  for (Key& k : keys) {
    if (ctx.done()) return false;
    if (!k.draft) {
      MediaActiveStore* media = MediaStore();
      const base::Context read = ctx.with_timeout(*clock_, kMediaDeadline);
      auto found = media->ReadMediaCandidate(read, k.key);
      read.cancel();
      if (!found) {
        result = false;
        continue;
      }
      // The candidate disappeared after it was listed, so there is nothing left to revoke.
      if (!found->found) continue;
      k.deps = found->value.Dependencies;
    }
    const base::Context ask = ctx.with_timeout(*clock_, kMediaDeadline);
    auto valid = rechecker->RecheckPublishedVoice(ask, k.key.ConversationID, k.deps);
    ask.cancel();
    // Failing to get an answer does not count against the candidate. It stays in place, and the
    // pass reports that it is incomplete.
    if (!valid) {
      result = false;
      continue;
    }
    if (*valid) continue;
    std::lock_guard publish(publish_mu_);
    // The recheck ran without publish_mu_, so the context, configuration revision and scope may
    // have changed meanwhile. They are checked again under the mutex, and an outdated answer
    // revokes nothing.
    if (ctx.done() || !SameRevision(revision) || RecoveryScope() != scope) continue;
    RevokeCandidate(scope, k.key.ConversationID, k.key.CandidateID);
    // A candidate known only from the store has no tracked draft, so revoking it is all there is
    // to do.
    if (k.draft) {
      if (d_.Store) (void)d_.Store->Remove(k.key.ConversationID, *k.draft);
      published_voice_.erase(*k.draft);
    }
  }
  return result;
}

}  // namespace quornell::trigger
