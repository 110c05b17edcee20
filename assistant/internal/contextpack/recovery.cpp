/*
 * Turns the items of a message window into ordered references and decides whether a set of
 * references can stand as evidence. recoveryFromContext checks the window's size and flags, maps
 * each item through recoveryRef, sorts with recoveryLess and hands its own result to
 * validRecoveryEvidence, so derived and stored evidence meet the same rule. The functions share no
 * state and work only from their arguments.
 */
#include "assistant/internal/contextpack/recovery.h"

#include <algorithm>
#include <set>

#include "assistant/internal/contextpack/errors.h"
#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

bool RecoveryBlank(const std::string& s) { return base::is_blank(s); }

}  // namespace

std::pair<draftstate::Ref, bool> recoveryRef(const std::string& conversation_id, const Item& item) {
  if (conversation_id.empty() || item.conversationId != conversation_id || !item.fromSelf) return {{}, false};
  draftstate::Ref r;
  r.IdentityID = item.ref.messageIdentityId;
  r.VersionID = item.ref.messageVersionId;
  r.ContentHash = item.ref.contentHash;
  r.At = item.sentAt;
  r.Self = *item.fromSelf;
  return {r, validRecoveryRef(r)};
}

bool validRecoveryRef(const draftstate::Ref& r) {
  return !RecoveryBlank(r.IdentityID) && !RecoveryBlank(r.VersionID) && !RecoveryBlank(r.ContentHash) && !r.At.is_zero();
}

bool sameRecoveryRef(const draftstate::Ref& a, const draftstate::Ref& b) {
  return a.IdentityID == b.IdentityID && a.VersionID == b.VersionID && a.ContentHash == b.ContentHash &&
         a.At == b.At && a.Self == b.Self;
}

bool recoveryLess(const draftstate::Ref& a, const draftstate::Ref& b) {
  if (a.At != b.At) return a.At < b.At;
  return a.IdentityID < b.IdentityID;
}

bool validRecoveryEvidence(const draftstate::Evidence& e) {
  if (!validRecoveryRef(e.Anchor) || e.WindowBefore < 0 || e.WindowBefore > 100 || !e.Messages) return false;
  const std::vector<draftstate::Ref>& m = *e.Messages;
  // The list holds the anchor besides the messages before it, so WindowBefore 1 admits at most two
  // references.
  if (m.empty() || int64_t(m.size()) > e.WindowBefore + 1) return false;
  std::set<std::string> seen;
  bool has_anchor = false;
  for (size_t i = 0; i < m.size(); ++i) {
    if (!validRecoveryRef(m[i]) || !seen.insert(m[i].IdentityID).second || m[i].At > e.Anchor.At) return false;
    // The identity ids are already known to be distinct here, so a failing comparison means wrong
    // order, not a duplicate.
    if (i > 0 && !recoveryLess(m[i - 1], m[i])) return false;
    has_anchor = has_anchor || sameRecoveryRef(m[i], e.Anchor);
  }
  return has_anchor;
}

base::Result<draftstate::Evidence> recoveryFromContext(const ContextResult& w, const std::string& conversation_id,
                                                       int64_t size, const MessageRef& requested) {
  auto incomplete = [] { return base::fail(errRecoveryIncomplete); };
  int64_t n = int64_t(w.items.size());
  if (size < 0 || size > 100 || n < 1 || n > size + 1 || !(w.anchor == requested)) return incomplete();
  if (!w.hasMoreBefore || !w.hasMoreAfter || *w.hasMoreAfter) return incomplete();
  // A window shorter than asked for is complete only if nothing lies before it: with size 1, a
  // single item passes when hasMoreBefore is false and fails when it is true.
  if (n != size + 1 && *w.hasMoreBefore) return incomplete();
  draftstate::Evidence e;
  e.WindowBefore = size;
  std::vector<draftstate::Ref> refs;
  std::set<std::string> seen;
  for (const Item& it : w.items) {
    auto [ref, valid] = recoveryRef(conversation_id, it);
    if (!valid || !seen.insert(ref.IdentityID).second) return incomplete();
    // If no item matches the request, Anchor stays empty and the final check rejects the evidence.
    if (it.ref == requested) e.Anchor = ref;
    refs.push_back(std::move(ref));
  }
  std::sort(refs.begin(), refs.end(), recoveryLess);
  e.Messages = std::move(refs);
  if (!validRecoveryEvidence(e)) return incomplete();
  return e;
}

}  // namespace quornell::contextpack
