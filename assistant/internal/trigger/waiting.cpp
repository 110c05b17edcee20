// Which events the cursor file may move past: a message that still waits for an automatic draft lives in
// memory only until a run handles it, so its event stays ahead of the saved cursor until then.
#include <algorithm>

#include "assistant/internal/config/store.h"
#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::trigger {

namespace {

// The message may still get an automatic try: no entry yet, or one that falls due at its time.
bool tries_left(const ProgressRecord& r, const std::string& key) {
  auto it = std::find_if(r.Retries.begin(), r.Retries.end(), [&](const ProgressRetry& e) { return e.Message == key; });
  return it == r.Retries.end() || retry_entry_due(*it, it->NextAt);
}

}  // namespace

int64_t ReplyEngine::WaitingBeforeLocked(int64_t next) {
  const config::Config cfg = d_.Cfg ? d_.Cfg->Get() : config::Config{};
  int64_t out = held_seq_ > 0 ? std::min(next, held_seq_ - 1) : next;
  for (const auto& [id, c] : convs_) {
    if (c.kind != config::kKindDirect || c.pending.empty()) continue;
    const ProgressRecord r = progress_.Record(id).value_or(ProgressRecord{});
    for (const Pending& p : c.pending) {
      if (p.EventSeq <= 0 || p.EventSeq > out) continue;
      if (progress_.Processed(id, {p}) || !PendingTriggerable(id, c.kind, cfg, p)) continue;
      if (tries_left(r, message_key(p))) out = p.EventSeq - 1;
    }
  }
  return out;
}

}  // namespace quornell::trigger
