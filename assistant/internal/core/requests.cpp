// Manual generate requests, reopening and dismissing, and the answers to pending requests.
#include <algorithm>

#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"

namespace quornell::core {

namespace {

// A missing caret is refused like a bad one: all three flags must be set, and the first test keeps
// the dereferences off an empty optional.
bool request_caret_ok(const std::optional<proto::Caret>& c) { return c && c->in_input_band && c->sel_empty && c->bundle_ok; }

}  // namespace

// Answers the request held in `generate_id_` and closes it. It stamps the current `epoch_`, so
// callers send the answer before they reset.
void Core::reply_generate(bool ok) {
  send_ime(generate_ack(generate_id_, epoch_, ime_gen_, ok));
  generate_id_ = 0;
}

// The answer to a reopen is an ordinary disarm message with `re` set to the request's id and
// `armed` overwritten, so the input method can tell it from an unasked disarm.
void Core::reply_reopen(bool armed) {
  proto::Msg m = arm_disarm(epoch_, ime_gen_);
  m.re = reopen_id_;
  m.armed = armed;
  send_ime(m);
  reopen_id_ = 0;
}

// The first reason that refuses a manual request, or "".
std::string_view Core::manual_refusal(const proto::Msg& msg) const {
  // The order decides which reason is reported when several apply. Ids must rise within a
  // generation: after id 5 was taken, 5 is "stale_id" and 6 passes.
  if (msg.id <= 0) return "invalid_id";
  if (msg.id <= last_generate_id_) return "stale_id";
  if (msg.ime_gen != ime_gen_) return "stale_ime_generation";
  if (!ime_generate_) return "ime_capability";
  if (!screen_results_) return "screen_result_capability";
  if (!screen_progress_) return "screen_progress_capability";
  if (!screen_drafts_) return "screen_drafts_capability";
  if (!screen_advice_) return "screen_advice_capability";
  if (!ime_online_) return "ime_offline";
  if (!screen_online_) return "screen_offline";
  if (permission_ != kPermissionGranted) return "screen_permission";
  if (!wechat_front_) return "wechat_not_frontmost";
  if (!request_caret_ok(msg.caret)) return "invalid_caret";
  // An unset `empty` and a false one are separate refusals. The unset case has to be ruled out
  // before the next line reads the value.
  if (!msg.empty) return "empty_unknown";
  if (!*msg.empty) return "input_nonempty";
  if (input_busy_) return "input_busy";
  if (!on_manual_) return "manual_handler_unavailable";
  // These states are in the middle of a confirmation or an insertion and must run to their end. In
  // the remaining states, such as armed or dismissed, a new request takes over.
  if (state_ == State::kManualConfirm || state_ == State::kReopening || state_ == State::kVerifying ||
      state_ == State::kInserting) {
    return "request_in_flight";
  }
  return "";
}

void Core::OnIMEGenerate(const proto::Msg& msg) {
  Locked l(*this);
  // A repeat of the request now being confirmed gets no answer of its own; the one sent when the
  // confirmation ends covers both. Refusing it here would tell the input method "no" while the
  // first is still open.
  if (state_ == State::kManualConfirm && msg.id == generate_id_ && msg.ime_gen == ime_gen_) return;
  if (const std::string_view why = manual_refusal(msg); !why.empty()) {
    logv("ime_generate_reject", "why", why);
    // The refusal echoes the generation the requester sent, which may differ from `ime_gen_`, so
    // that the requester can match it. Epoch and state stay as they were.
    send_ime(generate_ack(msg.id, epoch_, msg.ime_gen, false));
    return;
  }
  // The id is used up on acceptance, before the title is confirmed. A request that times out
  // therefore cannot be sent again under the same id in this generation.
  last_generate_id_ = msg.id;
  clear_dismiss();
  // The reset has to come before the new state and id are stored and before `arm_confirmation`,
  // which captures `epoch_` for its timer and its read.
  new_epoch_reset();
  // In presentation mode `OnPresentation` owns the anchor, so the request's is ignored. An absent
  // or invalid anchor leaves the earlier one in place.
  if (!pres_.enabled && msg.anchor && msg.anchor->valid()) anchor_ = msg.anchor;
  state_ = State::kManualConfirm;
  generate_id_ = msg.id;
  arm_confirmation(State::kManualConfirm);
}

// The state timer and the "verify" read of a manual request or a reopen being confirmed.
void Core::arm_confirmation(State state) {
  // A fresh id for each confirmation: `OnScreenTitle` compares it with `re`, so a late answer to
  // an earlier read in the same epoch cannot confirm this one.
  const int64_t oid = ++observe_id_;
  drop(timer_);
  const uint64_t e = epoch_;
  // A reopen takes the shorter of the two limits: with 1500 ms for verifying and 1200 ms for
  // reopening it waits 1200 ms.
  const auto wait = state == State::kReopening ? std::min(cfg_.VerifyTimeout, cfg_.ReopenTimeout) : cfg_.VerifyTimeout;
  timer_ = arm_timer(wait, [this, e, oid, state] {
    // By the time this fires the confirmation may be over, or another one may have started. If the
    // epoch, the state or the read id has moved on, the timer does nothing.
    if (epoch_ != e || state_ != state || observe_id_ != oid) return;
    if (state == State::kReopening) {
      fail_reopen();
    } else {
      reset(true);
    }
  });
  emit_screen(observe_verify(epoch_, oid));
}

// Ends a manual request once its title was read. Capabilities, front application and input box may
// have changed since `OnIMEGenerate` accepted it, so they are tested again before the handler is
// called.
void Core::finish_manual(const std::string& conversation, const std::string& reason, const proto::Msg& msg) {
  const bool launch = read_confirms(msg, reason) && ime_generate_ && screen_results_ && screen_progress_ &&
                      screen_drafts_ && screen_advice_ && wechat_front_ && !input_busy_ && on_manual_ &&
                      !conversation.empty();
  if (!launch) {
    // No explicit answer is sent on this path; the pending request gets its "no" through the
    // reset, as AnUnconfirmedRequestIsAnsweredNo expects.
    reset(true);
    return;
  }
  const bool accepted = on_manual_(conversation);
  // The answer goes out first and zeroes `generate_id_`, so the reset that follows runs with no
  // request open.
  reply_generate(accepted);
  reset(false);
  // A handler that declined may have done so while a generation for this chat was already running;
  // its progress is shown all the same.
  if (accepted || status_of(conversation).running) {
    drafts::Listing l = list(conversation);
    show_resolved(conversation, std::move(l.drafts), std::move(l.note), 0, msg);
  }
}

// ---- Dismiss ----------------------------------------------------------------------------------------

void Core::OnIMEDismiss(const proto::Msg& msg) {
  Locked l(*this);
  // The epoch must match exactly here. Zero is not taken as "current", unlike in `OnDismissDraft`
  // and `OnIMEReopen`.
  if (!picking_granted() || msg.epoch != epoch_) return;
  if (!((state_ == State::kArmed && snapshot_current()) || (state_ == State::kIdle && peek_active_))) return;
  // Remembers the full selection, not just the visible page. The dismissal later holds while the
  // chat's list has no id outside this set: after dismissing 1 and 2, a list of 2 stays hidden and
  // a list of 2 and 3 is shown.
  if (!conv_.empty()) {
    dismissed_conv_ = conv_;
    dismissed_note_id_ = note_id_;
    dismissed_draft_ids_.clear();
    for (const Draft& d : full_selection_) dismissed_draft_ids_.insert(d.ID);
  }
  drop(timer_);
  drop(result_timer_);
  peek_active_ = false;
  preserve_peek_ = false;
  state_ = State::kDismissed;
  emit_screen(hint_hide(epoch_));
  send_ime(arm_disarm(epoch_, ime_gen_));
  logv("dismissed");
}

void Core::OnDismissDraft(const proto::Msg& msg) {
  Locked l(*this);
  if (msg.draft_id_num == 0) return;
  std::string conversation = conv_;
  // A low-confidence list can mix chats, so the chat comes from the draft itself. An id that is
  // not in `selection_` is ignored.
  if (low_conf_mode_) {
    auto it = std::find_if(selection_.begin(), selection_.end(),
                           [&](const Draft& d) { return d.ID == msg.draft_id_num; });
    if (it == selection_.end()) return;
    conversation = it->ConversationID;
  }
  if (conversation.empty() || !zero_or_equal(msg.epoch, epoch_)) return;
  // Removing a draft leads to a new list, which would otherwise open on page 1. `conv_` is stored
  // with the page so that it applies to this chat.
  if (current_page_ > 1) {
    preferred_page_ = current_page_;
    preferred_page_conv_ = conv_;
  }
  if (!drafts_.DismissByID) return;
  // The store is called from a deferred task that takes the lock again itself, so it must not run
  // while this method holds it. All it needs from the guarded state is captured by value.
  later([this, fn = drafts_.DismissByID, conversation, id = msg.draft_id_num] {
    if (!fn(conversation, id).found) return;
    Locked again(*this);
    logv("draft_dismissed", "draft_id", id);
  });
}

// ---- Reopen -----------------------------------------------------------------------------------------

void Core::OnIMEReopen(const proto::Msg& msg) {
  Locked l(*this);
  // A repeat of the reopen being confirmed is ignored, as with generate requests; one answer
  // serves both.
  if (state_ == State::kReopening && msg.id == reopen_id_) return;
  // True when the box is known to hold text. An unset `empty` does not count, so with a busy box
  // it leads to a refusal.
  const bool peek_request = msg.empty.has_value() && !*msg.empty;
  const bool epoch_ok = zero_or_equal(msg.epoch, epoch_);
  const bool idle = state_ == State::kIdle;
  // After an automatic write the request is taken without comparing epochs. The other ways in need
  // epoch 0 or the current one.
  const bool by_auto = (state_ == State::kDismissed || idle) && !auto_written_.empty();
  // An armed list can be reopened just when the box is busy and the request says so; with an empty
  // box the list is already usable and the request is refused.
  const bool may = (state_ == State::kDismissed && epoch_ok) || by_auto || (idle && !peek_active_ && epoch_ok) ||
                   (state_ == State::kArmed && input_busy_ && peek_request && epoch_ok);
  const bool accept = may && msg.id > 0 && picking_granted() && msg.ime_gen == ime_gen_ && request_caret_ok(msg.caret) &&
                      (!input_busy_ || peek_request) && wechat_front_ && permission_ == kPermissionGranted;
  if (!accept) {
    logv("reopen_refused");
    send_ime(arm_refusal(msg.id, epoch_, ime_gen_));
    return;
  }
  if (by_auto) auto_written_.clear();
  drop(timer_);
  // Saved before `state_` is overwritten, because `fail_reopen` uses it to go back.
  reopen_prev_state_ = state_;
  reopen_peek_ = peek_request;
  state_ = State::kReopening;
  reopen_id_ = msg.id;
  arm_confirmation(State::kReopening);
}

void Core::finish_reopen(const std::string& conversation, const std::string& reason, const proto::Msg& msg) {
  // With a chat already held in `conv_`, the title read must name that same chat, or the test
  // below fails. Without one, the chat just read becomes the target.
  const std::string target = conv_.empty() && reason == "ok" ? conversation : conv_;
  drafts::Listing l = list(target);
  const Drafts list = age_filtered(std::move(l.drafts));
  const std::optional<Draft> note = std::move(l.note);
  const trigger::GenerationStatus st = status_of(target);
  const bool confirmed = token_current(conversation, coverage_observed_) && picking_granted() &&
                         read_confirms(msg, reason) && conversation == target;
  const base::Time t = now();
  // One unusable draft fails the whole reopen: wrong kind, other chat, empty text or expiry
  // reached. An empty list fails too, even when there is a note.
  const bool usable =
      !list.empty() && std::all_of(list.begin(), list.end(), [&](const Draft& d) {
        return d.Kind == drafts::kKindDraft && d.ConversationID == target && !d.Text.empty() && d.Expires > t;
      });
  if (!confirmed || (input_busy_ && !reopen_peek_) || st.running || (st.failed && !screen_advice_) || !usable) {
    fail_reopen();
    return;
  }
  clear_dismiss();
  const int64_t rid = reopen_id_;
  // A busy box gets the list as a peek that cannot be picked from. The epoch moves on first, so
  // messages for the earlier view count as stale.
  if (input_busy_) {
    ++epoch_;
    show_peek(target, list, note, rid);
    logv("reopened_unarmed", "n", list.size());
    return;
  }
  const trigger::GenerationOutcome o = outcome_of(target);
  if (o.seq != 0 && known_outcome(o.outcome)) {
    // The request id is cleared before `show_outcome` resets; `rid` carries it on to the list that
    // gets armed.
    reopen_id_ = 0;
    reopen_peek_ = false;
    ++epoch_;
    // Only a list armed there answers the request.
    if (show_outcome(target, list, note, rid)) return;
  }
  // A failed generation takes precedence over a note for the header line; with neither, the header
  // is empty.
  const std::string header = st.failed ? failure_text_of(target)
                             : note    ? std::string(note->Kind == "rejected" ? kTextRejected : kTextAdvice)
                                       : std::string();
  reopen_id_ = 0;
  reopen_peek_ = false;
  ++epoch_;
  set_presentation_deadline(list, note);
  // A reopened list starts on page 1 here, whatever page was preferred before.
  const Page p = paginate(list, 1);
  proto::Msg show = hint_show(epoch_, kKindDrafts, header, anchor_);
  fill_page(show, p, false);
  emit_screen(std::move(show));
  arm_list_page(target, list, p, header, note, st.failed, rid);
  logv("reopened", "n", list.size());
}

void Core::fail_reopen() {
  logv("reopen_failed");
  drop(timer_);
  const std::optional<State> prev = reopen_prev_state_;
  // The epoch is left alone, so a list that was armed or a view that was idle goes on as before.
  // Any other earlier state, or none, ends as dismissed.
  state_ = prev && (*prev == State::kIdle || *prev == State::kArmed) ? *prev : State::kDismissed;
  reopen_peek_ = false;
  reply_reopen(false);
}

}  // namespace quornell::core
