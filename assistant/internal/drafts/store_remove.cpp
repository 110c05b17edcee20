// Reading, pruning and removal of the draft store.
#include "assistant/internal/drafts/store.h"

namespace quornell::drafts {

// Called with the lock held: drafts past their life leave as "expired" (retire hook only); an expired note
// goes silently; an emptied conversation loses its entry.
void Store::prune(const std::string& conversation_id, base::Time now) {
  // Walks the drafts once and keeps their order. A draft whose Expires equals now is already
  // expired, since only a strictly later time counts as live. The last step may erase the entry,
  // so callers must look the conversation up again afterwards and not hold on to an earlier
  // iterator.
  auto it = byConv_.find(conversation_id);
  if (it == byConv_.end()) return;
  Group& g = it->second;
  std::vector<Draft> live;
  live.reserve(g.drafts.size());
  for (auto& d : g.drafts) {
    if (d.Expires > now) {
      live.push_back(std::move(d));
    } else {
      retire(d, kReasonExpired);
    }
  }
  g.drafts = std::move(live);
  if (g.note && !(g.note->Expires > now)) g.note.reset();
  if (g.drafts.empty() && !g.note) byConv_.erase(it);
}

Listing Store::List(const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  // Pruning first means the copy returned below holds only records still alive at this reading of
  // the clock.
  prune(conversation_id, now_());
  auto it = byConv_.find(conversation_id);
  if (it == byConv_.end()) return {};
  return Listing{it->second.drafts, it->second.note};
}

std::optional<Draft> Store::Valid(const std::string& conversation_id) {
  std::lock_guard lock(mu_);
  prune(conversation_id, now_());
  auto it = byConv_.find(conversation_id);
  if (it == byConv_.end()) return std::nullopt;
  if (it->second.note) return it->second.note;
  if (it->second.drafts.empty()) return std::nullopt;
  return it->second.drafts.front();
}

std::vector<Draft> Store::SnapshotGroupDrafts() {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  // The ids are copied out first because prune can erase map entries, which would invalidate the
  // iterator of a loop running over byConv_ itself. One reading of the clock serves all
  // conversations, so they are judged against the same moment.
  std::vector<std::string> ids;
  ids.reserve(byConv_.size());
  for (const auto& [id, g] : byConv_) ids.push_back(id);
  std::vector<Draft> out;
  for (const auto& id : ids) {
    prune(id, now);
    auto it = byConv_.find(id);
    if (it == byConv_.end()) continue;
    for (const auto& d : it->second.drafts) {
      if (d.ConversationKind == "group") out.push_back(d);
    }
  }
  return out;
}

void Store::SetLedgerID(const std::string& conversation_id, uint64_t draft_id, int64_t ledger_id) {
  if (ledger_id <= 0) return;
  std::lock_guard lock(mu_);
  auto it = byConv_.find(conversation_id);
  if (it == byConv_.end()) return;
  for (auto& d : it->second.drafts) {
    // Edits the stored draft in place; no hook runs for it.
    if (d.ID == draft_id) d.LedgerID = ledger_id;
  }
}

Removed Store::Remove(const std::string& conversation_id, uint64_t draft_id) {
  return removeByID(conversation_id, draft_id, kReasonCanceled);
}

Removed Store::DismissByID(const std::string& conversation_id, uint64_t draft_id) {
  return removeByID(conversation_id, draft_id, kReasonDismissed);
}

Removed Store::ConsumeByID(const std::string& conversation_id, uint64_t draft_id) {
  return removeByID(conversation_id, draft_id, kReasonConsumed);
}

// Shared body of Remove, DismissByID and ConsumeByID, which differ only in the reason. It rebuilds
// the draft list without the matching ID, checks the note as well, and drops the entry once both
// are gone. It does not prune or consult the clock.
Removed Store::removeByID(const std::string& conversation_id, uint64_t draft_id, std::string_view reason) {
  std::vector<Leaving> leaving;
  Removed result;
  Hooks h;
  {
    std::lock_guard lock(mu_);
    auto it = byConv_.find(conversation_id);
    if (it == byConv_.end()) return {};
    Group& g = it->second;
    std::vector<Draft> kept;
    for (auto& d : g.drafts) {
      if (d.ID != draft_id) {
        kept.push_back(std::move(d));
        continue;
      }
      retire(d, reason);
      // The copy for the caller is taken before the draft is moved into leaving for the remove
      // hook.
      result = Removed{d, true};
      leaving.push_back(Leaving{std::move(d), reason});
    }
    g.drafts = std::move(kept);
    // Drafts and notes draw their IDs from the same counter, so an ID matches either a draft or
    // the note, not both.
    if (g.note && g.note->ID == draft_id) {
      result = Removed{*g.note, true};
      g.note.reset();
    }
    if (g.drafts.empty() && !g.note) byConv_.erase(it);
    h = hooks();
  }
  // An unknown ID changed nothing, so no hook runs, not even change.
  if (!result.found) return result;
  notify(h, leaving, nullptr, &conversation_id);
  return result;
}

bool Store::Invalidate(const std::string& conversation_id) {
  std::vector<Leaving> leaving;
  Hooks h;
  {
    std::lock_guard lock(mu_);
    auto it = byConv_.find(conversation_id);
    if (it == byConv_.end()) return false;
    for (auto& d : it->second.drafts) {
      retire(d, kReasonInvalidated);
      leaving.push_back(Leaving{std::move(d), kReasonInvalidated});
    }
    byConv_.erase(it);
    h = hooks();
  }
  // For a conversation that held only a note, leaving is empty and just the change hook runs.
  notify(h, leaving, nullptr, &conversation_id);
  return true;
}

// Every dropped draft reaches the retire hook (under the lock) and the remove hook (after it), as with
// Invalidate, so that the draft ledger supersedes the rows and they do not come back after a restart.
void Store::InvalidateAll() {
  std::map<std::string, Group> dropped;
  Hooks h;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the store in one step under the lock, while the old contents stay in a
    // local map for the hooks that run later.
    dropped.swap(byConv_);
    for (const auto& [id, g] : dropped) {
      // The drafts are only read here; they must stay intact because the loop after the lock moves
      // them into leaving.
      for (const auto& d : g.drafts) retire(d, kReasonInvalidated);
    }
    h = hooks();
  }
  // Each conversation gets its own notify call, so its remove hooks are followed by its change
  // hook before the next conversation starts. The map's order makes that sequence go by
  // conversation id.
  for (auto& [id, g] : dropped) {
    std::vector<Leaving> leaving;
    for (auto& d : g.drafts) leaving.push_back(Leaving{std::move(d), kReasonInvalidated});
    notify(h, leaving, nullptr, &id);
  }
}

}  // namespace quornell::drafts
