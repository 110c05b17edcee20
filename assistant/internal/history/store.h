// The generation history store: one record per generation run in the private history database, kept 30
// days by the store clock, with the health of the history.
//
// One owner thread does all the work. Other threads reach it in two ways:
//   - Submit(event): never blocks and never waits for the outcome; false when the store refused it (it is
//     unusable or closed, the event is invalid, or 256 events are already queued or pending — the last two
//     record a gap, "invalid_event" / "queue_full", and so does a "start" refused by an unusable store that
//     is not closed, "store_unavailable"). Events are applied strictly in the order received; one
//     failing for a passing storage reason is retried every second with the later ones waiting behind it.
//   - requests (Delete, Clear, the health requests, and run() for the operations built on the store): put
//     on the 256-entry request queue without waiting ("history_timeout" when it is full) and waited for
//     until the owner answers or the caller's context ends ("history_timeout"; the owner still carries the
//     request out later and drops its answer).
// Answers carry exactly the store's error texts: "history_unavailable", "history_timeout",
// "invalid_request", "history_conflict", "history_incomplete", "history: active revocation incomplete".
//
// Lifetime: open() always gives a store. When opening fails, or the store fails while open (its storage
// became unusable), the store is unavailable (every request answers "history_unavailable", Submit refuses
// everything, each "start" refused recording a gap of its own) until Reopen() opens it again; the error
// says why. Close() stops the owner thread (after carrying out the requests queued before it) and is
// idempotent; the destructor calls it. Every public member is thread-safe.
//
// Clocks: `wall` gives the wall time (default: the system clock), `elapsed` the monotonic time that keeps
// the store clock going when the wall clock is set back (may be null). The owner's timers (the 1 s retry
// tick and the 24 h sweep) run on `elapsed`, else on `wall`. Both must outlive the store.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/health.h"
#include "assistant/internal/history/owner.h"
#include "assistant/internal/history/record.h"
#include "assistant/internal/history/store_hooks.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/task.h"

namespace quornell::history {

inline constexpr size_t kQueueCapacity = 256;
inline constexpr size_t kEventSlots = 256;
inline constexpr std::chrono::seconds kRetryInterval{1};

// An operation carried out on the owner thread, after the store's read check. `run` gets the owner side of
// the store (owner.h); results travel back through what the function captured, which must therefore be
// owned by the function (a shared_ptr), since the caller may have given up by the time it runs. The read
// check's "history_incomplete" stops the operation unless `runWhenIncomplete` is set (deletions).
struct Operation {
  std::string name = "custom";
  bool runWhenIncomplete = false;
  std::function<base::Status(Owner&)> run;
};

class Store {
 public:
  struct Options {
    base::Clock* wall = nullptr;     // null: the system clock
    base::Clock* elapsed = nullptr;  // null: no elapsed clock
    StoreHooks hooks = standardHooks();
  };

  // Opens the history in `folder` (the "generation-history" folder of the state folder) and starts the
  // owner thread. The store is never null; the error is "history_unavailable" (with what failed).
  struct Opened {
    std::unique_ptr<Store> store;
    base::Error error;  // empty on success
  };
  static Opened open(const std::string& folder, Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The log function for "history_health"; set right after opening.
  void SetDiagnosticLog(servicelog::LogFn log);

  bool Submit(const Event& event);
  // Records a gap "active_recovery", or the given reason (outside the known ones: "storage_write").
  void MarkIncomplete();
  void MarkIncompleteReason(std::string_view reason);

  // Deletes one record (the id must be an identifier, else "invalid_request" at once).
  base::Status Delete(const base::Context& ctx, std::string_view id);
  // Deletes every record whose order key is at most `order`; above the high water: "history_conflict".
  base::Status Clear(const base::Context& ctx, uint64_t order);

  // The health for "admin.history.health.get": never fails for an unavailable store.
  base::Result<Health> HealthStatus(const base::Context& ctx);
  // "admin.history.health.check": retries waiting events, then verifies ("history_incomplete" while some
  // still wait). The health comes with the error too.
  std::pair<Health, base::Error> HealthCheck(const base::Context& ctx);
  // "admin.history.health.acknowledge" (generation 1 to 2^53 - 1).
  std::pair<Health, base::Error> AcknowledgeHealth(const base::Context& ctx, uint64_t generation);
  Health healthValue() const { return health_.value(); }

  // Runs `op` on the owner thread and answers its (classified) error.
  base::Status run(const base::Context& ctx, Operation op);
  // The same with a result: `fn` runs on the owner thread; its value is returned when it succeeds.
  template <class T>
  base::Result<T> call(const base::Context& ctx, std::string name, std::function<base::Result<T>(Owner&)> fn,
                       bool runWhenIncomplete = false) {
    auto out = std::make_shared<std::optional<T>>();
    Operation op{std::move(name), runWhenIncomplete, [out, fn = std::move(fn)](Owner& o) -> base::Status {
                   auto r = fn(o);
                   if (!r) return base::fail(r.error());
                   *out = std::move(*r);
                   return base::ok();
                 }};
    if (auto st = run(ctx, std::move(op)); !st) return base::fail(st.error());
    if (!*out) return base::fail(ErrUnavailable);
    return std::move(**out);
  }

  bool unavailable() const { return flags_.unavailable.load(); }
  bool activeGap() const { return flags_.activeGap.load(); }
  // What the opening did (valid once open() returned).
  OpenReport openReport() const { return openReport_; }

  // Opens the history again while it is unavailable: when open() failed (another process held the folder,
  // say), or when the store failed while open (the owner thread then ends first, its pending events
  // discarded; requests and events queued before the failure wait for the new owner). Ok once the store is
  // available. The first opening that succeeds settles the records left running, as open() does (they are
  // a predecessor's); an opening after the store had been open keeps them as they are (they are this
  // process's own, whose later events still apply). The gaps recorded so far stay (health.h). Ok at once
  // for a store that is available; "history_unavailable" for a closed one.
  base::Status Reopen();
  // Waits until the store is unavailable; false when `ctx` ended or the store was closed first.
  bool WaitUnavailable(const base::Context& ctx);

  // Stops the owner thread; requests queued before still run. Idempotent.
  void Close();

 private:
  struct Response {
    base::Error err;
    Health health;
  };
  enum class Kind { Op, Event, Health, HealthCheck, HealthAck };
  struct Request {
    Kind kind = Kind::Op;
    std::optional<base::Context> ctx;  // none for events
    std::unique_ptr<Event> event;      // on the heap: the queue then moves a pointer, not the event
    Operation op;
    uint64_t generation = 0;
    std::shared_ptr<base::BoundedQueue<Response>> reply;  // capacity 1; null for events
  };

  explicit Store(const Options& options);
  base::Status openOwner(const std::string& folder);
  std::pair<Health, base::Error> request(const base::Context& ctx, Kind kind, Operation op, uint64_t generation);
  void loop();
  void serve(Request& r);
  Response serveOp(Request& r);
  Response serveHealth(Request& r);
  void handleTimers();
  void armRetry();
  void armSweep(std::chrono::nanoseconds in);
  base::Context waitContext();
  void wake();
  bool takeSlot();
  void giveSlot();
  void refuseEvent(bool revocation);
  void refuseUnavailable(const Event& event);
  bool isClosed();
  void stopOwner();
  void signalOutage();

  base::Clock& wall_;
  base::Clock* elapsed_;
  StoreHooks hooks_;
  std::string folder_;
  StoreFlags flags_;
  HealthState health_;
  std::unique_ptr<Owner> owner_;
  OpenReport openReport_;
  bool settled_ = false;  // an opening succeeded: the predecessor's records are settled (closeMu_ or open())

  std::mutex mu_;  // guards closed_ and every put into queue_
  bool closed_ = false;
  std::unique_ptr<base::BoundedQueue<Request>> queue_;
  std::atomic<size_t> slotsUsed_{0};

  std::mutex wakeMu_;  // guards wait_
  base::Context wait_;
  std::atomic<bool> retryDue_{false};
  std::atomic<bool> sweepDue_{false};
  std::atomic<bool> stopDue_{false};  // Reopen ends the owner thread of a store that failed while open
  std::unique_ptr<base::Timer> retryTimer_;
  std::unique_ptr<base::Timer> sweepTimer_;

  std::mutex outageMu_;  // taken before mu_; wakes WaitUnavailable
  std::condition_variable outageCv_;

  std::mutex closeMu_;
  base::TaskGroup tasks_;
};

}  // namespace quornell::history
