/*
 * Implements contexts as a chain of shared states in which a child holds its parent and hears of
 * the parent's end through a stop callback. A cancel, a deadline timer or a parent's end all lead
 * to end_state, which fixes the cause once, signals the wake descriptor and then runs the
 * subscribers. Queries climb the chain and compare deadlines with the clock, so a passed deadline
 * counts even before its timer has fired.
 */
#include "shared/base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quornell::base {

const Error kErrCanceled = Error::sentinel("context canceled");
const Error kErrDeadline = Error::sentinel("context deadline exceeded");
const Error kErrPollTimeout = Error::sentinel("poll: timed out");

using ParentLink = std::stop_callback<std::function<void()>>;

struct Context::State {
  // Members are destroyed in reverse: the link to the parent and the timer go before the parent itself.
  std::shared_ptr<State> parent;  // none for roots
  // False for background contexts, which ignore cancel and to which children do not link.
  bool can_end = true;
  Clock* clock = nullptr;            // the clock of `deadline`
  std::optional<MonoTime> deadline;  // own deadline only
  std::stop_source source;           // requested once `ended`
  std::mutex mu;                     // guards cause, efd
  // Stored with release after cause is written, so a reader that sees true with acquire may read
  // cause without the lock.
  std::atomic<bool> ended{false};    // cause is fixed once this is true
  Error cause;
  int efd = -1;
  std::unique_ptr<Timer> timer;
  std::optional<ParentLink> parent_link;

  ~State() {
    // Resetting the link waits for a parent callback running on another thread, and stopping the
    // timer does the same for its callback. Only then can the descriptor be closed with no one
    // left to write to it.
    parent_link.reset();
    timer.reset();
    if (efd >= 0) ::close(efd);
  }

  bool own_deadline_passed() const { return deadline && clock->mono() >= *deadline; }
};

// If the token has already been stopped, the constructor runs fn at once on the calling thread.
struct Subscription::Impl {
  explicit Impl(std::stop_token token, std::function<void()> fn) : cb(std::move(token), std::move(fn)) {}
  std::stop_callback<std::function<void()>> cb;
};

Subscription::Subscription() = default;
Subscription::~Subscription() = default;
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&&) noexcept = default;
void Subscription::reset() { impl_.reset(); }

namespace {

using State = Context::State;

// The cause the context has, or would have now that a deadline of its chain has passed; empty while it
// is live.
Error chain_cause(const State* s) {
  for (; s != nullptr; s = s->parent.get()) {
    if (s->ended.load(std::memory_order_acquire)) return s->cause;
    if (s->own_deadline_passed()) return kErrDeadline;
  }
  return {};
}

void signal_fd(int fd) {
  uint64_t one = 1;
  // An eventfd write only fails when the counter would overflow, which leaves it readable anyway.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void end_state(State* s, Error cause) {
  if (!s->can_end) return;
  // A cause already in force beats the one passed in: cancelling a context after its deadline
  // still reports kErrDeadline. This is also how a child, called with an empty cause, takes over
  // its parent's.
  if (Error pending = chain_cause(s); !pending.empty()) cause = pending;
  if (cause.empty()) cause = kErrCanceled;
  int fd = -1;
  {
    std::lock_guard lock(s->mu);
    // When two ends race, the first to take the lock sets the cause and the second leaves without
    // effect.
    if (s->ended.load(std::memory_order_relaxed)) return;
    s->cause = std::move(cause);
    s->ended.store(true, std::memory_order_release);
    fd = s->efd;
  }
  // The signal and the callbacks come after the lock is released, so a callback may call wake_fd()
  // or cancel() on this context.
  if (fd >= 0) signal_fd(fd);
  s->source.request_stop();
}

void arm_deadline(const std::shared_ptr<State>& s) {
  if (!s->deadline) return;
  auto left = *s->deadline - s->clock->mono();
  if (left <= std::chrono::nanoseconds::zero()) {
    end_state(s.get(), kErrDeadline);
    return;
  }
  // The state owns the timer, so a strong reference in the callback would keep an abandoned
  // context alive until its deadline.
  std::weak_ptr<State> weak = s;
  s->timer = s->clock->after(left, [weak] {
    if (auto live = weak.lock()) end_state(live.get(), kErrDeadline);
  });
}

}  // namespace

Context::Context() : Context(background()) {}
Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::background() {
  auto s = std::make_shared<State>();
  s->can_end = false;
  return Context(std::move(s));
}

Context Context::detached(std::chrono::nanoseconds d) { return background().with_timeout(d); }
Context Context::detached(Clock& clock, std::chrono::nanoseconds d) {
  return background().with_timeout(clock, d);
}

Context Context::make_child(Clock* clock, std::optional<MonoTime> deadline) const {
  auto s = std::make_shared<State>();
  s->clock = clock;
  s->deadline = deadline;
  if (state_->can_end) {
    // Set before the link, because an already ended parent runs the callback inside emplace, and
    // end_state climbs to the parent for the cause.
    s->parent = state_;
    State* raw = s.get();  // the link lives inside *raw, so raw outlives every call of it
    s->parent_link.emplace(state_->source.get_token(), [raw] { end_state(raw, {}); });
  }
  arm_deadline(s);
  return Context(std::move(s));
}

// The null clock is not read, as there is no deadline to compare with it.
Context Context::child() const { return make_child(nullptr, std::nullopt); }

Context Context::with_timeout(std::chrono::nanoseconds d) const { return with_timeout(system_clock(), d); }
Context Context::with_timeout(Clock& clock, std::chrono::nanoseconds d) const {
  return make_child(&clock, clock.mono() + d);
}
Context Context::with_deadline(MonoTime t) const { return with_deadline(system_clock(), t); }
Context Context::with_deadline(Clock& clock, MonoTime t) const { return make_child(&clock, t); }

void Context::cancel(Error cause) const { end_state(state_.get(), std::move(cause)); }

bool Context::done() const { return !chain_cause(state_.get()).empty(); }

Error Context::cause() const { return chain_cause(state_.get()); }

// Gives the earliest deadline on the chain: 10 s under a parent with 5 s left yields the parent's.
// The nearest deadline picks the clock, and those on other clocks are skipped since their readings
// cannot be compared.
std::optional<MonoTime> Context::deadline() const {
  std::optional<MonoTime> best;
  const Clock* scale = nullptr;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (!s->deadline) continue;
    if (scale == nullptr) scale = s->clock;
    if (s->clock == scale && (!best || *s->deadline < *best)) best = s->deadline;
  }
  return best;
}

bool Context::wait_for(std::chrono::nanoseconds d) const {
  if (done()) return true;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  auto waiter = std::make_shared<Waiter>();
  Subscription sub = on_done([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->ended = true;
    waiter->cv.notify_all();
  });
  {
    std::unique_lock lock(waiter->mu);
    // This waits in real time, even when the context's deadline is on a fake clock.
    waiter->cv.wait_for(lock, d, [&] { return waiter->ended; });
  }
  return done();
}

int Context::wake_fd() const {
  State* s = state_.get();
  std::lock_guard lock(s->mu);
  if (s->efd < 0) {
    s->efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The context may have ended before the descriptor existed. Under the lock, either end_state
    // sees the descriptor or this line sees the end, so the signal is not lost.
    if (s->efd >= 0 && s->ended.load(std::memory_order_relaxed)) signal_fd(s->efd);
  }
  // The state keeps ownership and closes the descriptor itself. It is -1 if eventfd failed, and
  // the next call then tries again.
  return s->efd;
}

Subscription Context::on_done(std::function<void()> fn) const {
  Subscription sub;
  State* s = state_.get();
  // A background context does not end, so fn is dropped and the subscription stays empty.
  if (!s->can_end) return sub;
  // A deadline that has passed ends the context now rather than when its timer gets round to it.
  if (!s->ended.load(std::memory_order_acquire) && done()) end_state(s, {});
  // On an ended context fn runs right here, before on_done returns, so the caller must not hold a
  // lock that fn takes.
  sub.impl_ = std::make_unique<Subscription::Impl>(s->source.get_token(), std::move(fn));
  return sub;
}

}  // namespace quornell::base
