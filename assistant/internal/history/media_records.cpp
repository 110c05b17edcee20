// Validity rules, derived keys and deep copies of the media coverage records.
#include "assistant/internal/history/media_records.h"

#include <set>

#include "assistant/internal/draftstate/candidate.h"
#include "assistant/internal/draftstate/fields.h"
#include "assistant/internal/draftstate/media.h"
#include "shared/base/digest.h"

namespace quornell::history {
namespace {

using draftstate::activeField;
using draftstate::ValidSHA256;

// The latest time the time rule admits: a window is checked without a creation bound.
base::Time endOfTime() { return base::Time::from_unix(253402300799, 999999999); }

// Ties verdict, phase and candidate together. A "reply" must name a candidate in the same scope
// and conversation as the coverage key, in either phase.
bool validVerdict(const MediaCoverage& c) {
  if (c.Verdict == "reply") {
    return c.CandidateKey && validCandidateKey(*c.CandidateKey) && c.CandidateKey->Scope == c.Key.Scope &&
           c.CandidateKey->ConversationID == c.Key.ConversationID;
  }
  // Without a draft there is nothing to publish later, so these verdicts have no "prepared" stage
  // and must not name a candidate.
  if (c.Verdict == "no_reply" || c.Verdict == "rule_skip") return c.Phase == "completed" && !c.CandidateKey;
  return false;
}

}  // namespace

bool operator==(const CandidateKey& a, const CandidateKey& b) {
  return a.Scope == b.Scope && a.ConversationID == b.ConversationID && a.CandidateID == b.CandidateID;
}

// The zero byte marks where the first id ends. Without it "ab" with "c" and "a" with "bc" would
// both hash "abc" and give one key for two messages.
std::string messageKey(std::string_view identity_id, std::string_view version_id) {
  std::string data(identity_id);
  data.push_back('\0');
  data += version_id;
  return base::sha256_hex(data);
}

std::string messageKey(const draftstate::Ref& anchor) { return messageKey(anchor.IdentityID, anchor.VersionID); }

std::string targetKey(const MediaTargetRef& ref) { return base::sha256_hex(encodeRef(ref)); }

// The values are matched by position and are all texts, so two swapped members would still compile
// but yield other target keys.
MediaTargetRef refOf(const draftstate::MediaDependencyV1& d) {
  return MediaTargetRef{d.Scope, d.SourceID, d.StoreID, d.AccountID, d.ConversationID, d.MessageIdentityID,
                        d.MessageVersionID};
}

bool validCoverageKey(const CoverageKey& k) {
  return activeField(k.Scope, 1024) && activeField(k.ConversationID, 512) && ValidSHA256(k.MessageKey) &&
         ValidSHA256(k.Digest);
}

bool validCandidateKey(const CandidateKey& k) {
  return activeField(k.Scope, 1024) && activeField(k.ConversationID, 512) && activeField(k.CandidateID, 128);
}

bool validTargetRef(const MediaTargetRef& r) {
  return activeField(r.Scope, 1024) && activeField(r.SourceID, 128) && activeField(r.StoreID, 128) &&
         activeField(r.AccountID, 512) && activeField(r.ConversationID, 512) &&
         activeField(r.MessageIdentityID, 128) && activeField(r.MessageVersionID, 128);
}

// Beyond the single fields, this checks that repeated and derived values agree: the digest with
// the one in the key, and the message key with the hash of the window's anchor.
bool validCoverage(const MediaCoverage& c) {
  if (!validCoverageKey(c.Key) || c.Digest != c.Key.Digest || !activeField(c.RequestID, 128)) return false;
  if (!c.RecoverySaveToken.empty() && !ValidSHA256(c.RecoverySaveToken)) return false;
  if (c.Phase != "prepared" && c.Phase != "completed") return false;
  if (!validVerdict(c)) return false;
  // Verdicts without a draft need at least one dependency too.
  if (c.Dependencies.empty()) return false;
  // The window rules of a stored candidate, without its creation bound.
  if (!draftstate::validEvidence(c.Window, endOfTime())) return false;
  if (c.Key.MessageKey != messageKey(c.Window.Anchor)) return false;
  // Only the scope has to match; a dependency may come from a different conversation than the one
  // being answered.
  for (const auto& d : c.Dependencies) {
    if (!draftstate::Valid(d) || d.Scope != c.Key.Scope) return false;
  }
  return true;
}

// Requires the references to be exactly the distinct source messages of the dependencies. For
// dependencies on A, A and B, the list A, B passes, while A alone, A, A, B and A, C are refused.
bool refsCover(const std::vector<MediaTargetRef>& refs, const std::vector<draftstate::MediaDependencyV1>& deps) {
  std::set<std::string> wanted, given;
  for (const auto& d : deps) wanted.insert(encodeRef(refOf(d)));
  for (const auto& r : refs) {
    std::string bytes = encodeRef(r);
    if (!validTargetRef(r) || !wanted.contains(bytes) || !given.insert(bytes).second) return false;
  }
  // Every accepted reference is wanted and none is repeated, so equal sizes mean equal sets.
  return given.size() == wanted.size();
}

std::vector<draftstate::MediaDependencyV1> cloneDependencies(const std::vector<draftstate::MediaDependencyV1>& d) {
  auto copy = draftstate::CloneVoiceDependencies(d);
  // When the clone holds no list, callers get an empty vector, which validCoverage then refuses.
  return copy ? std::move(*copy) : std::vector<draftstate::MediaDependencyV1>{};
}

// Brings the window's times to UTC, so that requests naming the same instants in different zones
// end up alike before they are encoded and compared. Zero times stay untouched, and the caller's
// record is not modified.
MediaCoverage normalizeCoverage(const MediaCoverage& c) {
  MediaCoverage out = c;
  auto utc = [](const base::Time& t) { return t.is_zero() ? t : t.utc(); };
  out.Window.Anchor.At = utc(c.Window.Anchor.At);
  if (out.Window.Messages) {
    for (auto& m : *out.Window.Messages) m.At = utc(m.At);
  }
  out.Dependencies = cloneDependencies(c.Dependencies);
  return out;
}

}  // namespace quornell::history
