// The services bound to the page: a table of methods by service and name, each with its deadline.
//
// A call runs on a task of its own under a context that ends at the method's deadline; when the deadline
// passes first the caller gets the deadline's error at once and the method's own answer, when it comes,
// is dropped. At most kMaxRunningCalls calls run at a time; a call beyond waits for a free slot (within its
// deadline).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/json.h"
#include "shared/base/task.h"

namespace quornell::ui {

using MethodFn = std::function<base::Result<base::Json>(const base::Context& ctx, const base::Json& args)>;

struct Method {
  std::optional<std::chrono::milliseconds> deadline;  // none: the call has no deadline of its own
  MethodFn fn;
};

class ServiceRegistry {
 public:
  static constexpr size_t kMaxRunningCalls = 32;

  ServiceRegistry() = default;
  ~ServiceRegistry();
  ServiceRegistry(const ServiceRegistry&) = delete;
  ServiceRegistry& operator=(const ServiceRegistry&) = delete;

  void add(const std::string& service, const std::string& method, std::optional<std::chrono::milliseconds> deadline,
           MethodFn fn);
  bool has(const std::string& service, const std::string& method) const;
  // Runs a method that has() confirmed; its result (null for none) or its error.
  base::Result<base::Json> call(const std::string& service, const std::string& method, const base::Json& args);
  // Ends the calls still running (their contexts are cancelled) and waits for them.
  void shutdown();

 private:
  std::map<std::pair<std::string, std::string>, Method> methods_;
  base::Context root_ = base::Context::background().child();
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  base::TaskGroup tasks_;
};

// Positional arguments of a call. Errors name the argument: "argument 1: expected text".
base::Result<std::string> stringArg(const base::Json& args, size_t index);
base::Result<bool> boolArg(const base::Json& args, size_t index);
base::Result<int64_t> intArg(const base::Json& args, size_t index);
base::Result<base::Json> valueArg(const base::Json& args, size_t index);

}  // namespace quornell::ui
