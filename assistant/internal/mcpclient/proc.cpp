#include "assistant/internal/mcpclient/proc.h"

#include "assistant/internal/mcpclient/errors.h"
#include "shared/base/linesock.h"

namespace quornell::mcpclient {
namespace {

constexpr std::string_view kToolCall = "tools/call";

// A child of `ctx` that also ends, with kErrProcessExited, when `signal` ends.
struct Linked {
  Linked(const base::Context& ctx, const base::Context& signal) : ctx(ctx.child()) {
    sub = signal.on_done([c = this->ctx] { c.cancel(kErrProcessExited); });
  }
  base::Context ctx;
  base::Subscription sub;
};

}  // namespace

// Holds the process lock (its one token) from construction to destruction, when it could be had before
// the context or the process ended. A free lock is taken at once, without waiting on anything.
class Proc::Writing {
 public:
  Writing(Proc& p, const base::Context& ctx) : p_(p) {
    if (p.input_.try_pop()) return;
    wait(ctx);
  }
  // Tries at once, and only when the lock is busy waits for it up to `limit` on `clock`.
  Writing(Proc& p, base::Clock& clock, std::chrono::nanoseconds limit) : p_(p) {
    if (p.input_.try_pop()) return;
    wait(base::Context::background().with_timeout(clock, limit));
  }
  ~Writing() {
    if (status_) (void)p_.input_.try_push(0);
  }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  const base::Status& status() const { return status_; }

 private:
  void wait(const base::Context& ctx) {
    Linked w(ctx, p_.kill_);
    if (!p_.input_.pop(w.ctx)) status_ = base::fail(ctx.done() ? ctx.cause() : kErrProcessExited);
  }

  Proc& p_;
  base::Status status_;
};

base::Result<std::shared_ptr<Proc>> Proc::Spawn(const std::string& command, const std::vector<std::string>& args,
                                                 base::TaskGroup& readers, base::Clock& clock) {
  base::SpawnOptions opts;
  opts.path = command;
  opts.args = args;
  auto child = base::Child::spawn(opts);
  if (!child) return base::fail(child.error());
  auto proc = std::make_shared<Proc>(std::move(*child), clock);
  readers.spawn([proc] { proc->ReadLoop(); });
  return proc;
}

Proc::Proc(std::unique_ptr<base::Child> child, base::Clock& clock)
    : child_(std::move(child)), clock_(clock), stdin_(child_->take_stdin()) {
  (void)input_.try_push(0);
}

void Proc::ReadLoop() {
  base::LineReader reader(child_->stdout_fd(), kMaxLine);
  for (;;) {
    auto line = reader.read_line(kill_);
    if (!line) break;
    auto reply = DecodeReply(*line);
    if (!reply || reply->id == 0) continue;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(reply->id); it != pending_.end()) {
        slot = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (slot) slot->try_push(std::move(*reply));
  }
  dead_.cancel(kErrProcessExited);
  child_->kill();  // it may still run after an over-long line or a closed output
  (void)child_->wait();
}

void Proc::Kill() {
  kill_.cancel(kErrProcessExited);  // first, so a writer blocked on a full pipe lets go of the lock
  // Waiters give up at once now, and a writer soon; then the input pipe is ours to close.
  (void)input_.pop(base::Context::background());
  stdin_.reset();
  (void)input_.try_push(0);
  child_->kill();
}

base::PipeWrite Proc::WriteLocked(const base::Context& ctx, const std::string& line) {
  if (!stdin_) return {0, base::fail(kErrProcessExited)};
  Linked w(ctx, kill_);
  base::PipeWrite out = base::write_pipe(stdin_.get(), line + "\n", w.ctx);
  if (!out.status && out.written > 0) {
    // Half a line went out: nothing later on this stream could be read right, so end the process.
    kill_.cancel(kErrProcessExited);
    stdin_.reset();
    child_->kill();
  }
  // A pipe that fails for any reason but the caller's own deadline (the child gone, its input closed,
  // our end closed by a kill) is the process ending, whichever of those the writer saw first.
  if (!out.status && !ctx.done() && !base::is(out.status.error(), kErrProcessExited)) {
    out.status = base::fail(kErrProcessExited);
  }
  return out;
}

base::Status Proc::Notify(const base::Context& ctx, std::string_view method, const base::Json* params) {
  Writing lock(*this, ctx);
  if (!lock.status()) return lock.status();
  return WriteLocked(ctx, EncodeNotification(method, params)).status;
}

base::Result<Reply> Proc::Call(const base::Context& ctx, std::string_view method, const base::Json& params) {
  auto slot = std::make_shared<Slot>(1);
  int64_t id;
  {
    Writing lock(*this, ctx);
    if (!lock.status()) return base::fail(lock.status().error());
    {
      std::lock_guard table(mu_);
      id = ++last_id_;  // taken under the process lock, so ids go out in order
      pending_[id] = slot;
    }
    if (auto wrote = WriteLocked(ctx, EncodeRequest(id, method, params)); !wrote.status) {
      std::lock_guard table(mu_);
      pending_.erase(id);
      return base::fail(wrote.status.error());
    }
  }
  auto reply = Wait(ctx, *slot);
  if (!reply) {
    if (ctx.done()) Abandon(id, method == kToolCall);
    return reply;
  }
  if (reply->has_error) return base::fail(kErrRPC);
  return reply;
}

base::Result<Reply> Proc::Wait(const base::Context& ctx, Slot& slot) {
  Linked w(ctx, dead_);
  auto got = slot.pop(w.ctx);
  if (got) return got;
  if (auto late = slot.try_pop()) return std::move(*late);  // the reply won the race
  if (ctx.done()) return base::fail(ctx.cause());
  return base::fail(kErrProcessExited);
}

void Proc::Abandon(int64_t id, bool tool_call) {
  {
    std::lock_guard table(mu_);
    pending_.erase(id);
  }
  if (!tool_call) return;
  base::Json params = {{"requestId", id}, {"reason", "client_cancelled"}};
  bool stuck = false;
  {
    Writing lock(*this, clock_, kCancelWriteLimit);
    if (!lock.status()) return;  // another line is on its way; its own context bounds it
    base::Context limit = base::Context::background().with_timeout(clock_, kCancelWriteLimit);
    auto sent = WriteLocked(limit, EncodeNotification("notifications/cancelled", &params));
    stuck = !sent.status && sent.written == 0 && limit.done() && !kill_.done();
  }
  if (stuck) Kill();  // the child has not taken a short line in all that time: it reads no more
}

}  // namespace quornell::mcpclient
