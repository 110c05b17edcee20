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

base::Result<std::shared_ptr<Proc>> Proc::Spawn(const std::string& command, const std::vector<std::string>& args,
                                                 base::TaskGroup& readers) {
  base::SpawnOptions opts;
  opts.path = command;
  opts.args = args;
  auto child = base::Child::spawn(opts);
  if (!child) return base::fail(child.error());
  auto proc = std::make_shared<Proc>(std::move(*child));
  readers.spawn([proc] { proc->ReadLoop(); });
  return proc;
}

Proc::Proc(std::unique_ptr<base::Child> child) : child_(std::move(child)), stdin_(child_->take_stdin()) {}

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
  {
    std::lock_guard lock(mu_);
    stdin_.reset();
  }
  child_->kill();
}

base::Status Proc::WriteLocked(const base::Context& ctx, const std::string& line) {
  if (!stdin_) return base::fail(kErrProcessExited);
  Linked w(ctx, kill_);
  base::PipeWrite out = base::write_pipe(stdin_.get(), line + "\n", w.ctx);
  if (!out.status && out.written > 0) {
    // Half a line went out: nothing later on this stream could be read right, so end the process.
    kill_.cancel(kErrProcessExited);
    stdin_.reset();
    child_->kill();
  }
  return out.status;
}

base::Status Proc::Notify(const base::Context& ctx, std::string_view method, const base::Json* params) {
  std::lock_guard lock(mu_);
  return WriteLocked(ctx, EncodeNotification(method, params));
}

base::Result<Reply> Proc::Call(const base::Context& ctx, std::string_view method, const base::Json& params) {
  auto slot = std::make_shared<Slot>(1);
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = ++last_id_;
    pending_[id] = slot;
    if (auto wrote = WriteLocked(ctx, EncodeRequest(id, method, params)); !wrote) {
      pending_.erase(id);
      return base::fail(wrote.error());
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
  std::lock_guard lock(mu_);
  pending_.erase(id);
  if (!tool_call) return;
  base::Json params = {{"requestId", id}, {"reason", "client_cancelled"}};
  (void)WriteLocked(base::Context::background(), EncodeNotification("notifications/cancelled", &params));
}

}  // namespace quornell::mcpclient
