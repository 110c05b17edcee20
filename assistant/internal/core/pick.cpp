// Pick, verification and insertion.
#include <algorithm>

#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/core/core.h"
#include "shared/base/digest.h"

namespace quornell::core {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// A caret that was not reported counts as unfit, just like one that fails a condition.
bool caret_ok(const std::optional<proto::Caret>& c) { return c && c->in_input_band && c->sel_empty && c->bundle_ok; }

}  // namespace

// 26 characters of the RFC 4648 base32 alphabet over 130 of 136 secure random bits.
std::string attempt_id() {
  auto bytes = base::random_bytes(17);
  if (!bytes) return "";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : *bytes) {
    // At most 4 unread bits are left when a byte is added, and bits already used are masked off by
    // 31. A first byte of 0xFF gives index 31, "7", and leaves 3 bits.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && out.size() < 26) {
      out.push_back(kBase32[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return out;
}

// Points into selection_, so the result is good until the list is reset or replaced; null when the
// picked draft is not in the list.
const drafts::Draft* Core::picked() const {
  auto it = std::find_if(selection_.begin(), selection_.end(), [&](const Draft& d) { return d.ID == draft_id_; });
  return it == selection_.end() ? nullptr : &*it;
}

void Core::OnIMETab(const proto::Msg& msg) {
  Locked l(*this);
  if (msg.epoch != epoch_ || state_ != State::kArmed) {
    // The answer carries the sender's epoch and nothing is reset, so a late key does not disturb a
    // pick that is being verified.
    send_ime(cancel(msg.epoch, ime_gen_, kCancelStale));
    logv("tab_rejected", "msg_epoch", msg.epoch);
    return;
  }
  const proto::Selection sel = msg.selection();
  // Indexes count from 1: with two drafts, 3 is too large. Zero passes the size test and would
  // wrap at the subtraction below, so sel.ok has to rule it out.
  if (!sel.ok || (sel.explicit_ && !picking_granted()) || static_cast<size_t>(sel.index) > selection_.size() ||
      (!sel.explicit_ && !tab_allowed_)) {
    send_ime(cancel(epoch_, ime_gen_, kCancelInvalidSelection));
    logv("tab_rejected", "why", "selection");
    reset(true);
    return;
  }
  // An index stands for the draft the user saw, so it is void once the list has changed.
  if (!snapshot_current()) {
    send_ime(cancel(epoch_, ime_gen_, kCancelListChanged));
    new_epoch_reset();
    return;
  }
  if (input_busy_ || !caret_ok(msg.caret) || !zero_or_equal(msg.ime_gen, ime_gen_)) {
    send_ime(cancel(epoch_, ime_gen_, kCancelCaret));
    logv("tab_rejected", "why", "caret");
    reset(true);
    return;
  }
  // The ID is kept instead of the index; picked() looks the draft up again for verification and
  // for consumption.
  draft_id_ = selection_[static_cast<size_t>(sel.index - 1)].ID;
  state_ = State::kVerifying;
  drop(timer_);
  const uint64_t e = epoch_;
  timer_ = arm_timer(cfg_.VerifyTimeout, [this, e] {
    // The epoch and state checks make a timer that fires after the pick has ended do nothing.
    if (epoch_ == e && state_ == State::kVerifying) cancel_verify(kCancelVerifyTimeout);
  });
  emit_screen(observe_verify(epoch_, 0));
}

void Core::verify(const std::string& conversation, const std::string& reason, const proto::Msg& msg) {
  if (!snapshot_current()) {
    send_ime(cancel(epoch_, ime_gen_, kCancelListChanged));
    new_epoch_reset();
    return;
  }
  const Draft* d = picked();
  const bool confirmed = read_confirms(msg, reason) && d != nullptr && d->Kind == drafts::kKindDraft &&
                         conversation == (low_conf_mode_ ? d->ConversationID : conv_);
  if (!confirmed) {
    cancel_verify(kCancelMismatch);
    return;
  }
  send_insert(*d, "insert_sent", msg);
}

bool Core::read_confirms(const proto::Msg& msg, const std::string& reason) const {
  return msg.window && msg.window->kind == "main" && msg.stable && ime_online_ && screen_online_ &&
         permission_ == kPermissionGranted && reason == "ok";
}

void Core::send_insert(const Draft& d, std::string_view event, const proto::Msg& msg) {
  drop(timer_);
  token_ = std::to_string(++next_tok_);
  state_ = State::kInserting;
  const uint64_t e = epoch_;
  const std::string tok = token_;
  timer_ = arm_timer(cfg_.InsertTimeout, [this, e, tok] {
    if (epoch_ != e || token_ != tok || state_ != State::kInserting) return;
    logv("insert_timeout");
    reset(true);
  });
  const Draft copy = d;  // `d` lives in selection_, which the record keeps until the reset
  // Reports the attempt as pending before the text goes out, so that a result finds an attempt to
  // close.
  begin_insertion(copy);
  send_ime(insert(epoch_, ime_gen_, copy.Text, token_));
  logv(event, "title", title_tag(msg.title));
}

void Core::cancel_verify(std::string_view why) {
  send_ime(cancel(epoch_, ime_gen_, why));
  emit_screen(hint_notice(epoch_, kTextPickCancelled));
  logv("cancel", "why", why);
  // Unlike the reset(true) paths, this one must not hide the hint, or the notice just sent would
  // vanish.
  reset(false);
}

void Core::OnIMEInserted(const proto::Msg& msg) {
  Locked l(*this);
  if (state_ != State::kInserting || token_.empty() || msg.token != token_ || !zero_or_equal(msg.epoch, epoch_) ||
      !zero_or_equal(msg.ime_gen, ime_gen_)) {
    return;
  }
  // Filled before the reset, because picked() reads selection_; the call itself is queued with
  // copies of the ids.
  std::optional<std::pair<std::string, uint64_t>> consume;
  if (!msg.ok) {
    end_insertion("unknown");
  } else if (*msg.ok) {
    end_insertion("accepted");
    if (const Draft* d = picked(); d && d->ConversationKind == "group") consume.emplace(d->ConversationID, d->ID);
  } else {
    end_insertion("failed");
  }
  logv("inserted", "ok", msg.ok ? servicelog::Value(*msg.ok) : servicelog::Value(nullptr));
  reset(true);
  if (consume && drafts_.ConsumeByID) {
    auto fn = drafts_.ConsumeByID;
    later([fn, c = *consume] { (void)fn(c.first, c.second); });
  }
}

void Core::begin_insertion(const Draft& draft) {
  // Without both ids no attempt is opened, and end_insertion then returns at its first check.
  if (!on_insertion_ || draft.HistoryID.empty() || draft.CandidateID.empty()) return;
  insert_attempt_ = attempt_id();
  insert_draft_ = draft;
  on_insertion_(draft, insert_attempt_, "pending");
}

void Core::end_insertion(std::string_view state) {
  if (insert_attempt_.empty()) return;
  if (on_insertion_ && insert_draft_) on_insertion_(*insert_draft_, insert_attempt_, state);
  // Clearing the id here gives an attempt one end state at most: a later call returns early.
  insert_attempt_.clear();
  insert_draft_.reset();
}

}  // namespace quornell::core
