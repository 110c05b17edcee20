// The reply trigger engine as start-up and its neighbours see it.
//
// The engine's event loop (Run) is the service's main loop. Before the engine exists, wiring functions
// reach it through an engine cell that is published once with an atomic store; they do nothing while it
// is empty. All operations but Run and RunHistoryNames return promptly and may be called from any task;
// the engine never calls the draft store while holding its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::history {
struct Event;
}  // namespace quornell::history

namespace quornell::trigger {

// A streamed write of a draft into the input field while it is generated.
class LiveWriteSession {
 public:
  virtual ~LiveWriteSession() = default;
  virtual void EnqueueText(std::string text) = 0;
  virtual base::Status Finish(const base::Context& ctx, std::string_view final_text, bool complete) = 0;
  virtual base::Status Abort(const base::Context& ctx, std::string_view reason) = 0;
};

class LiveWriteOpener {
 public:
  virtual ~LiveWriteOpener() = default;
  // No session (null) and no error when no write can start now.
  virtual base::Result<std::unique_ptr<LiveWriteSession>> OpenLiveWrite(const base::Context& ctx,
                                                                         std::string_view conversation_id,
                                                                         std::string_view candidate_id,
                                                                         int64_t expiry_unix_ms) = 0;
};

// The engine's view of the generation history store.
class HistorySink {
 public:
  virtual ~HistorySink() = default;
  virtual void MarkIncomplete() = 0;
  // Queues an event; false when the store refused it.
  virtual bool Submit(const history::Event& event) = 0;
};

// Offered by a sink that records why a run has no history ("scope_unknown"); found by a type test.
class ReasonedHistorySink {
 public:
  virtual ~ReasonedHistorySink() = default;
  virtual void MarkIncompleteReason(std::string_view reason) = 0;
};

// Makes the assembler forget cached context of a conversation (all with the empty id).
class Forgetter {
 public:
  virtual ~Forgetter() = default;
  virtual void Forget(std::string_view conversation_id) = 0;
};

// The event source as last observed.
struct EventStatus {
  std::string state;  // "unknown" before the first poll, then "ready", "waiting" or "unavailable"
  std::string store_id;
  base::Time observed;
};

struct GenerationStatus {
  bool running = false;
  bool failed = false;
};

struct GenerationOutcome {
  uint64_t seq = 0;
  std::string outcome;
};

// What keeps automatic drafting paused: the part of the state ("progress"), its file, and why it cannot be
// used ("refused", "unsafe", "held", "unwritable" or "unopenable").
struct StateIssue {
  std::string part;
  std::string path;
  std::string cause;
  bool operator==(const StateIssue&) const = default;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // The event loop; runs the coverage watch beside it; returns once `ctx` has ended, the engine closed.
  virtual void Run(const base::Context& ctx) = 0;
  // Cancels every conversation's generation and wait and waits for every task of the engine; later calls
  // do nothing.
  virtual void Close() = 0;
  // Opens the message progress file for `root` (64 lower-case hex digits, else "trigger: invalid progress
  // scope"); on failure the engine records that progress failed.
  virtual base::Status InitProgress(const std::string& path, std::string_view root) = 0;
  // History name repair until `ctx` ends; returns at once without a history store, root or name source.
  virtual void RunHistoryNames(const base::Context& ctx) = 0;

  virtual void ConfigChanged() = 0;
  virtual void Ensure(std::string_view conversation_id) = 0;
  virtual void Seen(std::string_view conversation_id, std::string_view kind) = 0;
  virtual bool Manual(std::string_view conversation_id) = 0;
  virtual void CoverageChanged() = 0;
  virtual void RevokePublished(bool all, const std::vector<std::string>& conversation_ids) = 0;
  virtual void RecoveryRevocationFailed() = 0;

  virtual EventStatus GetEventStatus() = 0;
  virtual GenerationStatus GetGenerationStatus(std::string_view conversation_id) = 0;
  virtual GenerationOutcome GetGenerationOutcome(std::string_view conversation_id) = 0;
  virtual std::string GenerationFailure(std::string_view conversation_id) = 0;
  virtual bool HasActiveGeneration() = 0;
  // True exactly while the last observation of the event source is "ready".
  virtual bool Ready() = 0;
  // True while the message progress cannot be kept: automatic direct-chat drafting waits (every other
  // event is handled) and the engine tries the progress again on a back-off of its own.
  virtual bool StateUnavailable() { return false; }
  // Why, while StateUnavailable.
  virtual std::optional<StateIssue> StateProblem() { return std::nullopt; }
  // The store id of the last ready poll; empty before it and after the store changed. The input gate's
  // store id.
  virtual std::string InputStoreID() = 0;

  // The publish lock: start-up installs it as the configuration store's commit gate, which locks it around
  // every commit; the engine holds it while it publishes, restores or revokes drafts and while it handles
  // configuration and coverage changes.
  virtual std::mutex& PublishLock() = 0;
};

}  // namespace quornell::trigger
