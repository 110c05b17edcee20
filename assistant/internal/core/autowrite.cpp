/*
 * Carries one write at a time from request to end through two slots: a pending attempt waiting for
 * the input method's answer, then an active write holding its ledger reservation. A request passes
 * the checks, fills the pending slot and sends the prepare message; the matching ready answer
 * empties that slot, reserves the write, starts the session and fills the active slot. Later
 * events and the finish, abort and invalidation calls settle the ledger entry and empty the active
 * slot. A live request also shares a box with its pending attempt, through which the waiting
 * thread receives the session or an error.
 */
#include "assistant/internal/core/autowrite.h"

#include <condition_variable>
#include <utility>

#include "shared/base/digest.h"

namespace quornell::core {

namespace {

const base::Error kErrNoLedger = base::Error::sentinel("core: write ledger required for auto-write");
constexpr int64_t kDefaultWriteLifetimeMs = 86'400'000;

// Derives a history id from a candidate id that ends in ":1": "h7:1" gives "h7". "h7:2" gives an
// empty string, and so does ":1" alone, because nothing would remain before the suffix.
std::string ended_candidate_history(const std::string& candidate) {
  if (candidate.size() > 2 && candidate.ends_with(":1")) return candidate.substr(0, candidate.size() - 2);
  return "";
}

}  // namespace

// The zero bytes keep the fields apart: without them scope "ab" with conversation "c" would hash
// the same as scope "a" with conversation "bc".
std::string auto_write_digest(std::string_view scope, std::string_view conversation, std::string_view text) {
  std::string buf;
  buf.reserve(scope.size() + conversation.size() + text.size() + 2);
  buf.append(scope);
  buf.push_back('\0');
  buf.append(conversation);
  buf.push_back('\0');
  buf.append(text);
  return base::sha256_hex(buf);
}

std::string opaque_token(std::string_view prefix) {
  auto hex = base::random_hex(12);
  if (!hex) return "";
  return std::string(prefix) + *hex;
}

// Shared by the waiting live request and the pending attempt, so it outlives whichever lets go
// first. Once `set` is true the result is final; a null session with an empty error means that no
// write could start.
struct AutoWriteCoordinator::ReadyBox {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::shared_ptr<StreamWriteSession> session;
  base::Error err;
};

AutoWriteCoordinator::AutoWriteCoordinator(Core& core, WriteLedger* ledger, servicelog::LogFn log, base::Clock* clock)
    : core_(core),
      ledger_(ledger),
      log_(log ? std::move(log) : servicelog::discard_log()),
      clock_(clock ? clock : &base::system_clock()) {}

// The first result wins and later ones are dropped. Stored-draft attempts have no box, so for them
// this does nothing.
void AutoWriteCoordinator::hand(const std::shared_ptr<ReadyBox>& box, std::shared_ptr<StreamWriteSession> session,
                                base::Error err) {
  if (!box) return;
  std::lock_guard lock(box->mu);
  if (box->set) return;
  box->set = true;
  box->session = std::move(session);
  box->err = std::move(err);
  box->cv.notify_all();
}

base::Result<bool> AutoWriteCoordinator::RequestAutoWrite(const base::Context& ctx, std::string_view scope,
                                                          std::string_view conversation, std::string_view digest,
                                                          std::string_view mode, const drafts::Draft& draft) {
  std::lock_guard lock(mu_);
  // One write at a time: an active stream or an unanswered attempt turns the request away before
  // the ledger is asked.
  if (!core_.IMEWriteStreamEnabled() || core_.ActiveStreamWrite() || pending_) return false;
  if (!ledger_) return base::fail(kErrNoLedger);
  auto suppressed = ledger_->IsAutoWriteSuppressed(ctx, scope, conversation, draft.CandidateID, digest);
  if (!suppressed) return base::fail(suppressed.error());
  if (*suppressed) return false;
  const std::optional<uint64_t> gen = core_.WriteGeneration();
  if (!gen) return false;
  const std::string attempt = opaque_token("att-");
  if (attempt.empty()) return base::fail("core: random source unavailable");
  // Recorded before the message goes out, with the mutex held until return, so an answer handled
  // on another thread finds the attempt complete.
  pending_ = Pending{attempt, std::string(scope), std::string(conversation), draft, std::string(digest),
                     std::string(mode), *gen, nullptr};
  proto::Msg m;
  m.t = "ime.write.prepare";
  m.attempt_id = attempt;
  m.ime_gen = *gen;
  core_.SendIMEWrite(m);
  return true;
}

base::Result<std::shared_ptr<StreamWriteSession>> AutoWriteCoordinator::RequestLiveWrite(
    const base::Context& ctx, std::string_view scope, std::string_view conversation, std::string_view candidate_id,
    int64_t expiry_unix_ms) {
  auto box = std::make_shared<ReadyBox>();
  std::string attempt;
  {
    std::lock_guard lock(mu_);
    if (!core_.IMEWriteStreamEnabled() || core_.ActiveStreamWrite() || pending_) return nullptr;
    if (!ledger_) return base::fail(kErrNoLedger);
    // Without a candidate id there is nothing to look up yet. With one, the digest is passed empty
    // because the text of a live write is not known until it has been generated.
    if (!candidate_id.empty()) {
      auto suppressed = ledger_->IsAutoWriteSuppressed(ctx, scope, conversation, candidate_id, "");
      if (!suppressed) return base::fail(suppressed.error());
      if (*suppressed) return nullptr;
    }
    const std::optional<uint64_t> gen = core_.WriteGeneration();
    if (!gen) return nullptr;
    attempt = opaque_token("att-");
    if (attempt.empty()) return base::fail("core: random source unavailable");
    drafts::Draft draft;
    draft.ConversationID = std::string(conversation);
    draft.CandidateID = std::string(candidate_id);
    // An expiry of 0 or less leaves the draft's time at zero, which ready_locked turns into the
    // default of one day.
    if (expiry_unix_ms > 0) draft.Expires = base::Time::from_unix_ms(expiry_unix_ms);
    pending_ = Pending{attempt, std::string(scope), std::string(conversation), std::move(draft), "", "live", *gen,
                       box};
    proto::Msg m;
    m.t = "ime.write.prepare";
    m.attempt_id = attempt;
    m.ime_gen = *gen;
    core_.SendIMEWrite(m);
    log_("auto_write_prepare", {"mode", "live"});
  }

  {
    // The wait ends at the caller's own cancellation or after the ready wait, whichever comes
    // first.
    const base::Context wait = ctx.with_timeout(*clock_, kLiveReadyWait);
    auto sub = wait.on_done([box] {
      // Taking the box's mutex before notifying closes the gap between the waiter's check of the
      // condition and its sleep; without it the wake-up could be lost.
      std::lock_guard lock(box->mu);
      box->cv.notify_all();
    });
    std::unique_lock lock(box->mu);
    box->cv.wait(lock, [&] { return box->set || wait.done(); });
    // An answer that is already in the box counts even if the deadline has passed too.
    if (box->set) {
      if (!box->err.empty()) return base::fail(box->err);
      return box->session;
    }
  }
  // The box's mutex was released at the end of the block above, because the order is the
  // coordinator's mutex first, then the box's. ready_locked hands over in that same order, so the
  // reverse here could deadlock.
  std::lock_guard lock(mu_);
  // The attempt id is compared because this attempt may already have been answered and another
  // request may have filled the slot since.
  if (pending_ && pending_->attempt_id == attempt) pending_.reset();
  // The answer may have been handled between the time-out and taking the mutex.
  std::lock_guard box_lock(box->mu);
  if (box->set) {
    if (!box->err.empty()) return base::fail(box->err);
    return box->session;
  }
  box->set = true;  // a later hand-over finds the box closed
  return nullptr;
}

base::Status AutoWriteCoordinator::ready_locked(const base::Context& ctx, const proto::Msg& msg) {
  // An answer to an attempt that timed out or was replaced is ignored without an error.
  if (!pending_ || msg.attempt_id.empty() || pending_->attempt_id != msg.attempt_id) return base::ok();
  Pending p = std::move(*pending_);
  // The slot is emptied before any check, so each exit below leaves room for a new request.
  pending_.reset();
  // Missing fields are read strictly: no `ok` or no `empty` counts as a refusal, while a missing
  // `composing` counts as not composing.
  const bool accepts = msg.ok.value_or(false) && msg.empty.value_or(false) && !msg.composing.value_or(false) &&
                       !msg.context_id.empty();
  if (!accepts) {
    log_("auto_write_ready", {"ok", msg.ok.value_or(false), "empty", msg.empty.value_or(false), "composing",
                              msg.composing.value_or(false), "reason", msg.reason});
    hand(p.ready, nullptr);
    return base::ok();
  }
  if (!ledger_) {
    hand(p.ready, nullptr, kErrNoLedger);
    return base::fail(kErrNoLedger);
  }
  // Both tokens are drawn before the reservation, so a failing random source leaves nothing in the
  // ledger to undo.
  const std::string write_id = opaque_token("w-");
  const std::string grant_id = opaque_token("g-");
  if (write_id.empty() || grant_id.empty()) {
    base::Error err("core: random source unavailable");
    hand(p.ready, nullptr, err);
    return base::fail(err);
  }
  int64_t expiry = p.draft.Expires.is_zero() ? 0 : p.draft.Expires.unix_ms();
  if (expiry <= 0) expiry = clock_->now().unix_ms() + kDefaultWriteLifetimeMs;
  // The reservation comes before the session starts: if the ledger cannot record the write, no
  // text is sent.
  if (auto st = ledger_->ReserveWrite(ctx, p.scope, p.conversation, write_id, p.draft.CandidateID, p.digest, "auto",
                                      expiry);
      !st) {
    hand(p.ready, nullptr, st.error());
    return st;
  }
  StreamWriteParams params;
  params.write_id = write_id;
  params.grant_id = grant_id;
  params.draft_opaque = p.draft.CandidateID;
  params.context_id = msg.context_id;
  params.edit_revision = msg.edit_revision;
  params.mode = p.mode;
  params.expires_at = expiry;
  auto session = core_.StartStreamWrite(std::move(params));
  if (!session) {
    (void)ledger_->ReleaseConfirmedUnwritten(ctx, p.scope, p.conversation, write_id);
    hand(p.ready, nullptr, session.error());
    return base::fail(session.error());
  }
  Active a;
  a.scope = p.scope;
  a.conversation = p.conversation;
  a.digest = p.digest;
  a.write_id = write_id;
  a.candidate_id = p.draft.CandidateID;
  // A live write is adopted by the run that streams it, once that run's record holds the candidate: its
  // first text is applied while the record has no candidate yet, and marking it here as well would give
  // the record a second attempt whenever the text lands after the record is complete.
  if (p.mode != "live") {
    a.history_id = p.draft.HistoryID.empty() ? ended_candidate_history(p.draft.CandidateID) : p.draft.HistoryID;
  }
  active_ = std::move(a);
  // Stored drafts have their whole text at hand, so it is queued and closed at once. A live
  // session stays open for its run to feed, until FinishLiveWrite or AbortLiveWrite.
  if (p.mode == "playback" || p.mode == "whole") {
    (*session)->EnqueueText(p.draft.Text);
    (*session)->MarkSourceFinished("complete");
  }
  hand(p.ready, *session);
  return base::ok();
}

base::Status AutoWriteCoordinator::HandleIMEWriteEvent(const base::Context& ctx, const proto::Msg& msg) {
  std::lock_guard lock(mu_);
  if (msg.t == "ime.write.ready") return ready_locked(ctx, msg);
  if (msg.t == "ime.write.begun") {
    core_.OnIMEWriteMessage(msg);
    // A missing `ok` counts as a refusal. Nothing has been written at that point, so the
    // reservation is released.
    if (is_active_locked(msg.write_id) && !msg.ok.value_or(false)) {
      Active a = std::move(*active_);
      active_.reset();
      if (ledger_) return ledger_->ReleaseConfirmedUnwritten(ctx, a.scope, a.conversation, a.write_id);
    }
    return base::ok();
  }
  if (msg.t == "ime.write.applied") {
    // The ledger learns of the text before the session answers the acknowledgement: the last one makes
    // it send "ime.write.finish", and whoever sees the write end must find it recorded.
    base::Status st = base::ok();
    const int64_t applied = msg.applied_utf16.value_or(0);
    // An acknowledgement of 0 units proves no text in the box, so it neither confirms nor adopts
    // the write.
    if (is_active_locked(msg.write_id) && applied > 0) {
      const bool first = !active_->applied_any;
      active_->applied_any = true;
      if (ledger_) {
        // A ledger failure is kept in `st` and returned at the end; the session still gets its
        // acknowledgement.
        st = ledger_->ConfirmWriteApplied(ctx, active_->scope, active_->conversation, active_->write_id, applied,
                                          active_->digest);
      }
      // Adoption is reported for the first applied text only, however many acknowledgements
      // follow.
      if (first) core_.MarkAutoWriteAdopted(active_->history_id, active_->candidate_id, active_->write_id);
    }
    core_.OnIMEWriteMessage(msg);
    if (!is_active_locked(msg.write_id)) return st;
    // No active stream after the session has handled the message means this was the last
    // acknowledgement, so the record is closed here.
    if (!core_.ActiveStreamWrite()) {
      Active a = std::move(*active_);
      active_.reset();
      if (a.applied_any) core_.HideHintAfterAutoWrite(a.conversation, a.candidate_id);
    }
    return st;
  }
  if (msg.t == "ime.write.stop") {
    core_.OnIMEWriteMessage(msg);
    if (!is_active_locked(msg.write_id)) return base::ok();
    Active a = std::move(*active_);
    active_.reset();
    if (!ledger_) return base::ok();
    const int64_t applied = msg.applied_utf16.value_or(0);
    if (applied > 0) {
      auto st = ledger_->ConfirmWriteApplied(ctx, a.scope, a.conversation, a.write_id, applied, a.digest);
      if (!a.applied_any) core_.MarkAutoWriteAdopted(a.history_id, a.candidate_id, a.write_id);
      return st;
    }
    // With no text ever acknowledged, the outcome is recorded as unknown rather than unwritten. If
    // earlier text was confirmed, that ledger entry stands as it is.
    if (!a.applied_any) return ledger_->MarkWriteUnknown(ctx, a.scope, a.conversation, a.write_id);
    return base::ok();
  }
  return base::ok();
}

base::Status AutoWriteCoordinator::FinishLiveWrite(const base::Context& ctx,
                                                   const std::shared_ptr<StreamWriteSession>& session,
                                                   std::string_view final_text, std::string_view completeness) {
  if (!session) return base::ok();
  std::lock_guard lock(mu_);
  base::Status st = base::ok();
  const bool mine = is_active_locked(session->WriteID());
  if (mine && !final_text.empty()) {
    // A live write starts with an empty digest; the final text now supplies the real one. Text
    // already applied is confirmed again under it, and acknowledgements still to come pick it up
    // from the record.
    active_->digest = auto_write_digest(active_->scope, active_->conversation, final_text);
    const int64_t applied = session->Snapshot().applied_utf16;
    if (active_->applied_any && applied > 0 && ledger_) {
      st = ledger_->ConfirmWriteApplied(ctx, active_->scope, active_->conversation, active_->write_id, applied,
                                        active_->digest);
    }
  }
  session->MarkSourceFinished(completeness);
  // While text is still unacknowledged the record stays active, and the last "ime.write.applied"
  // closes it instead.
  if (session->Snapshot().state != StreamWriteState::kFinished) return st;
  std::optional<Active> done;
  if (mine) {
    done = std::move(active_);
    active_.reset();
  }
  core_.ClearCompletedStreamWrite(session);
  if (done && done->applied_any) core_.HideHintAfterAutoWrite(done->conversation, done->candidate_id);
  return st;
}

base::Status AutoWriteCoordinator::AbortLiveWrite(const base::Context& ctx,
                                                  const std::shared_ptr<StreamWriteSession>& session,
                                                  std::string_view reason) {
  if (!session) return base::ok();
  std::lock_guard lock(mu_);
  // The session is stopped even when the record no longer belongs to it; only the ledger step
  // below depends on that.
  core_.StopStreamWrite(session, reason);
  if (!is_active_locked(session->WriteID())) return base::ok();
  Active a = std::move(*active_);
  active_.reset();
  if (!a.applied_any && ledger_) return ledger_->ReleaseConfirmedUnwritten(ctx, a.scope, a.conversation, a.write_id);
  return base::ok();
}

void AutoWriteCoordinator::OnContextInvalidated(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (pending_) {
    // Wakes a waiting live request at once with a null session instead of letting it run into its
    // time-out.
    hand(pending_->ready, nullptr);
    pending_.reset();
  }
  if (!active_) return;
  Active a = std::move(*active_);
  active_.reset();
  // Text may have landed without an acknowledgement, so the write is marked unknown, not released.
  // There is no caller to return an error to, so a ledger failure is only logged.
  if (!a.applied_any && ledger_) {
    if (auto st = ledger_->MarkWriteUnknown(ctx, a.scope, a.conversation, a.write_id); !st) {
      log_("auto_write_error", {"stage", "invalidate", "err", st.error().message()});
    }
  }
}

}  // namespace quornell::core
