// Automatic retries: every automatic generation reserves a try of its due messages, at most three per
// message version and 30 minutes apart; the run gives the try back when it never reached a model, makes
// it due at once when coverage blocked it, and pauses its messages when the user must answer them.
#include <algorithm>

#include "assistant/internal/trigger/progress.h"
#include "shared/base/digest.h"

namespace quornell::trigger {

using namespace std::chrono_literals;

namespace {

constexpr int64_t kAutomaticAttempts = 3;
constexpr auto kRetrySpacing = 30min;
constexpr size_t kRetryEntries = 50;
// Must not exceed kRetryEntries: trim_retries keeps every entry of the current messages, so a
// larger set could not be brought back under the list's limit.
constexpr size_t kReservedKeys = 50;

using KeySet = std::set<std::string, std::less<>>;

// Returns end() when the key has no entry. The iterator points into the vector, so an erase or
// push_back ends its use.
std::vector<ProgressRetry>::iterator find_entry(std::vector<ProgressRetry>& entries, std::string_view key) {
  return std::find_if(entries.begin(), entries.end(), [&](const ProgressRetry& e) { return e.Message == key; });
}

// An empty token means the random source failed. Callers must stop then, because FinishRetry
// accepts no empty owner.
std::string owner_token() {
  auto token = base::random_hex(32);
  return token ? *token : std::string();
}

}  // namespace

// A NextAt equal to `now` is already due. An entry with three attempts stays undue however much
// time passes.
bool retry_entry_due(const ProgressRetry& e, base::Time now) {
  return !e.NeedsUser && e.Attempts < kAutomaticAttempts && !(e.NextAt > now);
}

// Drops entries from the front, where the longest untouched ones lie, but spares those in
// `current`. With 53 entries the first three outside `current` go; if too few lie outside it, the
// list stays over the limit.
void trim_retries(std::vector<ProgressRetry>& entries, const KeySet& current) {
  size_t excess = entries.size() > kRetryEntries ? entries.size() - kRetryEntries : 0;
  std::erase_if(entries, [&](const ProgressRetry& e) {
    if (excess == 0 || current.contains(e.Message)) return false;
    --excess;
    return true;
  });
}

// Returns the token that ties the run to its entries, or "" when no automatic run may start. One
// message without a key or time refuses the whole set.
std::string Progress::ReserveRetry(const std::string& id, const std::vector<Pending>& pending, bool media_changed,
                                   base::Time now) {
  const std::optional<ProgressRecord> before = Record(id);
  ProgressRecord r = before.value_or(ProgressRecord{});
  KeySet all, due;
  for (const Pending& p : pending) {
    const std::string key = message_key(p);
    if (key.empty() || p.At.is_zero()) return "";
    all.insert(key);
    // Changed media makes processed messages eligible again, though their attempts and spacing
    // still apply.
    if (!media_changed && Processed(id, {p})) continue;
    auto it = find_entry(r.Retries, key);
    if (it == r.Retries.end() || retry_entry_due(*it, now)) due.insert(key);
  }
  // With changed media the newest pending message must itself be due; older due ones alone start
  // nothing.
  if (media_changed && (pending.empty() || !due.contains(message_key(pending.back())))) return "";
  if (due.empty() || all.size() > kReservedKeys || now.is_zero()) return "";
  const std::string token = owner_token();
  if (token.empty()) {
    MarkFailed();
    return "";
  }
  for (const Pending& p : pending) {
    const std::string key = message_key(p);
    // Erasing the key as it is used makes a message listed twice cost one attempt.
    if (due.erase(key) == 0) continue;  // not due, or counted already
    ProgressRetry e{key, 0, {}, false, ""};
    if (auto it = find_entry(r.Retries, key); it != r.Retries.end()) {
      e = std::move(*it);
      // The entry moves to the back of the list, since trimming takes from the front.
      r.Retries.erase(it);
    }
    ++e.Attempts;
    // The spacing runs from the reservation, not from the run's end: tries at 10:00, 10:30 and
    // 11:00 use up all three.
    e.NextAt = now.add(kRetrySpacing);
    e.Request = token;
    r.Retries.push_back(std::move(e));
  }
  trim_retries(r.Retries, all);
  SetRecord(id, std::move(r));
  Save();
  if (AutomaticAllowed()) return token;
  // The launch is refused: a try that was never saved is given back, so that once the progress works
  // again the message is due at once with no attempt counted.
  RestoreRecord(id, before);
  return "";
}

// Only entries still carrying `owner` are settled, so a run that ends late cannot alter a try
// reserved since under another token. True asks for a new sweep.
bool Progress::FinishRetry(const std::string& id, const std::string& owner, const std::vector<Pending>& pending,
                           const RetryEnd& end) {
  auto r = Record(id);
  if (!r || owner.empty()) return false;
  bool owned = false, changed = false, sweep = false;
  for (ProgressRetry& e : r->Retries) {
    if (e.Request != owner) continue;
    owned = true;
    if (!end.used_model && e.Attempts > 0) {
      --e.Attempts;
      changed = true;
    }
    if (end.coverage_blocked) {
      // Takes back the spacing added at reservation: reserved at 10:00, NextAt returns from 10:30
      // to 10:00. The attempt stays counted if a model was used.
      e.NextAt = e.NextAt.add(-std::chrono::nanoseconds(kRetrySpacing));
      changed = sweep = true;
    }
  }
  // One entry still owned is enough to pause every pending message that has an entry, including
  // those this run did not reserve.
  if (owned && end.pause) {
    KeySet keys;
    for (const Pending& p : pending) keys.insert(message_key(p));
    for (ProgressRetry& e : r->Retries) {
      if (!keys.contains(e.Message)) continue;
      e.NeedsUser = true;
      e.Request = owner;
      changed = true;
    }
  }
  if (changed) {
    SetRecord(id, std::move(*r));
    Save();
  }
  return sweep && AutomaticAllowed();
}

// Uses up the automatic tries of these messages, adding full entries where none exist. Changes are
// made on a copy, so a failure leaves the record as it was. Save is not called here.
void Progress::SpendRetries(const std::string& id, const std::vector<Pending>& pending, base::Time now) {
  ProgressRecord r = Record(id).value_or(ProgressRecord{});
  KeySet keys;
  std::string token;
  for (const Pending& p : pending) {
    const std::string key = message_key(p);
    if (key.empty() || !keys.insert(key).second) continue;
    if (auto it = find_entry(r.Retries, key); it != r.Retries.end()) {
      it->Attempts = kAutomaticAttempts;
      continue;
    }
    if (token.empty()) token = owner_token();
    if (token.empty() || now.is_zero()) {
      MarkFailed();
      return;
    }
    r.Retries.push_back({key, kAutomaticAttempts, now.add(kRetrySpacing), false, token});
  }
  if (keys.empty()) return;
  trim_retries(r.Retries, keys);
  SetRecord(id, std::move(r));
}

// Pulls back waits that lie further ahead than one spacing, as after the clock was set back: at
// 10:00 a NextAt of 12:30 becomes 10:30. Returns whether anything moved, without saving.
bool Progress::ClampRetries(base::Time now) {
  if (now.is_zero()) return false;
  const base::Time latest = now.add(kRetrySpacing);
  bool moved = false;
  for (std::optional<ProgressRecords>* records : {&snap_.Records, &snap_.LegacyRecords}) {
    if (!*records) continue;
    for (auto& [id, r] : **records) {
      for (ProgressRetry& e : r.Retries) {
        if (!(e.NextAt > latest)) continue;
        e.NextAt = latest;
        moved = true;
      }
    }
  }
  return moved;
}

// Holds the unprocessed messages for the user, with no attempt counted.
void Progress::PauseManualRetry(const std::string& id, const std::vector<Pending>& covered, base::Time now) {
  KeySet pause;
  for (const Pending& p : covered) {
    const std::string key = message_key(p);
    if (!key.empty() && !Processed(id, {p})) pause.insert(key);
  }
  if (pause.empty()) return;
  if (pause.size() > kReservedKeys || now.is_zero()) {
    MarkFailed();
    return;
  }
  const std::string token = owner_token();
  if (token.empty()) {
    MarkFailed();
    return;
  }
  ProgressRecord r = Record(id).value_or(ProgressRecord{});
  KeySet done;
  for (const Pending& p : covered) {
    const std::string key = message_key(p);
    if (!pause.contains(key) || !done.insert(key).second) continue;
    if (auto it = find_entry(r.Retries, key); it != r.Retries.end()) {
      it->NeedsUser = true;
      // The new token ends an automatic run's ownership, so its FinishRetry no longer changes this
      // entry.
      it->Request = token;
    } else {
      r.Retries.push_back({key, 0, now.add(kRetrySpacing), true, token});
    }
  }
  trim_retries(r.Retries, pause);
  SetRecord(id, std::move(r));
  Save();
}

bool Progress::HasDueRetry(std::string_view id, base::Time now) const {
  const auto r = Record(id);
  if (!r) return false;
  return std::any_of(r->Retries.begin(), r->Retries.end(), [&](const ProgressRetry& e) {
    return retry_entry_due(e, now) && std::find(r->Messages.begin(), r->Messages.end(), e.Message) == r->Messages.end();
  });
}

// Returns the tail from its first message with an entry, provided some unprocessed message in it
// is due. For A, B, C, D with B waiting and D due, the result is B, C, D, so the messages between
// stay in context.
std::vector<Pending> Progress::RetriedTail(std::string_view id, const std::vector<Pending>& tail, base::Time now) const {
  const auto r = Record(id);
  if (!r) return {};
  auto first = tail.end();
  bool due = false;
  for (auto it = tail.begin(); it != tail.end(); ++it) {
    const std::string key = message_key(*it);
    auto e = std::find_if(r->Retries.begin(), r->Retries.end(), [&](const ProgressRetry& x) { return x.Message == key; });
    if (key.empty() || e == r->Retries.end()) continue;
    if (first == tail.end()) first = it;
    due = due || (retry_entry_due(*e, now) && !Processed(id, {*it}));
  }
  if (!due) return {};
  return std::vector<Pending>(first, tail.end());
}

}  // namespace quornell::trigger
