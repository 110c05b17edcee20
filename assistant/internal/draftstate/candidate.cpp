/*
 * Decides whether a candidate record is well formed and makes copies of it with times in UTC.
 * validActive is the full check: it tests the plain fields, text, times and config hash first,
 * then hands the message references to validEvidence and the media fields to validMediaHeader. The
 * functions keep no state, and Normalize converts without validating.
 */
#include "assistant/internal/draftstate/candidate.h"

#include <set>
#include <string>

#include "assistant/internal/draftstate/fields.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/text.h"

namespace quornell::draftstate {
namespace {

// The limit counts runes, not bytes, so the UTF-8 check comes before the counting.
bool validText(const std::string& text) {
  if (text.empty() || !base::valid_utf8(text)) return false;
  if (text.find('\0') != std::string::npos) return false;
  return base::count_runes(text) <= kMaxCandidateText;
}

bool validTimes(const Candidate& c) {
  if (!activeTime(c.CreatedAt) || !activeTime(c.ExpiresAt)) return false;
  if (!(c.ExpiresAt > c.CreatedAt)) return false;
  if (c.ExpiresAt > c.CreatedAt.add(kMaxCandidateLife)) return false;
  // A zero RepliedAt means no reply time is set, which is allowed; a set one may equal CreatedAt
  // but not come after it.
  if (c.RepliedAt.is_zero()) return true;
  return activeTime(c.RepliedAt) && !(c.RepliedAt > c.CreatedAt);
}

// Messages in time order; equal times need strictly ascending identity ids.
bool inOrder(const Ref& prev, const Ref& next) {
  if (next.At < prev.At) return false;
  if (next.At == prev.At) return prev.IdentityID < next.IdentityID;
  return true;
}

// A zero time is passed through untouched so that it still reads as unset.
base::Time utcOf(const base::Time& t) { return t.is_zero() ? t : t.utc(); }

Ref normalizedRef(const Ref& r) {
  Ref out = r;
  out.At = utcOf(r.At);
  return out;
}

}  // namespace

bool sameRef(const Ref& a, const Ref& b) {
  return a.IdentityID == b.IdentityID && a.VersionID == b.VersionID && a.ContentHash == b.ContentHash &&
         a.At == b.At && a.Self == b.Self;
}

bool validRef(const Ref& r) {
  return activeField(r.IdentityID, 128) && activeField(r.VersionID, 128) && activeField(r.ContentHash, 128) &&
         activeTime(r.At);
}

// The window is the anchor plus at most WindowBefore other messages: with WindowBefore 3, up to
// four are accepted. Identity ids must be unique, no message may be later than the candidate's
// creation, and one message must equal the anchor in every field sameRef compares.
bool validEvidence(const Evidence& e, const base::Time& created) {
  if (e.WindowBefore < 0 || e.WindowBefore > kMaxWindowBefore) return false;
  if (!e.Messages || e.Messages->empty()) return false;
  const auto& msgs = *e.Messages;
  if (static_cast<int64_t>(msgs.size()) > e.WindowBefore + 1) return false;
  if (!validRef(e.Anchor)) return false;
  std::set<std::string> ids;
  bool anchored = false;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Ref& m = msgs[i];
    if (!validRef(m) || !ids.insert(m.IdentityID).second) return false;
    if (m.At > created) return false;
    if (i > 0 && !inOrder(msgs[i - 1], m)) return false;
    anchored = anchored || sameRef(m, e.Anchor);
  }
  return anchored;
}

// Version 0 means no media, so count, digest and list must all be empty; version 1 needs at least
// one dependency and a count that matches the list. The save token is optional in both.
bool validMediaHeader(const Candidate& c) {
  if (!c.RecoverySaveToken.empty() && !ValidSHA256(c.RecoverySaveToken)) return false;
  if (c.MediaContractVersion == 0) {
    return c.MediaDependencyCount == 0 && c.MediaDependencyDigest.empty() && c.MediaEvidence.empty();
  }
  if (c.MediaContractVersion != 1) return false;
  if (c.MediaDependencyCount <= 0 || c.MediaDependencyCount != static_cast<int64_t>(c.MediaEvidence.size())) {
    return false;
  }
  if (!ValidSHA256(c.MediaDependencyDigest)) return false;
  for (const auto& d : c.MediaEvidence) {
    if (!Valid(d) || d.Scope != c.Scope) return false;
  }
  // The digest is computed again from the list, so a dependency list that no longer matches its
  // stored digest is rejected.
  return c.MediaDependencyDigest == VoiceDependencyDigest(c.MediaEvidence);
}

bool validActive(const Candidate& c) {
  if (!activeField(c.Scope, 1024) || !activeField(c.ConversationID, 512) || !activeField(c.HistoryID, 128) ||
      !activeField(c.CandidateID, 128)) {
    return false;
  }
  if (!validText(c.Text) || !validTimes(c) || !validHex64(c.ConfigHash)) return false;
  return validEvidence(c.Evidence, c.CreatedAt) && validMediaHeader(c);
}

Candidate Normalize(const Candidate& c) {
  Candidate out = c;
  out.CreatedAt = utcOf(c.CreatedAt);
  out.ExpiresAt = utcOf(c.ExpiresAt);
  out.RepliedAt = utcOf(c.RepliedAt);
  out.Evidence.Anchor = normalizedRef(c.Evidence.Anchor);
  // A missing message list stays missing and an empty one stays empty, so validEvidence judges the
  // copy's list as it would the original's.
  if (c.Evidence.Messages) {
    out.Evidence.Messages = std::vector<Ref>{};
    for (const auto& m : *c.Evidence.Messages) out.Evidence.Messages->push_back(normalizedRef(m));
  }
  auto media = CloneVoiceDependencies(c.MediaEvidence);
  out.MediaEvidence = media ? std::move(*media) : std::vector<MediaDependencyV1>{};
  return out;
}

}  // namespace quornell::draftstate
