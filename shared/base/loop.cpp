// The main loop: a task queue woken through an eventfd, poll over the watched descriptors, timers that
// post to the queue from the clock, and signals turned into tasks by a process-wide self-wakeup descriptor.
#include "shared/base/loop.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "shared/base/files.h"

namespace quornell::base {
namespace loop_internal {
namespace {

// One read returns the whole count and sets it back to zero, so many wakes cost one turn. The
// descriptors are non-blocking, so an empty counter gives EAGAIN and ends the loop; only EINTR is
// retried.
void drain_eventfd(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

// Adds one to the counter. If it were full the write would fail with EAGAIN, which can be ignored
// because the descriptor is then readable anyway.
void signal_eventfd(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Lets a callback start only while open. close() shuts it and waits for a call running on another thread.
class Gate {
 public:
  // Runs `fn` unless closed; `once` closes the gate as the call starts. True when `fn` ran.
  template <class F>
  bool run(F&& fn, bool once = false) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      // With `once`, a stop() during or after the call finds the gate closed and reports that it
      // prevented nothing.
      closed_ = once;
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    // Called without the lock, so the callback may close this gate. `running_` and `runner_`
    // describe a single call, so calls through one gate must not overlap.
    fn();
    {
      std::lock_guard lock(mu_);
      running_ = false;
      runner_ = {};
    }
    cv_.notify_all();
    return true;
  }
  // True when the gate was still open.
  bool close() {
    // After this returns on another thread, the callback is not running and will not start again.
    // The callback may close its own gate; waiting there would be a deadlock, hence the thread
    // check. A caller on another thread must not hold a lock that the callback takes.
    std::unique_lock lock(mu_);
    bool was_open = !closed_;
    closed_ = true;
    if (running_ && runner_ != std::this_thread::get_id()) cv_.wait(lock, [&] { return !running_; });
    return was_open;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool running_ = false;
  std::thread::id runner_;
};

// Shared by a run_sync() caller and its queued task. Its mutex is taken after Core::mu where both
// are held, so code holding this one must not take the other.
struct SyncWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;    // the loop stopped running before reaching the task
  bool abandoned = false;  // the waiter gave up: the task must not run any more
};

struct FdWatchState {
  int fd;
  short events;
  std::function<void(short)> fn;
  Gate gate;
};

// The state behind a Loop, held by shared pointer. Timers and watches keep only weak references,
// so they can outlive the loop. `mu` guards the fields except `wake`, which is set once in the
// constructor and then only read.
struct Core {
  std::mutex mu;
  std::deque<std::function<void()>> tasks;
  UniqueFd wake;
  bool quit = false;
  bool running = false;
  bool closed = false;
  std::thread::id thread;
  std::set<std::shared_ptr<SyncWait>> syncs;
  // Keyed by a running number, not by descriptor, so one descriptor can have several watches and a
  // late stop() cannot remove a newer watch on the same number.
  std::map<uint64_t, std::shared_ptr<FdWatchState>> fds;
  uint64_t next_watch = 0;

  // False once the loop is destroyed (the task is dropped).
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      tasks.push_back(std::move(fn));
    }
    signal_eventfd(wake.get());
    return true;
  }
};

// ---- signals ---------------------------------------------------------------------------------------
//
// One process-wide eventfd, made before the first handler is installed and never closed, so the handler
// can always write to it. Whichever loop reads it hands each pending signal to the loop that watches it.

namespace {

std::atomic<int> g_signal_fd{-1};
// One flag per signal, not a count: several deliveries before the next dispatch become one
// callback.
std::atomic<bool> g_signal_pending[NSIG];

// Runs in signal context, so it only touches atomics and calls write(). The flag is set before the
// write: a loop woken by the descriptor must already find it. errno is restored because the
// interrupted code may be about to read it.
extern "C" void on_process_signal(int sig) {
  int saved = errno;
  if (sig > 0 && sig < NSIG) g_signal_pending[sig].store(true);
  int fd = g_signal_fd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t rc = ::write(fd, &one, sizeof one);
    (void)rc;
  }
  errno = saved;
}

struct SignalOwner {
  std::weak_ptr<Core> core;
  std::shared_ptr<FdWatchState> state;  // fd unused; the gate and the callback
  struct sigaction previous {};
};

// Guards the owner table and the installing and restoring of handlers, so the two stay in step.
std::mutex g_signal_mu;
std::map<int, SignalOwner>& signal_owners() {
  static std::map<int, SignalOwner> owners;
  return owners;
}

int signal_fd() {
  static std::once_flag once;
  std::call_once(once, [] { g_signal_fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); });
  return g_signal_fd.load();
}

// Collects the due callbacks under the lock and posts them after releasing it. The signal
// descriptor has been drained before this runs, so a signal arriving meanwhile makes it readable
// again and is seen in the next turn.
void dispatch_signals() {
  std::vector<std::pair<std::shared_ptr<Core>, std::shared_ptr<FdWatchState>>> due;
  {
    std::lock_guard lock(g_signal_mu);
    for (auto& [sig, owner] : signal_owners()) {
      if (!g_signal_pending[sig].exchange(false)) continue;
      if (auto core = owner.core.lock()) due.emplace_back(std::move(core), owner.state);
    }
  }
  for (auto& [core, state] : due) {
    // Goes through the target loop's queue because the loop that read the descriptor may be a
    // different one. The gate drops the call if the watch is stopped while the task is queued.
    core->post([state = state] { state->gate.run([&] { state->fn(0); }); });
  }
}

class SignalWatch : public Watch {
 public:
  SignalWatch(int sig, std::shared_ptr<FdWatchState> state) : sig_(sig), state_(std::move(state)) {}
  ~SignalWatch() override { stop(); }
  void stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lock(g_signal_mu);
      auto it = signal_owners().find(sig_);
      // Comparing the state makes sure that only this watch's own entry is undone.
      if (it != signal_owners().end() && it->second.state == state_) {
        ::sigaction(sig_, &it->second.previous, nullptr);
        signal_owners().erase(it);
      }
    }
    // Outside g_signal_mu, because this may wait for a running callback, and that callback may
    // itself add or stop a signal watch.
    state_->gate.close();
  }

 private:
  int sig_;
  std::shared_ptr<FdWatchState> state_;
  std::atomic<bool> stopped_{false};
};

// ---- timers and descriptor watches -----------------------------------------------------------------

struct OnceState {
  Gate gate;
  std::function<void()> fn;
};

class OnceTimer : public Timer {
 public:
  OnceTimer(std::shared_ptr<OnceState> state, std::unique_ptr<Timer> clock_timer)
      : state_(std::move(state)), clock_timer_(std::move(clock_timer)) {}
  ~OnceTimer() override { stop(); }
  bool stop() override {
    // The gate is closed first: it also stops a task that the clock has already posted, which
    // stopping the clock timer could not take back. The result is true only if the callback had
    // not started.
    bool prevented = state_->gate.close();
    if (clock_timer_) clock_timer_->stop();
    return prevented;
  }

 private:
  std::shared_ptr<OnceState> state_;
  std::unique_ptr<Timer> clock_timer_;
};

// A repeating timer on a fixed schedule. The clock fires fire(), which sets the next tick and
// posts tick() to the loop, where the callback runs. `mu_` guards the schedule and flags, and the
// callback runs without it.
class RepeatState : public std::enable_shared_from_this<RepeatState> {
 public:
  RepeatState(Clock& clock, std::weak_ptr<Core> core, std::chrono::nanoseconds interval, std::function<void()> fn)
      : clock_(clock), core_(std::move(core)), interval_(interval), fn_(std::move(fn)) {}

  void start() {
    std::lock_guard lock(mu_);
    // The schedule counts from now, so the first tick comes one interval later.
    next_due_ = clock_.mono();
    arm();
  }

  bool stop() {
    std::unique_ptr<Timer> timer;
    bool was_running;
    {
      std::lock_guard lock(mu_);
      was_running = !stopped_;
      stopped_ = true;
      timer = std::move(timer_);
    }
    timer.reset();  // outside the lock: a firing callback takes it
    gate_.close();
    return was_running;
  }

 private:
  // Under mu_: sets the clock timer for the next tick after now on the schedule.
  void arm() {
    next_due_ += interval_;
    MonoTime now = clock_.mono();
    // Skips ticks that were missed but keeps the phase. With an interval of 10 ms and a tick due
    // at 20 but the clock at 35, (15 / 10 + 1) * 10 adds 20, so the next tick is at 40. The
    // division needs an interval above zero, which every() ensures.
    if (next_due_ < now) next_due_ += ((now - next_due_) / interval_ + 1) * interval_;
    // A weak reference, since this object owns the timer and the timer owns the callback; a strong
    // one would make a cycle.
    std::weak_ptr<RepeatState> self = weak_from_this();
    timer_ = clock_.after(next_due_ - now, [self] {
      if (auto s = self.lock()) s->fire();
    });
  }

  // On the clock's thread.
  void fire() {
    std::shared_ptr<Core> core;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // Set before the check for a queued tick, so a busy loop loses ticks but not the schedule.
      // At most one tick waits in the queue: if a callback at 10 ms runs until 45, the tick at 20
      // is queued and those at 30 and 40 are dropped.
      arm();
      if (queued_) return;
      core = core_.lock();
      if (!core) return;
      queued_ = true;
    }
    core->post([self = shared_from_this()] { self->tick(); });
  }

  void tick() {
    {
      std::lock_guard lock(mu_);
      // Cleared before the callback, so a tick that falls due while it runs can be queued.
      queued_ = false;
    }
    gate_.run([&] { fn_(); });
  }

  Clock& clock_;
  std::weak_ptr<Core> core_;
  const std::chrono::nanoseconds interval_;
  std::function<void()> fn_;
  Gate gate_;
  std::mutex mu_;
  std::unique_ptr<Timer> timer_;
  MonoTime next_due_{};
  bool stopped_ = false;
  bool queued_ = false;
};

class RepeatTimer : public Timer {
 public:
  explicit RepeatTimer(std::shared_ptr<RepeatState> state) : state_(std::move(state)) {}
  ~RepeatTimer() override { stop(); }
  bool stop() override { return state_->stop(); }

 private:
  std::shared_ptr<RepeatState> state_;
};

class FdWatch : public Watch {
 public:
  FdWatch(std::weak_ptr<Core> core, uint64_t id, std::shared_ptr<FdWatchState> state)
      : core_(std::move(core)), id_(id), state_(std::move(state)) {}
  ~FdWatch() override { stop(); }
  void stop() override {
    // The entry is removed under the core's lock, which is released before the gate is closed: a
    // running callback may post and so need that lock. A poll already under way may still report
    // the descriptor, and the closed gate then drops the event.
    if (auto core = core_.lock()) {
      std::lock_guard lock(core->mu);
      core->fds.erase(id_);
    }
    state_->gate.close();
  }

 private:
  std::weak_ptr<Core> core_;
  uint64_t id_;
  std::shared_ptr<FdWatchState> state_;
};

}  // namespace
}  // namespace loop_internal

using namespace loop_internal;

Loop::Loop(Clock& clock) : clock_(clock), core_(std::make_shared<Core>()) {
  core_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

Loop::~Loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    dropped.swap(core_->tasks);
    core_->fds.clear();
    for (auto& s : core_->syncs) {
      std::lock_guard slock(s->mu);
      s->stopped = true;
      s->cv.notify_all();
    }
  }
  dropped.clear();  // outside the lock: destroying a task may release handles that take it
}

namespace {

// Takes the next task unless quit was asked; none when the queue is empty or the loop should return.
std::optional<std::function<void()>> next_task(Core& core) {
  std::lock_guard lock(core.mu);
  // Tasks left behind by a quit stay in the queue and run if run() is called again.
  if (core.quit || core.tasks.empty()) return std::nullopt;
  auto fn = std::move(core.tasks.front());
  core.tasks.pop_front();
  return fn;
}

struct PollSet {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<FdWatchState>> watches;  // parallel to fds from index 2
};

// The descriptors of one turn: the wake descriptor, the signal descriptor (or -1) and the watches.
PollSet poll_set(Core& core) {
  PollSet set;
  set.fds.push_back({core.wake.get(), POLLIN, 0});
  // This is -1 until the first signal watch is made; poll() ignores negative descriptors, so the
  // slot can stay and the watches still start at index 2.
  set.fds.push_back({g_signal_fd.load(), POLLIN, 0});
  std::lock_guard lock(core.mu);
  for (auto& [id, w] : core.fds) {
    set.fds.push_back({w->fd, w->events, 0});
    // The shared pointer keeps the state alive through this turn even if its watch is destroyed
    // meanwhile.
    set.watches.push_back(w);
  }
  return set;
}

}  // namespace

// Each turn empties the task queue, then polls without a timeout, then serves wakes, signals and
// watches. A task posted after the queue was found empty is not lost: its write leaves the wake
// descriptor readable, so poll() returns at once.
Status Loop::run() {
  Core& core = *core_;
  {
    std::lock_guard lock(core.mu);
    if (core.running) return fail("loop: already running");
    core.running = true;
    core.thread = std::this_thread::get_id();
  }
  Status result = ok();
  for (;;) {
    for (;;) {  // each task is released before the next one runs
      auto task = next_task(core);
      if (!task) break;
      (*task)();
    }
    {
      std::lock_guard lock(core.mu);
      if (core.quit) break;
    }
    PollSet set = poll_set(core);
    int n = ::poll(set.fds.data(), set.fds.size(), -1);
    if (n < 0) {
      // A signal handler interrupts poll() even with SA_RESTART; the next turn polls again and
      // finds the signal descriptor readable.
      if (errno == EINTR) continue;
      result = fail(std::string("loop: poll: ") + std::strerror(errno));
      break;
    }
    if (set.fds[0].revents) drain_eventfd(set.fds[0].fd);
    if (set.fds[1].fd >= 0 && set.fds[1].revents) {
      drain_eventfd(set.fds[1].fd);
      dispatch_signals();
    }
    for (size_t i = 2; i < set.fds.size(); ++i) {
      short revents = set.fds[i].revents;
      if (revents == 0) continue;
      auto& w = set.watches[i - 2];
      // An earlier callback in this same turn may have stopped this watch; the closed gate then
      // skips it. Polling is level-triggered, so a callback that leaves data unread is called
      // again next turn.
      w->gate.run([&] { w->fn(revents); });
    }
  }
  std::lock_guard lock(core.mu);
  core.running = false;
  // Reset at the end and not at the start, so a quit() made before run() is honoured: that run
  // returns without running a task.
  core.quit = false;
  core.thread = {};
  for (auto& s : core.syncs) {
    std::lock_guard slock(s->mu);
    s->stopped = true;
    s->cv.notify_all();
  }
  return result;
}

void Loop::quit() {
  {
    std::lock_guard lock(core_->mu);
    core_->quit = true;
  }
  signal_eventfd(core_->wake.get());
}

void Loop::post(std::function<void()> fn) { core_->post(std::move(fn)); }

std::unique_ptr<Timer> Loop::post_after(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto state = std::make_shared<OnceState>();
  state->fn = std::move(fn);
  std::weak_ptr<Core> weak_core = core_;
  std::weak_ptr<OnceState> weak_state = state;
  auto clock_timer = clock_.after(d, [weak_core, weak_state] {
    auto core = weak_core.lock();
    auto s = weak_state.lock();
    if (!core || !s) return;
    // The task holds the state strongly, so it survives the handle's destruction, but the handle's
    // stop() has closed the gate by then and nothing runs.
    core->post([s] { s->gate.run([&] { s->fn(); }, /*once=*/true); });
  });
  return std::make_unique<OnceTimer>(std::move(state), std::move(clock_timer));
}

std::unique_ptr<Timer> Loop::every(std::chrono::nanoseconds interval, std::function<void()> fn) {
  // Zero or negative intervals become 1 ms, which also keeps the division in the schedule defined.
  interval = std::max<std::chrono::nanoseconds>(interval, std::chrono::milliseconds(1));
  auto state = std::make_shared<RepeatState>(clock_, core_, interval, std::move(fn));
  state->start();
  return std::make_unique<RepeatTimer>(std::move(state));
}

bool Loop::run_sync(std::function<void()> fn) {
  // Waiting for the queue on the loop's own thread would never end, so the call is made directly.
  if (on_loop_thread()) {
    fn();
    return true;
  }
  auto wait = std::make_shared<SyncWait>();
  {
    std::lock_guard lock(core_->mu);
    if (!core_->running || core_->closed) return false;
    // Registered under the same lock as the check above, so a loop that stops afterwards finds
    // this waiter and wakes it.
    core_->syncs.insert(wait);
    core_->tasks.push_back([wait, &fn] {
      {
        std::lock_guard lock(wait->mu);
        if (wait->abandoned) return;
      }
      fn();
      std::lock_guard lock(wait->mu);
      wait->done = true;
      wait->cv.notify_all();
    });
  }
  signal_eventfd(core_->wake.get());
  bool ran;
  {
    std::unique_lock lock(wait->mu);
    // The condition is tested before sleeping, so a result that came before this point is not
    // missed.
    wait->cv.wait(lock, [&] { return wait->done || wait->stopped; });
    ran = wait->done;
    wait->abandoned = !ran;
  }
  std::lock_guard lock(core_->mu);
  core_->syncs.erase(wait);
  return ran;
}

Result<std::unique_ptr<Watch>> Loop::on_signal(int sig, std::function<void()> fn) {
  if (sig <= 0 || sig >= NSIG || sig == SIGKILL || sig == SIGSTOP) {
    return fail("loop: cannot watch signal " + std::to_string(sig));
  }
  if (signal_fd() < 0) return fail(std::string("loop: eventfd: ") + std::strerror(errno));
  auto state = std::make_shared<FdWatchState>();
  state->fd = -1;
  state->events = 0;
  state->fn = [fn = std::move(fn)](short) { fn(); };
  std::lock_guard lock(g_signal_mu);
  auto& owners = signal_owners();
  if (owners.count(sig)) return fail("loop: signal " + std::to_string(sig) + " is already watched");
  SignalOwner owner{core_, state, {}};
  // Clears what an earlier watch may have left, so the new callback does not fire for an old
  // signal.
  g_signal_pending[sig].store(false);
  struct sigaction action {};
  action.sa_handler = on_process_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(sig, &action, &owner.previous) != 0) {
    return fail(std::string("loop: sigaction: ") + std::strerror(errno));
  }
  // The lock is held from before the handler is installed until here, so a signal arriving in
  // between waits in its flag and its dispatch finds the owner.
  owners.emplace(sig, std::move(owner));
  signal_eventfd(core_->wake.get());  // a running loop starts polling the signal descriptor
  return std::unique_ptr<Watch>(std::make_unique<SignalWatch>(sig, std::move(state)));
}

std::unique_ptr<Watch> Loop::watch_fd(int fd, short events, std::function<void(short)> fn) {
  auto state = std::make_shared<FdWatchState>();
  state->fd = fd;
  state->events = events;
  state->fn = std::move(fn);
  uint64_t id;
  {
    std::lock_guard lock(core_->mu);
    id = core_->next_watch++;
    core_->fds.emplace(id, state);
  }
  signal_eventfd(core_->wake.get());  // the next turn polls it
  return std::make_unique<FdWatch>(core_, id, std::move(state));
}

bool Loop::on_loop_thread() const {
  std::lock_guard lock(core_->mu);
  return core_->running && core_->thread == std::this_thread::get_id();
}

bool Loop::running() const {
  std::lock_guard lock(core_->mu);
  return core_->running;
}

}  // namespace quornell::base
