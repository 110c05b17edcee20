// The in-memory store of what is currently offered to the user.
//
// For every conversation the store keeps the published reply drafts (newest first) and at most one note
// ("rejected", "advice", ... — any kind other than "draft"). Nothing is kept on disk: the service fills the
// store at start from the draft ledger (PutRestored) and follows every change through four hooks.
//
// Hooks, in the order they run for one operation:
//   - retire  (draft, reason): a draft that carries a HistoryID leaves the store. Runs WHILE the store's
//     lock is held, at the moment the draft leaves; it must not call the store, and any lock it takes comes
//     after the store's lock.
//   - enqueue (draft): passed to PutBeforeVisible / PutPrepared; runs under the lock once the new draft is
//     in place, before any other thread can see it, and before the remove and put hooks.
//   - remove  (draft, reason): each removed draft of kind "draft", after the lock is released, in the order
//     the drafts left.
//   - put     (draft): each newly published draft of kind "draft", after the lock is released (not for
//     notes, not for PutRestored, not when PutPrepared finds the candidate already live).
//   - change  (conversation id): after every change readers can see, after the lock is released.
// Hooks that run after the lock run on the caller's thread; a caller must not hold a lock those hooks take.
//
// Reasons (kReason*): "replaced", "evicted", "expired" (retire only), "invalidated", "dismissed",
// "consumed", "canceled". Notes never reach the retire or remove hook.
//
// Expiry is lazy: List, Valid and SnapshotGroupDrafts drop drafts whose Expires is not after now (retire
// hook with "expired" only, no remove and no change hook).
//
// Thread safety: every method may be called from any thread. Results are copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/time.h"

namespace quornell::drafts {

inline constexpr std::string_view kKindDraft = "draft";
inline constexpr std::string_view kReasonReplaced = "replaced";
inline constexpr std::string_view kReasonEvicted = "evicted";
inline constexpr std::string_view kReasonExpired = "expired";
inline constexpr std::string_view kReasonInvalidated = "invalidated";
inline constexpr std::string_view kReasonDismissed = "dismissed";
inline constexpr std::string_view kReasonConsumed = "consumed";
inline constexpr std::string_view kReasonCanceled = "canceled";

// The per-conversation cap when MaxCount is 0 or negative.
inline constexpr int kDefaultMaxCount = 6;

// One published draft or note.
struct Draft {
  uint64_t ID = 0;                  // given by the store: 1, 2, 3, ... never reused in a process
  std::string ConversationID;       // the conversation; "plan:<id>" for a plan draft
  std::string ConversationKind;     // "group" for a group chat; empty for direct chats
  std::string Kind;                 // "draft", or a note kind
  std::string Text;                 // the draft text (empty for notes)
  std::string SourceKind;           // what produced it (group-chat engine)
  std::string SourceLabel;          // label shown beside the draft
  std::chrono::nanoseconds TTL{0};  // asked-for lifetime; <= 0: the store's default (read at publication)
  int MaxCount = 0;                 // asked-for cap; <= 0: 6 (read at publication)
  base::Time Created;               // publication time (restored/prepared drafts: their own)
  base::Time Expires;               // end of life
  uint64_t RequestSeq = 0;          // the generation request that produced it
  std::vector<int64_t> Covers;      // message sequence numbers it answers
  std::string HistoryID;            // generation history record; empty when none
  std::string CandidateID;          // candidate in that record
  int64_t LedgerID = 0;             // draft ledger row id; 0 until recorded
};

// The result of a publication: the stored draft (empty when refused) and whether it was published.
struct Stored {
  Draft draft;
  bool ok = false;
};

// A removal by id: the removed record (the note when the note matched) and whether anything went.
struct Removed {
  Draft draft;
  bool found = false;
};

struct Listing {
  std::vector<Draft> drafts;   // live drafts, newest first
  std::optional<Draft> note;   // the conversation's note
};

class Store {
 public:
  using Clock = std::function<base::Time()>;
  using ChangeHook = std::function<void(const std::string& conversation_id)>;
  using DraftHook = std::function<void(const Draft&)>;
  using ReasonHook = std::function<void(const Draft&, std::string_view reason)>;

  // An empty store with the cap on and no hooks. `ttl` is the default lifetime (the service uses 365
  // days); `now` is the wall clock.
  Store(std::chrono::nanoseconds ttl, Clock now);
  static std::unique_ptr<Store> New(std::chrono::nanoseconds ttl, Clock now);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // true switches the per-conversation cap off.
  void SetUnlimited(bool unlimited);

  // Setting a hook replaces the earlier one; an empty function is skipped.
  void OnChange(ChangeHook hook);
  void OnPut(DraftHook hook);
  void OnRemove(ReasonHook hook);
  void OnRetire(ReasonHook hook);

  // Publishes a new draft or note: Created = now, Expires = now + TTL (or the default).
  Stored PutBeforeVisible(Draft d, const DraftHook& enqueue = {});
  // Publishes a draft that already has its candidate id and times. Refused unless it is a "draft" with a
  // conversation, text and candidate id, Created set and not after now, Expires after now and after
  // Created and at most Created + the default lifetime. A live draft with the same CandidateID is
  // returned as it is (true when kind, text, times, HistoryID, RequestSeq and Covers are equal, else the
  // empty draft and false), without any hook.
  Stored PutPrepared(Draft d, const DraftHook& enqueue = {});
  // Re-publishes a draft read back from disk, appended as the oldest. Refused unless it is a "draft" with
  // a conversation and text and Expires after now; a live draft with the same text is returned with false;
  // with the cap on, a full conversation refuses. Only the change hook runs.
  Stored PutRestored(Draft d);

  Listing List(const std::string& conversation_id);
  // The note if there is one, else the newest live draft.
  std::optional<Draft> Valid(const std::string& conversation_id);
  // Copies of every live draft whose ConversationKind is "group" (order across conversations unspecified).
  std::vector<Draft> SnapshotGroupDrafts();

  // Stores the ledger row id in that draft; nothing when `ledger_id` <= 0 or the draft is gone.
  void SetLedgerID(const std::string& conversation_id, uint64_t draft_id, int64_t ledger_id);

  Removed Remove(const std::string& conversation_id, uint64_t draft_id);       // "canceled"
  Removed DismissByID(const std::string& conversation_id, uint64_t draft_id);  // "dismissed"
  Removed ConsumeByID(const std::string& conversation_id, uint64_t draft_id);  // "consumed"

  // Drops the conversation's drafts and note; true when it had any.
  bool Invalidate(const std::string& conversation_id);
  // Drops every conversation's drafts and notes: retire and remove hooks with "invalidated" for each draft.
  void InvalidateAll();

 private:
  struct Group {
    std::vector<Draft> drafts;  // newest first
    std::optional<Draft> note;
  };
  struct Leaving {
    Draft draft;
    std::string_view reason;
  };
  struct Hooks {
    ChangeHook change;
    DraftHook put;
    ReasonHook remove;
  };

  Stored put(Draft d, const DraftHook& enqueue, bool prepared);
  std::optional<Stored> checkPrepared(const Draft& d, base::Time now) const;
  void placeDraft(Group& g, const Draft& d, std::vector<Leaving>& leaving);
  Removed removeByID(const std::string& conversation_id, uint64_t draft_id, std::string_view reason);
  void retire(const Draft& d, std::string_view reason) const;
  void prune(const std::string& conversation_id, base::Time now);
  int capOf(int max_count) const;
  Hooks hooks() const;
  static void notify(const Hooks& h, const std::vector<Leaving>& leaving, const Draft* put,
                     const std::string* changed);

  mutable std::mutex mu_;
  Clock now_;
  std::chrono::nanoseconds ttl_;
  uint64_t next_ = 0;
  bool unlimited_ = false;
  std::map<std::string, Group> byConv_;
  ChangeHook onChange_;
  ReasonHook onRetire_;
  DraftHook onPut_;
  ReasonHook onRemove_;
};

}  // namespace quornell::drafts
