/*
 * Runs one pass per outage: waits for the store to become unusable, logs it, retries Reopen
 * between sleeps, then logs the recovery and notifies the owner.
 */
#include "assistant/internal/service/history_keeper.h"

#include "assistant/internal/trigger/reply_engine.h"

namespace quornell::service {

void keep_history_open(history::Store& store, base::Clock& clock, const base::Context& ctx,
                       const HistoryKeeping& k) {
  while (store.WaitUnavailable(ctx)) {
    if (k.log) k.log("state_unavailable", {"what", "history_closed", "part", "history", "path", k.path});
    trigger::Backoff backoff;
    // Starts as a failure so that the first sleep precedes the first Reopen.
    base::Status st = base::fail(history::ErrUnavailable);
    while (!st && base::sleep(clock, ctx, backoff.Failed(clock.mono()))) {
      backoff.Waited(clock.mono());
      st = store.Reopen();
      if (k.tried) k.tried(st);
    }
    if (!st) return;  // ended, or closed
    if (k.log) k.log("state_ready", {"what", "history_opened", "part", "history"});
    if (k.opened) k.opened();
  }
}

}  // namespace quornell::service
