// What Core reads of drafts, coverage and generations, and how it pages, offers and peeks a list.
#include <algorithm>

#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"

namespace quornell::core {

// Returns an empty listing when no draft source is set or the conversation is unknown, so callers
// can read `drafts` and `note` without checking first.
drafts::Listing Core::list(const std::string& conversation) const {
  if (!drafts_.List || conversation.empty()) return {};
  return drafts_.List(conversation);
}

// Works on its own copy of the list. A limit of 0 or less turns the filter off. With a limit of 3
// the cutoff lies 72 hours back: a draft created exactly then stays, an older one goes, and one
// without a creation time is kept whatever its age.
Core::Drafts Core::age_filtered(Drafts list) const {
  if (max_age_days_ <= 0) return list;
  const base::Time cutoff = now().add(-std::chrono::hours(24) * max_age_days_);
  std::erase_if(list, [&](const Draft& d) { return !d.Created.is_zero() && d.Created < cutoff; });
  return list;
}

// A zero token never counts as current, nor does any token while no coverage source is set. A list
// can therefore not be armed on coverage that was never observed.
bool Core::token_current(const std::string& conversation, const Token& token) const {
  return coverage_ != nullptr && !token.IsZero() && coverage_->PublishedCurrent(conversation, token);
}

Core::Token Core::published(const std::string& conversation) const {
  return coverage_ ? coverage_->Published(conversation) : Token{};
}

trigger::GenerationStatus Core::status_of(const std::string& conversation) const {
  return generation_status_ ? generation_status_(conversation) : trigger::GenerationStatus{};
}

trigger::GenerationOutcome Core::outcome_of(const std::string& conversation) const {
  return generation_outcome_ ? generation_outcome_(conversation) : trigger::GenerationOutcome{};
}

std::string Core::failure_text_of(const std::string& conversation) const {
  if (!generation_failure_) return std::string(kTextGenerationFailed);
  return std::string(failure_text(generation_failure_(conversation)));
}

// Cuts one page out of the list and corrects bad input instead of failing: a size outside 1 to 9
// becomes 5, a page below 1 becomes 1, and a page past the end steps back to the last one. With 12
// drafts, size 5 and page 4 requested, 15 >= 12 moves it to page 3, which holds drafts 11 and 12
// and has no next page. An empty list gives a default page.
DraftPage paginate(const std::vector<drafts::Draft>& list, int page_size, int requested) {
  DraftPage p;
  if (list.empty()) return p;
  const size_t size = static_cast<size_t>(page_size >= 1 && page_size <= 9 ? page_size : 5);
  int page = std::max(requested, 1);
  while (page > 1 && static_cast<size_t>(page - 1) * size >= list.size()) --page;
  const size_t first = static_cast<size_t>(page - 1) * size;
  const size_t end = std::min(list.size(), first + size);
  p.drafts.assign(list.begin() + static_cast<std::ptrdiff_t>(first), list.begin() + static_cast<std::ptrdiff_t>(end));
  p.page = page;
  p.has_prev = page > 1;
  p.has_next = end < list.size();
  return p;
}

// The remembered page of the list `key` when no reopen id is given; forgets it either way.
int Core::preferred_page_for(const std::string& key, int64_t reopen_id) {
  // Page 1 is the default anyway, so only a remembered page of 2 or more matters. Clearing both
  // fields below makes the memory good for one use.
  const int page = reopen_id == 0 && preferred_page_conv_ == key && preferred_page_ >= 2 ? preferred_page_ : 1;
  preferred_page_ = 0;
  preferred_page_conv_.clear();
  return page;
}

// Each draft goes out twice, as plain text in `items` and in full in `draft_items`, both in the
// same order. For an empty page the page fields of the message stay untouched.
void Core::fill_page(proto::Msg& m, const Page& p, bool names) const {
  for (const Draft& d : p.drafts) {
    m.items.push_back(d.Text);
    proto::DraftItem item;
    item.id = d.ID;
    item.text = d.Text;
    item.source_kind = d.SourceKind;
    item.source_label = d.SourceLabel;
    if (names) {
      if (auto it = low_conf_names_.find(d.ID); it != low_conf_names_.end()) item.conversation_name = it->second;
    }
    // On the wire 0 stands for a time that is not set.
    item.created_at = d.Created.is_zero() ? 0 : d.Created.unix_ms();
    item.expires_at = d.Expires.is_zero() ? 0 : d.Expires.unix_ms();
    m.draft_items.push_back(std::move(item));
  }
  if (!p.drafts.empty()) {
    m.page = p.page;
    m.has_prev = p.has_prev;
    m.has_next = p.has_next;
  }
}

// Returns Unix milliseconds, or 0 when neither a draft nor the note expires. Drafts at 5000 and
// 3000 with a note at 4000 give 3000.
int64_t Core::earliest_expiry(const Drafts& list, const std::optional<Draft>& note) {
  int64_t best = 0;
  auto take = [&](const Draft& d) {
    if (d.Expires.is_zero()) return;
    const int64_t ms = d.Expires.unix_ms();
    if (best == 0 || ms < best) best = ms;
  };
  for (const Draft& d : list) take(d);
  if (note) take(*note);
  return best;
}

// Makes the list pickable: stores what is shown, sets the expiry timer and tells the input method.
// The stored token, note id, failure flag and outcome number are what snapshot_current() later
// compares with fresh data, so they must describe this same list.
void Core::arm_list_page(const std::string& conversation, const Drafts& full, const Page& page,
                         const std::string& header, const std::optional<Draft>& note, bool failed, int64_t reopen_id) {
  // Coverage may have changed since it was observed; then nothing is armed and the view is reset.
  if (!token_current(conversation, coverage_observed_)) {
    reset(true);
    return;
  }
  selection_coverage_ = coverage_observed_;
  drop(timer_);
  full_selection_ = full;
  selection_ = page.drafts;
  current_page_ = page.page;
  page_has_prev_ = page.has_prev;
  page_has_next_ = page.has_next;
  page_header_ = header;
  note_id_ = note ? note->ID : 0;
  result_failed_ = failed;
  tab_allowed_ = !note && !failed;
  const trigger::GenerationOutcome o = outcome_of(conversation);
  result_seq_ = o.seq;
  // An outcome the panel can show holds the plain insert key back until it was shown for its time.
  if (o.seq != 0 && known_outcome(o.outcome) && screen_results_) {
    // No entry, or an entry for another outcome number, means this outcome has not had its display
    // time yet, so the key stays held back.
    auto it = result_seen_.find(conversation);
    tab_allowed_ = tab_allowed_ && it != result_seen_.end() && it->second.seq == o.seq && now() >= it->second.deadline;
  }
  state_ = State::kArmed;
  conv_ = conversation;
  draft_id_ = page.drafts.empty() ? 0 : page.drafts.front().ID;
  const int64_t expiry = earliest_expiry(full, note);
  // The timer keeps its own copies of the epoch and first draft id, by which expire() recognises a
  // timer that belongs to an earlier list.
  const uint64_t e = epoch_;
  const uint64_t id = draft_id_;
  timer_ = arm_timer(std::chrono::milliseconds(expiry - now().unix_ms()), [this, e, id] { expire(e, id); });
  const bool numbered = picking_granted();
  send_ime(arm_list(epoch_, ime_gen_, expiry, reopen_id, numbered, static_cast<int64_t>(page.drafts.size()),
                    tab_allowed_));
}

// A timer that fires after the epoch, the first draft or the state has changed does nothing.
void Core::expire(uint64_t epoch, uint64_t draft_id) {
  if (epoch != epoch_ || draft_id != draft_id_ || state_ != State::kArmed) return;
  logv("expired");
  // Copied before the reset, so that the check below still looks at the conversations of the list
  // that expired.
  const std::string conversation = conv_;
  const bool low_conf = low_conf_mode_;
  const std::set<std::string> candidates = low_conf_convs_;
  new_epoch_reset();
  bool remain = false;
  if (low_conf) {
    for (const auto& c : candidates) remain = remain || !list(c).drafts.empty();
  } else {
    remain = !list(conversation).drafts.empty();
  }
  // Looks for a new list only if some draft is left; otherwise the view stays reset.
  if (remain && all_up()) observe(false);
}

// Shows the drafts without arming them: the state is idle with `peek_active_` set, the pair
// OnPage() accepts for turning pages, and the plain insert key stays off. The selection fields are
// still filled, because paging reads them.
void Core::show_peek(const std::string& conversation, const Drafts& list, const std::optional<Draft>& note,
                     int64_t reopen_id) {
  drop(timer_);
  reopen_peek_ = false;
  preserve_peek_ = false;
  selection_coverage_ = coverage_observed_;
  const Page p = paginate(list, preferred_page_for(conversation, reopen_id));
  full_selection_ = list;
  selection_ = p.drafts;
  current_page_ = p.page;
  page_has_prev_ = p.has_prev;
  page_has_next_ = p.has_next;
  page_header_.clear();
  note_id_ = note ? note->ID : 0;
  result_failed_ = false;
  tab_allowed_ = false;
  result_seq_ = outcome_of(conversation).seq;
  draft_id_ = p.drafts.empty() ? 0 : p.drafts.front().ID;
  peek_active_ = true;
  state_ = State::kIdle;
  conv_ = conversation;
  observed_conversation_ = conversation;
  set_presentation_deadline(list, note);
  proto::Msg show = hint_show(epoch_, kKindDrafts, "", anchor_);
  fill_page(show, p, false);
  emit_screen(std::move(show));
  send_ime(arm_panel(epoch_, ime_gen_, earliest_expiry(list, note), reopen_id));
  if (reopen_id != 0) reopen_id_ = 0;
}

// Tells whether the stored selection still matches what the sources say now. Any difference gives
// false, and so does an empty selection.
bool Core::snapshot_current() const {
  if (low_conf_mode_) {
    if (full_selection_.empty() || selection_.empty()) return false;
    std::map<std::string, Drafts> fresh;
    for (const Draft& d : full_selection_) {
      // With low confidence the list can mix conversations, so each draft is checked against the
      // token and the drafts of its own conversation.
      if (d.ConversationID.empty() || d.Expires <= now()) return false;
      auto tok = low_conf_coverage_.find(d.ConversationID);
      if (tok == low_conf_coverage_.end() || !token_current(d.ConversationID, tok->second)) return false;
      // Each conversation is read once per call, however many of its drafts are in the list.
      auto it = fresh.find(d.ConversationID);
      if (it == fresh.end()) it = fresh.emplace(d.ConversationID, age_filtered(list(d.ConversationID).drafts)).first;
      // Here it is enough that the shown draft still exists unchanged; a new draft beside it does
      // not make the list stale, unlike in the comparison further down.
      const bool same = std::any_of(it->second.begin(), it->second.end(), [&](const Draft& x) {
        return x.ID == d.ID && x.Text == d.Text && x.Kind == d.Kind && x.Expires == d.Expires;
      });
      if (!same) return false;
    }
    return true;
  }
  if (!token_current(conv_, selection_coverage_)) return false;
  const trigger::GenerationStatus st = status_of(conv_);
  if (st.running || st.failed != result_failed_) return false;
  if (outcome_of(conv_).seq != result_seq_) return false;
  const drafts::Listing l = list(conv_);
  // Id 0 stands for no note, so a note that appears, goes or is replaced makes the list stale.
  if ((l.note ? l.note->ID : 0) != note_id_) return false;
  const Drafts now_list = age_filtered(l.drafts);
  // Size and order must match as well. Stored ids 11, 12 against fresh ids 12, 11 fail at the
  // first position.
  if (now_list.size() != full_selection_.size() || now_list.empty() || selection_.empty()) return false;
  const base::Time t = now();
  for (size_t i = 0; i < now_list.size(); ++i) {
    const Draft& a = now_list[i];
    const Draft& b = full_selection_[i];
    if (a.ID != b.ID || a.Text != b.Text || a.Kind != b.Kind || a.Expires != b.Expires || a.Expires <= t) return false;
  }
  return true;
}

// Turns one page forward or back within the stored list, without reading new drafts into it. The
// epoch stays the same, so the new page is sent under the epoch the request named.
void Core::OnPage(const proto::Msg& msg) {
  Locked l(*this);
  if (!picking_granted() || msg.epoch != epoch_ || (msg.delta != -1 && msg.delta != 1)) return;
  if (msg.t == "ime.page" && !zero_or_equal(msg.ime_gen, ime_gen_)) return;
  const bool armed = state_ == State::kArmed;
  // An armed list must still be current before it is paged; a peek is paged from the stored list
  // without that check.
  if (!((armed && snapshot_current()) || (state_ == State::kIdle && peek_active_))) return;
  if (full_selection_.empty()) return;
  if ((msg.delta < 0 && !page_has_prev_) || (msg.delta > 0 && !page_has_next_)) return;
  const Page p = paginate(full_selection_, current_page_ + static_cast<int>(msg.delta));
  // paginate() may step back to the page already shown; then nothing is sent.
  if (p.drafts.empty() || p.page == current_page_) return;
  current_page_ = p.page;
  page_has_prev_ = p.has_prev;
  page_has_next_ = p.has_next;
  selection_ = p.drafts;
  draft_id_ = p.drafts.front().ID;
  proto::Msg show = hint_show(epoch_, kKindDrafts, page_header_, anchor_);
  fill_page(show, p, low_conf_mode_);
  emit_screen(std::move(show));
  if (armed) {
    // The input method needs the draft count of the new page, while the expiry is still taken over
    // the whole list. A peek updates the screen only.
    send_ime(arm_list(epoch_, ime_gen_, earliest_expiry(full_selection_, std::nullopt), 0, true,
                      static_cast<int64_t>(p.drafts.size()), tab_allowed_));
  }
  logv("page_changed", "page", p.page, "count", p.drafts.size(), "has_prev", p.has_prev, "has_next", p.has_next);
}

}  // namespace quornell::core
