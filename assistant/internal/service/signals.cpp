/*
 * Carries SIGINT and SIGTERM out of the handler through a non-blocking pipe and cancels a context
 * with them. start() first claims the global slot with the write end and then installs the
 * handler. Each signal the handler sees becomes one byte, which loop() reads on the watch's own
 * thread. release() takes this down in a fixed order: signals ignored, thread joined, slot freed
 * for a later watch.
 */
#include "assistant/internal/service/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace quornell::service {
namespace {

// The write end of the active watch's pipe; the handler's only state.
std::atomic<int> g_signal_pipe{-1};

void on_signal(int) {
  // write() may change errno, and the interrupted code could be about to read its own value.
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

base::Status set_action(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return base::fail(base::os_error("sigaction", "", errno));
  }
  return base::ok();
}

}  // namespace

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::start(base::Context target) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(base::os_error("pipe", "", errno));
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  int expected = -1;
  // Claimed before sigaction, so a signal that arrives right after it finds a pipe to write to.
  if (!g_signal_pipe.compare_exchange_strong(expected, write_end.get())) {
    return base::fail("signals: a watch is already active");
  }
  std::unique_ptr<SignalWatch> watch(new SignalWatch(std::move(target), std::move(read_end), std::move(write_end)));
  if (auto st = set_action(on_signal); !st) {
    watch->release();
    return base::fail(st.error());
  }
  return watch;
}

SignalWatch::SignalWatch(base::Context target, base::UniqueFd read_end, base::UniqueFd write_end)
    : target_(std::move(target)),
      stop_(base::Context::background().child()),
      read_end_(std::move(read_end)),
      write_end_(std::move(write_end)) {
  task_ = std::thread([this] { loop(); });
}

SignalWatch::~SignalWatch() { release(); }

void SignalWatch::loop() {
  while (base::poll_fd(stop_, read_end_.get(), POLLIN)) {
    char buf[64];
    ssize_t n;
    // Drains until the non-blocking read has nothing left. Three signals before a wake-up give n =
    // 3, so the count stays per signal.
    while ((n = ::read(read_end_.get(), buf, sizeof buf)) > 0) {
      received_ += static_cast<int>(n);
      target_.cancel();  // the first cause wins; later signals change nothing
    }
  }
}

void SignalWatch::release() {
  if (released_) return;
  released_ = true;
  (void)set_action(SIG_IGN);
  // Has to come before the join: cancelling stop_ is what gets loop() out of its poll.
  stop_.cancel();
  if (task_.joinable()) task_.join();
  int mine = write_end_.get();
  g_signal_pipe.compare_exchange_strong(mine, -1);
}

int SignalWatch::received() const { return received_.load(); }

}  // namespace quornell::service
