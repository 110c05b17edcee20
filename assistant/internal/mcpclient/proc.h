// One running quornell-mcp child process and the JSON-RPC calls multiplexed over its pipes.
//
// Requests are numbered from 1 and written whole, one line each, under the process lock (the input
// pipe's lock); one reader task per process reads the replies and hands each to the call waiting for its
// id. Lines that do not decode, and replies whose id is 0 or unknown, are skipped. When reading stops (end
// of output, a read error, or a line over kMaxLine) the reader raises the dead signal, kills the child so
// it can never run on beside its successor, and reaps it.
//
// A child that stops reading its input blocks the writer that holds the process lock. Nothing else waits
// on it past its own context: a call waits for the process lock only as long as its context lasts, and
// the reader never takes that lock (the table of pending calls has a lock of its own), so replies keep
// flowing. The "notifications/cancelled" line of a call whose context ended has kCancelWriteLimit to go
// out; when the pipe cannot take it in that time, the child counts as stuck and is killed.
//
// Thread-safe: any number of threads may call at once. Lock order: the client's lock (outside this
// class), then the process lock, then the table lock; nothing else is taken under either.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/mcpclient/wire.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/process.h"
#include "shared/base/task.h"

namespace quornell::mcpclient {

inline constexpr std::chrono::milliseconds kCancelWriteLimit{250};

class Proc {
 public:
  // Spawns `command` with exactly `args`, an empty environment, pipes for standard input and output and
  // standard error discarded, and starts its reader task in `readers` (which must outlive the reader:
  // join it after killing every process). `clock` times the cancellation line and must outlive the
  // process. Spawn errors are returned unchanged.
  static base::Result<std::shared_ptr<Proc>> Spawn(const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    base::TaskGroup& readers,
                                                    base::Clock& clock = base::system_clock());

  Proc(std::unique_ptr<base::Child> child, base::Clock& clock);
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // One request and its reply. Errors: a write error (returned at once), kErrRPC for a reply with
  // `error`, kErrProcessExited once the dead signal is raised, or the context's cause (also while waiting
  // for the process lock). When the context ends first, a "tools/call" also sends
  // "notifications/cancelled" for its id (see above); a later reply is dropped.
  base::Result<Reply> Call(const base::Context& ctx, std::string_view method, const base::Json& params);
  // One notification line.
  base::Status Notify(const base::Context& ctx, std::string_view method, const base::Json* params = nullptr);

  // Closes standard input and sends SIGKILL; the reader then stops and reaps the child. Idempotent.
  void Kill();

  // Ends (with kErrProcessExited) once the reader has stopped.
  const base::Context& Dead() const { return dead_; }

 private:
  using Slot = base::BoundedQueue<Reply>;
  class Writing;

  void ReadLoop();
  // Writes one line; requires the process lock (a Writing).
  base::PipeWrite WriteLocked(const base::Context& ctx, const std::string& line);
  base::Result<Reply> Wait(const base::Context& ctx, Slot& slot);
  void Abandon(int64_t id, bool tool_call);

  std::unique_ptr<base::Child> child_;
  base::Clock& clock_;
  base::Context kill_ = base::Context::background().child();  // ends on Kill(): wakes the reader and writers
  base::Context dead_ = base::Context::background().child();

  // The process lock: its one token is taken by the writer of the moment, so a waiter can give up when
  // its context ends. Guards stdin_.
  base::BoundedQueue<char> input_{1};
  base::UniqueFd stdin_;

  std::mutex mu_;  // the table lock
  int64_t last_id_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
};

}  // namespace quornell::mcpclient
