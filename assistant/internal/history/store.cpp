// Opening, the request path, Submit, the owner thread's loop and Close.
#include "assistant/internal/history/store.h"

#include <optional>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/record_rules.h"

namespace quornell::history {


Store::Store(const Options& options)
    : wall_(options.wall != nullptr ? *options.wall : base::system_clock()),
      elapsed_(options.elapsed),
      hooks_(options.hooks),
      health_(flags_, wall_),
      queue_(std::make_unique<base::BoundedQueue<Request>>(kQueueCapacity)),
      wait_(base::Context::background().child()) {
  owner_ = std::make_unique<Owner>(flags_, health_, wall_, elapsed_, options.hooks);
  // Gives the owner the way to return a slot taken in Submit. It belongs to the owner object, so
  // Reopen must set it again on each new one.
  owner_->setSlotRelease([this] { giveSlot(); });
}

Store::Opened Store::open(const std::string& folder, Options options) {
  std::unique_ptr<Store> store(new Store(options));
  base::Status st = store->openOwner(folder);
  if (!st) return Opened{std::move(store), st.error()};
  return Opened{std::move(store), base::Error()};
}

base::Status Store::openOwner(const std::string& folder) {
  folder_ = folder;
  // The second argument is true until an opening has succeeded; only then do running records
  // belong to a predecessor and need settling.
  base::Status st = owner_->open(folder, !settled_);
  // Copied before the failure branch, which destroys the owner holding the report.
  openReport_ = owner_->openReport();
  if (!st) {
    if (!flags_.unavailable.exchange(true)) health_.markGap("store_unavailable");  // once, not per try
    owner_.reset();  // closes the database handle
    return base::fail(base::is(st.error(), ErrUnavailable) ? st.error() : ErrUnavailable.wrap(st.error().message()));
  }
  settled_ = true;
  // Cleared before the thread starts, so that a failure flagged by the new thread cannot be
  // overwritten here.
  flags_.unavailable.store(false);
  tasks_.spawn([this] { loop(); });
  return base::ok();
}

base::Status Store::Reopen() {
  // Held to the end, so two reopenings cannot overlap and Close joins only after a new thread has
  // been spawned or given up.
  std::lock_guard close(closeMu_);
  if (isClosed()) return base::fail(ErrUnavailable);
  if (owner_ && !flags_.unavailable.load()) return base::ok();
  // A failed opening leaves no owner, so one still present here belongs to a store that failed
  // while open and its thread must end first.
  if (owner_) stopOwner();
  // Checked again because Close may have marked the store closed while stopOwner waited for the
  // thread.
  if (isClosed()) return base::fail(ErrUnavailable);
  owner_ = std::make_unique<Owner>(flags_, health_, wall_, elapsed_, hooks_);
  owner_->setSlotRelease([this] { giveSlot(); });
  return openOwner(folder_);
}

// The owner thread of a store that failed while open ends (it shuts its owner down, releasing the folder)
// and the owner goes; what is queued stays for the next owner.
void Store::stopOwner() {
  // Raised before the wake, so the woken thread finds it set, and lowered only after the join, so
  // the next owner's thread does not stop at once.
  stopDue_.store(true);
  wake();
  tasks_.join();
  stopDue_.store(false);
  owner_.reset();
}

bool Store::isClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// The empty lock matters: closed_ and the unavailable flag change without outageMu_, so a waiter
// could have tested them but not yet be asleep. Passing through the mutex makes the notification
// come after it sleeps.
void Store::signalOutage() {
  { std::lock_guard lock(outageMu_); }
  outageCv_.notify_all();
}

bool Store::WaitUnavailable(const base::Context& ctx) {
  base::Subscription ended = ctx.on_done([this] { signalOutage(); });
  // Declared after the subscription and so released before it ends, which keeps outageMu_ free for
  // a callback still running then.
  std::unique_lock lock(outageMu_);
  outageCv_.wait(lock, [&] { return ctx.done() || isClosed() || flags_.unavailable.load(); });
  return !ctx.done() && !isClosed();
}

Store::~Store() { Close(); }

void Store::SetDiagnosticLog(servicelog::LogFn log) { health_.setLog(std::move(log)); }

void Store::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // Set together with closing the queue under mu_, so no Submit or request can pass its closed
      // check and push afterwards.
      closed_ = true;
      queue_->close();
    }
  }
  // Called after mu_ is released, because WaitUnavailable takes mu_ while holding outageMu_; the
  // opposite order here could deadlock.
  signalOutage();
  std::lock_guard lock(closeMu_);
  tasks_.join();
}

// ----- events -----

bool Store::takeSlot() {
  size_t used = slotsUsed_.load();
  while (used < kEventSlots) {
    // A failed exchange reloads the count and the limit is tested again. With 255 read and a slot
    // given back meanwhile, the exchange fails, used becomes 254 and the next try stores 255.
    if (slotsUsed_.compare_exchange_weak(used, used + 1)) return true;
  }
  return false;
}

// Must match exactly one successful takeSlot: the count is unsigned, so one call too many at 0
// would wrap it and refuse every later event.
void Store::giveSlot() { slotsUsed_.fetch_sub(1); }

void Store::refuseEvent(bool revocation) {
  if (revocation) flags_.activeGap.store(true);
  health_.markGap("queue_full");
  health_.report();
}

// A run begun while the store cannot be used gets no record: each one is a gap of its own, so that the
// gap the user acknowledges once the store opens again covers every run the outage cost. A closed store
// records nothing.
void Store::refuseUnavailable(const Event& event) {
  // Only the start counts, so a run whose start, reply and cancel are all refused makes one gap,
  // not three.
  if (event.Kind != "start" || isClosed()) return;
  health_.markGap("store_unavailable");
  health_.report();
}

bool Store::Submit(const Event& event) {
  if (flags_.unavailable.load()) {
    refuseUnavailable(event);
    return false;
  }
  if (!validEvent(event)) {
    health_.markGap("invalid_event");
    health_.report();
    return false;
  }
  Request r;
  r.kind = Kind::Event;
  // The copy is made before mu_ is taken, to keep other submitters and requests from waiting on
  // it.
  r.event.reset(new Event(ownedEvent(event)));  // built in place, no move
  bool revocation = event.Kind == "invalidate";
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // A free slot does not promise room, since requests share the queue: with 250 events and 6
    // requests queued, the next event gets a slot but no entry. The slot must then go back or it
    // would be lost for good.
    if (takeSlot()) {
      if (queue_->try_push(std::move(r))) return true;
      giveSlot();
    }
  }
  refuseEvent(revocation);
  return false;
}

void Store::MarkIncomplete() { MarkIncompleteReason("active_recovery"); }

void Store::MarkIncompleteReason(std::string_view reason) {
  health_.markGap(reason);
  health_.report();
}

// ----- requests -----

std::pair<Health, base::Error> Store::request(const base::Context& ctx, Kind kind, Operation op,
                                              uint64_t generation) {
  if (flags_.unavailable.load()) return {health_.value(), ErrUnavailable};
  if (ctx.done()) return {health_.value(), ErrTimeout};
  // Shared with the queued request, so the owner can still answer after the caller has given up
  // and left.
  auto reply = std::make_shared<base::BoundedQueue<Response>>(1);
  {
    std::lock_guard lock(mu_);
    if (closed_) return {health_.value(), ErrUnavailable};
    Request r;
    r.kind = kind;
    r.ctx = ctx;
    r.op = std::move(op);
    r.generation = generation;
    r.reply = reply;
    if (!queue_->try_push(std::move(r))) return {health_.value(), ErrTimeout};
  }
  auto answer = reply->pop(ctx);
  if (!answer) return {health_.value(), ErrTimeout};
  return {answer->health, answer->err};
}

base::Status Store::run(const base::Context& ctx, Operation op) {
  auto [health, err] = request(ctx, Kind::Op, std::move(op), 0);
  if (!err.empty()) return base::fail(err);
  return base::ok();
}

base::Status Store::Delete(const base::Context& ctx, std::string_view id) {
  if (!identifier(id)) return base::fail(ErrInvalidRequest);
  // Copied, because the operation may run after a timed-out caller has freed the text behind the
  // view.
  std::string key(id);
  return run(ctx, Operation{"delete", true, [key](Owner& o) { return o.deleteRecord(key); }});
}

base::Status Store::Clear(const base::Context& ctx, uint64_t order) {
  return run(ctx, Operation{"clear", true, [order](Owner& o) { return o.clearUpTo(order); }});
}

base::Result<Health> Store::HealthStatus(const base::Context& ctx) {
  auto closed = [this] {
    std::lock_guard lock(mu_);
    return closed_;
  };
  // Tested before the unavailable flag, since a store can be both, and a closed one must give an
  // error rather than its health.
  if (closed()) return base::fail(ErrUnavailable);
  if (flags_.unavailable.load()) return health_.value();
  auto [health, err] = request(ctx, Kind::Health, Operation{"health", false, {}}, 0);
  if (err.empty()) return health;
  // The request's error does not tell a closed store from a failed one, and either may have
  // happened during the wait, so both are tested again.
  if (closed()) return base::fail(ErrUnavailable);
  if (flags_.unavailable.load() || base::is(err, ErrIncomplete)) return health_.value();
  return base::fail(err);
}

std::pair<Health, base::Error> Store::HealthCheck(const base::Context& ctx) {
  return request(ctx, Kind::HealthCheck, Operation{"health_check", false, {}}, 0);
}

std::pair<Health, base::Error> Store::AcknowledgeHealth(const base::Context& ctx, uint64_t generation) {
  // Checked before queueing, so a bad generation gets this error even from an unavailable store or
  // with a full queue.
  if (generation == 0 || generation > kMaxGapGeneration) return {health_.value(), ErrInvalidRequest};
  return request(ctx, Kind::HealthAck, Operation{"health_ack", false, {}}, generation);
}

}  // namespace quornell::history
