// Answers to pending requests, the insertion record, and the entry points of picks and requests.
#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"

namespace quornell::core {

void Core::reply_generate(bool ok) {
  send_ime(generate_ack(generate_id_, epoch_, ime_gen_, ok));
  generate_id_ = 0;
}

void Core::reply_reopen(bool armed) {
  proto::Msg m = arm_disarm(epoch_, ime_gen_);
  m.re = reopen_id_;
  m.armed = armed;
  send_ime(m);
  reopen_id_ = 0;
}

void Core::begin_insertion(const Draft&) {}

void Core::end_insertion(std::string_view state) {
  if (insert_attempt_.empty()) return;
  if (on_insertion_ && insert_draft_) on_insertion_(*insert_draft_, insert_attempt_, state);
  insert_attempt_.clear();
  insert_draft_.reset();
}

void Core::cancel_verify(std::string_view why) {
  send_ime(cancel(epoch_, ime_gen_, why));
  emit_screen(hint_notice(epoch_, kTextPickCancelled));
  logv("cancel", "why", why);
  reset(false);
}

void Core::fail_reopen() {
  drop(timer_);
  const std::optional<State> prev = reopen_prev_state_;
  state_ = prev && (*prev == State::kIdle || *prev == State::kArmed) ? *prev : State::kDismissed;
  reopen_peek_ = false;
  reply_reopen(false);
}

convmatch::CandidateList Core::match_low_confidence(std::string_view title) const {
  if (matcher_.MatchCandidates) return matcher_.MatchCandidates(title);
  convmatch::CandidateList out;
  if (!matcher_.Match) {
    out.Reason = "no_match";
    return out;
  }
  convmatch::Decision d = matcher_.Match(title);
  out.Reason = d.Reason;
  if (d.Reason != "ok" || d.ConversationID.empty()) return out;
  out.Candidates.push_back({d.ConversationID, "", std::string(title), "exact", 1.0});
  out.Reason = "ok";
  return out;
}

void Core::verify(const std::string&, const std::string&, const proto::Msg&) { cancel_verify(kCancelMismatch); }

void Core::finish_manual(const std::string&, const std::string&, const proto::Msg&) { reset(true); }

void Core::finish_reopen(const std::string&, const std::string&, const proto::Msg&) { fail_reopen(); }

void Core::resolve_low_confidence(const convmatch::CandidateList& candidates, const std::map<std::string, Token>&,
                                  const proto::Msg& msg) {
  reset(true);
  logv("reject_low_confidence", "why", candidates.Reason, "title", title_tag(msg.title));
}

void Core::verify_low_confidence(const convmatch::CandidateList&, const proto::Msg&) { cancel_verify(kCancelMismatch); }

void Core::finish_reopen_low_confidence(const convmatch::CandidateList&, const std::map<std::string, Token>&,
                                        const proto::Msg&) {
  fail_reopen();
}

void Core::OnIMETab(const proto::Msg&) {}
void Core::OnIMEReopen(const proto::Msg&) {}
void Core::OnIMEDismiss(const proto::Msg&) {}
void Core::OnDismissDraft(const proto::Msg&) {}
void Core::OnIMEGenerate(const proto::Msg&) {}
void Core::OnIMEInserted(const proto::Msg&) {}

}  // namespace quornell::core
