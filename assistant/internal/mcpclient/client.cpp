/*
 * Turns tool calls into requests to one shared child process, which it starts or replaces on
 * demand. Calls and health passes first go through EnsureLocked under mu_, which returns the live
 * process or runs the start handshake. The request itself is then sent with the lock released, so
 * a slow reply holds up no other caller. Changes to proc_ happen under mu_ together with a health
 * record, which keeps the two in step.
 */
#include "assistant/internal/mcpclient/client.h"

#include "assistant/internal/mcpclient/proc.h"

namespace quornell::mcpclient {
namespace {

base::Json InitializeParams() {
  return base::Json{{"protocolVersion", kProtocolVersion},
                    {"capabilities", base::Json::object()},
                    {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}};
}

}  // namespace

Client::Client(std::string command, std::string data_root, std::function<bool()> allowed, base::Clock& clock)
    : command_(std::move(command)),
      args_{"--root", std::move(data_root)},
      allowed_(std::move(allowed)),
      clock_(clock),
      health_(clock) {}

// Close comes first because it kills the child; the reader task that join waits for could
// otherwise go on as long as the child does.
Client::~Client() {
  Close();
  readers_.join();
}

base::Result<std::shared_ptr<Proc>> Client::Start(const base::Context& ctx) {
  auto proc = Proc::Spawn(command_, args_, readers_, clock_);
  if (!proc) return base::fail(proc.error());
  Proc& p = **proc;
  // Later failures must kill the child here, since proc_ doesn't hold it yet and nothing else
  // would.
  auto failed = [&p](base::Error err) {
    p.Kill();
    return base::fail(std::move(err));
  };
  if (auto init = p.Call(ctx, "initialize", InitializeParams()); !init) return failed(init.error());
  if (auto sent = p.Notify(ctx, "notifications/initialized"); !sent) return failed(sent.error());
  auto list = p.Call(ctx, "tools/list", base::Json::object());
  // The call's own error is replaced, so even a timeout at this step reads as an unavailable tool
  // list.
  if (!list) return failed(kErrToolListUnavailable);
  if (auto checked = CheckToolList(*list); !checked) return failed(checked.error());
  return std::move(*proc);
}

// The caller holds mu_. Access is checked before closed_, so a closed client without access
// answers kErrAccountRequired; neither refusal touches the health record.
base::Result<std::shared_ptr<Proc>> Client::EnsureLocked(const base::Context& ctx) {
  if (allowed_ && !allowed_()) return base::fail(kErrAccountRequired);
  if (closed_) return base::fail(kErrClientClosed);
  if (proc_ && !proc_->Dead().done()) return proc_;
  if (proc_) {
    proc_->Kill();  // already gone; this only lets go of its input pipe
    proc_.reset();
  }
  health_.Record(nullptr, kStateUnknown);
  auto started = Start(ctx.with_timeout(clock_, kStartTimeout));
  if (!started) {
    health_.Record(nullptr, kStateUnavailable);
    return base::fail(started.error());
  }
  proc_ = std::move(*started);
  health_.Record(proc_, kStateReady);
  return proc_;
}

base::Result<Envelope> Client::ToolEnvelope(const base::Context& ctx, std::string_view name,
                                            const base::Json& arguments) {
  std::shared_ptr<Proc> proc;
  {
    std::lock_guard lock(mu_);
    auto ensured = EnsureLocked(ctx);
    if (!ensured) return base::fail(ensured.error());
    // This reference keeps the process object alive if Suspend or Close drops proc_ during the
    // call.
    proc = std::move(*ensured);
  }
  auto reply = proc->Call(ctx, "tools/call", base::Json{{"name", name}, {"arguments", arguments}});
  if (!reply) return base::fail(reply.error());
  return UnwrapToolResult(*reply);
}

base::Result<base::Json> Client::Tool(const base::Context& ctx, std::string_view name, const base::Json& arguments) {
  auto env = ToolEnvelope(ctx, name, arguments);
  if (!env) return base::fail(env.error());
  return std::move(env->data);
}

mcpclient::Health Client::Health() { return health_.Read(); }

void Client::Ping(const base::Context& ctx, const std::shared_ptr<Proc>& proc) {
  auto pong = proc->Call(ctx.with_timeout(clock_, kPingTimeout), "ping", base::Json::object());
  std::lock_guard lock(mu_);
  // The ping ran unlocked, so its result may concern an old process and must not kill or relabel
  // the current one.
  if (proc_ != proc) return;  // suspended, closed or replaced meanwhile
  if (pong) {
    health_.Record(proc, kStateReady);
    return;
  }
  proc_->Kill();
  proc_.reset();
  health_.Record(nullptr, kStateUnavailable);
}

void Client::RunHealth(const base::Context& ctx) {
  while (!ctx.done()) {
    std::shared_ptr<Proc> proc;
    {
      std::lock_guard lock(mu_);
      if (auto ensured = EnsureLocked(ctx)) proc = std::move(*ensured);
    }
    if (proc) Ping(ctx, proc);
    if (!base::sleep(clock_, ctx, kHealthInterval)) return;
  }
}

void Client::DropLocked() {
  if (proc_) {
    proc_->Kill();
    proc_.reset();
  }
  health_.Record(nullptr, kStateUnavailable);
}

void Client::Suspend() {
  std::lock_guard lock(mu_);
  DropLocked();
}

void Client::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  DropLocked();
}

}  // namespace quornell::mcpclient
