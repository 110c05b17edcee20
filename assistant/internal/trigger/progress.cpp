/*
 * Holds the progress of every conversation as one snapshot in memory and hands it whole to a
 * storage. Init opens the storage and loads it, then Bind ties the snapshot to a store id and a
 * root. After that a change goes through SetRecord, which alters memory only, and Save, which
 * writes. A failed opening or save sets failed_, and Save then does nothing until Init or Reopen
 * opens the storage again. While progress is required but unbound, Remember queues its calls and
 * Bind replays them.
 */
#include "assistant/internal/trigger/progress.h"

#include <algorithm>
#include <set>
#include <utility>

#include "assistant/internal/history/media_records.h"
#include "assistant/internal/trigger/progress_file.h"
#include "shared/base/digest.h"

namespace quornell::trigger {

const base::Error kErrInvalidProgressScope = base::Error::sentinel("trigger: invalid progress scope");

namespace {

constexpr std::string_view kCauseUnopenable = "unopenable";
// The most calls of Remember kept while the progress cannot bind; the oldest go first.
constexpr size_t kProgressNotes = 1000;

// What a file found at the path says of a failure, as the status names it; empty when it says nothing.
std::string_view file_cause(const base::Error& e) {
  if (base::is(e, kErrProgressRefused)) return "refused";
  if (base::is(e, kErrProgressUnsafe)) return "unsafe";
  return {};
}

// Why an opening failed, as the status names it.
std::string_view open_cause(const base::Error& e) {
  if (std::string_view cause = file_cause(e); !cause.empty()) return cause;
  if (base::is(e, base::kErrLocked)) return "held";
  return kCauseUnopenable;
}

bool knows_reply(const ProgressRecord& r) { return !r.RepliedAt.is_zero() || r.RepliedSortSeq > 0; }

// Removes every equal key. RememberRecord calls it before appending, so a repeated message moves
// to the newest end instead of being stored twice.
void erase_key(std::vector<std::string>& keys, const std::string& key) {
  keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
}

}  // namespace

base::Status MemoryProgressStorage::Save(const ProgressSnapshot& snapshot) {
  if (fail) return base::fail(std::string(kProgressError));
  saved.push_back(snapshot);
  return base::ok();
}

ProgressOpener memory_progress_opener() {
  return [](const std::string&) -> base::Result<OpenedProgress> {
    return OpenedProgress{std::make_unique<MemoryProgressStorage>(), std::nullopt};
  };
}

std::string progress_hash(std::string_view s) { return base::sha256_hex(s); }

std::string message_key(const Pending& p) {
  if (p.IdentityID.empty() || p.VersionID.empty()) return "";
  return history::messageKey(p.IdentityID, p.VersionID);
}

bool pending_after_reply(const Pending& p, base::Time reply_at, int64_t reply_sort_seq, int64_t reply_event_seq) {
  // With both sort sequences known they decide alone and the times are ignored: message 12 against
  // reply 10 comes after, 10 against 10 does not.
  if (p.SortSeq > 0 && reply_sort_seq > 0) return reply_sort_seq < p.SortSeq;
  if (p.At > reply_at) return true;
  // Besides both event sequences being known, this requires the message's to be the later one.
  const bool events_known = p.EventSeq > 0 && reply_event_seq > 0 && reply_event_seq < p.EventSeq;
  // The reply has a time but no sort sequence, so the two cannot be compared by it; a later event
  // then counts as after, even when the message's time is earlier than the reply's.
  if (p.SortSeq > 0 && reply_sort_seq == 0 && !reply_at.is_zero() && events_known) return true;
  // At equal times only a later event sequence puts the message after the reply. A caller that
  // passes 0 for the reply's event therefore treats a message of the same instant as answered.
  return p.At == reply_at && events_known;
}

base::Status Progress::Init(const ProgressOpener& open, const std::string& path, std::string_view root) {
  // Start-up may try again while a predecessor still holds the file; only the last try counts.
  required_ = true;
  root_ = std::string(root);
  open_ = open ? open : memory_progress_opener();
  path_ = path;
  Close();
  // With opened_ cleared, Open takes the storage's snapshot instead of saving the one in memory
  // over it.
  opened_ = false;
  failed_ = false;
  noted_store_.clear();
  noted_.clear();
  return Open();
}

base::Status Progress::Reopen(std::string_view root) {
  if (!failed_) return base::ok();
  if (!required_) {  // memory only: nothing to open
    failed_ = false;
    return base::ok();
  }
  // A bound snapshot carries its root, so a new root is accepted only before binding.
  if (!bound_ && !root.empty()) root_ = std::string(root);
  Close();
  return Open();
}

base::Status Progress::Open() {
  auto opened = open_(path_);
  if (!opened) {
    // Both callers ran Close first, so storage_ is empty here and Save stays a no-op.
    Fail(open_cause(opened.error()));
    return base::fail(opened.error());
  }
  if (!base::is_lower_hex(root_, 64)) {
    // The storage is not yet owned by storage_, so it is closed here by hand; Close() would not
    // reach it.
    opened->storage->Close();
    Fail(kCauseUnopenable);
    return base::fail(kErrInvalidProgressScope);
  }
  storage_ = std::move(opened->storage);
  failed_ = false;
  // Unbound, the snapshot in memory holds nothing learned since: the storage's own is taken (and bound).
  if (!std::exchange(opened_, true) || !bound_) {
    // No file yet gives an empty version 3 snapshot without root or store id; Bind fills in both.
    snap_ = opened->snapshot.value_or(ProgressSnapshot{3, "", "", ProgressRecords{}, std::nullopt});
    // Older versions are clamped in memory only; Bind writes them once it has moved them to
    // version 3.
    if (now_ && ClampRetries(now_()) && snap_.Version == 3) Save();
    // Save returns nothing, so its outcome is read from failed_.
    if (failed_) return base::fail(std::string(kProgressError));
    return base::ok();
  }
  // Bound, what this process learned while the storage could not be used is only in memory.
  Save();
  if (failed_) return base::fail(std::string(kProgressError));
  return base::ok();
}

void Progress::Fail(std::string_view cause) {
  failed_ = true;
  cause_ = std::string(cause);
}

void Progress::Close() {
  if (storage_) storage_->Close();
  storage_.reset();
}

// Looks under the plain id first, then under its hash, since older records are keyed by hash. The
// result is a copy: changes to it count only after SetRecord.
std::optional<ProgressRecord> Progress::Record(std::string_view id) const {
  if (snap_.Records) {
    if (auto it = snap_.Records->find(id); it != snap_.Records->end()) return it->second;
  }
  const std::string hashed = progress_hash(id);
  if (snap_.LegacyRecords) {
    if (auto it = snap_.LegacyRecords->find(hashed); it != snap_.LegacyRecords->end()) return it->second;
  }
  if ((snap_.Version == 1 || snap_.Version == 2) && snap_.Records) {
    if (auto it = snap_.Records->find(hashed); it != snap_.Records->end()) return it->second;
  }
  return std::nullopt;
}

void Progress::SetRecord(const std::string& id, ProgressRecord record) {
  if (snap_.Version < 3) {
    // Hashed records move aside before the first plain id is stored, so the two kinds of key never
    // share a map. From version 2 with records for A and B, storing A leaves A in Records and the
    // hash of B in LegacyRecords.
    if (snap_.Records && !snap_.Records->empty() && !snap_.LegacyRecords) {
      snap_.LegacyRecords = std::move(*snap_.Records);
      snap_.Records = ProgressRecords{};
    }
    snap_.Version = 3;
  }
  if (!snap_.Records) snap_.Records = ProgressRecords{};
  (*snap_.Records)[id] = std::move(record);
  touched_.insert(id);
  writing_ = id;
  if (snap_.LegacyRecords) {
    // The record under the plain id replaces the hashed one, which would otherwise still take up
    // room in the file.
    snap_.LegacyRecords->erase(progress_hash(id));
    if (snap_.LegacyRecords->empty()) snap_.LegacyRecords.reset();
  }
}

void Progress::RestoreRecord(const std::string& id, const std::optional<ProgressRecord>& before) {
  if (!snap_.Records) return;
  if (before) {
    (*snap_.Records)[id] = *before;
  } else {
    snap_.Records->erase(id);
  }
}

void Progress::Save() {
  // Skipped without any sign to the caller; one that must know checks failed_. Otherwise the
  // fitting below edits snap_ itself, so dropped records are gone from memory too.
  if (!storage_ || failed_) return;
  // A snapshot past the file's limits gives up its least recently used records rather than every save.
  if (fit_progress_snapshot(snap_, touched_, writing_) && log_) log_("records_dropped");
  if (auto st = storage_->Save(snap_); !st) {
    // A file put in the path's place is named as the opening would name it, not as a failed write.
    const std::string_view cause = file_cause(st.error());
    Fail(cause.empty() ? kCauseUnwritable : cause);
    if (log_) log_("checkpoint_failed");
  }
}

void Progress::Bind(const std::string& store_id, Convs& convs) {
  if (bound_) return;
  // Runs before the failure check so that Remember has a store to note for while the storage is
  // down. Notes for another store are discarded.
  if (store_id != noted_store_) {
    noted_.clear();
    noted_store_ = store_id;
  }
  if (failed_) return;
  // Records of another root or store must not mark messages here as handled, so a mismatch starts
  // an empty snapshot.
  if (snap_.Root != root_ || snap_.StoreID != store_id) {
    snap_ = ProgressSnapshot{3, root_, store_id, ProgressRecords{}, std::nullopt};
    Save();
  } else if (snap_.Version < 3) {
    if (snap_.Records && !snap_.Records->empty()) {
      snap_.LegacyRecords = std::move(*snap_.Records);
      snap_.Records = ProgressRecords{};
    }
    snap_.Version = 3;
    Save();
  }
  // If the save above failed, the progress stays unbound and the notes are kept for a later Bind.
  if (failed_) return;
  bound_ = true;
  bool answered = false;
  for (const Noted& n : std::exchange(noted_, {})) {
    // The call stands left of `||` so that it runs for every note, even after one has already
    // reported a change.
    answered = RememberRecord(n.id, n.pending, n.repliedAt, n.repliedSortSeq) || answered;
  }
  if (answered) Save();
  for (auto& [id, c] : convs) {
    auto r = Record(id);
    if (!r) continue;
    // Time and sort sequence are each raised separately and never lowered, so a conversation that
    // already knows a newer reply keeps it.
    if (r->RepliedAt > c.repliedAt) c.repliedAt = r->RepliedAt;
    c.repliedSortSeq = std::max(c.repliedSortSeq, r->RepliedSortSeq);
  }
}

void Progress::Clear() {
  // The empty root and store id make the next Bind to a real scope start afresh. The storage,
  // root_ and failed_ are left as they are.
  snap_ = ProgressSnapshot{};
  bound_ = false;
  noted_store_.clear();
  noted_.clear();
  touched_.clear();
  writing_.clear();
}

bool Progress::Processed(std::string_view id, const std::vector<Pending>& pending) const {
  if (pending.empty()) return false;
  const ProgressRecord r = Record(id).value_or(ProgressRecord{});
  for (const Pending& p : pending) {
    // A message without a time cannot be judged by the reply and needs its key among the handled
    // ones.
    if (!p.At.is_zero() && knows_reply(r) && !pending_after_reply(p, r.RepliedAt, r.RepliedSortSeq, 0)) continue;
    const std::string key = message_key(p);
    // A message without a key cannot be found as handled, so it makes the whole list unprocessed.
    if (key.empty() || std::find(r.Messages.begin(), r.Messages.end(), key) == r.Messages.end()) return false;
  }
  return true;
}

void Progress::Remember(const std::string& id, const std::vector<Pending>& pending, base::Time replied_at,
                        int64_t replied_sort_seq) {
  if (required_ && !bound_) {
    // A manual draft answers messages while the storage cannot be used; the events that wait for the
    // progress are read again once it binds, and must find these handled.
    if (!noted_store_.empty()) {
      if (noted_.size() >= kProgressNotes) noted_.erase(noted_.begin());
      noted_.push_back({id, pending, replied_at, replied_sort_seq});
    }
    return;
  }
  if (RememberRecord(id, pending, replied_at, replied_sort_seq)) Save();
}

bool Progress::RememberRecord(const std::string& id, const std::vector<Pending>& pending, base::Time replied_at,
                              int64_t replied_sort_seq) {
  ProgressRecord r = Record(id).value_or(ProgressRecord{});
  if (replied_at > r.RepliedAt) r.RepliedAt = replied_at;
  r.RepliedSortSeq = std::max(r.RepliedSortSeq, replied_sort_seq);
  for (const Pending& p : pending) {
    const std::string key = message_key(p);
    if (key.empty()) continue;
    erase_key(r.Messages, key);
    r.Messages.push_back(key);
  }
  // Keys are oldest first, so the surplus goes from the front: 49 stored plus 3 new make 52, and
  // the first 2 are erased.
  if (r.Messages.size() > kProgressKeys) r.Messages.erase(r.Messages.begin(), r.Messages.end() - kProgressKeys);
  if (r.Messages.empty() && r.RepliedAt.is_zero()) return false;
  SetRecord(id, std::move(r));
  return true;
}

// Clears all retries of the conversation, not only those of `pending`, and does not save;
// AdvanceReply calls Remember afterwards for that.
void Progress::ForgetMessages(const std::string& id, const std::vector<Pending>& pending) {
  auto r = Record(id);
  if (!r) return;
  for (const Pending& p : pending) erase_key(r->Messages, message_key(p));
  r->Retries.clear();
  SetRecord(id, std::move(*r));
}

bool Progress::AdvanceReply(const std::string& id, Conv& conv, base::Time at, int64_t sort_seq) {
  const bool time_moves = !at.is_zero() && at > conv.repliedAt;
  const bool sort_moves = sort_seq > 0 && sort_seq > conv.repliedSortSeq;
  if (!time_moves && !sort_moves) return false;
  if (time_moves) conv.repliedAt = at;
  if (sort_moves) conv.repliedSortSeq = sort_seq;
  // What stays pending came after the new reply. The stored marks of those messages are then
  // removed, so they count as unhandled again.
  std::erase_if(conv.pending, [&](const Pending& p) {
    return !pending_after_reply(p, conv.repliedAt, conv.repliedSortSeq, 0);
  });
  ForgetMessages(id, conv.pending);
  Remember(id, {}, conv.repliedAt, conv.repliedSortSeq);
  return true;
}

bool Progress::RetryDue(const ProgressRecord& r, base::Time now) const {
  return std::any_of(r.Retries.begin(), r.Retries.end(), [&](const ProgressRetry& e) { return retry_entry_due(e, now); });
}

std::vector<std::string> Progress::DueConversations(base::Time now, const Convs& convs) {
  if (ClampRetries(now)) Save();
  std::vector<std::string> out;
  std::set<std::string, std::less<>> listed;
  // Only version 3 keys are conversation ids; older ones are hashes, which cannot be turned back
  // into an id to return.
  if (snap_.Version == 3 && snap_.Records) {
    for (const auto& [id, r] : *snap_.Records) {
      if (!id.empty() && RetryDue(r, now) && listed.insert(id).second) out.push_back(id);
    }
  }
  for (const auto& [id, c] : convs) {
    if (id.empty() || listed.contains(id) || c.kind != "direct") continue;
    // Here the id is known, so a record still stored under its hash is found as well.
    const auto r = Record(id);
    if (c.voicePending || (!c.pending.empty() && !Processed(id, c.pending)) || (r && RetryDue(*r, now))) {
      listed.insert(id);
      out.push_back(id);
    }
  }
  return out;
}

}  // namespace quornell::trigger
