// Cancellation contexts.
//
// A Context is a shared handle on one cancellation state: copies see the same state, and every member is
// thread-safe. A context ends once, with a cause: the Error given to cancel() (kErrCanceled by default),
// kErrDeadline when its deadline passes, or its parent's cause when the parent ends. The first cause wins.
// done() and cause() see a passed deadline (its own or an ancestor's) at once; wake_fd() and the on_done
// callbacks follow when the clock's timer fires, a moment later.
//
//   Context root = Context::background().child();   // a root the owner cancels at shutdown
//   Context req = root.with_timeout(2s);             // ends at shutdown or after 2 s
//   Context fresh = Context::detached(2s);           // 2 s from now, whatever happens to root
//
// Blocking I/O waits on its descriptor and on wake_fd() together (poll_fd does this), so cancelling a
// context ends a blocked read at once.
//
// Callbacks (on_done and the children's own ending) run on the thread that ends the context: the one
// calling cancel(), or the clock's timer thread for a deadline. They must be short and must not block on
// the ending thread. A child keeps its parent's state alive; the parent holds no reference to its children.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "shared/base/clock.h"
#include "shared/base/error.h"

namespace quornell::base {

extern const Error kErrCanceled;     // "context canceled"
extern const Error kErrDeadline;     // "context deadline exceeded"
extern const Error kErrPollTimeout;  // "poll: timed out"

// The registration of an on_done callback. Destroying it (or reset()) unregisters the callback; when the
// callback is running on another thread at that moment, this waits for it to return.
class Subscription {
 public:
  Subscription();
  ~Subscription();
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  void reset();

 private:
  friend class Context;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Context {
 public:
  // The same as background().
  Context();

  // A context that never ends; cancel() on it does nothing.
  static Context background();
  // "Fresh d from the background": a new root with a deadline d from now (system clock or `clock`), tied
  // to no other context.
  static Context detached(std::chrono::nanoseconds d);
  static Context detached(Clock& clock, std::chrono::nanoseconds d);

  // A context that ends with this one or by its own cancel().
  Context child() const;
  // A child that also ends (kErrDeadline) d from now. The deadline runs on the system clock, or on the
  // given clock, which must then outlive the child. A child never ends later than its parent's deadline.
  Context with_timeout(std::chrono::nanoseconds d) const;
  Context with_timeout(Clock& clock, std::chrono::nanoseconds d) const;
  Context with_deadline(MonoTime t) const;  // on the system clock
  Context with_deadline(Clock& clock, MonoTime t) const;

  // Ends the context and its children. Idempotent: the first cause wins. An empty cause counts as
  // kErrCanceled. Does nothing on background().
  void cancel(Error cause = kErrCanceled) const;
  bool done() const;
  // The cause once done(); the empty Error before.
  Error cause() const;
  // The earliest deadline of this context and its ancestors, on the monotonic scale of the clock that set
  // it; none when no deadline applies.
  std::optional<MonoTime> deadline() const;

  // Sleeps until d of real time has passed or the context ends; true when it ended.
  bool wait_for(std::chrono::nanoseconds d) const;

  // A descriptor (eventfd) that becomes readable once the context ends, for poll(). Owned by the context:
  // never read, write or close it. Valid while any handle on this context lives.
  int wake_fd() const;

  // Calls `fn` once when the context ends; at once (on this thread) when it already has.
  [[nodiscard]] Subscription on_done(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state);
  Context make_child(Clock* clock, std::optional<MonoTime> deadline) const;
  std::shared_ptr<State> state_;
};

// Waits until `fd` has any of `events` (or an error or hang-up), the context ends, or `timeout` passes.
// OK when the descriptor is ready; the context's cause when it ended (also when the descriptor is ready
// too); kErrPollTimeout on time-out; an error for a bad descriptor or a failed poll.
Status poll_fd(const Context& ctx, int fd, short events,
               std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace quornell::base
