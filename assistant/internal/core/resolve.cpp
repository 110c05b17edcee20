// Title resolution: asking for the chat title, matching it, and deciding what the user sees.
#include <algorithm>

#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"
#include "shared/base/text.h"

namespace quornell::core {

namespace {

// The pause before the title is asked for again when the chat directory was incomplete.
constexpr auto kObserveRetry = std::chrono::milliseconds(500);
// How long an outcome's text stays up, counted from the first time that outcome is shown.
constexpr auto kOutcomeShown = std::chrono::seconds(3);

// A message without a window gives an empty kind, which `resolve` treats like "unknown".
std::string resolved_window_kind(const proto::Msg& msg) { return msg.window ? msg.window->kind : std::string(); }

}  // namespace

// What the title handler found without the mutex.
struct Core::TitleResult {
  bool low_confidence = false;
  std::string conversation;
  // Stays "no_match" when matching is skipped, as for an unreadable title or a missing matcher.
  std::string reason = "no_match";
  Token token;
  convmatch::CandidateList candidates;
  // Published coverage for each candidate chat, read together with the match so that the handlers
  // can check it later under the lock.
  std::map<std::string, Token> tokens;
};

// Starts a round: the state becomes resolving and the screen is asked for the title, which comes
// back through `OnScreenTitle` with the "switch" purpose. `retry_failed` is kept for that answer,
// where it decides whether a failed generation may be started again.
void Core::observe(bool retry_failed) {
  if (assistant_disabled_) return;
  retry_failed_ = retry_failed;
  if (!screen_online_) {
    logv("skip", "why", "screen_offline");
    return;
  }
  if (permission_ == kPermissionGranted) {
    state_ = State::kResolving;
    emit_screen(observe_switch(epoch_, cfg_.DebounceMs));
    return;
  }
  // Without permission no read is asked for, so the state is left unchanged and the user gets a
  // notice instead.
  emit_screen(hint_notice(epoch_, kTextNoPermission));
  logv("skip", "why", "no_permission");
}

void Core::arm_observe_retry() {
  // Tested here and again when the timer fires, since any of the three can drop during the wait.
  // The timer also needs an idle state and the same epoch, so it does not cut into a newer round.
  if (!(wechat_front_ && ime_online_ && screen_online_)) return;
  drop(timer_);
  const uint64_t e = epoch_;
  timer_ = arm_timer(kObserveRetry, [this, e] {
    if (epoch_ != e || state_ != State::kIdle || !(wechat_front_ && ime_online_ && screen_online_)) return;
    observe(retry_failed_);
  });
}

// Works in three steps: copy what is needed under the lock, match the title without it, then lock
// again and apply the result. Matching calls outside code, which must not run with the mutex held.
void Core::OnScreenTitle(const proto::Msg& msg) {
  State state;
  int64_t observe_id;
  uint64_t epoch;
  bool expected;
  const PublishedCoverage* coverage;
  {
    Locked l(*this);
    if (assistant_disabled_ || msg.epoch != epoch_) {
      logv("drop_stale", "msg_epoch", msg.epoch);
      return;
    }
    // Any non-blank title of the current epoch is recorded, even one that nobody is waiting for.
    if (std::string title = base::trim_space(msg.title); !title.empty()) {
      last_observed_title_ = std::move(title);
      last_observed_at_ = now();
    }
    const bool verify = msg.purpose == kPurposeVerify;
    // Reopening and manual requests also compare the read's id, because a failed reopen keeps the
    // epoch: a late answer to reopen 13 must not confirm reopen 14. Resolving and verifying go by
    // state and purpose.
    expected = (state_ == State::kResolving && msg.purpose == kPurposeSwitch) ||
               (state_ == State::kVerifying && verify) ||
               ((state_ == State::kReopening || state_ == State::kManualConfirm) && verify && msg.re == observe_id_);
    state = state_;
    observe_id = observe_id_;
    epoch = epoch_;
    coverage = coverage_;
  }
  // Without a coverage source the token stays empty.
  auto published_now = [coverage](const std::string& c) { return coverage ? coverage->Published(c) : Token{}; };

  TitleResult r;
  r.low_confidence = msg.low_confidence;
  // Outside verification, just a stable title of the main window is matched. For verification the
  // title is matched regardless, and the window and stability are left to the handler.
  const bool readable = state == State::kVerifying || (resolved_window_kind(msg) == "main" && msg.stable);
  if (expected && !msg.low_confidence && readable && matcher_.Match) {
    convmatch::Decision d = matcher_.Match(msg.title);
    r.reason = d.Reason;
    if (d.Reason == "ok") {
      r.conversation = std::move(d.ConversationID);
      // A manual confirmation takes no token, since `finish_manual` decides on the launch without
      // looking at coverage.
      if (state != State::kManualConfirm) r.token = published_now(r.conversation);
    }
  } else if (expected && msg.low_confidence && state != State::kManualConfirm && readable) {
    // An uncertain title gives a list of candidates instead of one chat. Manual requests are left
    // out, as they need a definite chat.
    r.candidates = match_low_confidence(msg.title);
    r.reason = r.candidates.Reason;
    for (const auto& c : r.candidates.Candidates) {
      if (!c.ConversationID.empty()) r.tokens[c.ConversationID] = published_now(c.ConversationID);
    }
  }

  Locked l(*this);
  // The lock was released during matching. If the epoch, the state or the read id changed
  // meanwhile, the result belongs to a round that is over.
  if (epoch_ != epoch || state_ != state || observe_id_ != observe_id) {
    logv("drop_stale", "msg_epoch", msg.epoch);
    return;
  }
  if (!expected) {
    // A confident title nobody asked for makes the remembered chat and its coverage unreliable, so
    // both are forgotten. A low-confidence one proves nothing and leaves them.
    if (!msg.low_confidence) {
      coverage_observed_ = {};
      observed_conversation_.clear();
    }
    logv("drop_unexpected", "purpose", msg.purpose);
    return;
  }
  apply_title(msg, state, r);
}

void Core::apply_title(const proto::Msg& msg, State state, const TitleResult& r) {
  // Low-confidence results leave through their own handlers, before the observed chat and token
  // below are overwritten.
  if (r.low_confidence) {
    switch (state) {
      case State::kResolving: resolve_low_confidence(r.candidates, r.tokens, msg); return;
      case State::kVerifying: verify_low_confidence(r.candidates, msg); return;
      case State::kReopening: finish_reopen_low_confidence(r.candidates, r.tokens, msg); return;
      case State::kManualConfirm: finish_manual("", "no_match", msg); return;
      default: logv("drop_unexpected", "purpose", msg.purpose); return;
    }
  }
  // Must be set before the handlers run: `show_resolved` and `finish_reopen` check the chat
  // against `coverage_observed_`.
  coverage_observed_ = r.token;
  observed_conversation_ = r.conversation;
  switch (state) {
    case State::kResolving: resolve(r.conversation, r.reason, msg); return;
    case State::kVerifying: verify(r.conversation, r.reason, msg); return;
    case State::kReopening: finish_reopen(r.conversation, r.reason, msg); return;
    case State::kManualConfirm: finish_manual(r.conversation, r.reason, msg); return;
    default: logv("drop_unexpected", "purpose", msg.purpose); return;
  }
}

void Core::OnScreenTitleFailed(const proto::Msg& msg) {
  Locked l(*this);
  if (msg.epoch != epoch_) {
    logv("drop_stale", "msg_epoch", msg.epoch);
    return;
  }
  const std::string why = std::string(kCancelReadFailedPrefix) + msg.reason;
  switch (state_) {
    case State::kResolving:
      // The reset comes first, so the notice after it carries the epoch that the reset leaves
      // behind.
      reset(true);
      if (msg.reason == kReadNoPermission) emit_screen(hint_notice(epoch_, kTextNoPermission));
      logv("reject", "why", why);
      return;
    case State::kVerifying: cancel_verify(why); return;
    case State::kReopening:
      // A failure that belongs to an earlier read is ignored; the current one may still succeed,
      // and its timer covers the case where no answer comes.
      if (msg.re == observe_id_) fail_reopen();
      return;
    case State::kManualConfirm:
      if (msg.re == observe_id_) reset(true);
      return;
    default: return;
  }
}

void Core::resolve(const std::string& conversation, const std::string& reason, const proto::Msg& msg) {
  const std::string kind = resolved_window_kind(msg);
  // Window and stability are judged before the match, because `OnScreenTitle` does not match such
  // titles and their "no_match" would hide the real cause. Kinds that are known but not "main" are
  // logged as unsupported.
  if (kind.empty() || kind == "unknown" || kind != "main") {
    reset(true);
    logv("reject", "why", kind.empty() || kind == "unknown" ? "window_unknown" : "unsupported_window");
    return;
  }
  if (!msg.stable) {
    reset(true);
    logv("reject", "why", "unstable");
    return;
  }
  if (reason == "ok") {
    // The dismissal belongs to one chat; opening another ends it.
    if (!dismissed_conv_.empty() && dismissed_conv_ != conversation) clear_dismiss();
    drafts::Listing l = list(conversation);
    show_resolved(conversation, age_filtered(std::move(l.drafts)), std::move(l.note), 0, msg);
    return;
  }
  // An incomplete directory is left out here: the chat may well be the dismissed one, so its
  // dismissal is kept for the retry.
  if (reason == "no_match" || reason == "ambiguous") clear_dismiss();
  reset(true);
  logv("reject", "why", reason, "title", title_tag(msg.title));
  // Armed after the reset, because the timer captures the epoch and fires just from the idle
  // state.
  if (reason == "directory_incomplete") arm_observe_retry();
}

// Decides what a resolved chat shows; the first matching case wins: dismissed list, busy box,
// recent outcome, running or failed generation, drafts or note, and last nothing at all, which
// starts a generation. A non-zero `reopen_id` marks a request of the user and skips the dismissed
// and auto-written suppression.
void Core::show_resolved(const std::string& conversation, Drafts list, std::optional<Draft> note, int64_t reopen_id,
                         const proto::Msg& msg) {
  // Drafts whose coverage is no longer current are dropped, and the chat goes on as if it had
  // none.
  if (!token_current(conversation, coverage_observed_)) {
    list.clear();
    note.reset();
  }
  // The flag is good for one resolution. It is taken down here whichever way the method leaves, so
  // a later title cannot revive an old peek.
  const bool preserve = preserve_peek_;
  preserve_peek_ = false;
  const uint64_t note_id = note ? note->ID : 0;

  if (dismissed_conv_ == conversation && !conversation.empty()) {
    const bool holds = (note_id == 0 || note_id == dismissed_note_id_) &&
                       std::all_of(list.begin(), list.end(),
                                   [&](const Draft& d) { return dismissed_draft_ids_.count(d.ID) != 0; });
    if (!holds) {
      clear_dismiss();
    } else if (reopen_id == 0 && (!list.empty() || note)) {
      reset(true);
      // The fields are filled in after the reset so that the hidden list can still be reopened,
      // compared on a change notice and withdrawn when its coverage is.
      state_ = State::kDismissed;
      conv_ = conversation;
      observed_conversation_ = conversation;
      selection_coverage_ = coverage_observed_;
      full_selection_ = list;
      selection_ = list;
      note_id_ = note_id;
      tab_allowed_ = false;
      logv("dismiss_suppressed");
      return;
    }
  }

  const trigger::GenerationStatus st = status_of(conversation);
  const std::string tag = title_tag(msg.title);
  if (input_busy_) {
    // A refresh needs the box still busy, drafts to show and no running generation; otherwise the
    // peek is closed below.
    if (preserve && !list.empty() && picking_granted() && !st.running) {
      show_peek(conversation, list, note, reopen_id);
      logv("peek_refreshed", "n", list.size());
      return;
    }
    reset(true);
    // The chat is remembered although nothing is shown, so that `OnPresentation` can ask again
    // once the box is free.
    if (!list.empty() || note) observed_conversation_ = conversation;
    if (list.empty() && !note && !st.running && (!st.failed || retry_failed_) && !pres_.review) {
      spawn_no_draft(conversation);
    }
    logv("suppressed_nonempty", "title", tag, "n", list.size(), "running", st.running, "failed", st.failed);
    return;
  }

  set_presentation_deadline(list, note);
  // A running generation makes the previous outcome outdated, so it is skipped in favour of the
  // progress text.
  if (!st.running && show_outcome(conversation, list, note, reopen_id)) return;

  if (st.running || st.failed) {
    reset(false);
    // If both flags are set, the failure text is used rather than the progress text.
    const bool progress = st.running && !st.failed;
    const std::string text = progress ? std::string(kTextGenerating) : failure_text_of(conversation);
    const std::string_view kind = progress ? kKindProgress : kKindAdvice;
    const bool shown = (st.running && screen_progress_) || (st.failed && screen_advice_);
    const Page p = paginate(list, preferred_page_for(conversation, reopen_id));
    if (shown) {
      // Older drafts are shown along with the state: the hint becomes a draft list and the text
      // its header. Without drafts or that capability, the text stands alone.
      proto::Msg show = hint_show(epoch_, screen_drafts_ && !p.drafts.empty() ? kKindDrafts : kind, text, anchor_);
      fill_page(show, p, false);
      emit_screen(std::move(show));
    }
    // Drafts can be picked after a failure but not while a generation runs, which may replace
    // them.
    if (st.failed && !st.running && picking_granted() && screen_advice_ && !list.empty() && !input_busy_) {
      arm_list_page(conversation, list, p, text, note, true, reopen_id);
    }
    logv("generation_status", "running", st.running, "failed", st.failed, "shown", shown);
    // A failed generation is started again when the round was asked to retry and there is nothing
    // to show; otherwise each new title would start another failing run.
    if (st.failed && !pres_.review && retry_failed_ && list.empty() && !note) spawn_no_draft(conversation);
    return;
  }

  if (!list.empty() || note) {
    // When the first draft is the one that was written automatically, the list is kept hidden, so
    // the user is not offered a text that was already sent to the box. `OnIMEReopen` clears this
    // memory.
    if (reopen_id == 0 && !list.empty() && !pres_.review && !list.front().CandidateID.empty()) {
      auto it = auto_written_.find(conversation);
      if (it != auto_written_.end() && it->second == list.front().CandidateID) {
        drop(timer_);
        state_ = State::kDismissed;
        conv_ = conversation;
        tab_allowed_ = false;
        emit_screen(hint_hide(epoch_));
        send_ime(arm_disarm(epoch_, ime_gen_));
        return;
      }
    }
    const Page p = paginate(list, preferred_page_for(conversation, reopen_id));
    const bool panel = !list.empty() && screen_drafts_;
    if (note) {
      const std::string text(note->Kind == "rejected" ? kTextRejected : kTextAdvice);
      reset(false);
      bool shown = false;
      if (panel) {
        proto::Msg show = hint_show(epoch_, kKindDrafts, text, anchor_);
        fill_page(show, p, false);
        emit_screen(std::move(show));
        shown = true;
      } else if (screen_advice_) {
        emit_screen(hint_show(epoch_, kKindAdvice, text, anchor_));
        shown = true;
      }
      // The note alone cannot be picked, so the list is armed just when its drafts are on screen
      // and the box is free.
      if (panel && picking_granted() && !input_busy_) arm_list_page(conversation, list, p, text, note, false, reopen_id);
      logv(note->Kind == "rejected" ? "rejected" : "advice", "title", tag, "shown", shown, "n", list.size());
      return;
    }
    arm_list_page(conversation, list, p, "", std::nullopt, false, reopen_id);
    if (panel) {
      proto::Msg show = hint_show(epoch_, kKindDrafts, "", anchor_);
      fill_page(show, p, false);
      emit_screen(std::move(show));
    } else {
      // Without the drafts capability the list is armed all the same, and the screen gets a
      // one-line ready text in place of the panel.
      emit_screen(hint_show(epoch_, kKindReady, ready_text(msg.title), anchor_));
    }
    logv("armed", "title", tag, "ocr_ms", msg.ocr_ms, "n", list.size(), "panel", panel);
    // Automatic writing takes the first draft of the list and leaves out group chats and the
    // review that `OnPresentation` asks for.
    if (ime_online_ && ime_write_stream_ && auto_write_ && list.front().ConversationKind != "group" &&
        !pres_.review) {
      trigger_auto_write_async(conversation, list.front());
    }
    return;
  }

  reset(false);
  logv("no_draft", "title", tag);
  if (!pres_.review) spawn_no_draft(conversation);
}

// Shows the latest outcome of a generation and returns true, or returns false with nothing changed
// on screen so that the caller goes on to its other cases.
bool Core::show_outcome(const std::string& conversation, Drafts list, std::optional<Draft> note, int64_t reopen_id) {
  if (!screen_results_ || !generation_outcome_) return false;
  const trigger::GenerationOutcome o = outcome_of(conversation);
  const std::string text = outcome_text(o.outcome, o.outcome == "failed" ? failure_text_of(conversation) : "");
  if (o.seq == 0 || text.empty()) return false;
  Seen& seen = result_seen_[conversation];
  // The deadline is set once for each `seq`, so redrawing does not extend it. First shown at 10 s,
  // the outcome ends at 13 s; a redraw at 12 s keeps the text and sets the timer to 1 s, and one
  // at 13 s has no text.
  if (seen.seq != o.seq) seen = {o.seq, now().add(kOutcomeShown)};
  const base::Time deadline = seen.deadline;
  const bool visible_now = now() < deadline;

  if (!token_current(conversation, coverage_observed_)) {
    list.clear();
    note.reset();
  }
  set_presentation_deadline(list, note);
  reset(false);
  const Page p = paginate(list, preferred_page_for(conversation, reopen_id));
  // Drafts stay on screen past the deadline with an empty header. With nothing but the text, the
  // hint is hidden once the time is up.
  if (!p.drafts.empty() && screen_drafts_) {
    const std::string header = visible_now ? text : std::string();
    proto::Msg show = hint_show(epoch_, kKindDrafts, header, anchor_);
    fill_page(show, p, false);
    emit_screen(std::move(show));
    if (picking_granted() && !input_busy_) {
      arm_list_page(conversation, list, p, header, note, status_of(conversation).failed, reopen_id);
    }
  } else if (visible_now && screen_advice_) {
    emit_screen(hint_show(epoch_, kKindAdvice, text, anchor_));
  } else {
    emit_screen(hint_hide(epoch_));
  }
  if (o.outcome == "failed" && list.empty() && !note && !pres_.review && retry_failed_) spawn_no_draft(conversation);
  if (visible_now) {
    drop(result_timer_);
    const uint64_t e = epoch_;
    const uint64_t seq = o.seq;
    // The timer carries epoch, `seq` and chat by value, so that `expire_result` can tell whether
    // the outcome it was set for is still the latest.
    result_timer_ = arm_timer(deadline.sub(now()), [this, e, seq, conversation] { expire_result(e, seq, conversation); });
  }
  return true;
}

void Core::expire_result(uint64_t epoch, uint64_t seq, const std::string& conversation) {
  if (epoch != epoch_) return;
  const trigger::GenerationOutcome o = outcome_of(conversation);
  // A newer outcome or a running generation has its own display, so the old timer must not touch
  // it.
  if (o.seq != seq || !known_outcome(o.outcome) || status_of(conversation).running) return;
  if (state_ == State::kDismissed || !all_up()) return;
  // An insertion under way must not be broken off by a reset. The same page is drawn again with an
  // empty header, built from the stored selection and page flags.
  if ((state_ == State::kVerifying || state_ == State::kInserting) && conv_ == conversation && snapshot_current()) {
    proto::Msg show = hint_show(epoch_, kKindDrafts, "", anchor_);
    Page p{selection_, current_page_, page_has_prev_, page_has_next_};
    fill_page(show, p, low_conf_mode_);
    emit_screen(std::move(show));
    drop(result_timer_);
    return;
  }
  // Otherwise a new round draws the view afresh; `show_outcome` then finds the deadline passed and
  // leaves the text out. The false argument keeps this redraw from starting a failed generation
  // again.
  new_epoch_reset();
  observe(false);
}

// ---- Changes from outside ---------------------------------------------------------------------------

void Core::OnDraftChanged(std::string_view conversation_id) {
  Locked l(*this);
  if (assistant_disabled_) return;
  const std::string conv(conversation_id);
  // A change that adds an unknown draft or note ends the dismissal. Removals alone leave it, since
  // the remaining ids are all remembered.
  if (!dismissed_conv_.empty() && dismissed_conv_ == conv) {
    const drafts::Listing now_list = list(conv);
    const uint64_t note_id = now_list.note ? now_list.note->ID : 0;
    const bool holds = (note_id == 0 || note_id == dismissed_note_id_) &&
                       std::all_of(now_list.drafts.begin(), now_list.drafts.end(),
                                   [&](const Draft& d) { return dismissed_draft_ids_.count(d.ID) != 0; });
    if (!holds) clear_dismiss();
  }
  // In a low-confidence list the change may concern another candidate than the dismissed chat, so
  // one unknown draft in any observed candidate is enough.
  if (low_conf_mode_ && observed_low_conf_convs_.count(conv) && !dismissed_conv_.empty()) {
    const Drafts ds = list(conv).drafts;
    if (std::any_of(ds.begin(), ds.end(), [&](const Draft& d) { return dismissed_draft_ids_.count(d.ID) == 0; })) {
      clear_dismiss();
    }
  }

  const bool listed = low_conf_mode_ && low_conf_convs_.count(conv) != 0;
  const bool related = (!conv_.empty() && conv == conv_) ||
                       (low_conf_mode_ && (listed || observed_low_conf_convs_.count(conv) != 0));
  const bool peek = state_ == State::kIdle && peek_active_;
  const bool showing = state_ == State::kArmed || state_ == State::kDismissed || state_ == State::kVerifying ||
                       state_ == State::kInserting || state_ == State::kReopening || peek;
  bool preserve = false;
  if (related && showing) {
    // The shown list still matches the store, so there is nothing to redraw. A candidate that was
    // observed but not listed must go on, because its new drafts would be missing.
    if (snapshot_current() && (!low_conf_mode_ || listed)) return;
    if (state_ == State::kReopening) {
      // The list to be confirmed has changed, so the reopen is ended with the epoch and no new
      // read is asked for.
      new_epoch_reset();
      return;
    }
    preserve = peek && input_busy_;
  } else {
    // A change that does not concern the shown list matters just in the idle state, and then for
    // the observed chat or candidates. If none was observed, any chat's change asks for the title.
    if (state_ != State::kIdle) return;
    if (observed_low_conf_convs_.empty()) {
      if (!observed_conversation_.empty() && observed_conversation_ != conv) return;
    } else if (observed_low_conf_convs_.count(conv) == 0) {
      return;
    }
    if (input_busy_) return;
  }

  if (!wechat_front_ || !ime_online_) {
    if (state_ == State::kArmed || peek_active_) new_epoch_reset();
    return;
  }
  if (input_busy_ && !preserve && state_ != State::kDismissed) {
    new_epoch_reset();
    // Set again after the reset, so that the chat can be shown once the box is free.
    observed_conversation_ = conv;
    return;
  }
  // Taken before the reset, which would lose the observed chat; `preserve_peek_` is likewise set
  // after it, ready for the title that `observe` asks for.
  const bool keep_observed = state_ == State::kIdle && observed_conversation_ == conv;
  new_epoch_reset();
  if (keep_observed) observed_conversation_ = conv;
  if (preserve) preserve_peek_ = true;
  logv("draft_changed");
  observe(false);
}

// Withdraws what is shown or remembered when coverage for its chat is gone: the selection, the
// observed chat and the low-confidence candidates are checked in turn. Empty tokens are skipped,
// as they hold nothing to withdraw.
void Core::CoverageChanged() {
  Locked l(*this);
  bool revoked = (!conv_.empty() && !selection_coverage_.IsZero() && !token_current(conv_, selection_coverage_)) ||
                 (!observed_conversation_.empty() && !coverage_observed_.IsZero() &&
                  !token_current(observed_conversation_, coverage_observed_));
  for (const auto& [c, tok] : low_conf_coverage_) {
    if (!tok.IsZero() && !token_current(c, tok)) revoked = true;
  }
  if (!revoked) return;
  clear_dismiss();
  new_epoch_reset();
}

// ---- Presentation mode ------------------------------------------------------------------------------

void Core::OnPresentation(const proto::Msg& msg) {
  Locked l(*this);
  // Reports must come in rising order: after `seq` 8, another 8 or a 7 is dropped. One that does
  // not say whether the user is composing is dropped too, and leaves `pres_.seq` as it was.
  if (!pres_.enabled || !pres_.context_ready || !ime_online_ || !screen_online_ || !wechat_front_ ||
      permission_ != kPermissionGranted || msg.ime_gen != ime_gen_ || msg.seq == 0 || msg.seq <= pres_.seq ||
      !msg.composing) {
    return;
  }
  pres_.seq = msg.seq;
  pres_.composing = *msg.composing;
  // Unlike a manual request, a report without a valid anchor clears the old one, and the next line
  // then counts the box as busy.
  anchor_ = msg.anchor && msg.anchor->valid() ? msg.anchor : std::nullopt;
  const bool was_busy = input_busy_;
  // The box is free just when nothing is being composed, it is reported empty and an anchor is
  // known; an unset `empty` counts as busy.
  input_busy_ = pres_.composing || !msg.empty.value_or(false) || !anchor_;
  // Once the displayed content has reached its deadline, the view is ended before the report can
  // move or renew it.
  if (pres_.displayed && pres_.until && now() >= *pres_.until) {
    new_epoch_reset();
    return;
  }
  if (input_busy_ && !was_busy) {
    suspend_presentation_input();
  } else if (!input_busy_ && was_busy && (state_ == State::kArmed || state_ == State::kIdle)) {
    const bool current_hint = pres_.displayed && pres_.epoch == epoch_;
    const bool observed = (!observed_conversation_.empty() && observed_conversation_ != dismissed_conv_) ||
                          (!observed_low_conf_convs_.empty() && dismissed_conv_.empty());
    // The box has become free: a hint of this epoch, or a chat seen while the box was busy and not
    // dismissed, is worth a new round.
    if (current_hint || (!pres_.displayed && observed)) {
      new_epoch_reset();
      // Set after the reset and before the title is asked for: `show_resolved` reads it and then
      // starts no generation and no automatic write.
      pres_.review = true;
      observe(false);
      return;
    }
  }
  if (pres_.displayed && pres_.epoch == epoch_ && state_ != State::kDismissed) {
    // The hint keeps its epoch while it moves, so positions are numbered with `hint_seq` to keep
    // them in order.
    emit_screen(hint_position(epoch_, ++pres_.hint_seq, visible(), anchor_));
  }
}

void Core::suspend_presentation_input() {
  // Sent before the state is looked at: once the user types, no state may leave the input method
  // armed.
  send_ime(arm_disarm(epoch_, ime_gen_));
  switch (state_) {
    case State::kVerifying:
    case State::kInserting:
      send_ime(cancel(epoch_, ime_gen_, kCancelInputBusy));
      // The cancel does not wait for an answer, so how far the insertion got is not known and it
      // is recorded as "unknown". The state then returns to armed, which keeps the list.
      end_insertion("unknown");
      drop(timer_);
      token_.clear();
      state_ = State::kArmed;
      return;
    case State::kReopening: fail_reopen(); return;
    case State::kManualConfirm:
      drop(timer_);
      // There is no reset on this path, so the pending request has to be answered here before the
      // state goes idle.
      reply_generate(false);
      state_ = State::kIdle;
      return;
    default: return;
  }
}

}  // namespace quornell::core
