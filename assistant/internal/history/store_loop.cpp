// The owner thread: its loop over the request queue and the two timers, and how it serves a request.
#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/store.h"

namespace quornell::history {

// wake() cancels the shared context for good, so a cancelled one is replaced here. The loop must
// take its context before it rereads the due flags: a flag set after that reread then cancels the
// very context the pop waits on.
base::Context Store::waitContext() {
  std::lock_guard lock(wakeMu_);
  if (wait_.done()) wait_ = base::Context::background().child();
  return wait_;
}

void Store::wake() {
  base::Context c;
  {
    std::lock_guard lock(wakeMu_);
    c = wait_;
  }
  // Cancelled after the lock is released, so whatever the cancel sets off may take wakeMu_ itself.
  c.cancel();
}

void Store::armRetry() {
  base::Clock& clock = elapsed_ != nullptr ? *elapsed_ : wall_;
  retryTimer_ = clock.after(kRetryInterval, [this] {
    // The flag goes up before wake(). In the reverse order the loop could wake, find nothing due
    // and block again with the flag set behind its back.
    retryDue_.store(true);
    wake();
  });
}

void Store::armSweep(std::chrono::nanoseconds in) {
  base::Clock& clock = elapsed_ != nullptr ? *elapsed_ : wall_;
  sweepTimer_ = clock.after(in, [this] {
    sweepDue_.store(true);
    wake();
  });
}

void Store::loop() {
  Owner& o = *owner_;
  base::Time last = o.meta().LastSweep;
  // A zero LastSweep sweeps at once. Otherwise only the rest of the interval is waited: a sweep 10
  // minutes before the restart leaves kSweepInterval less 10 minutes.
  armSweep(last.is_zero() ? std::chrono::nanoseconds(0) : last.add(kSweepInterval).sub(o.now()));
  armRetry();
  for (;;) {
    if (stopDue_.load()) break;
    handleTimers();
    if (flags_.unavailable.load()) signalOutage();
    base::Context wait = waitContext();
    // A timer that fired since handleTimers(), or a stop, is seen before the next request (it has
    // cancelled `wait` or will, so the pop below cannot block past it).
    if (retryDue_.load() || sweepDue_.load() || stopDue_.load()) continue;
    auto r = queue_->pop(wait);
    if (!r) {
      if (base::is(r.error(), base::kErrQueueClosed)) break;
      // A cancelled wait ends here too; going round again reads the flags that caused it.
      continue;
    }
    serve(*r);
    if (flags_.unavailable.load()) signalOutage();
  }
  retryTimer_.reset();
  sweepTimer_.reset();
  o.shutdown([this] { giveSlot(); });  // every discarded event gives its slot back
  health_.report();
}

void Store::handleTimers() {
  Owner& o = *owner_;
  if (sweepDue_.exchange(false)) {
    if (!flags_.unavailable.load()) {
      o.beginWork();
      uint64_t before = o.db().writes();
      base::Status st = o.cleanup();
      base::Error err = st ? base::Error() : o.failed(st.error());
      o.finishHealth(before, err);
      health_.report();
    }
    // Armed again even when the sweep was skipped or failed, or no further sweep would come.
    armSweep(kSweepInterval);
  }
  if (retryDue_.exchange(false)) {
    if (o.eventsPending() && !flags_.unavailable.load()) {
      o.retryPendingRevocations();
      (void)o.retryPending();
      health_.report();
    }
    armRetry();
  }
}

// Events carry no reply and go straight to the owner. Other requests get one response, and one
// whose context ended while it was queued is answered without being run.
void Store::serve(Request& r) {
  if (r.kind == Kind::Event) {
    owner_->receive(std::move(*r.event));
    health_.report();
    return;
  }
  Response resp;
  if (r.ctx->done()) {
    resp.err = ErrTimeout;
  } else {
    resp = r.kind == Kind::Op ? serveOp(r) : serveHealth(r);
  }
  // Read after the work, so the caller sees the health its own request left behind.
  resp.health = health_.value();
  health_.report();
  (void)r.reply->try_push(std::move(resp));
}

Store::Response Store::serveOp(Request& r) {
  Owner& o = *owner_;
  o.beginWork();
  if (flags_.unavailable.load()) return {ErrUnavailable, {}};
  uint64_t before = o.db().writes();
  base::Status pre = o.checkRead();
  if (!pre) {
    base::Error err = o.failed(pre.error());
    // Only an operation marked runWhenIncomplete goes on past ErrIncomplete; any other failure of
    // the read check ends the request.
    if (!base::is(err, ErrIncomplete) || !r.op.runWhenIncomplete) {
      o.finishHealth(before, err);
      return {err, {}};
    }
  }
  // Counted again so that writes made by checkRead() are not taken for the operation's own.
  before = o.db().writes();
  base::Status st = r.op.run ? r.op.run(o) : base::ok();
  base::Error err = st ? base::Error() : o.failed(st.error());
  o.finishHealth(before, err);
  return {err, {}};
}

Store::Response Store::serveHealth(Request& r) {
  Owner& o = *owner_;
  o.beginWork();
  if (r.kind == Kind::HealthCheck && o.eventsPending()) {
    o.retryPendingRevocations();
    (void)o.retryPending();
    // A check first tries to store what is pending and does not report success while events
    // remain.
    if (o.eventsPending()) return {flags_.unavailable.load() ? ErrUnavailable : ErrIncomplete, {}};
    o.beginWork();
  }
  if (flags_.unavailable.load()) return {ErrUnavailable, {}};
  if (r.kind == Kind::HealthAck) {
    Health h = health_.value();
    // An acknowledgement must name the current gap: one for generation 3 is refused once the
    // generation is 4, so a gap the caller has not seen stays open.
    if (o.eventsPending() || h.State != "healthy" || r.generation != h.GapGeneration) return {ErrConflict, {}};
  }
  if (auto st = o.db().disk().check(); !st) return {o.failed(st.error()), {}};
  uint64_t ack = r.kind == Kind::HealthAck ? r.generation : 0;
  base::Status st = o.persistHealth(r.kind == Kind::HealthCheck, ack);
  return {st ? base::Error() : o.failed(st.error()), {}};
}

}  // namespace quornell::history
