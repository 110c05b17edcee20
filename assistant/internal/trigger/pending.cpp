/*
 * Turns message events into pending entries and keeps a conversation's list sorted, bounded and
 * free of repeated identities. New entries go through `add_pending`, which orders them with
 * `pending_before`, so the newest stand last and survive the limit.
 */
#include "assistant/internal/trigger/pending.h"

#include <algorithm>

namespace quornell::trigger {

using contextpack::Pending;

bool is_media_refresh(const dataplanectl::Event& ev) {
  // Both reasons count only with a revision: zero names no evidence to fetch.
  return ev.kind == "refreshed" && (ev.refresh_reason == "media_evidence" || ev.refresh_reason == "media_availability") &&
         ev.evidence_revision != 0;
}

Pending pending_from_event(const dataplanectl::Event& ev) {
  Pending p;
  p.EventSeq = ev.event_seq;
  p.SortSeq = ev.sort_seq;
  p.IsText = ev.message_kind == "text";
  p.IsVoice = ev.display_kind == "voice" || ev.message_kind == "voice";
  p.IsImage = ev.display_kind == "image" || ev.message_kind == "image";
  p.IdentityID = ev.message_identity_id;
  p.VersionID = ev.message_version_id;
  p.ContentHash = ev.content_hash;
  p.At = ev.sent_at;
  return p;
}

bool pending_before(const Pending& a, const Pending& b) {
  // One missing sequence (0) sends the pair to the sent time: 5 against 0 isn't compared.
  if (a.SortSeq > 0 && b.SortSeq > 0 && a.SortSeq != b.SortSeq) return a.SortSeq < b.SortSeq;
  if (a.At == b.At) {
    if (a.EventSeq > 0 && b.EventSeq > 0 && a.EventSeq != b.EventSeq) return a.EventSeq < b.EventSeq;
    return a.VersionID < b.VersionID;
  }
  return a.At < b.At;
}

void add_pending(std::vector<Pending>& list, const Pending& p, size_t limit) {
  // One entry per identity: the first match takes the new version, any further match goes.
  bool replaced = false;
  std::erase_if(list, [&](Pending& e) {
    if (e.IdentityID != p.IdentityID) return false;
    if (replaced) return true;
    e = p;
    replaced = true;
    return false;
  });
  if (!replaced) list.push_back(p);
  std::stable_sort(list.begin(), list.end(), pending_before);
  // Five entries with a limit of 3 lose the first two, possibly including `p`.
  if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(limit));
}

}  // namespace quornell::trigger
