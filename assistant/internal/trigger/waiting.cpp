// Which events the cursor file may move past: a message that still waits for an automatic draft lives in
// memory only until a run handles it, so its event stays ahead of the saved cursor until then. A message
// waits only while automatic drafting can take it: with outbound off (also while the assistant has no
// access) or a tier that does not draft, the cursor follows the feed, and the full backfill that turning
// drafting on asks for finds what came in meanwhile.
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
  // Events from the first direct-chat message taken while the progress failed stay ahead in any case.
  const int64_t held = held_seq_ > 0 ? std::min(next, held_seq_ - 1) : next;
  if (!d_.Cfg) return held;
  const config::ConfigSnapshot snap = d_.Cfg->Snapshot();
  const config::Config& cfg = snap.cfg;
  if (!snap.usable || !cfg.outbound_enabled) return held;
  int64_t out = held;
  for (const auto& [id, c] : convs_) {
    if (c.kind != config::kKindDirect || c.pending.empty() || !cfg.OutboundTier(id, c.kind)) continue;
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
