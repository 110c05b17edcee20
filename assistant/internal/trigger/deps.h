// What the reply trigger engine is built from: its collaborators and callbacks, each of which may be
// left empty (an empty one is skipped wherever it is used).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/config/config.h"
#include "assistant/internal/contextpack/pack.h"
#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/coverage_gate.h"
#include "assistant/internal/dataplanectl/input_gate.h"
#include "assistant/internal/dataplanectl/records.h"
#include "assistant/internal/servicelog/log.h"
#include "assistant/internal/trigger/engine.h"
#include "assistant/internal/trigger/progress.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::config {
class Store;
}
namespace quornell::draftgen {
class InputValidator;
}
namespace quornell::drafts {
class Store;
}

namespace quornell::trigger {

// The data service's message events.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual base::Result<dataplanectl::Events> MessageEvents(const base::Context& ctx, std::optional<int64_t> after_seq,
                                                           std::string_view store_id, int64_t limit,
                                                           int64_t wait_millis) = 0;
};

// The events of a data-service control client.
class ClientEventSource : public EventSource {
 public:
  explicit ClientEventSource(const dataplanectl::Client& client) : client_(client) {}
  base::Result<dataplanectl::Events> MessageEvents(const base::Context& ctx, std::optional<int64_t> after_seq,
                                                   std::string_view store_id, int64_t limit,
                                                   int64_t wait_millis) override {
    return client_.MessageEvents(ctx, after_seq, store_id, limit, wait_millis);
  }

 private:
  const dataplanectl::Client& client_;
};

// Unanswered messages of a conversation and recently active direct conversations.
class PendingLookup {
 public:
  virtual ~PendingLookup() = default;
  virtual base::Result<std::vector<contextpack::Pending>> Unanswered(const base::Context& ctx,
                                                                     std::string_view conversation_id) = 0;
  virtual base::Result<std::vector<std::string>> RecentDirect(const base::Context& ctx) = 0;
};

// Offered by the forgetter when it can also assemble a conversation's context pack for an automatic
// request; found by a type test. The media preparation ahead of a launch uses it.
class PackAssembler {
 public:
  virtual ~PackAssembler() = default;
  virtual base::Result<contextpack::Pack> Assemble(const base::Context& ctx, std::string_view conversation_id,
                                                   const config::Profile& profile,
                                                   const config::ContextSettings& settings,
                                                   const std::vector<contextpack::Pending>& pending) = 0;
};

// Offered by a lookup that can bound its answers to a time window; found by a type test.
class WindowedLookup {
 public:
  virtual ~WindowedLookup() = default;
  virtual base::Result<std::vector<contextpack::Pending>> UnansweredWindow(const base::Context& ctx,
                                                                           std::string_view conversation_id,
                                                                           std::chrono::nanoseconds window) = 0;
  virtual base::Result<std::vector<std::string>> RecentDirectWindow(const base::Context& ctx,
                                                                    std::chrono::nanoseconds window,
                                                                    int limit) = 0;
};

// Collaborators of later stages of a generation, held as given (DraftGen: see generation.h).
class DraftGen;
class ActiveStore;
class RecoveryValidator;

// One automatic launch as the generation run receives it.
struct LaunchRequest {
  std::string conversation_id;
  uint64_t seq = 0;
  std::string trigger_source;  // "new_message", "sweep" or "ensure"
  std::vector<contextpack::Pending> pending;
};

struct EngineDeps {
  dataplanectl::CoverageGate* Coverage = nullptr;
  EventSource* Src = nullptr;
  DraftGen* Draft = nullptr;
  PendingLookup* Lookup = nullptr;
  Forgetter* Asm = nullptr;
  drafts::Store* Store = nullptr;
  config::Store* Cfg = nullptr;
  servicelog::LogFn Log;
  std::function<base::Time()> Now;  // empty: the clock's wall time
  std::function<void(std::string_view conversation_id)> OnGenerationChanged;
  ActiveStore* Active = nullptr;
  RecoveryValidator* Recovery = nullptr;
  // Replays certified input evidence before publication; none: such drafts wait as "input_pending".
  draftgen::InputValidator* Validator = nullptr;
  // Whether the data service offers conversation input; none: it does not.
  dataplanectl::InputGate* Input = nullptr;
  HistorySink* History = nullptr;
  std::function<std::string()> HistoryRoot;
  std::function<base::Result<std::string>(const base::Context&, std::string_view store_id,
                                          std::string_view conversation_id)>
      HistoryName;
  std::function<std::string()> ForegroundConversation;
  LiveWriteOpener* LiveWrite = nullptr;
  std::function<void()> OnGenerationStart;
  std::function<void(std::string_view conversation_id)> OnPrewarm;
  std::function<void(std::string_view conversation_id, bool edited)> OnSummaryActivity;
  std::function<void(bool summaries)> OnCacheReset;
  std::string CursorPath;
  int InputValidateMaxAttempts = 0;
  std::chrono::nanoseconds BackfillStartupDelay{0};
  std::function<void(const dataplanectl::Event&)> OnGroupEvent;
  // The event sequences of group triggers handed to OnGroupEvent whose task has not ended, ascending.
  std::function<std::vector<int64_t>()> GroupHeld;
  // At a stop, before the last cursor save: returns once the group tasks still running have ended, each
  // keeping its triggers held or, having drafted, letting them go.
  std::function<void()> GroupStop;

  // How many preparations and generation runs may run at once; 0: kDefaultWorkers.
  size_t Workers = 0;
  // The clock of every timer and wait (and of Now when that is empty); default the system clock.
  base::Clock* Clock = nullptr;
  // Opens the message progress storage for InitProgress; empty: progress kept in memory.
  ProgressOpener OpenProgress;

  // Hand-over points, each called without engine locks unless said otherwise:
  // takes the place of the generation run (tests of event handling): called with the engine lock held
  // when an automatic generation is due; true when one started. Empty: the engine runs the generation.
  std::function<bool(const LaunchRequest&)> Launch;
  // the store changed or the cursor is ahead: after the engine dropped the old store's state, before it
  // drops the drafts (a full backfill is due, remembered agent upgrades go).
  std::function<void()> Reset;
  // the coverage gate's snapshot changed, and its published-draft revocations.
  std::function<void()> OnCoverageChanged;
  std::function<void(bool all, const std::vector<std::string>& conversation_ids)> OnRevokePublished;
};

}  // namespace quornell::trigger
