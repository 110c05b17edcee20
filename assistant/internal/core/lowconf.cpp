// Low-confidence titles: candidate conversations, one gathered list with names, and its checks.
#include <algorithm>

#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"
#include "shared/base/text.h"

namespace quornell::core {

namespace {

// Turns an uncertain chat title into one list that gathers the drafts of all its candidate
// conversations. match_low_confidence() supplies the candidates, and collect_low_conf() keeps the
// usable drafts of those whose coverage token is still current. From that,
// resolve_low_confidence() and finish_reopen_low_confidence() either arm the list or, when the
// input is busy, show it as an unarmed panel. Both ways store the same snapshot of conversations,
// tokens, names and drafts in Core. verify_low_confidence() checks that snapshot and a new title
// read before a picked draft is sent.
std::string window_kind(const proto::Msg& msg) { return msg.window ? msg.window->kind : std::string(); }

std::set<std::string> candidate_ids(const convmatch::CandidateList& c) {
  std::set<std::string> out;
  for (const auto& x : c.Candidates) {
    if (!x.ConversationID.empty()) out.insert(x.ConversationID);
  }
  return out;
}

std::string_view header_for(const convmatch::CandidateList& c) {
  // Counts the candidates as matched, whether or not they have drafts: two candidates get the
  // plural header even if one supplies the whole list.
  return c.Candidates.size() >= 2 ? kTextLowConfMany : kTextLowConfOne;
}

}  // namespace

// Sorting and removing duplicates makes the key independent of match order: c2, c1, c2 and an
// empty ID give "lowconf:c1,c2". The prefix sets it apart from a plain conversation ID in conv_
// and dismissed_conv_.
std::string low_confidence_key(const std::vector<std::string>& conversation_ids) {
  std::set<std::string> ids;
  for (const auto& id : conversation_ids) {
    if (!id.empty()) ids.insert(id);
  }
  std::string key = "lowconf:";
  bool first = true;
  for (const auto& id : ids) {
    key += (first ? "" : ",") + id;
    first = false;
  }
  return key;
}

convmatch::CandidateList Core::match_low_confidence(std::string_view title) const {
  if (matcher_.MatchCandidates) return matcher_.MatchCandidates(title);
  convmatch::CandidateList out;
  out.Reason = "no_match";
  if (!matcher_.Match) return out;
  convmatch::Decision d = matcher_.Match(title);
  out.Reason = d.Reason;
  // An "ok" without a conversation leaves the list empty while the reason stays "ok", so callers
  // test both.
  if (d.Reason != "ok" || d.ConversationID.empty()) return out;
  out.Candidates.push_back({d.ConversationID, "", std::string(title), "exact", 1.0});
  return out;
}

Core::Gathered Core::collect_low_conf(std::string_view title, const convmatch::CandidateList& candidates,
                                      const std::map<std::string, Token>& tokens) const {
  Gathered g;
  std::set<std::string> seen;
  const base::Time t = now();
  for (const auto& c : candidates.Candidates) {
    // A conversation named twice by the matcher would otherwise have its drafts listed twice.
    if (c.ConversationID.empty() || !seen.insert(c.ConversationID).second) continue;
    auto tok = tokens.find(c.ConversationID);
    // A candidate without a token, or whose token is no longer current, contributes nothing.
    if (tok == tokens.end() || !token_current(c.ConversationID, tok->second)) continue;
    std::string name = base::trim_space(c.Name);
    if (name.empty()) name = base::trim_space(title);
    for (const Draft& d : age_filtered(list(c.ConversationID).drafts)) {
      // A draft expiring exactly at `t` is left out, so what remains has time left for the expiry
      // timer.
      if (d.Kind != drafts::kKindDraft || d.ConversationID != c.ConversationID || d.Text.empty() || d.Expires <= t) {
        continue;
      }
      g.list.push_back(d);
      g.names[d.ID] = name;
      g.contributing.insert(c.ConversationID);
    }
  }
  for (const auto& [id, tok] : tokens) {
    // Candidates without a listed draft are kept out of the snapshot's tokens.
    if (g.contributing.count(id)) g.tokens[id] = tok;
  }
  return g;
}

// On false the state is already reset and the reason logged, so the caller just returns.
bool Core::low_conf_read_ok(const proto::Msg& msg) {
  const std::string kind = window_kind(msg);
  if (kind.empty() || kind == "unknown" || kind != "main") {
    reset(true);
    logv("reject", "why", kind.empty() || kind == "unknown" ? "window_unknown" : "unsupported_window");
    return false;
  }
  if (!msg.stable) {
    reset(true);
    logv("reject", "why", "unstable");
    return false;
  }
  return true;
}

void Core::resolve_low_confidence(const convmatch::CandidateList& candidates, const std::map<std::string, Token>& tokens,
                                  const proto::Msg& msg) {
  if (!low_conf_read_ok(msg)) return;
  const std::string tag = title_tag(msg.title);
  if (candidates.Reason != "ok" || candidates.Candidates.empty()) {
    // These two results end a remembered dismissal. Others, such as "directory_incomplete", leave
    // it in place, and that one also asks for another read.
    if (candidates.Reason == "no_match" || candidates.Reason == "ambiguous") clear_dismiss();
    reset(true);
    logv("reject_low_confidence", "why", candidates.Reason, "title", tag);
    if (candidates.Reason == "directory_incomplete") arm_observe_retry();
    return;
  }
  Gathered g = collect_low_conf(msg.title, candidates, tokens);
  const std::set<std::string> all = candidate_ids(candidates);
  if (g.list.empty()) {
    reset(true);
    observed_low_conf_convs_ = all;
    logv("no_draft_low_confidence", "title", tag, "candidates", candidates.Candidates.size());
    return;
  }
  std::vector<std::string> ids(all.begin(), all.end());
  // Built from all candidates, not just those with drafts, so a dismissal still matches when one
  // conversation's drafts run out.
  const std::string key = low_confidence_key(ids);
  const bool preserve = preserve_peek_;
  // The flag counts for one read only: it is copied, then cleared.
  preserve_peek_ = false;
  if (!dismissed_conv_.empty() && dismissed_conv_ != key) clear_dismiss();
  if (dismissed_conv_ == key) {
    // Suppressed only if each listed draft was dismissed before. With 1 and 2 dismissed, a list of
    // 2 stays hidden, while 1, 2 and 3 clears the dismissal and is shown.
    const bool all_remembered = std::all_of(g.list.begin(), g.list.end(),
                                            [&](const Draft& d) { return dismissed_draft_ids_.count(d.ID) != 0; });
    if (all_remembered) {
      reset(true);
      state_ = State::kDismissed;
      conv_ = key;
      low_conf_mode_ = true;
      // The list is stored again after reset() though nothing is shown, so the dismissed state
      // still knows its drafts, names and tokens.
      low_conf_convs_ = g.contributing;
      low_conf_coverage_ = g.tokens;
      low_conf_names_ = g.names;
      full_selection_ = g.list;
      selection_ = g.list;
      tab_allowed_ = false;
      observed_low_conf_convs_ = all;
      logv("dismiss_suppressed");
      return;
    }
    clear_dismiss();
  }
  const std::string header(header_for(candidates));
  if (input_busy_) {
    // With a busy input, only a panel that was to be preserved is redrawn; otherwise the drafts
    // are held back.
    if (preserve && picking_granted()) {
      show_peek_low_confidence(key, header, g, 0);
      observed_low_conf_convs_ = all;
      logv("peek_refreshed_low_confidence", "n", g.list.size());
      return;
    }
    reset(true);
    observed_low_conf_convs_ = all;
    logv("suppressed_nonempty_low_confidence", "title", tag, "candidates", candidates.Candidates.size(), "n",
         g.list.size());
    return;
  }
  set_presentation_deadline(g.list, std::nullopt);
  const Page p = arm_low_conf_list(key, header, g, 0);
  observed_low_conf_convs_ = all;
  if (screen_drafts_) {
    proto::Msg show = hint_show(epoch_, kKindDrafts, header, anchor_);
    fill_page(show, p, true);
    emit_screen(std::move(show));
  } else {
    // A screen client without draft lists gets a short ready text; the list is armed on the input
    // side either way.
    emit_screen(hint_show(epoch_, kKindReady, header + std::string(kTextLowConfReadySuffix), anchor_));
  }
  logv("armed_low_confidence", "title", tag, "ocr_ms", msg.ocr_ms, "candidates", candidates.Candidates.size(), "n",
       g.list.size());
}

// Sends the input side its arm message but shows nothing: the caller puts the returned page on
// screen.
Core::Page Core::arm_low_conf_list(const std::string& key, const std::string& header, const Gathered& g,
                                   int64_t reopen_id) {
  drop(timer_);
  low_conf_mode_ = true;
  low_conf_convs_ = g.contributing;
  low_conf_coverage_ = g.tokens;
  low_conf_names_ = g.names;
  const Page p = paginate(g.list, preferred_page_for(key, reopen_id));
  full_selection_ = g.list;
  selection_ = p.drafts;
  current_page_ = p.page;
  page_has_prev_ = p.has_prev;
  page_has_next_ = p.has_next;
  page_header_ = header;
  note_id_ = 0;
  result_failed_ = false;
  tab_allowed_ = true;
  result_seq_ = 0;
  state_ = State::kArmed;
  conv_ = key;
  draft_id_ = p.drafts.empty() ? 0 : p.drafts.front().ID;
  // Taken over the whole list, not just the page: drafts with 30 minutes and 2 hours left arm a
  // 30-minute timer.
  const int64_t expiry = earliest_expiry(g.list, std::nullopt);
  const uint64_t e = epoch_;
  const uint64_t id = draft_id_;
  // Epoch and draft ID are captured by value, so expire() receives those of the list that set the
  // timer, even if Core has moved on.
  timer_ = arm_timer(std::chrono::milliseconds(expiry - now().unix_ms()), [this, e, id] { expire(e, id); });
  send_ime(arm_list(epoch_, ime_gen_, expiry, reopen_id, picking_granted(), static_cast<int64_t>(p.drafts.size()),
                    true));
  return p;
}

// Stores the same snapshot as arm_low_conf_list(), but stays idle with Tab off, starts no expiry
// timer here and sends arm_panel in place of arm_list.
void Core::show_peek_low_confidence(const std::string& key, const std::string& header, const Gathered& g,
                                    int64_t reopen_id) {
  drop(timer_);
  reopen_peek_ = false;
  preserve_peek_ = false;
  low_conf_mode_ = true;
  low_conf_convs_ = g.contributing;
  low_conf_coverage_ = g.tokens;
  low_conf_names_ = g.names;
  const Page p = paginate(g.list, preferred_page_for(key, reopen_id));
  full_selection_ = g.list;
  selection_ = p.drafts;
  current_page_ = p.page;
  page_has_prev_ = p.has_prev;
  page_has_next_ = p.has_next;
  page_header_ = header;
  note_id_ = 0;
  result_failed_ = false;
  tab_allowed_ = false;
  result_seq_ = 0;
  peek_active_ = true;
  state_ = State::kIdle;
  conv_ = key;
  draft_id_ = p.drafts.empty() ? 0 : p.drafts.front().ID;
  set_presentation_deadline(g.list, std::nullopt);
  proto::Msg show = hint_show(epoch_, kKindDrafts, header, anchor_);
  fill_page(show, p, true);
  emit_screen(std::move(show));
  send_ime(arm_panel(epoch_, ime_gen_, earliest_expiry(g.list, std::nullopt), reopen_id));
  // Cleared only after the panel message has carried the ID.
  if (reopen_id != 0) reopen_id_ = 0;
}

void Core::verify_low_confidence(const convmatch::CandidateList& candidates, const proto::Msg& msg) {
  // Checked before the title: if the snapshot no longer holds, the pick is cancelled as a changed
  // list and a new epoch begins.
  if (!snapshot_current()) {
    send_ime(cancel(epoch_, ime_gen_, kCancelListChanged));
    new_epoch_reset();
    return;
  }
  const Draft* d = picked();
  const std::set<std::string> fresh = candidate_ids(candidates);
  // Only the picked draft's conversation must appear again. With a list from c1 and c2 and a pick
  // from c2, new candidates c2 and c3 still confirm it.
  const bool confirmed = low_conf_mode_ && read_confirms(msg, candidates.Reason) && d != nullptr &&
                         d->Kind == drafts::kKindDraft && fresh.count(d->ConversationID) != 0;
  if (!confirmed) {
    cancel_verify(kCancelMismatch);
    return;
  }
  send_insert(*d, "insert_sent_low_confidence", msg);
}

void Core::finish_reopen_low_confidence(const convmatch::CandidateList& candidates,
                                        const std::map<std::string, Token>& tokens, const proto::Msg& msg) {
  // A busy input blocks the reopening unless a peek was asked for.
  if (!picking_granted() || !read_confirms(msg, candidates.Reason) || candidates.Candidates.empty() ||
      (input_busy_ && !reopen_peek_)) {
    fail_reopen();
    return;
  }
  Gathered g = collect_low_conf(msg.title, candidates, tokens);
  if (g.list.empty()) {
    fail_reopen();
    return;
  }
  // Reopening overrides an earlier dismissal, but only once there are drafts to show.
  clear_dismiss();
  const std::set<std::string> all = candidate_ids(candidates);
  const std::string key = low_confidence_key(std::vector<std::string>(all.begin(), all.end()));
  const std::string header(header_for(candidates));
  // Saved because reopen_id_ is zeroed before the list is armed, while the arm message must still
  // carry it.
  const int64_t rid = reopen_id_;
  if (input_busy_) {
    ++epoch_;
    show_peek_low_confidence(key, header, g, rid);
    observed_low_conf_convs_ = all;
    logv("reopened_unarmed_low_confidence", "n", g.list.size());
    return;
  }
  reopen_id_ = 0;
  reopen_peek_ = false;
  // Raised before arming, so the timer, the arm message and the hint all share the new epoch.
  ++epoch_;
  set_presentation_deadline(g.list, std::nullopt);
  const Page p = arm_low_conf_list(key, header, g, rid);
  observed_low_conf_convs_ = all;
  proto::Msg show = hint_show(epoch_, kKindDrafts, header, anchor_);
  fill_page(show, p, true);
  emit_screen(std::move(show));
  logv("reopened_low_confidence", "candidates", candidates.Candidates.size(), "n", g.list.size());
}

}  // namespace quornell::core
