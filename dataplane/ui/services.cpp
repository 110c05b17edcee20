/*
 * Finds a method by service and name, runs it on a task and returns its answer or the context's
 * error. mu_ guards only the count of running calls; each call's answer has its own lock in
 * PendingCall. methods_ has no lock, so add must be finished before other threads call.
 */
#include "dataplane/ui/services.h"

#include <memory>

namespace quornell::ui {

namespace {

// Owned jointly by caller and task, so a method that outlasts its caller can still store its
// answer.
struct PendingCall {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<base::Json> answer = base::Json();
};

base::Result<base::Json> argAt(const base::Json& args, size_t index) {
  // Indexes start at 0 but messages count from 1: index 0 of an empty list gives "argument 1:
  // missing".
  if (!args.is_array() || index >= args.size()) {
    return base::fail("argument " + std::to_string(index + 1) + ": missing");
  }
  return args[index];
}

base::Error wrongType(size_t index, const char* what) {
  return base::Error("argument " + std::to_string(index + 1) + ": expected " + what);
}

}  // namespace

ServiceRegistry::~ServiceRegistry() { shutdown(); }

void ServiceRegistry::add(const std::string& service, const std::string& method,
                          std::optional<std::chrono::milliseconds> deadline, MethodFn fn) {
  methods_[{service, method}] = Method{deadline, std::move(fn)};
}

bool ServiceRegistry::has(const std::string& service, const std::string& method) const {
  return methods_.contains({service, method});
}

base::Result<base::Json> ServiceRegistry::call(const std::string& service, const std::string& method,
                                               const base::Json& args) {
  auto it = methods_.find({service, method});
  if (it == methods_.end()) return base::fail("unknown method " + service + "." + method);
  const Method& m = it->second;
  // Both forms descend from root_, which is how shutdown reaches a call without a deadline.
  base::Context ctx = m.deadline ? root_.with_timeout(*m.deadline) : root_.child();
  {
    std::unique_lock lock(mu_);
    while (running_ >= kMaxRunningCalls) {
      if (ctx.done()) return base::fail(ctx.cause());
      // The end of ctx does not notify cv_, so the wait wakes every 50 ms to look at it.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++running_;
  }
  auto pending = std::make_shared<PendingCall>();
  // fn and args are copied because the caller may return at its deadline while the task still
  // runs.
  tasks_.spawn([this, pending, ctx, fn = m.fn, args] {
    auto answer = fn(ctx, args);
    {
      std::lock_guard lock(pending->mu);
      pending->answer = std::move(answer);
      pending->done = true;
    }
    pending->cv.notify_all();
    // The slot is freed when the method returns, not when its caller gives up, so overdue methods
    // still count towards the limit.
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  });
  std::unique_lock lock(pending->mu);
  for (;;) {
    // Tested before the context, so an answer already stored wins over a deadline that has just
    // passed.
    if (pending->done) return std::move(pending->answer);
    if (ctx.done()) return base::fail(ctx.cause());
    pending->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void ServiceRegistry::shutdown() {
  root_.cancel();
  // Cancelling first lets methods that watch their context end early; the join still waits for the
  // others.
  tasks_.join();
}

base::Result<std::string> stringArg(const base::Json& args, size_t index) {
  auto v = argAt(args, index);
  if (!v) return base::fail(v.error());
  if (!v->is_string()) return base::fail(wrongType(index, "text"));
  return v->get<std::string>();
}

base::Result<bool> boolArg(const base::Json& args, size_t index) {
  auto v = argAt(args, index);
  if (!v) return base::fail(v.error());
  if (!v->is_boolean()) return base::fail(wrongType(index, "true or false"));
  return v->get<bool>();
}

base::Result<int64_t> intArg(const base::Json& args, size_t index) {
  auto v = argAt(args, index);
  if (!v) return base::fail(v.error());
  if (!v->is_number_integer()) return base::fail(wrongType(index, "whole number"));
  return v->get<int64_t>();
}

base::Result<base::Json> valueArg(const base::Json& args, size_t index) { return argAt(args, index); }

}  // namespace quornell::ui
