// Media coverage: argument checks on the caller's thread, then one request to the owner thread.
#include "assistant/internal/history/media.h"

#include "assistant/internal/draftstate/candidate.h"
#include "assistant/internal/draftstate/codec.h"
#include "assistant/internal/draftstate/fields.h"
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/media_ops.h"
#include "assistant/internal/history/media_rows.h"

namespace quornell::history {
namespace {

// Checks that the separate arguments of a save tell one story: the token, dependencies, window and
// candidate key held by the draft must equal those passed in and those in the coverage row. Lists
// and windows are compared through their canonical JSON, so every encoded field counts.
bool validSave(const draftstate::Candidate& c, const std::string& token,
               const std::vector<draftstate::MediaDependencyV1>& deps, const MediaCoverage& cov,
               const std::vector<MediaTargetRef>& targets) {
  if (!draftstate::validActive(c) || c.MediaContractVersion != 1 || token != c.RecoverySaveToken) return false;
  if (encodeDependencies(c.MediaEvidence) != encodeDependencies(deps)) return false;
  // A save may only start at "prepared"; the step to "completed" belongs to
  // FinalizeMediaReplyCoverage.
  if (!validCoverage(cov) || cov.Phase != "prepared" || cov.Verdict != "reply") return false;
  if (!cov.CandidateKey || !(*cov.CandidateKey == CandidateKey{c.Scope, c.ConversationID, c.CandidateID})) {
    return false;
  }
  // The coverage window has to be the evidence the draft was written from, otherwise the row would
  // vouch for messages the draft never rested on.
  if (cov.RecoverySaveToken != token || encodeEvidence(cov.Window) != encodeEvidence(c.Evidence)) return false;
  if (encodeDependencies(cov.Dependencies) != encodeDependencies(deps)) return false;
  return refsCover(targets, deps);
}

}  // namespace

// The targets are only checked here and are not handed to the owner thread, because writeMedia
// derives the target rows from the candidate's own MediaEvidence. The lambda captures copies, so
// the operation does not depend on the caller's objects.
base::Status SaveMediaReply(Store& store, const base::Context& ctx, const draftstate::Candidate& candidate,
                            const std::string& recoverySaveToken,
                            const std::vector<draftstate::MediaDependencyV1>& dependencies,
                            const MediaCoverage& coverage, const std::vector<MediaTargetRef>& targets) {
  // Normalising comes before both the checks and the encoding, so a repeated save is compared with
  // the stored draft in the same form.
  draftstate::Candidate c = draftstate::Normalize(candidate);
  auto deps = cloneDependencies(dependencies);
  MediaCoverage cov = normalizeCoverage(coverage);
  // The draft is encoded once, which makes the size check apply to the very bytes that are later
  // stored and compared.
  std::string body = draftstate::Encode(c);
  if (!validSave(c, recoverySaveToken, deps, cov, targets) || body.size() > kMaxActiveBody) {
    return base::fail(ErrInvalidRequest);
  }
  return store.run(ctx, Operation{"save_media", false,
                                  [c, body, cov](Owner& o) { return saveMediaOn(o, c, body, cov); }});
}

base::Status FinalizeMediaReplyCoverage(Store& store, const base::Context& ctx, const CandidateKey& key,
                                        const std::string& recoverySaveToken, const std::string& digest) {
  // The token may be empty, for a draft saved without one, but the digest must always be a SHA-256
  // value.
  if (!validCandidateKey(key) || (!recoverySaveToken.empty() && !draftstate::ValidSHA256(recoverySaveToken)) ||
      !draftstate::ValidSHA256(digest)) {
    return base::fail(ErrInvalidRequest);
  }
  return store.run(ctx, Operation{"finalize_media", false, [key, recoverySaveToken, digest](Owner& o) {
                                    return finalizeMediaOn(o, key, recoverySaveToken, digest);
                                  }});
}

// As with a save, the targets are only checked against the dependencies. This path writes a
// coverage row and no target rows.
base::Status CompleteMediaVerdict(Store& store, const base::Context& ctx, const MediaCoverage& coverage,
                                  const std::vector<MediaTargetRef>& targets) {
  MediaCoverage cov = normalizeCoverage(coverage);
  // validCoverage also accepts a completed "reply", so it has to be excluded here; that state is
  // reached only by finalising a saved draft.
  bool verdict = cov.Verdict == "no_reply" || cov.Verdict == "rule_skip";
  if (!validCoverage(cov) || cov.Phase != "completed" || !verdict || !refsCover(targets, cov.Dependencies)) {
    return base::fail(ErrInvalidRequest);
  }
  return store.run(ctx, Operation{"complete_media", false, [cov](Owner& o) { return completeMediaOn(o, cov); }});
}

// A missing candidate is a success with found set to false; an error is kept for bad arguments and
// failed reads.
base::Result<Found<MediaCandidate>> ReadMediaCandidate(Store& store, const base::Context& ctx, const CandidateKey& key) {
  if (!validCandidateKey(key)) return base::fail(ErrInvalidRequest);
  return store.call<Found<MediaCandidate>>(ctx, "read_media", [key](Owner& o) -> base::Result<Found<MediaCandidate>> {
    auto c = readMediaOn(o, key);
    // The result is wrapped twice: the outer layer says whether the read worked, the inner one
    // whether there was a row. The error must be tested before the optional is opened.
    if (!c) return base::fail(c.error());
    if (!*c) return Found<MediaCandidate>{};
    return Found<MediaCandidate>{std::move(**c), true};
  });
}

base::Result<Found<MediaCoverage>> ReadCoverage(Store& store, const base::Context& ctx, const CoverageKey& key) {
  if (!validCoverageKey(key)) return base::fail(ErrInvalidRequest);
  return store.call<Found<MediaCoverage>>(ctx, "read_coverage", [key](Owner& o) -> base::Result<Found<MediaCoverage>> {
    // No request id is given, so the row may come from any request under this key, in the order of
    // preference described in the header.
    auto c = readRequestCoverage(o.db(), key, std::nullopt);
    if (!c) return base::fail(c.error());
    if (!*c) return Found<MediaCoverage>{};
    return Found<MediaCoverage>{std::move(**c), true};
  });
}

base::Result<std::vector<MediaRecheckTarget>> ListMediaRecheckTargets(Store& store, const base::Context& ctx,
                                                                      const std::string& scope,
                                                                      const std::string& afterKey, int64_t limit) {
  // An empty afterKey asks for the first page. Otherwise it must have the form of a target key,
  // which is a SHA-256 in hex.
  if (!draftstate::activeField(scope, 1024) || (!afterKey.empty() && !draftstate::ValidSHA256(afterKey)) ||
      limit < 1 || limit > kMaxRecheckPage) {
    return base::fail(ErrInvalidRequest);
  }
  return store.call<std::vector<MediaRecheckTarget>>(
      ctx, "media_targets", [scope, afterKey, limit](Owner& o) { return mediaTargetsOn(o, scope, afterKey, limit); });
}

base::Result<std::vector<CandidateKey>> MediaCandidatesForSource(Store& store, const base::Context& ctx,
                                                                 const MediaTargetRef& ref) {
  if (!validTargetRef(ref)) return base::fail(ErrInvalidRequest);
  return store.call<std::vector<CandidateKey>>(ctx, "media_reverse",
                                               [ref](Owner& o) { return mediaReverseOn(o, ref); });
}

}  // namespace quornell::history
