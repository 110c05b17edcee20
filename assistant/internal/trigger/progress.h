// Message progress: which incoming message versions of each conversation are already handled, the
// user's last reply known to the progress, and the automatic retry entries, as one snapshot that is
// written through a progress storage after every change.
//
// Progress is a plain object without a lock of its own: the engine guards it with its lock and calls every
// member with that lock held. The storage is called synchronously from inside those members.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/trigger/conv.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::trigger {

struct ProgressRetry {
  std::string Message;
  int64_t Attempts = 0;
  base::Time NextAt;
  bool NeedsUser = false;
  std::string Request;
  bool operator==(const ProgressRetry&) const = default;
};

struct ProgressRecord {
  std::vector<std::string> Messages;  // handled message keys, oldest first, at most 50
  base::Time RepliedAt;
  int64_t RepliedSortSeq = 0;
  std::vector<ProgressRetry> Retries;
  bool operator==(const ProgressRecord&) const = default;
};

using ProgressRecords = std::map<std::string, ProgressRecord, std::less<>>;

struct ProgressSnapshot {
  int Version = 0;
  std::string Root;
  std::string StoreID;
  std::optional<ProgressRecords> Records;        // none: absent
  std::optional<ProgressRecords> LegacyRecords;  // none when empty
  bool operator==(const ProgressSnapshot&) const = default;
};

// The durable home of a snapshot. Save and Close are called with the engine lock held.
class ProgressStorage {
 public:
  virtual ~ProgressStorage() = default;
  virtual base::Status Save(const ProgressSnapshot& snapshot) = 0;
  virtual void Close() = 0;
};

struct OpenedProgress {
  std::unique_ptr<ProgressStorage> storage;
  std::optional<ProgressSnapshot> snapshot;  // none: no file yet
};
// Opens the storage at a path and loads what it holds.
using ProgressOpener = std::function<base::Result<OpenedProgress>(const std::string& path)>;

// A storage that keeps the last saved snapshot in memory; `fail` makes every later save fail.
class MemoryProgressStorage : public ProgressStorage {
 public:
  base::Status Save(const ProgressSnapshot& snapshot) override;
  void Close() override { closed = true; }

  std::vector<ProgressSnapshot> saved;
  bool fail = false;
  bool closed = false;
};
// An opener whose storage lives in memory only and starts empty.
ProgressOpener memory_progress_opener();

extern const base::Error kErrInvalidProgressScope;  // "trigger: invalid progress scope"

inline constexpr size_t kProgressKeys = 50;
inline constexpr std::string_view kProgressError = "progress storage unavailable";

// Lower-case hexadecimal SHA-256 of `s`.
std::string progress_hash(std::string_view s);
// The key of one message version: progress_hash(identity, "\0", version); "" when either id is empty.
std::string message_key(const Pending& p);
// Whether `p` comes after the user's reply at (time, sort sequence, event sequence).
bool pending_after_reply(const Pending& p, base::Time reply_at, int64_t reply_sort_seq, int64_t reply_event_seq);

class Progress {
 public:
  using Log = std::function<void(std::string_view what)>;
  using Clock = std::function<base::Time()>;
  // `now` is the clock the retry times of a loaded snapshot are read against (none: they are taken as
  // stored).
  explicit Progress(Log log = {}, Clock now = {}) : log_(std::move(log)), now_(std::move(now)) {}

  // Opens the storage and loads it; any error marks progress failed until a later Init or Reopen succeeds
  // (start-up tries again while another process holds the file). A loaded retry due further ahead than
  // one spacing of attempts was set by a clock that ran ahead: it is taken as due one spacing after the
  // load, and a version 3 file is saved so.
  base::Status Init(const ProgressOpener& open, const std::string& path, std::string_view root);
  // Tries the failed storage again with the opener and path of Init; ok when the progress is no longer
  // failed. Unbound (the storage never opened, or the store was reset), the storage's snapshot is loaded
  // and bound later, under `root` when one is given (the root as it is now: the data root may have come
  // since Init); bound, the snapshot in memory holds everything learned since under the root it was bound
  // to, and is saved at once.
  base::Status Reopen(std::string_view root = {});
  // Closes the storage and forgets it.
  void Close();

  bool Required() const { return required_; }
  bool Bound() const { return bound_; }
  bool Failed() const { return failed_; }
  // Why the progress failed: "refused" (the file's contents), "unsafe" (the file breaks the file rule:
  // its type, mode, owner or link count), "held" (another process holds its lock), "unwritable" (a save
  // failed) or "unopenable"; a save that fails because another file stands at the path names that file's
  // cause. Empty while it has not failed.
  std::string_view FailCause() const { return failed_ ? std::string_view(cause_) : std::string_view(); }
  const std::string& Path() const { return path_; }
  const std::string& Root() const { return root_; }
  const ProgressSnapshot& Snapshot() const { return snap_; }
  bool AutomaticAllowed() const { return !failed_ && (!required_ || bound_); }

  std::optional<ProgressRecord> Record(std::string_view conversation_id) const;
  void SetRecord(const std::string& conversation_id, ProgressRecord record);
  void Save();
  // Binds the snapshot to `store_id` and the root, doing what Remember noted for that store meanwhile;
  // every conversation in `convs` takes over its reply.
  void Bind(const std::string& store_id, Convs& convs);
  // Forgets the snapshot of the previous store and unbinds it.
  void Clear();

  bool Processed(std::string_view conversation_id, const std::vector<Pending>& pending) const;
  // Marks messages handled and moves the record's reply to (replied_at, replied_sort_seq) when later.
  // Unbound after a poll's Bind failed (the storage could not be used), it is noted for that poll's store
  // and done when the progress binds to it.
  void Remember(const std::string& conversation_id, const std::vector<Pending>& pending, base::Time replied_at,
                int64_t replied_sort_seq);
  void ForgetMessages(const std::string& conversation_id, const std::vector<Pending>& pending);
  // Records a newer own reply in `conv`; false (and nothing changed) when it is not newer.
  bool AdvanceReply(const std::string& conversation_id, Conv& conv, base::Time at, int64_t sort_seq);
  // The conversations with a due retry or unhandled pending messages. Retry times more than one spacing
  // after `now` (set by a clock that ran ahead) are first brought back to `now` plus the spacing, and saved.
  std::vector<std::string> DueConversations(base::Time now, const Convs& convs);
  // Stops every later save and automatic generation (until a Reopen succeeds).
  void MarkFailed() { Fail(kCauseUnwritable); }

  // Automatic retries (retry.cpp).
  // Reserves an automatic try of the due messages of `pending` at `now`; the owner token, or empty when
  // the launch is refused. With `media_changed` handled messages count too, and the newest must be due.
  std::string ReserveRetry(const std::string& conversation_id, const std::vector<Pending>& pending,
                           bool media_changed, base::Time now);
  // How an automatic run ended, for its entries.
  struct RetryEnd {
    bool used_model = true;        // a model request was made
    bool coverage_blocked = false;  // coverage kept it from its outcome: due again at once
    bool pause = false;             // the messages wait for the user
  };
  // Settles the entries reserved under `owner`; true when the run asks for a sweep now (a coverage block)
  // and automatic generation is allowed. `pause` marks every entry of `pending`, only when some entry was
  // owned.
  bool FinishRetry(const std::string& conversation_id, const std::string& owner, const std::vector<Pending>& pending,
                   const RetryEnd& end);
  // Spends every automatic try of the messages of `pending` (an entry is made for one without): a reply
  // left no record that a later media preparation could find, so no retry may draft them again. Saved by
  // the Remember that follows.
  void SpendRetries(const std::string& conversation_id, const std::vector<Pending>& pending, base::Time now);
  // Pauses automatic tries of the unhandled messages of a manual result that needs the user.
  void PauseManualRetry(const std::string& conversation_id, const std::vector<Pending>& covered, base::Time now);
  // Whether an entry of a message not handled yet is due at `now`.
  bool HasDueRetry(std::string_view conversation_id, base::Time now) const;
  // The messages of `tail` (a conversation's unanswered messages, oldest first) that a due retry drafts:
  // from the oldest one with an entry on, when a message not handled yet has a due entry; none otherwise.
  std::vector<Pending> RetriedTail(std::string_view conversation_id, const std::vector<Pending>& tail,
                                   base::Time now) const;

 private:
  static constexpr std::string_view kCauseUnwritable = "unwritable";
  bool RetryDue(const ProgressRecord& r, base::Time now) const;
  // Remember without the save; false when nothing changed.
  bool RememberRecord(const std::string& conversation_id, const std::vector<Pending>& pending, base::Time replied_at,
                      int64_t replied_sort_seq);
  // Puts a conversation's record back as it was before a change that could not be saved (none: removed).
  void RestoreRecord(const std::string& conversation_id, const std::optional<ProgressRecord>& before);
  void Fail(std::string_view cause);
  base::Status Open();
  // Brings retry times more than one spacing after `now` back to `now` plus the spacing; true when any
  // moved.
  bool ClampRetries(base::Time now);

  Log log_;
  Clock now_;
  ProgressOpener open_;
  std::string path_;
  std::string cause_;
  bool opened_ = false;  // a storage opened in this process: the snapshot in memory is the newest
  ProgressSnapshot snap_{3, "", "", ProgressRecords{}, std::nullopt};
  std::unique_ptr<ProgressStorage> storage_;
  std::string root_;
  bool required_ = false;
  bool bound_ = false;
  bool failed_ = false;
  // What Remember was asked while the progress could not bind to `noted_store_`, in order.
  struct Noted {
    std::string id;
    std::vector<Pending> pending;
    base::Time repliedAt;
    int64_t repliedSortSeq = 0;
  };
  std::string noted_store_;
  std::vector<Noted> noted_;
  std::set<std::string, std::less<>> touched_;  // records stored since the start or the last clear
  std::string writing_;                          // the record stored last: never dropped to fit
};

// Whether an entry of `r` makes an automatic try of its message due at `now`.
bool retry_entry_due(const ProgressRetry& e, base::Time now);
// Drops the oldest entries of messages outside `current` until at most 50 remain.
void trim_retries(std::vector<ProgressRetry>& entries, const std::set<std::string, std::less<>>& current);

}  // namespace quornell::trigger
