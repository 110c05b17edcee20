// AutoWriteCoordinator: negotiates each automatic write into the chat's input field with the input
// method, records it in the write ledger so that one draft (or one text) is never written twice into the
// same conversation, and hands the transfer to the controller's stream write session.
//
// Two kinds of write: "playback" of a stored draft (RequestAutoWrite, when a list is armed) and "live"
// writes of a generation's text while it streams (RequestLiveWrite). Each starts with "ime.write.prepare";
// the input method's "ime.write.ready" says whether the box accepts a write.
//
// Threads: one mutex guards the record. Lock order: the coordinator's mutex, then Core's, then the
// session's; Core never calls the coordinator while holding its own mutex. RequestLiveWrite waits for the
// ready answer without holding any lock. Ledger calls are made with the coordinator's mutex held.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/internal/core/core.h"
#include "assistant/internal/core/stream_write.h"
#include "assistant/internal/core/write_ledger.h"
#include "assistant/internal/drafts/store.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/clock.h"
#include "shared/base/context.h"

namespace quornell::core {

// How long a live request waits for "ime.write.ready".
inline constexpr std::chrono::milliseconds kLiveReadyWait{500};

// Lower-case hex SHA-256 of scope, a zero byte, conversation, a zero byte and text.
std::string auto_write_digest(std::string_view scope, std::string_view conversation, std::string_view text);
// `prefix` and 24 lower-case hex digits of 12 random bytes; empty when the random source fails.
std::string opaque_token(std::string_view prefix);

class AutoWriteCoordinator {
 public:
  // `ledger` may be null (every request then fails); `clock` null means the system clock.
  AutoWriteCoordinator(Core& core, WriteLedger* ledger, servicelog::LogFn log = nullptr,
                       base::Clock* clock = nullptr);
  AutoWriteCoordinator(const AutoWriteCoordinator&) = delete;
  AutoWriteCoordinator& operator=(const AutoWriteCoordinator&) = delete;

  // Asks to write a stored draft (`mode` "playback" or "whole"). False without an error when no write can
  // start now (stream off, a write active or an attempt pending, suppressed, no send function).
  base::Result<bool> RequestAutoWrite(const base::Context& ctx, std::string_view scope, std::string_view conversation,
                                      std::string_view digest, std::string_view mode, const drafts::Draft& draft);
  // Opens a live write; waits up to kLiveReadyWait for the input method. Null without an error when no
  // write can start now.
  base::Result<std::shared_ptr<StreamWriteSession>> RequestLiveWrite(const base::Context& ctx, std::string_view scope,
                                                                     std::string_view conversation,
                                                                     std::string_view candidate_id,
                                                                     int64_t expiry_unix_ms);
  // The generation ended; `completeness` is "complete" or "partial".
  base::Status FinishLiveWrite(const base::Context& ctx, const std::shared_ptr<StreamWriteSession>& session,
                               std::string_view final_text, std::string_view completeness);
  // The generation produced nothing to keep.
  base::Status AbortLiveWrite(const base::Context& ctx, const std::shared_ptr<StreamWriteSession>& session,
                              std::string_view reason);
  // "ime.write.ready", "ime.write.begun", "ime.write.applied" and "ime.write.stop"; others are ignored.
  base::Status HandleIMEWriteEvent(const base::Context& ctx, const proto::Msg& msg);
  // The input context changed, the input method left, or the stream was withdrawn.
  void OnContextInvalidated(const base::Context& ctx);

 private:
  struct ReadyBox;
  struct Pending {
    std::string attempt_id;
    std::string scope;
    std::string conversation;
    drafts::Draft draft;
    std::string digest;
    std::string mode;
    uint64_t ime_gen = 0;
    std::shared_ptr<ReadyBox> ready;  // live writes only
  };
  struct Active {
    std::string scope;
    std::string conversation;
    std::string digest;
    std::string write_id;
    std::string history_id;
    std::string candidate_id;
    bool applied_any = false;
  };

  static void hand(const std::shared_ptr<ReadyBox>& box, std::shared_ptr<StreamWriteSession> session,
                   base::Error err = {});
  base::Status ready_locked(const base::Context& ctx, const proto::Msg& msg);
  bool is_active_locked(std::string_view write_id) const {
    return active_ && !write_id.empty() && active_->write_id == write_id;
  }

  Core& core_;
  WriteLedger* const ledger_;
  const servicelog::LogFn log_;
  base::Clock* const clock_;

  std::mutex mu_;
  std::optional<Pending> pending_;
  std::optional<Active> active_;
};

}  // namespace quornell::core
