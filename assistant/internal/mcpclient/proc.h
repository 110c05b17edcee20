// One running quornell-mcp child process and the JSON-RPC calls multiplexed over its pipes.
//
// Requests are numbered from 1 and written whole, one line each, under the process lock; one reader task
// per process reads the replies and hands each to the call waiting for its id. Lines that do not decode,
// and replies whose id is 0 or unknown, are skipped. When reading stops (end of output, a read error, or
// a line over kMaxLine) the reader raises the dead signal, kills the child so it can never run on beside
// its successor, and reaps it.
//
// Thread-safe: any number of threads may call at once. Lock order: the client's lock (outside this
// class) before the process lock; nothing is taken while the process lock is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/mcpclient/wire.h"
#include "shared/base/context.h"
#include "shared/base/process.h"
#include "shared/base/task.h"

namespace quornell::mcpclient {

class Proc {
 public:
  // Spawns `command` with exactly `args`, an empty environment, pipes for standard input and output and
  // standard error discarded, and starts its reader task in `readers` (which must outlive the reader:
  // join it after killing every process). Spawn errors are returned unchanged.
  static base::Result<std::shared_ptr<Proc>> Spawn(const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    base::TaskGroup& readers);

  explicit Proc(std::unique_ptr<base::Child> child);
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // One request and its reply. Errors: a write error (returned at once), kErrRPC for a reply with
  // `error`, kErrProcessExited once the dead signal is raised, or the context's cause. When the context
  // ends first, a "tools/call" also sends "notifications/cancelled" for its id; a later reply is dropped.
  base::Result<Reply> Call(const base::Context& ctx, std::string_view method, const base::Json& params);
  // One notification line.
  base::Status Notify(const base::Context& ctx, std::string_view method, const base::Json* params = nullptr);

  // Closes standard input and sends SIGKILL; the reader then stops and reaps the child. Idempotent.
  void Kill();

  // Ends (with kErrProcessExited) once the reader has stopped.
  const base::Context& Dead() const { return dead_; }

 private:
  using Slot = base::BoundedQueue<Reply>;

  void ReadLoop();
  base::Status WriteLocked(const base::Context& ctx, const std::string& line);
  base::Result<Reply> Wait(const base::Context& ctx, Slot& slot);
  void Abandon(int64_t id, bool tool_call);

  std::unique_ptr<base::Child> child_;
  base::Context kill_ = base::Context::background().child();  // ends on Kill(): wakes the reader and writers
  base::Context dead_ = base::Context::background().child();

  std::mutex mu_;  // the process lock
  base::UniqueFd stdin_;
  int64_t last_id_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
};

}  // namespace quornell::mcpclient
