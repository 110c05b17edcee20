/*
 * Carries text to the input method as a dialogue in which each step waits for an answer. Begin
 * opens it, and text arriving meanwhile gathers in pending_. Once the begin is accepted,
 * flush_locked moves all of that text into one chunk, and HandleApplied must confirm the chunk
 * before flush_locked may send the next one or, with the source ended and nothing left, the
 * finish. Functions ending in _locked expect the caller to hold mu_. No method leaves the
 * finished, stopped or send failed states.
 */
#include "assistant/internal/core/stream_write.h"

#include <utility>

#include "shared/base/text.h"

namespace quornell::core {

const base::Error kErrWriteNotNegotiated = base::Error::sentinel("core: ime.write.stream.v1 not negotiated");
const base::Error kErrWriteStateInvalid = base::Error::sentinel("core: invalid stream write state");

int64_t utf16_length(std::string_view text) {
  int64_t n = 0;
  for (size_t pos = 0; pos < text.size();) {
    const base::Rune r = base::decode_rune(text, pos);
    n += (r.valid && r.cp >= 0x10000) ? 2 : 1;
    // A decoded length of 0 still moves on by one byte, otherwise the loop would never end.
    pos += r.len == 0 ? 1 : r.len;
  }
  return n;
}

StreamWriteSession::StreamWriteSession(StreamWriteParams params, WriteSendFn send)
    : p_(std::move(params)), send_(std::move(send)) {}

// An empty send function counts as a failed send, so Begin then ends in kSendFailed.
bool StreamWriteSession::send_locked(const proto::Msg& m) { return send_ && send_(m); }

bool StreamWriteSession::ended_locked() const {
  return state_ == StreamWriteState::kFinished || state_ == StreamWriteState::kStopped ||
         state_ == StreamWriteState::kSendFailed;
}

base::Status StreamWriteSession::Begin() {
  std::lock_guard lock(mu_);
  if (state_ != StreamWriteState::kNew) return base::fail(kErrWriteStateInvalid);
  state_ = StreamWriteState::kBeginSent;
  proto::Msg m;
  m.t = "ime.write.begin";
  m.write_id = p_.write_id;
  m.grant_id = p_.grant_id;
  m.context_id = p_.context_id;
  m.edit_revision = p_.edit_revision;
  m.ime_gen = p_.ime_gen;
  m.draft_id = p_.draft_opaque;
  m.expires_at = p_.expires_at;
  m.mode = p_.mode;
  if (!send_locked(m)) {
    state_ = StreamWriteState::kSendFailed;
    stop_reason_ = "send_failed";
    return base::fail(kErrWriteStateInvalid);
  }
  return base::ok();
}

void StreamWriteSession::HandleBegun(const proto::Msg& msg) {
  std::lock_guard lock(mu_);
  // Answers for another write or grant, and late or repeated ones, are dropped without stopping
  // the session.
  if (state_ != StreamWriteState::kBeginSent || msg.write_id != p_.write_id || msg.grant_id != p_.grant_id) return;
  if (msg.ok.value_or(false)) {
    state_ = StreamWriteState::kStreaming;
    // Sends what was queued while waiting: "he" and "llo" leave as one "hello". If the source has
    // already ended without text, this sends the finish at once.
    flush_locked();
    return;
  }
  state_ = StreamWriteState::kStopped;
  stop_reason_ = msg.reason.empty() ? "begin_rejected" : msg.reason;
  pending_.clear();
}

void StreamWriteSession::EnqueueText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (text.empty()) return;
  // Text is only buffered until the begin is accepted; before Begin and after the end it is
  // dropped.
  if (state_ != StreamWriteState::kBeginSent && state_ != StreamWriteState::kStreaming) return;
  pending_.append(text);
  if (state_ == StreamWriteState::kStreaming) flush_locked();
}

void StreamWriteSession::MarkSourceFinished(std::string_view final) {
  std::lock_guard lock(mu_);
  if (state_ != StreamWriteState::kBeginSent && state_ != StreamWriteState::kStreaming) return;
  source_ended_ = true;
  source_final_ = std::string(final);
  if (state_ == StreamWriteState::kStreaming) flush_locked();
}

void StreamWriteSession::flush_locked() {
  // Sequence number 0 means that nothing is in flight, which is why next_seq_ starts at 1.
  if (state_ != StreamWriteState::kStreaming || in_flight_seq_ != 0) return;
  if (!pending_.empty()) {
    in_flight_text_ = std::move(pending_);
    // A moved-from string has an unspecified value, so it must be cleared before new text is
    // appended.
    pending_.clear();
    in_flight_seq_ = next_seq_++;
    in_flight_utf16_ = utf16_length(in_flight_text_);
    proto::Msg m;
    m.t = "ime.write.append";
    m.write_id = p_.write_id;
    m.grant_id = p_.grant_id;
    m.seq = in_flight_seq_;
    m.offset_utf16 = applied_;
    m.text = in_flight_text_;
    if (!send_locked(m)) {
      state_ = StreamWriteState::kSendFailed;
      stop_reason_ = "send_failed";
      in_flight_seq_ = 0;
      in_flight_text_.clear();
      in_flight_utf16_ = 0;
    }
    return;
  }
  if (!source_ended_) return;
  state_ = StreamWriteState::kFinished;
  proto::Msg m;
  m.t = "ime.write.finish";
  m.write_id = p_.write_id;
  // The number of the last chunk sent, or 0 when there was none.
  m.seq = next_seq_ - 1;
  m.applied_utf16 = applied_;
  m.source_final = source_final_;
  send_locked(m);
}

void StreamWriteSession::HandleApplied(const proto::Msg& msg) {
  std::lock_guard lock(mu_);
  if (state_ != StreamWriteState::kStreaming || msg.write_id != p_.write_id) return;
  if (in_flight_seq_ != 0 && msg.seq == in_flight_seq_ && msg.applied_utf16) {
    // The acknowledgement carries the running total, not the chunk's size: with 2 units applied
    // and 4 in flight it must say 6.
    if (*msg.applied_utf16 != applied_ + in_flight_utf16_) {
      stop_locked("offset_mismatch");
      return;
    }
    applied_ = *msg.applied_utf16;
    in_flight_seq_ = 0;
    in_flight_text_.clear();
    in_flight_utf16_ = 0;
    flush_locked();
    return;
  }
  // Reached by a repeated acknowledgement, a wrong sequence number or a missing count.
  stop_locked("applied_mismatch");
}

void StreamWriteSession::HandleStop(const proto::Msg& msg) {
  std::lock_guard lock(mu_);
  if (msg.write_id != p_.write_id || ended_locked()) return;
  // The input method may have applied part of the chunk in flight. The count only rises, so a
  // lower or missing figure leaves the confirmed total as it is.
  if (msg.applied_utf16 && *msg.applied_utf16 > applied_) applied_ = *msg.applied_utf16;
  state_ = StreamWriteState::kStopped;
  stop_reason_ = msg.reason.empty() ? "ime_stopped" : msg.reason;
  in_flight_seq_ = 0;
  in_flight_text_.clear();
  in_flight_utf16_ = 0;
  pending_.clear();
}

void StreamWriteSession::Stop(std::string_view reason) {
  std::lock_guard lock(mu_);
  if (ended_locked()) return;
  stop_locked(reason);
}

void StreamWriteSession::stop_locked(std::string_view reason) {
  state_ = StreamWriteState::kStopped;
  stop_reason_ = std::string(reason);
  in_flight_seq_ = 0;
  in_flight_text_.clear();
  in_flight_utf16_ = 0;
  pending_.clear();
  proto::Msg m;
  m.t = "ime.write.stop";
  m.write_id = p_.write_id;
  // Only confirmed units are reported; the chunk dropped above is not counted.
  m.applied_utf16 = applied_;
  m.reason = stop_reason_;
  send_locked(m);
}

StreamWriteSnapshot StreamWriteSession::Snapshot() {
  std::lock_guard lock(mu_);
  return {state_, applied_, stop_reason_};
}

bool StreamWriteSession::Ended() {
  std::lock_guard lock(mu_);
  return ended_locked();
}

}  // namespace quornell::core
