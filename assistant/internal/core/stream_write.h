// StreamWriteSession: one write of text into the chat's input field over the input method's auto-write
// stream ("ime.write.begin" / "append" / "finish" / "stop", answered by "ime.write.begun" / "applied" /
// "stop").
//
// The session buffers text as it arrives, keeps exactly one chunk in flight, checks every acknowledgement
// against the number of UTF-16 units it expects to be applied and stops the write on any disagreement.
// Lengths and offsets are UTF-16 code units: 2 for a code point from U+10000, 1 for any other (an invalid
// UTF-8 byte counts as 1).
//
// Threads: every operation takes the session's own mutex; the send function is called with it held and
// must not call back into the session (it passes straight to the socket server). Callers may hold their
// own mutexes (coordinator, controller) while calling in, never the other way round.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "assistant/internal/proto/msg.h"
#include "shared/base/error.h"

namespace quornell::core {

extern const base::Error kErrWriteNotNegotiated;  // "core: ime.write.stream.v1 not negotiated"
extern const base::Error kErrWriteStateInvalid;   // "core: invalid stream write state"

// Sends one message to the input method; false when it cannot be sent.
using WriteSendFn = std::function<bool(const proto::Msg&)>;

enum class StreamWriteState : int {
  kNew = 0,
  kBeginSent = 2,
  kStreaming = 3,
  kFinished = 4,
  kStopped = 5,
  kSendFailed = 6,
};

struct StreamWriteParams {
  std::string write_id;
  std::string grant_id;
  std::string draft_opaque;  // sent as "draft_id"
  std::string context_id;
  uint64_t edit_revision = 0;
  uint64_t ime_gen = 0;
  std::string mode;  // "playback", "live" or "whole"
  int64_t expires_at = 0;  // Unix ms
};

struct StreamWriteSnapshot {
  StreamWriteState state = StreamWriteState::kNew;
  int64_t applied_utf16 = 0;
  std::string stop_reason;
};

// UTF-16 length of UTF-8 text.
int64_t utf16_length(std::string_view text);

class StreamWriteSession {
 public:
  StreamWriteSession(StreamWriteParams params, WriteSendFn send);
  StreamWriteSession(const StreamWriteSession&) = delete;
  StreamWriteSession& operator=(const StreamWriteSession&) = delete;

  const std::string& WriteID() const { return p_.write_id; }
  const std::string& GrantID() const { return p_.grant_id; }

  // Sends the begin; only in state new. Failure to send: state send failed ("send_failed").
  base::Status Begin();
  void HandleBegun(const proto::Msg& msg);
  void HandleApplied(const proto::Msg& msg);
  // A stop from the input method (or one the controller makes to stop the session locally: nothing is
  // sent either way).
  void HandleStop(const proto::Msg& msg);
  void EnqueueText(std::string_view text);
  // No more text; `final` is "complete" or "partial".
  void MarkSourceFinished(std::string_view final);
  // Stops the write from this side and tells the input method.
  void Stop(std::string_view reason);
  StreamWriteSnapshot Snapshot();
  // Finished, stopped or send failed.
  bool Ended();

 private:
  bool ended_locked() const;
  void flush_locked();
  void stop_locked(std::string_view reason);
  bool send_locked(const proto::Msg& m);

  const StreamWriteParams p_;
  const WriteSendFn send_;

  std::mutex mu_;
  StreamWriteState state_ = StreamWriteState::kNew;
  std::string stop_reason_;
  uint64_t next_seq_ = 1;
  int64_t applied_ = 0;
  uint64_t in_flight_seq_ = 0;
  std::string in_flight_text_;
  int64_t in_flight_utf16_ = 0;
  std::string pending_;
  bool source_ended_ = false;
  std::string source_final_;
};

}  // namespace quornell::core
