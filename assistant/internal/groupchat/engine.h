// The group-chat engine: group-chat triggers, schedules and plan drafts. Start-up builds it, makes its
// HandleEvent the trigger engine's group-event callback, starts it under the root context and closes it
// at shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/time.h"

namespace quornell::groupchat {

struct RunRequest {
  std::string conversation_id;
  std::string mode;
  std::string source_kind;
  std::string source_label;
  std::string prompt;
  std::chrono::milliseconds timeout{0};
  int tool_call_limit = 0;
  std::vector<std::string> allowed_conversations;
};

struct TailMessage {
  int64_t sort_seq = 0;
  bool from_self = false;
  std::string sender_name;
  std::string text;
  base::Time sent_at;
};

// Runs one group task (through the agent runner, behind a service adapter).
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<std::string> RunGroup(const base::Context& ctx, const RunRequest& request) = 0;
};

// Reads the latest messages of a group (the data service, behind a service adapter).
class TailFetcher {
 public:
  virtual ~TailFetcher() = default;
  virtual base::Result<std::vector<TailMessage>> FetchTail(const base::Context& ctx,
                                                           std::string_view conversation_id, int limit) = 0;
};

// Offered by a tail fetcher that can read a time window; found by a type test, used for summary tasks.
class WindowTailFetcher {
 public:
  virtual ~WindowTailFetcher() = default;
  virtual base::Result<std::vector<TailMessage>> FetchTailWindow(const base::Context& ctx,
                                                                 std::string_view conversation_id, int limit,
                                                                 base::Time since, base::Time until) = 0;
};

// The admin protocol's group test record.
struct TestResult {
  std::string verdict;
  std::string text;
  int64_t elapsed_ms = 0;
  int message_count = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Restores the persisted group drafts into the draft store, then starts the schedule and dispatch
  // loops under a child of `ctx`.
  virtual void Start(const base::Context& ctx) = 0;
  // Marks the engine closed, stops its per-group timers and cancels its context.
  virtual void Close() = 0;
  // Writes the draft store's group drafts to the group drafts file.
  virtual void PersistDrafts() = 0;
  virtual base::Status RunNow(std::string_view conversation_id, std::string_view mode,
                              std::string_view schedule_id) = 0;
  virtual base::Status RunPlanNow(std::string_view plan_key, std::string_view schedule_id) = 0;
};

}  // namespace quornell::groupchat
