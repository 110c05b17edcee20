// The prewarm and summary workers as start-up builds and runs them.
//
// Both workers are built and wired at start-up; their loops run only when the context cache opened. Each
// takes a wake queue of one entry, and the trigger engine's HasActiveGeneration as its foreground-busy test
// (a worker yields while a foreground generation runs). All operations may be called from any task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::config {
class Store;
struct Provider;
}  // namespace quornell::config
namespace quornell::outbound {
class Gate;
}  // namespace quornell::outbound

namespace quornell::contextpack {

class Assembler;
class CacheStore;

// Generates a conversation's rolling summary (the model client behind a service adapter).
class SummaryGenerator {
 public:
  // The new summary or the error, and the sizes of the request and the response in bytes (also on an
  // error, as far as the request got).
  struct Result {
    base::Result<ConversationSummary> summary;
    int64_t request_bytes = 0;
    int64_t response_bytes = 0;
  };
  virtual ~SummaryGenerator() = default;
  // `previous` is absent for a conversation's first summary; `anchor` is the last line, the message the
  // new summary covers up to.
  virtual Result GenerateSummary(const base::Context& ctx, const config::Provider& provider,
                                 const std::optional<ConversationSummary>& previous, const std::vector<Line>& new_lines,
                                 const Line& anchor) = 0;
};

class PrewarmWorker {
 public:
  virtual ~PrewarmWorker() = default;
  // The worker loop; returns when `ctx` ends.
  virtual void Run(const base::Context& ctx) = 0;
  // Queues a conversation for prewarming and returns at once. Ignores an empty id, the exempt
  // file-transfer chat, a conversation whose prewarm entry is still fresh and, with a usable
  // configuration, one whose effective tier is neither "cloud" nor "agent". A full queue (64) drops its
  // oldest entry.
  virtual void Schedule(std::string_view conversation_id) = 0;
  // Cancels the prewarm job that is running, if any.
  virtual void CancelInFlight() = 0;
  // Schedules the first `count` direct conversations active within the last 48 hours (at most 100 read);
  // silent on a lookup error or a count of 0 or less.
  virtual void WarmRecent(const base::Context& ctx, int count) = 0;
};

class SummaryWorker {
 public:
  virtual ~SummaryWorker() = default;
  // The worker loop; returns when `ctx` ends.
  virtual void Run(const base::Context& ctx) = 0;
  // Message activity in a conversation: a new message (incoming or the user's own) restarts its quiet
  // timer, after which the conversation is queued for a summary run. `edited` marks an edit: it only
  // drops the cached summary of that conversation. Ignores an empty id and the exempt file-transfer chat.
  virtual void NoteActivity(std::string_view conversation_id, bool edited) = 0;
};

// What start-up hands the prewarm worker. Pointers are borrowed and outlive the worker.
struct PrewarmWorkerDeps {
  Assembler* assembler = nullptr;
  config::Store* config = nullptr;
  servicelog::LogFn log;
  std::function<bool()> foreground_busy;
  base::Clock* timer_clock = nullptr;  // waits and job deadlines; the system clock when null
};

// What start-up hands the summary worker. `cache` may be null (the loop then returns at once); pointers
// are borrowed and outlive the worker.
struct SummaryWorkerDeps {
  CacheStore* cache = nullptr;
  Assembler* assembler = nullptr;
  config::Store* config = nullptr;
  outbound::Gate* gate = nullptr;
  SummaryGenerator* generator = nullptr;
  std::function<base::Time()> now;           // the wall clock
  std::function<std::string()> scope;        // the history root function; empty result: "default"
  servicelog::LogFn log;
  std::function<bool()> foreground_busy;
  base::Clock* timer_clock = nullptr;  // quiet timers, waits and deadlines; the system clock when null
};

// The prewarm worker over the assembler of `deps`.
std::unique_ptr<PrewarmWorker> NewPrewarmWorker(PrewarmWorkerDeps deps);

// The summary worker. Settings come from the configuration's context.asyncSummary: quiet seconds (15),
// new messages needed (6; one is enough 6 hours after the last summary), cool-down (300 s) and the daily
// limit (50 a local day). Counters change only when a summary was stored.
std::unique_ptr<SummaryWorker> NewSummaryWorker(SummaryWorkerDeps deps);

// The lines a summary run covers: all of them without a previous summary; after the previous anchor when
// it is among the lines (none when it is the last); else those sent after the anchor's time.
std::vector<Line> sliceSummaryDelta(const std::vector<Line>& lines, const std::optional<ConversationSummary>& previous);

}  // namespace quornell::contextpack
