// Core's side of auto-write: the one active stream write session, the routing of the input method's
// write answers, and the marks an auto-written draft leaves in the view.
#include <utility>

#include "assistant/internal/core/autowrite.h"
#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"

namespace quornell::core {

// The coordinator is kept as a plain pointer and copied into deferred tasks, so it must outlive
// them. A null pointer turns auto-write off.
void Core::SetAutoWrite(AutoWriteCoordinator* coordinator, ScopeFn scope) {
  Locked l(*this);
  auto_write_ = coordinator;
  auto_write_scope_ = std::move(scope);
}

bool Core::IMEWriteStreamEnabled() {
  std::lock_guard lock(mu_);
  return ime_online_ && ime_write_stream_;
}

// Gives no value when there is no way to send, which callers can tell apart from generation 0.
std::optional<uint64_t> Core::WriteGeneration() {
  std::lock_guard lock(mu_);
  if (!send_ime_fn_) return std::nullopt;
  return ime_gen_;
}

// True means only that the message was handed to the send function, not that it arrived.
bool Core::SendIMEWrite(const proto::Msg& msg) {
  if (!send_ime_fn_) return false;
  send_ime_fn_(msg);
  return true;
}

// At most one session is active. One that is still waiting for its begin answer or streaming
// blocks a new one; one in any other state is dropped and replaced.
base::Result<std::shared_ptr<StreamWriteSession>> Core::StartStreamWrite(StreamWriteParams params) {
  Locked l(*this);
  if (!ime_online_ || !ime_write_stream_) return base::fail(kErrWriteNotNegotiated);
  if (active_write_) {
    const StreamWriteState st = active_write_->Snapshot().state;
    if (st == StreamWriteState::kBeginSent || st == StreamWriteState::kStreaming) {
      return base::fail(kErrWriteStateInvalid);
    }
    active_write_.reset();
  }
  // Whatever generation the caller put in is overwritten, so the session belongs to the current
  // input context.
  params.ime_gen = ime_gen_;
  // The session gets its own copy of the send function and does not reach back into Core to send.
  SendFn fn = send_ime_fn_;
  auto session = std::make_shared<StreamWriteSession>(std::move(params), [fn](const proto::Msg& m) {
    if (!fn) return false;
    fn(m);
    return true;
  });
  // The session becomes active only after Begin() succeeds; a failed start leaves none behind.
  if (auto st = session->Begin(); !st) return base::fail(st.error());
  active_write_ = session;
  return session;
}

std::shared_ptr<StreamWriteSession> Core::ActiveStreamWrite() {
  std::lock_guard lock(mu_);
  return active_write_;
}

// Comparing pointers keeps the late end of an old session from clearing a newer one.
void Core::ClearCompletedStreamWrite(const std::shared_ptr<StreamWriteSession>& session) {
  std::lock_guard lock(mu_);
  if (session && active_write_ == session) active_write_.reset();
}

// Acts only on the session that is still active, and takes it out before stopping it.
void Core::StopStreamWrite(const std::shared_ptr<StreamWriteSession>& session, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (!session || active_write_ != session) return;
  active_write_.reset();
  session->Stop(reason);
}

// Ends the session as if the input method had sent a stop with this reason. The caller must
// already hold `mu_`.
void Core::stop_active_write_locked(std::string_view reason) {
  if (!active_write_) return;
  std::shared_ptr<StreamWriteSession> s = std::move(active_write_);
  active_write_.reset();
  proto::Msg local;
  local.t = "ime.write.stop";
  local.write_id = s->WriteID();
  local.reason = std::string(reason);
  s->HandleStop(local);  // sends nothing
}

void Core::invalidate_auto_write_later() {
  AutoWriteCoordinator* coordinator = auto_write_;
  if (!coordinator) return;
  later([coordinator] { coordinator->OnContextInvalidated(base::Context::background()); });
}

// Passes the answer to the active session and drops the session once it has ended. Without a
// session, or for another message type, it does nothing.
void Core::OnIMEWriteMessage(const proto::Msg& msg) {
  std::lock_guard lock(mu_);
  std::shared_ptr<StreamWriteSession> s = active_write_;
  if (!s) return;
  if (msg.t == "ime.write.begun") {
    s->HandleBegun(msg);
  } else if (msg.t == "ime.write.applied") {
    s->HandleApplied(msg);
  } else if (msg.t == "ime.write.stop") {
    s->HandleStop(msg);
  } else {
    return;
  }
  if (s->Ended() && active_write_ == s) active_write_.reset();
}

void Core::DispatchIMEWriteMessage(const proto::Msg& msg) {
  if (msg.t != "ime.write.ready" && msg.t != "ime.write.begun" && msg.t != "ime.write.applied" &&
      msg.t != "ime.write.stop") {
    return;
  }
  // Only the pointer is read under the lock. The lock is released before the branches below, since
  // OnIMEWriteMessage() takes `mu_` itself.
  AutoWriteCoordinator* coordinator = nullptr;
  {
    std::lock_guard lock(mu_);
    coordinator = auto_write_;
  }
  if (!coordinator) {
    OnIMEWriteMessage(msg);
    return;
  }
  if (auto st = coordinator->HandleIMEWriteEvent(base::Context::background(), msg); !st) {
    log_("auto_write_error", {"t", msg.t, "err", st.error().message()});
  }
}

// Reports the written draft as pending and then as accepted. The draft carries just its two ids,
// and the callback runs while `mu_` is held.
void Core::MarkAutoWriteAdopted(std::string_view history_id, std::string_view candidate_id,
                                std::string_view write_id) {
  std::lock_guard lock(mu_);
  if (history_id.empty() || candidate_id.empty() || !on_insertion_) return;
  drafts::Draft d;
  d.HistoryID = std::string(history_id);
  d.CandidateID = std::string(candidate_id);
  on_insertion_(d, write_id, "pending");
  on_insertion_(d, write_id, "accepted");
}

// Remembers the candidate written for this conversation, replacing an earlier one, then takes the
// hint off the screen and disarms the input method under the unchanged epoch. The dismissed state
// also makes expire() return early.
void Core::HideHintAfterAutoWrite(std::string_view conversation, std::string_view candidate_id) {
  Locked l(*this);
  if (conversation.empty() || candidate_id.empty()) return;
  auto_written_[std::string(conversation)] = std::string(candidate_id);
  drop(timer_);
  state_ = State::kDismissed;
  conv_ = std::string(conversation);
  tab_allowed_ = false;
  emit_screen(hint_hide(epoch_));
  send_ime(arm_disarm(epoch_, ime_gen_));
}

void Core::trigger_auto_write_async(const std::string& conversation, const Draft& draft) {
  if (closed_ || !auto_write_ || draft.CandidateID.empty() || draft.Text.empty()) return;
  AutoWriteCoordinator* coordinator = auto_write_;
  ScopeFn scope_fn = auto_write_scope_;
  servicelog::LogFn log = log_;
  // Everything is captured by value because the work runs later; `this` serves only to reach
  // `tasks_`, and the spawned task itself does not use Core.
  later([this, coordinator, scope_fn, log, conversation, draft] {
    tasks_.spawn([coordinator, scope_fn, log, conversation, draft] {
      std::string scope = scope_fn ? scope_fn() : std::string();
      if (scope.empty()) scope = "default";
      // The digest is made from scope, conversation and text together, so the fallback scope has
      // to be settled first.
      const std::string digest = auto_write_digest(scope, conversation, draft.Text);
      auto started =
          coordinator->RequestAutoWrite(base::Context::background(), scope, conversation, digest, "playback", draft);
      // There are three results: an error is logged, true is logged as prepared, and false passes
      // silently.
      if (!started) {
        log("auto_write_error", {"stage", "prepare", "err", started.error().message()});
      } else if (*started) {
        log("auto_write_prepare", {"mode", "playback"});
      }
    });
  });
}

}  // namespace quornell::core
