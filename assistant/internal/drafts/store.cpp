/*
 * Publishes drafts and notes into the per-conversation map and reports each publication to the
 * hooks. PutBeforeVisible and PutPrepared both go through put, which edits the map under mu_, lets
 * placeDraft collect the drafts pushed out, copies the hooks and calls notify after the lock is
 * released. PutRestored takes a shorter path of its own. The hook setters use the same mutex, so
 * the set of hooks cannot change while a publication holds the lock.
 */
#include "assistant/internal/drafts/store.h"

#include <utility>

namespace quornell::drafts {

Store::Store(std::chrono::nanoseconds ttl, Clock now) : now_(std::move(now)), ttl_(ttl) {}

std::unique_ptr<Store> Store::New(std::chrono::nanoseconds ttl, Clock now) {
  return std::make_unique<Store>(ttl, std::move(now));
}

void Store::SetUnlimited(bool unlimited) {
  std::lock_guard lock(mu_);
  unlimited_ = unlimited;
}

void Store::OnChange(ChangeHook hook) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(hook);
}

void Store::OnPut(DraftHook hook) {
  std::lock_guard lock(mu_);
  onPut_ = std::move(hook);
}

void Store::OnRemove(ReasonHook hook) {
  std::lock_guard lock(mu_);
  onRemove_ = std::move(hook);
}

void Store::OnRetire(ReasonHook hook) {
  std::lock_guard lock(mu_);
  onRetire_ = std::move(hook);
}

// Reads the hook members without locking, so the caller must hold mu_. The copies let notify run
// after the lock is released even if a setter swaps a hook meanwhile; onRetire_ is left out
// because retire calls it directly under the lock.
Store::Hooks Store::hooks() const { return Hooks{onChange_, onPut_, onRemove_}; }

int Store::capOf(int max_count) const { return max_count > 0 ? max_count : kDefaultMaxCount; }

// Called with the lock held.
void Store::retire(const Draft& d, std::string_view reason) const {
  if (!d.HistoryID.empty() && onRetire_) onRetire_(d, reason);
}

void Store::notify(const Hooks& h, const std::vector<Leaving>& leaving, const Draft* put,
                   const std::string* changed) {
  if (h.remove) {
    for (const auto& l : leaving) h.remove(l.draft, l.reason);
  }
  if (put != nullptr && h.put) h.put(*put);
  if (changed != nullptr && h.change) h.change(*changed);
}

Stored Store::PutBeforeVisible(Draft d, const DraftHook& enqueue) { return put(std::move(d), enqueue, false); }

Stored Store::PutPrepared(Draft d, const DraftHook& enqueue) { return put(std::move(d), enqueue, true); }

// The prepared checks of a publication; a value means "answer this without publishing".
std::optional<Stored> Store::checkPrepared(const Draft& d, base::Time now) const {
  bool ok = d.Kind == kKindDraft && !d.ConversationID.empty() && !d.Text.empty() && !d.CandidateID.empty() &&
            !d.Created.is_zero() && !(d.Created > now) && d.Expires > now && d.Expires > d.Created &&
            !(d.Expires > d.Created.add(ttl_));
  if (!ok) return Stored{};
  // A lookup with find leaves no empty entry behind when the conversation is unknown.
  auto it = byConv_.find(d.ConversationID);
  if (it == byConv_.end()) return std::nullopt;
  for (const auto& live : it->second.drafts) {
    if (live.CandidateID != d.CandidateID) continue;
    bool same = live.Kind == d.Kind && live.Text == d.Text && live.Created == d.Created &&
                live.Expires == d.Expires && live.HistoryID == d.HistoryID && live.RequestSeq == d.RequestSeq &&
                live.Covers == d.Covers;
    return same ? Stored{live, true} : Stored{};
  }
  return std::nullopt;
}

// Puts a new draft first; older drafts with the same text leave as "replaced", those over the cap as
// "evicted". The note goes without any hook.
void Store::placeDraft(Group& g, const Draft& d, std::vector<Leaving>& leaving) {
  // The cap comes from the incoming draft, not from the ones already stored. The new draft counts
  // towards it: with a cap of 6 and six older drafts of other texts, kept starts at size 1, takes
  // five of them, and the sixth leaves as evicted.
  const size_t cap = static_cast<size_t>(capOf(d.MaxCount));
  std::vector<Draft> kept;
  kept.reserve(g.drafts.size() + 1);
  kept.push_back(d);
  for (auto& old : g.drafts) {
    std::string_view reason;
    if (old.Text == d.Text) {
      reason = kReasonReplaced;
    } else if (unlimited_ || kept.size() < cap) {
      kept.push_back(std::move(old));
      continue;
    } else {
      reason = kReasonEvicted;
    }
    // retire has to see the draft before the next line moves it into leaving.
    retire(old, reason);
    leaving.push_back(Leaving{std::move(old), reason});
  }
  g.drafts = std::move(kept);
  g.note.reset();
}

Stored Store::put(Draft d, const DraftHook& enqueue, bool prepared) {
  std::vector<Leaving> leaving;
  Hooks h;
  {
    std::lock_guard lock(mu_);
    const base::Time now = now_();
    if (prepared) {
      // Leaves before an ID is taken, the map is touched or a hook runs, so a refusal or a repeat
      // has no side effects.
      if (auto answer = checkPrepared(d, now)) return *answer;
    } else {
      d.Created = now;
      d.Expires = now.add(d.TTL.count() > 0 ? d.TTL : ttl_);
    }
    d.ID = ++next_;
    Group& g = byConv_[d.ConversationID];
    if (d.Kind == kKindDraft) {
      placeDraft(g, d, leaving);
    } else {
      // Overwrites the earlier note and leaves the conversation's drafts in place.
      g.note = d;
    }
    if (enqueue) enqueue(d);
    h = hooks();
  }
  notify(h, leaving, d.Kind == kKindDraft ? &d : nullptr, &d.ConversationID);
  return Stored{d, true};
}

Stored Store::PutRestored(Draft d) {
  ChangeHook change;
  {
    std::lock_guard lock(mu_);
    const base::Time now = now_();
    if (d.Kind != kKindDraft || d.ConversationID.empty() || d.Text.empty() || !(d.Expires > now)) {
      return Stored{};
    }
    if (d.Created.is_zero() || d.Created > now) d.Created = now;
    auto it = byConv_.find(d.ConversationID);
    if (it != byConv_.end()) {
      for (const auto& live : it->second.drafts) {
        if (live.Text == d.Text) return Stored{live, false};
      }
      // A restored draft never pushes out a live one: at the cap it is turned away, where put
      // would evict.
      if (!unlimited_ && it->second.drafts.size() >= static_cast<size_t>(capOf(d.MaxCount))) return Stored{};
    }
    d.ID = ++next_;
    // The entry is created only here, past every refusal, so a refused draft cannot leave an empty
    // conversation in the map.
    byConv_[d.ConversationID].drafts.push_back(d);
    change = onChange_;
  }
  if (change) change(d.ConversationID);
  return Stored{d, true};
}

}  // namespace quornell::drafts
