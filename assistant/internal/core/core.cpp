// Core's record: construction, the connection and capability setters, reset, the screen gate and the
// queries.
#include "assistant/internal/core/core.h"

#include <algorithm>
#include <utility>

#include "assistant/internal/core/catalogue.h"
#include "assistant/internal/titlekey/titlekey.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::core {

// Operations that change the record take this guard. Helpers such as drop and later then queue
// stopped timers and callbacks in after_, and the destructor carries them out once the mutex is
// free. The queries at the end queue nothing, so a plain lock_guard is enough for them.
Core::Locked::Locked(Core& core) : core_(core), lock_(core.mu_) {}

Core::Locked::~Locked() {
  // The queue is taken while the mutex is still held, because after the unlock another thread may
  // start filling after_ for its own operation.
  After after = std::move(core_.after_);
  core_.after_ = After{};
  lock_.unlock();
  after.timers.clear();  // may wait for a callback that is waiting for the mutex we just released
  // These run without the mutex, so a call may enter Core again, as the OnDraftChanged queued by
  // SetDisplayConfig does.
  for (auto& fn : after.calls) fn();
}

Core::Core(Options o)
    : cfg_(o.cfg),
      matcher_(std::move(o.matcher)),
      drafts_(std::move(o.drafts)),
      log_(o.log ? std::move(o.log) : servicelog::discard_log()),
      clock_(o.clock ? o.clock : &base::system_clock()),
      send_ime_fn_(std::move(o.send_ime)),
      send_screen_fn_(std::move(o.send_screen)) {}

Core::~Core() {
  After left;
  {
    std::lock_guard lock(mu_);
    // A timer callback already waiting for the mutex sees this flag and does nothing, and
    // arm_timer hands out no new timers.
    closed_ = true;
    left = std::move(after_);
    left.timers.push_back(std::move(timer_));
    left.timers.push_back(std::move(result_timer_));
    left.timers.push_back(std::move(pres_.timer));
  }
  // The timers go after the unlock, since stopping one may wait for a callback that needs the
  // mutex. Tasks are joined last, while the members are still alive.
  left.timers.clear();
  tasks_.join();
}

std::string_view Core::name(State s) {
  switch (s) {
    case State::kIdle: return "idle";
    case State::kResolving: return "resolving";
    case State::kArmed: return "armed";
    case State::kVerifying: return "verifying";
    case State::kInserting: return "inserting";
    case State::kDismissed: return "dismissed";
    case State::kReopening: return "reopening";
    case State::kManualConfirm: return "manual_confirm";
  }
  return "idle";
}

uint64_t Core::Epoch() {
  std::lock_guard lock(mu_);
  return epoch_;
}

std::string Core::StateName() {
  std::lock_guard lock(mu_);
  return std::string(name(state_));
}

// ---- Collaborators --------------------------------------------------------------------------------

void Core::SetOnNoDraft(NoDraftFn fn) {
  Locked l(*this);
  on_no_draft_ = std::move(fn);
}
void Core::SetGenerationStatus(StatusFn fn) {
  Locked l(*this);
  generation_status_ = std::move(fn);
}
void Core::SetGenerationOutcome(OutcomeFn fn) {
  Locked l(*this);
  generation_outcome_ = std::move(fn);
}
void Core::SetGenerationFailure(FailureFn fn) {
  Locked l(*this);
  generation_failure_ = std::move(fn);
}
void Core::SetOnManual(ManualFn fn) {
  Locked l(*this);
  on_manual_ = std::move(fn);
}
void Core::SetOnInsertion(InsertionFn fn) {
  Locked l(*this);
  on_insertion_ = std::move(fn);
}
void Core::SetCoverage(const PublishedCoverage* coverage) {
  Locked l(*this);
  coverage_ = coverage;
}

// ---- Helpers --------------------------------------------------------------------------------------

std::string Core::title_tag(std::string_view title) const {
  std::string longest;
  for (auto& k : titlekey::TitleKeys(title)) {
    // The comparison is strict, so among keys of equal length the first one wins.
    if (k.size() > longest.size()) longest = std::move(k);
  }
  const auto digest = base::sha256(longest);
  // Three digest bytes give six hex digits, so the tag tells titles apart by rune count and a
  // short hash without containing the title itself.
  const std::string hex = base::hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 3));
  return "len=" + std::to_string(base::count_runes(title)) + " h=" + hex;
}

// Leaves the pointer null, so a new timer can be armed at once. The old one is stopped only after
// the unlock and may still fire until then, which is why callbacks compare the epoch or revision
// they captured.
void Core::drop(std::unique_ptr<base::Timer>& timer) {
  if (timer) after_.timers.push_back(std::move(timer));
}

void Core::later(std::function<void()> fn) { after_.calls.push_back(std::move(fn)); }

void Core::spawn_no_draft(const std::string& conversation) {
  if (!on_no_draft_ || closed_) return;
  // The callback is copied now, under the mutex. The task is spawned after the unlock and runs
  // this copy even if SetOnNoDraft has replaced the member meanwhile.
  NoDraftFn fn = on_no_draft_;
  later([this, fn, conversation] { tasks_.spawn([fn, conversation] { fn(conversation); }); });
}

// The callback takes Locked itself, so `fn` runs with the mutex held and may use the record
// helpers directly. Returns null once Core is closing.
std::unique_ptr<base::Timer> Core::arm_timer(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (closed_) return nullptr;
  return clock_->after(d, [this, fn = std::move(fn)] {
    Locked l(*this);
    if (!closed_) fn();
  });
}

void Core::send_ime(const proto::Msg& msg) {
  if (send_ime_fn_) send_ime_fn_(msg);
}

bool Core::picking_granted() const { return ime_pick_ && screen_drafts_ && ime_online_ && screen_online_; }

bool Core::all_up() const {
  return wechat_front_ && ime_online_ && screen_online_ && permission_ == kPermissionGranted;
}

void Core::clear_dismiss() {
  dismissed_conv_.clear();
  dismissed_draft_ids_.clear();
  dismissed_note_id_ = 0;
}

// The presentation context is not ready; in presentation mode the caret and the box are unknown again.
void Core::presentation_not_ready() {
  pres_.context_ready = false;
  if (pres_.enabled) {
    anchor_.reset();
    pres_.composing = false;
    input_busy_ = true;
  }
}

// Ends the session but leaves the epoch and the dismiss memory to the caller. The epoch must be
// raised beforehand where it should change, because the hide and disarm messages below carry it.
void Core::reset(bool hide) {
  end_insertion("unknown");
  drop(timer_);
  drop(result_timer_);
  // Pending requests are answered with a refusal before the session fields are cleared, so the
  // input method is not left waiting for a reply.
  if (generate_id_ != 0) reply_generate(false);
  if (reopen_id_ != 0) reply_reopen(false);
  state_ = State::kIdle;
  conv_.clear();
  draft_id_ = 0;
  full_selection_.clear();
  selection_.clear();
  token_.clear();
  low_conf_mode_ = false;
  low_conf_convs_.clear();
  low_conf_coverage_.clear();
  low_conf_names_.clear();
  note_id_ = 0;
  result_failed_ = false;
  tab_allowed_ = false;
  current_page_ = 1;
  page_has_prev_ = false;
  page_has_next_ = false;
  page_header_.clear();
  peek_active_ = false;
  preserve_peek_ = false;
  reopen_peek_ = false;
  reopen_prev_state_.reset();
  result_seq_ = 0;
  // Without `hide`, the observed conversation is kept and the panel is left as it is; the input
  // method is disarmed in both cases.
  if (hide) {
    observed_conversation_.clear();
    observed_low_conf_convs_.clear();
    pres_.review = false;
    emit_screen(hint_hide(epoch_));
  }
  send_ime(arm_disarm(epoch_, ime_gen_));
}

void Core::new_epoch_reset() {
  ++epoch_;
  reset(true);
}

// ---- The screen gate ------------------------------------------------------------------------------

void Core::clear_display() {
  drop(pres_.timer);
  // Makes a deadline callback that is already waiting for the mutex stale, since it compares the
  // revision it captured.
  ++pres_.revision;
  pres_.displayed = false;
  pres_.until.reset();
}

bool Core::visible() const {
  const bool anchor_ok = anchor_ && anchor_->valid();
  // A sequence number of 0 means no presentation report since the last restart, so nothing is
  // visible yet. A busy input box hides the hint unless a peek is active.
  return wechat_front_ && ime_online_ && screen_online_ && permission_ == kPermissionGranted && pres_.seq > 0 &&
         !pres_.composing && anchor_ok && (!input_busy_ || peek_active_);
}

void Core::emit_screen(proto::Msg msg) {
  // Hides still pass while access is off, so the reset in SetAssistantAccess can clear the panel
  // after the flag is set.
  if (assistant_disabled_ && msg.t != "hint.hide") return;
  if (msg.t == "hint.hide" || (msg.t == "hint.show" && msg.kind == kKindNotice)) {
    clear_display();
  } else if (pres_.enabled && msg.t == "hint.show") {
    // A hint whose deadline has been reached is replaced by a hide: with a deadline of 10000 ms, a
    // show at 9999 goes out and one at 10000 does not.
    if (pres_.until && now() >= *pres_.until) {
      clear_display();
      msg = hint_hide(epoch_);
    } else {
      msg.seq = ++pres_.hint_seq;
      msg.visible = visible();
      msg.anchor = anchor_;
      pres_.displayed = true;
      pres_.epoch = epoch_;
      // One timer serves all shows up to the same deadline; later shows, such as another page, get
      // a new hint number but keep the timer.
      if (!pres_.timer && pres_.until) {
        const uint64_t e = epoch_;
        const uint64_t rev = pres_.revision;
        pres_.timer = arm_timer(pres_.until->sub(now()), [this, e, rev] {
          if (!pres_.displayed || epoch_ != e || pres_.revision != rev) return;
          new_epoch_reset();
        });
      }
    }
  }
  if (send_screen_fn_) send_screen_fn_(msg);
}

void Core::set_presentation_deadline(const Drafts& list, const std::optional<Draft>& note) {
  if (!pres_.enabled) return;
  // Drops the old timer and deadline first, so the next hint.show arms a timer for the new one. An
  // earliest expiry of 0 leaves the hint without a deadline.
  clear_display();
  const int64_t until = earliest_expiry(list, note);
  if (until != 0) pres_.until = base::Time::from_unix_ms(until);
}

// ---- Setters --------------------------------------------------------------------------------------

void Core::SetDisplayConfig(int page_size, int max_age_days) {
  Locked l(*this);
  // Sizes outside 1 to 9 fall back to 5, so 0 and 12 both give 5, and a negative age becomes 0.
  // The comparison below uses these adjusted values.
  const int size = page_size >= 1 && page_size <= 9 ? page_size : 5;
  const int age = std::max(max_age_days, 0);
  if (size == page_size_ && age == max_age_days_) return;
  page_size_ = size;
  max_age_days_ = age;
  // A remembered page number loses its meaning when the size changes: the sixth draft is on page 2
  // at five per page but on page 1 at nine.
  preferred_page_ = 0;
  preferred_page_conv_.clear();
  if (state_ == State::kArmed || (state_ == State::kIdle && peek_active_)) {
    // OnDraftChanged locks the mutex itself, so calling it here would deadlock. The conversation
    // is copied now because conv_ may change before the call runs.
    later([this, conv = conv_] { OnDraftChanged(conv); });
  }
}

void Core::SetAssistantAccess(bool allowed) {
  Locked l(*this);
  if (assistant_disabled_ == !allowed) return;
  assistant_disabled_ = !allowed;
  if (!allowed) {
    last_observed_title_.clear();
    last_observed_at_ = base::Time::zero();
  }
  stop_active_write_locked("account_changed");
  invalidate_auto_write_later();
  clear_dismiss();
  pres_.seq = 0;
  presentation_not_ready();
  new_epoch_reset();
}

void Core::SetScreenCaps(bool advice, bool drafts, bool progress) {
  Locked l(*this);
  screen_advice_ = advice;
  screen_drafts_ = drafts;
  screen_progress_ = progress;
}

void Core::SetScreenResults(bool on) {
  Locked l(*this);
  // An unchanged value returns early, so negotiating the same capability again does not discard
  // the current offer.
  if (screen_results_ == on) return;
  screen_results_ = on;
  clear_dismiss();
  new_epoch_reset();
}

void Core::SetIMEPick(bool on) {
  Locked l(*this);
  if (ime_pick_ == on) return;
  ime_pick_ = on;
  clear_dismiss();
  new_epoch_reset();
}

void Core::SetIMEGenerate(bool on) {
  Locked l(*this);
  if (ime_generate_ == on) return;
  ime_generate_ = on;
  clear_dismiss();
  new_epoch_reset();
}

void Core::SetPresentation(bool on) {
  Locked l(*this);
  if (pres_.enabled == on) return;
  pres_.enabled = on;
  anchor_.reset();
  pres_.composing = false;
  input_busy_ = on;  // in presentation mode the box counts as busy until the first report
  clear_dismiss();
  pres_.context_ready = false;
  // Keeps visible() false until the next presentation report arrives.
  pres_.seq = 0;
  new_epoch_reset();
}

void Core::SetIMEWriteStream(bool on) {
  Locked l(*this);
  if (ime_write_stream_ && !on) {
    stop_active_write_locked("cap_revoked");
    invalidate_auto_write_later();
  }
  ime_write_stream_ = on;
}

void Core::SetOnline(bool ime, bool screen, std::string_view permission) {
  Locked l(*this);
  ++connection_revision_;
  // A screen that is offline, or has just come online without naming a permission, counts as
  // unknown. One that was already online keeps its stored value when `permission` is empty. This
  // reads the old screen_online_, so it must come before the assignment below.
  if (!screen || (!screen_online_ && permission.empty())) {
    permission_ = std::string(kPermissionUnknown);
  } else if (!permission.empty()) {
    permission_ = std::string(permission);
  }
  if (!ime) {
    last_generate_id_ = 0;
    anchor_.reset();
    input_busy_ = false;
    stop_active_write_locked("disconnected");
    invalidate_auto_write_later();
  }
  // Must be computed before the two flags are overwritten.
  const bool changed = ime != ime_online_ || screen != screen_online_;
  ime_online_ = ime;
  screen_online_ = screen;
  if (!changed) return;
  clear_dismiss();
  pres_.seq = 0;
  presentation_not_ready();
  // Raised here rather than through new_epoch_reset so that the log line already shows the new
  // epoch, together with the state that is about to end.
  ++epoch_;
  logv("online", "ime", ime, "screen", screen);
  reset(true);
}

void Core::ScreenStatus(std::string_view permission) {
  Locked l(*this);
  ++connection_revision_;
  permission_ = std::string(permission);
  if (permission == kPermissionGranted) return;
  clear_dismiss();
  presentation_not_ready();
  new_epoch_reset();
}

void Core::SetHintAnchor(const std::optional<proto::Anchor>& anchor) {
  Locked l(*this);
  // An absent or invalid anchor leaves the previous one in place.
  if (pres_.enabled || !anchor || !anchor->valid()) return;
  anchor_ = anchor;
}

void Core::SetInputEmpty(std::optional<bool> empty) {
  Locked l(*this);
  if (pres_.enabled) return;
  // False means busy; true and absent both mean not busy.
  input_busy_ = empty.has_value() && !*empty;
}

void Core::OnIMEContext(std::string_view reason, uint64_t ime_gen) {
  Locked l(*this);
  stop_active_write_locked("context_changed");
  invalidate_auto_write_later();
  ++epoch_;
  // A new input generation starts its own request ids and report numbers, so the remembered ones
  // no longer apply.
  if (ime_gen != ime_gen_) {
    last_generate_id_ = 0;
    pres_.seq = 0;
  }
  // Outside presentation mode this keeps the anchor and busy flag, which the socket server has set
  // just before this call.
  presentation_not_ready();
  // Stored before the reset so that the disarm message carries the new generation.
  ime_gen_ = ime_gen;
  reset(true);
  logv("ime_context", "reason", reason);
  wechat_front_ = reason != kReasonOtherApp;
  pres_.context_ready = wechat_front_;
  if (!wechat_front_) {
    // Dismissals are forgotten when another app comes to the front; a context change within WeChat
    // keeps them.
    clear_dismiss();
    return;
  }
  observe(true);
}


// ---- Queries --------------------------------------------------------------------------------------

std::string Core::ActiveForegroundConversation() {
  std::lock_guard lock(mu_);
  if (!wechat_front_ || !ime_online_) return "";
  // The selected conversation takes precedence; the observed one stands in while nothing is
  // selected.
  return conv_.empty() ? observed_conversation_ : conv_;
}

ObservedTitle Core::LastObservedTitle() {
  std::lock_guard lock(mu_);
  if (assistant_disabled_) return {};
  return {last_observed_title_, last_observed_at_};
}

Connections Core::ConnectionSnapshot() {
  std::lock_guard lock(mu_);
  Connections c;
  c.ime_online = ime_online_;
  c.screen_online = screen_online_;
  // Any other stored text, or a screen that is offline, is reported as unknown, which keeps the
  // snapshot to the three documented values.
  const bool known = permission_ == kPermissionGranted || permission_ == kPermissionDenied;
  c.screen_permission = std::string(screen_online_ && known ? permission_ : kPermissionUnknown);
  c.revision = connection_revision_;
  return c;
}

}  // namespace quornell::core
