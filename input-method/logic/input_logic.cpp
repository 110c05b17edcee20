/*
 * Carries a key from the controller to Rime, to the draft state or back to the application, and
 * keeps the client's marked text and the candidate window in step. handle() settles a change of
 * client first, then hands key-downs to decide() and modifier changes to decideFlags(). Whatever
 * Rime does with a key comes back through commitTail(), which inserts finished text and then
 * redraws from the session's snapshot. Three flags record what the marked text on screen is:
 * markedVisible_, placeholderShown_ and tabAbsorbPlaceholder_. A picked draft arrives later
 * through insertDraft(), which goes ahead if keySerial_ still equals the keysAtSwallow_ stored at
 * the pick.
 */
#include "input-method/logic/input_logic.h"

#include <algorithm>

namespace quornell::im::logic {
namespace {

using platform::kNotFound;
using platform::kNotFoundRange;
using platform::Range;
namespace KeyFlag = rime::KeyFlag;
using rime::KeyInput;
using rime::RimeKey;
namespace RimeMask = rime::RimeMask;
namespace Keysym = rime::Keysym;

constexpr uint16_t kReturnKey = 36, kKeypadEnter = 76;


}  // namespace

// Built on the first call and shared, so modifier state carries over when a different controller
// receives the next event.
rime::ModifierTracker& InputLogic::tracker() {
  static rime::ModifierTracker shared;
  return shared;
}

// The callback is set here and not in the constructor, because a weak pointer to the object exists
// once a shared_ptr owns it. The capture is weak since the object owns the engine that stores the
// callback; a strong one would keep both alive forever.
std::shared_ptr<InputLogic> InputLogic::make(std::unique_ptr<rime::EngineSession> engine, link::ImeState& state,
                                             support::Environment& env, std::weak_ptr<CandidateUI> ui,
                                             link::MainTimers& main, support::LogSink& log) {
  std::shared_ptr<InputLogic> logic(new InputLogic(std::move(engine), state, env, std::move(ui), main, log));
  std::weak_ptr<InputLogic> weak = logic;
  logic->engine_->setOnAsciiMode([weak](bool ascii) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Rect> caret;
    if (self->client_) caret = self->client_->caretRect();
    if (auto u = self->ui()) u->toast(ascii ? "A" : "中", caret, 1.0);
  });
  return logic;
}

// state and env are held by reference, also inside the two lambdas, so they must outlive this
// object. The clock is stored in the shared state and set again by each new InputLogic, so env
// must also outlive any use of that clock.
InputLogic::InputLogic(std::unique_ptr<rime::EngineSession> engine, link::ImeState& state, support::Environment& env,
                       std::weak_ptr<CandidateUI> ui, link::MainTimers& main, support::LogSink& log)
    : engine_(std::move(engine)),
      state_(state),
      env_(env),
      ui_(std::move(ui)),
      main_(main),
      log_(log),
      band_(env, [&state] { return state.frontmostIsWeChat(); }) {
  state_.clock = [&env] { return env.nowMs(); };
}

std::shared_ptr<CandidateUI> InputLogic::ui() const { return ui_.lock(); }

// Equal preferences return early, so an unrelated reload does not collapse an open grid. A real
// change collapses it without redrawing; the window follows at the next refresh.
void InputLogic::setCandidatePreferences(const settings::CandidatePreferences& prefs) {
  if (prefs == prefs_) return;
  prefs_ = prefs;
  expander_.reset();
  visibleGrid_.reset();
}

// ---- life cycle ----

void InputLogic::activate(const std::shared_ptr<TextClient>& client) {
  // These are read from the new client before client_ is replaced. Without an anchor, emptiness
  // stays unknown and is not reported as false.
  auto anchor = hintAnchor(*client);
  std::optional<bool> empty;
  if (anchor) empty = inputEmpty(*client);
  state_.contextChanged("activate", anchor, empty);
  client_ = client;
  if (auto u = ui()) u->activate(this);
  client->overrideKeyboard("com.apple.keylayout.ABC");
  refreshUI(*client);
  // The flag is not reset, so this notice appears at most once per InputLogic. status_ stays null
  // until setStatus() is called.
  if (status_ && status_->crashGuarded() && !crashToastShown_) {
    crashToastShown_ = true;
    if (auto u = ui()) u->toast("Quornell 引擎未启动，请重新部署", client->caretRect(), 3.0);
  }
}

void InputLogic::deactivate(const std::shared_ptr<TextClient>& client) { finish("deactivate", client); }
// Ends the composition by discarding it: the marked text is cleared and nothing is inserted.
// Unlike deactivate(), it keeps client_.
void InputLogic::commitComposition(const std::shared_ptr<TextClient>& client) { finish("commit", client); }
void InputLogic::inputSourceLeft() {
  if (client_) finish("deactivate", client_);
}

// A null client falls back to client_. Anchor and emptiness are read for "commit" alone, where the
// input box stays in use; for "deactivate" both are sent as unknown and client_ is released last,
// after the marked text has been cleared through it.
void InputLogic::finish(std::string_view reason, std::shared_ptr<TextClient> client) {
  std::optional<textclient::HintAnchor> anchor;
  std::optional<bool> empty;
  TextClient* c = client ? client.get() : client_.get();
  if (reason == "commit" && c) {
    anchor = hintAnchor(*c);
    if (anchor) empty = inputEmpty(*c);
  }
  state_.contextChanged(reason, anchor, empty);
  discardComposition(c);
  if (auto u = ui()) u->hide(this);
  flushCounters();
  if (reason == "deactivate") client_.reset();
}

// Returns to a state with no composition, no grid and no marked text. A deferred Shift is dropped
// so that it cannot reach Rime after the composition it belonged to. The flags are reset even when
// there is no client to redraw.
void InputLogic::discardComposition(TextClient* client) {
  // Must be read before clearComposition(), after which it would be false.
  const bool composing = engine_->hasComposition();
  shifts_.consumeDeferred();
  engine_->clearComposition();
  expander_.reset();
  visibleGrid_.reset();
  if ((composing || markedVisible_) && client) client->setMarkedText("", {0, 0});
  markedVisible_ = placeholderShown_ = tabAbsorbPlaceholder_ = false;
}

void InputLogic::close() {
  engine_->close();
  client_.reset();
}

void InputLogic::flushCounters() {
  // A charsMismatch count alone writes no line and is kept until a key has been counted.
  if (counters_.swallowed + counters_.passed < 1) return;
  log_.line("keys gen=" + std::to_string(state_.gen()) + " swallowed=" + std::to_string(counters_.swallowed) +
            " passed=" + std::to_string(counters_.passed) + " chars_mismatch=" + std::to_string(counters_.charsMismatch));
  counters_ = {};
}

// ---- keys ----

bool InputLogic::handle(const KeyInput& key, const std::shared_ptr<TextClient>& client) {
  // The clearing that absorbPlainTab() posted may not have run yet. This has to happen while
  // client_ is still the client that shows the placeholder.
  clearTabAbsorb();
  // A different object with the same identity is the same input box, so its composition goes on.
  // On a real change the old composition is cleared through client_, which is why client_ is
  // replaced further down.
  if (client_ && client_ != client && client_->identity() != client->identity()) {
    const Range sel = client->selectedRange();
    auto len = client->textLength();
    // An unknown length counts as empty here, provided the caret is at 0.
    const bool empty = sel.location == 0 && sel.length == 0 && (!len || *len == 0);
    state_.contextChanged("activate", hintAnchor(*client), empty);
    discardComposition(client_.get());
    if (auto u = ui()) u->hide(this);
  }
  const bool isGen = key.isGenerate(shortcuts_.useControlShiftForGenerate());
  const bool keyDown = key.kind == KeyInput::Kind::keyDown;
  if (keyDown) {
    // Pressing generate again during this controller's own generation, or Tab again during its own
    // reopening, is swallowed without a second request. Returning early also skips
    // continuedInput(), so the state does not take the repeat for further typing.
    const bool repeatGenerate = isGen && state_.generatingFor(this) && client_ && !engine_->hasComposition() &&
                                caretOK(*client_, true);
    const bool reopenTab = key.isPlainTab() && state_.reopeningFor(this) && !engine_->hasComposition() &&
                           caretOK(*client, false) && hasInsertionPoint(*client);
    if (reopenTab || repeatGenerate) {
      if (reopenTab) showPlaceholder(*client);
      ++keySerial_;
      ++counters_.swallowed;
      return true;
    }
    state_.continuedInput(key.keyCode == kReturnKey || key.keyCode == kKeypadEnter);
  }
  client_ = client;
  if (auto u = ui()) u->activate(this);
  if (state_.presentationNeedsContext()) refreshPresentation();
  // Sampled after continuedInput() and any context refresh, so the key is judged by the state
  // those calls left. A pending draft blocks both actions; beyond that, a reopening blocks
  // generating and a generation blocks reopening, but neither blocks itself.
  const bool generateBlocked = state_.pending() || state_.reopening();
  const bool reopenBlocked = state_.pending() || state_.generating();
  const bool handled = keyDown ? decide(key, *client, generateBlocked, reopenBlocked, isGen) : decideFlags(key, *client);
  if (!keyDown || handled) {
    refreshPresentation();
  } else {
    // The application has not processed a passed key yet, so a caret or length read now would soon
    // be out of date. Both are reported as unknown.
    state_.present(link::DraftPresentation{std::nullopt, std::nullopt, engine_->hasComposition()});
  }
  // Modifier changes do not count, so releasing Shift after a pick does not stop the draft from
  // being inserted.
  if (keyDown) ++keySerial_;
  if (handled) {
    ++counters_.swallowed;
    return true;
  }
  ++counters_.passed;
  return false;
}

bool InputLogic::decideFlags(const KeyInput& key, TextClient& client) {
  // The update comes before the engine check, so the shared tracker stays in step even when the
  // engine is unavailable.
  auto keys = tracker().update(key.keyCode, key.flags);
  if (!engine_->ensure() || keys.empty()) return false;
  // Tells routeModifierKeys() when a Shift may be held back: while candidates are showing, it
  // could turn out to be the start of Shift+Tab. decide() settles it at the next key-down.
  auto hold = [this] {
    if (!prefs_.isCommon() || !engine_->hasComposition()) return false;
    return !engine_->snapshot().candidates.empty();
  };
  const bool handled = shifts_.routeModifierKeys(keys, hold, [this](const RimeKey& k) { return engine_->processKey(k); });
  commitTail(client);
  return handled;
}

bool InputLogic::decide(const KeyInput& key, TextClient& client, bool generateBlocked, bool reopenBlocked,
                        bool isGen) {
  const bool ok = engine_->ensure();
  if (ok) {
    // Shift+Tab over candidates leaves the deferred Shift for navigate() to drop. Any other
    // key-down sends it first, so Rime gets the Shift before the key it modifies.
    const bool shiftTab = key.keyCode == 48 && rime::KeyMap::mask(key.flags) == RimeMask::shift &&
                          prefs_.isCommon() && engine_->hasComposition() && !engine_->snapshot().candidates.empty();
    if (!shiftTab) shifts_.sendDeferred([this](const RimeKey& k) { return engine_->processKey(k); });
  }
  if (maintenanceBusy()) return false;
  // Comes before the draft keys, so a key with Command goes to the application whatever the draft
  // state is.
  if (key.flags & KeyFlag::command) return false;
  // Draft keys are considered before ok is tested, so they work even when the engine cannot start.
  // During a composition they are skipped and the key belongs to Rime.
  if (!engine_->hasComposition()) {
    if (auto d = draftKeys(key, client, generateBlocked, reopenBlocked, isGen)) return *d;
  }
  if (isGen && engine_->hasComposition()) log_.line("generate_key blocked=composition");
  if (!ok) return false;
  // With Caps Lock on, letters go straight to the application and Rime does not see them.
  if ((key.flags & KeyFlag::capsLock) && key.isLetter()) return false;
  auto rk = rime::KeyMap::translate(key.keyCode, key.flags, key.chars);
  if (!rk) return false;
  // Keys with other modifiers skip navigation and go to Rime, as do all translatable keys when the
  // preferences are not the common ones.
  if (prefs_.isCommon() && (rk->mask == 0 || (rk->keysym == Keysym::tab && rk->mask == RimeMask::shift))) {
    const RimeSnapshot& snap = engine_->snapshot();
    if (snap.hasComposition() && !snap.candidates.empty() && snap.pageSize >= 1) {
      if (auto n = navigate(key, *rk, snap, client)) return *n;
    }
  }
  const bool handled = engine_->processKey(*rk);
  commitTail(client);
  return handled;
}

// The result has three meanings: true swallows the key, false passes it to the application without
// asking Rime, and none lets decide() carry on towards Rime. A generate key that is blocked for a
// reason other than repeat falls through to the later checks.
std::optional<bool> InputLogic::draftKeys(const KeyInput& key, TextClient& client, bool generateBlocked,
                                          bool reopenBlocked, bool isGen) {
  auto self = shared_from_this();
  if (isGen) {
    if (generateBlocked) {
      log_.line("generate_key blocked=pending");
    } else if (!state_.connected()) {
      log_.line("generate_key blocked=disconnected");
    } else if (!state_.generateEnabled()) {
      log_.line("generate_key blocked=capability");
    } else if (!caretOK(client, true)) {
      log_.line("generate_key blocked=local_input");
    } else if (key.isARepeat) {
      // Tested last, so a held key is swallowed just where its first press could have generated.
      // Letting it through would give the application the shortcut.
      log_.line("generate_key blocked=repeat");
      return true;
    } else {
      const bool sent = state_.generate(self, hintAnchor(client));
      log_.line(std::string("generate_key result=") + (sent ? "sent" : "state_blocked"));
      return sent;
    }
  }
  if (key.isPlainSpace() && spaceDecision(client)) return true;
  if (key.isPlainTab()) {
    if (!state_.pickEnabled() || reopenBlocked) return false;
    // While there is a dismissible epoch, Tab is swallowed without picking or reopening anything.
    // Otherwise it tries to reopen, and reaches the application if that is refused.
    if (state_.dismissibleEpochNow() && caretOK(client, false) && hasInsertionPoint(client)) {
      absorbPlainTab(client);
      return true;
    }
    return reopenDrafts(client);
  }
  if (state_.pickEnabled() && key.isDismiss() && caretOK(client, false) && hasInsertionPoint(client)) {
    if (auto epoch = state_.dismissibleEpochNow()) {
      state_.dismiss(*epoch, self);
      return true;
    }
  }
  auto armed = state_.armedNow();
  const bool armedOK = state_.pickEnabled() && armed && caretOK(client, true);
  if (armedOK) {
    if (auto d = key.draftPageDelta(true)) {
      state_.page(armed->epoch, *d);
      absorbPlainTab(client);
      return true;
    }
    // An index above the count is no draft key: with 3 drafts armed, index 4 goes on to Rime.
    if (auto i = key.draftIndex(); i && *i <= armed->count) {
      selectDraft(*armed, *i, client);
      return true;
    }
  } else if (state_.pickEnabled()) {
    auto panel = state_.panelNow();
    if (panel && caretOK(client, false) && hasInsertionPoint(client)) {
      if (auto d = key.draftPageDelta(false)) {
        state_.page(panel->epoch, *d);
        return true;
      }
    }
  }
  return std::nullopt;
}

std::optional<bool> InputLogic::navigate(const KeyInput& key, const RimeKey& rk, const RimeSnapshot& snap,
                                         TextClient& client) {
  // A grid that could not be built counts as collapsed even though the tracker says expanded, so
  // Down then tries to build it again.
  const bool expanded = expander_.expanded && visibleGrid_.has_value();
  // Returns true even if the highlight could not move, so an arrow pressed at the end of the list
  // does not leak into the application.
  auto move = [&](int delta, bool byRow) {
    moveCandidate(snap, delta, byRow);
    commitTail(client);
    return true;
  };
  (void)key;
  switch (rk.keysym) {
    case Keysym::tab: {
      const bool shift = rk.mask == RimeMask::shift;
      // The held Shift was part of this shortcut, so it is dropped and Rime does not see it as a
      // key of its own.
      if (shift) shifts_.consumeDeferred();
      if (prefs_.tabExpands()) {
        // Plain Tab toggles: collapsed gives true, expanded gives false. With Shift the result is
        // false in both cases, so Shift+Tab can only collapse.
        setCandidatesExpanded(!(shift || expanded));
        return true;
      }
      return move(shift ? -1 : 1, false);
    }
    case Keysym::escape:
      if (!expanded) return std::nullopt;
      setCandidatesExpanded(false);
      return true;
    case Keysym::down:
      if (!expanded) {
        setCandidatesExpanded(true);
        return true;
      }
      return move(1, true);
    // One row up in the grid, but one candidate back when collapsed.
    case Keysym::up: return move(-1, expanded);
    case Keysym::left:
      if (!expanded) return std::nullopt;
      return move(-1, false);
    case Keysym::right:
      if (!expanded) return std::nullopt;
      return move(1, false);
    // At the first page nothing changes but the key is still taken; PageDown does the same on the
    // last page.
    case Keysym::pageUp:
      if (snap.pageNo >= 1) engine_->changePage(true);
      commitTail(client);
      return true;
    case Keysym::pageDown:
      if (!snap.isLastPage) engine_->changePage(false);
      commitTail(client);
      return true;
    default: return std::nullopt;
  }
}

void InputLogic::takeCommitInto(TextClient& client) {
  auto commit = engine_->takeCommit();
  if (commit && !commit->empty()) {
    client.insertText(*commit);
    // The inserted text takes the place of the marked text, so there is none left to clear.
    markedVisible_ = false;
  }
}

// Insertion must come before the redraw. If one key both commits text and starts a new
// composition, the other order would let the insertion replace the new preedit.
void InputLogic::commitTail(TextClient& client) {
  takeCommitInto(client);
  refreshUI(client);
}

bool InputLogic::spaceDecision(TextClient& client) {
  // Starts as notArmed and is overwritten when a draft is armed. It is empty only if nothing
  // blocks, and that branch returns, so it has a value wherever it is read below.
  std::optional<textclient::TabPass> blocker = textclient::TabPass::notArmed;
  auto armed = state_.armedNow();
  if (armed) {
    blocker = band_.inputBlocker(client, true);
    if (!blocker) {
      if (!armed->tab) return false;
      selectDraft(*armed, std::nullopt, client);
      return true;
    }
  }
  std::string line = "SPACE pass reason=" + std::string(textclient::rawValue(*blocker));
  if (*blocker == textclient::TabPass::notInBand) line += band_.bandDiag(client);
  log_.line(line);
  return false;
}

bool InputLogic::reopenDrafts(TextClient& client) {
  if (!state_.pickEnabled() || engine_->hasComposition() || !caretOK(client, false) || !hasInsertionPoint(client))
    return false;
  const bool empty = inputEmpty(client);
  // Gives the state the current anchor before it is asked to reopen. It has to precede the
  // placeholder, because refreshPresentation() does nothing while one is shown. A refused reopen
  // leaves the client's text untouched.
  refreshPresentation();
  if (!state_.reopen(shared_from_this(), empty)) return false;
  showPlaceholder(client);
  return true;
}

void InputLogic::selectDraft(const link::ImeState::Armed& armed, std::optional<int> index, TextClient& client) {
  // Adds one because handle() counts this key after decide() returns. With keySerial_ at 7 this
  // stores 8; the count then reaches 8 and the draft may be inserted, while another key-down makes
  // it 9 and the draft is refused.
  keysAtSwallow_ = keySerial_ + 1;
  showPlaceholder(client);
  log_.line("tab_down sel=" + std::to_string(client.selectedRange().location));
  state_.tabSwallowed(armed, shared_from_this(), index);
}

// ---- placeholder and insertion ----

void InputLogic::showPlaceholder(TextClient& client) {
  // The ellipsis is one UTF-16 unit, so position 1 puts the caret just behind it.
  client.setMarkedText(kPlaceholder, {1, 0});
  markedVisible_ = placeholderShown_ = true;
}

// Shows the placeholder until the posted task or the next key clears it, whichever comes first;
// the later one finds the flag down and does nothing. placeholderShown_ is left alone, so this
// text is not mistaken for the mark of a picked draft.
void InputLogic::absorbPlainTab(TextClient& client) {
  client.setMarkedText(kPlaceholder, {1, 0});
  markedVisible_ = true;
  tabAbsorbPlaceholder_ = true;
  std::weak_ptr<InputLogic> weak = weak_from_this();
  main_.post([weak] {
    if (auto self = weak.lock()) self->clearTabAbsorb();
  });
}

void InputLogic::clearTabAbsorb() {
  if (!tabAbsorbPlaceholder_) return;
  tabAbsorbPlaceholder_ = false;
  // If a draft's placeholder is up as well, the marked text belongs to it and stays.
  if (markedVisible_ && !placeholderShown_ && client_) {
    client_->setMarkedText("", {0, 0});
    markedVisible_ = false;
  }
}

void InputLogic::clearPlaceholder() {
  if (!placeholderShown_) return;
  placeholderShown_ = false;
  if (markedVisible_ && client_) {
    client_->setMarkedText("", {0, 0});
    markedVisible_ = false;
  }
}

bool InputLogic::canReopenNow() { return client_ && !engine_->hasComposition() && caretOK(*client_, true); }

// Accepts a box that already contains text, where canReopenNow() requires an empty one.
bool InputLogic::canPeekNow() {
  return client_ && !engine_->hasComposition() && caretOK(*client_, false) && hasInsertionPoint(*client_);
}

bool InputLogic::canInsertNow() {
  return client_ && !engine_->hasComposition() && keySerial_ == keysAtSwallow_ && caretOK(*client_, false) &&
         draftReplacement(*client_).has_value();
}

// Allows three situations: the box holds just our placeholder, it starts with a short run of
// blanks ending at the caret, or it looks empty. Anything else is refused, so a draft cannot
// overwrite or join text the user typed. A selection is refused at once.
std::optional<Range> InputLogic::draftReplacement(TextClient& client) {
  const Range s = client.selectedRange();
  if (s.length != 0) return std::nullopt;
  auto head = client.text({0, 1});
  auto m = client.markedRange();
  auto len = client.textLength();
  if (m && m->location != kNotFound && m->length != 0) {
    // Marked text is ours if it is one unit long at the start, with the caret on either side of
    // it. A first character or length the client cannot report is no objection, but a
    // contradicting one refuses.
    if (placeholderShown_ && markedVisible_ && m->location == 0 && m->length == 1 && s.location >= 0 &&
        s.location <= 1) {
      if (head && *head != kPlaceholder) return std::nullopt;
      if (len && *len > 1) return std::nullopt;
      return kNotFoundRange;
    }
    return std::nullopt;
  }
  const int64_t b = s.location;
  if (b != 0) {
    // For two blanks the caret is at 2, the length is 2, 0 or unknown, and the result is {0, 2}. A
    // caret at 9 is refused because the limit is 8, and a length of 5 with the caret at 2 means
    // there is more text behind it.
    if (b == kNotFound || b < 0 || b > kMaxAppTabChars) return std::nullopt;
    if (len && *len != 0 && *len != b) return std::nullopt;
    auto t = client.text({0, b});
    if (!t || static_cast<int64_t>(t->size()) != b) return std::nullopt;  // spaces and tabs are one byte each
    if (!std::all_of(t->begin(), t->end(), [](char c) { return c == ' ' || c == '\t'; })) return std::nullopt;
    return Range{0, b};
  }
  // At position 0 both signs must agree: a length that is zero or unknown, and no readable first
  // character.
  if (s.location == 0 && s.length == 0 && (!len || *len == 0) && !head) return kNotFoundRange;
  return std::nullopt;
}

bool InputLogic::insertDraft(const std::string& text) {
  // Checked again at the moment of insertion, since the user may have typed, moved the caret or
  // changed clients after the pick.
  if (!client_ || engine_->hasComposition() || keySerial_ != keysAtSwallow_ || !caretOK(*client_, false) ||
      !draftReplacement(*client_))
    return false;
  auto r = draftReplacement(*client_);
  if (!r) return false;
  auto m = client_->markedRange();
  // Taken before the flags are cleared on the next line, as is the replacement range, because both
  // depend on them.
  const bool placeholderMarked = placeholderShown_ && markedVisible_ && m && m->location != kNotFound;
  placeholderShown_ = markedVisible_ = false;
  if (*r == kNotFoundRange) {
    if (placeholderMarked) client_->setMarkedText("", {0, 0});
    client_->insertText(text);
  } else {
    client_->insertText(text, *r);
    log_.line("draft_replaced_app_tab n=" + std::to_string(r->length));
  }
  return true;
}

// ---- candidate display ----

void InputLogic::logExpand(const ExpandTracker::Change& change) {
  if (change.expanded) {
    log_.line("cand_expand");
  } else {
    log_.line("cand_collapse reason=" +
              std::string(rawValue(change.reason.value_or(ExpandTracker::CollapseReason::end))));
  }
}

// Redraws from the snapshot alone, so it can be called after any change. The path with candidates
// returns early; the others end by hiding the window.
void InputLogic::refreshUI(TextClient& client) {
  const RimeSnapshot& snap = engine_->snapshot();
  auto u = ui();
  if (snap.hasComposition()) {
    refreshPresentation();
    client.setMarkedText(snap.preedit, {snap.cursorUTF16, 0});
    markedVisible_ = true;
    const bool autoExpand = prefs_.isCommon() ? prefs_.expandsOnForwardPage() : true;
    if (auto change = expander_.update(snap, autoExpand)) logExpand(*change);
    if (!expander_.expanded) visibleGrid_.reset();
    if (!snap.candidates.empty()) {
      std::optional<CandidateGrid> grid;
      if (expander_.expanded) {
        std::optional<int> first;
        // Pins the first row while the grid is open, so moving the highlight does not shift the
        // rows. Opened on page 2 with 5 per page, page 3 is row 1 and its first candidate has
        // index (2 + 1) * 5 = 15.
        if (prefs_.isCommon()) first = visibleGrid_ ? visibleGrid_->firstPage : snap.pageNo;
        grid = CandidateGrid::build(snap, CandidateGrid::maxRows, first,
                                    [this](int from, int count) { return engine_->candidates(from, count); });
        // The window then shows the plain page. The tracker stays expanded, so the next refresh
        // tries the grid again.
        if (!grid) log_.line("cand_grid_fallback");
      }
      visibleGrid_ = grid;
      const Rect caret = client.candidateRect(snap.cursorUTF16, snap.preedit, CandidateGeometryPhase::update);
      if (u) u->show(snap, grid, caret, this);
      return;
    }
    visibleGrid_.reset();
  } else {
    visibleGrid_.reset();
    if (auto change = expander_.update(snap, true)) logExpand(*change);
    // Marked text that stands for a draft or an absorbed Tab is not a leftover preedit and must
    // survive this redraw.
    if (markedVisible_ && !placeholderShown_ && !tabAbsorbPlaceholder_) {
      client.setMarkedText("", {0, 0});
      markedVisible_ = false;
    }
  }
  if (u) u->hide(this);
}

// Moves the window without touching the marked text or the expansion: it reuses visibleGrid_
// instead of building a new grid.
void InputLogic::refreshPositions(CandidateGeometryPhase phase) {
  refreshPresentation();
  if (!client_) return;
  auto u = ui();
  if (placeholderShown_ || maintenanceBusy()) {
    if (u) u->hide(this);
    return;
  }
  const RimeSnapshot& snap = engine_->snapshot();
  if (snap.hasComposition() && !snap.candidates.empty()) {
    const Rect caret = client_->candidateRect(snap.cursorUTF16, snap.preedit, phase);
    if (u) u->show(snap, visibleGrid_, caret, this);
  } else if (u) {
    u->hide(this);
  }
}

void InputLogic::refreshPresentation() {
  // A placeholder is itself text in the box, so reading the caret and length while it is shown
  // would report a box that is not empty.
  if (!state_.presentationEnabled() || !client_ || placeholderShown_ || tabAbsorbPlaceholder_ || state_.pending())
    return;
  auto ip = textclient::insertionPointIndex(client_->selectedRange());
  std::optional<textclient::HintAnchor> anchor;
  std::optional<bool> empty;
  if (state_.frontmostIsWeChat() && ip) {
    anchor = hintAnchor(*client_);
    if (anchor) {
      // Unlike in handle(), an unknown length leaves emptiness unknown.
      if (auto len = client_->textLength()) empty = *len == 0 && *ip == 0;
    }
  }
  if (state_.presentationNeedsContext()) state_.contextChanged("activate", anchor, empty);
  state_.present(link::DraftPresentation{anchor, empty, engine_->hasComposition()});
}

void InputLogic::moveCandidate(const RimeSnapshot& snap, int delta, bool byRow) {
  const int count = static_cast<int>(snap.candidates.size());
  if (snap.pageNo < 0 || snap.highlighted < 0 || snap.highlighted >= count) return;
  // The grid is built here just as a test: if the pages cannot be listed, the highlight stays
  // where it is.
  if (expander_.expanded) {
    std::optional<int> first;
    if (visibleGrid_) first = visibleGrid_->firstPage;
    auto grid = CandidateGrid::build(snap, CandidateGrid::maxRows, first,
                                     [this](int from, int n) { return engine_->candidates(from, n); });
    if (!grid) return;
  }
  // Position in the whole list. With 5 per page, page 2 and highlight 3 this is 13, so Right gives
  // 14, and one more gives 15, the first candidate of page 3.
  const int g = snap.highlighted + snap.pageNo * snap.pageSize;
  int h = 0;
  if (byRow) {
    const int page = snap.pageNo + delta;
    if (page < 0) return;
    auto row = engine_->candidates(page * snap.pageSize, snap.pageSize);
    if (!row || row->empty()) return;
    // Keeps the column, or takes the last candidate of a shorter row: from column 3 down to a page
    // 3 with two candidates gives 15 + 1 = 16.
    h = page * snap.pageSize + std::min(snap.highlighted, static_cast<int>(row->size()) - 1);
  } else {
    h = g + delta;
    if (h < 0) return;
    // Fetching the single candidate shows whether the target exists, so the highlight cannot run
    // past the end of the list.
    auto one = engine_->candidates(h, 1);
    if (!one || one->size() != 1) return;
  }
  engine_->highlight(h);
}

void InputLogic::setCandidatesExpanded(bool expanded) {
  if (!client_ || !engine_->ensure()) return;
  const RimeSnapshot& snap = engine_->snapshot();
  if (!snap.hasComposition() || snap.candidates.empty()) return;
  // Runs before the assignment so that the manual choice overrides whatever update() decides. Its
  // result is not logged, as the lines below log the change.
  expander_.update(snap, false);
  expander_.expanded = expanded;
  if (!expanded) {
    visibleGrid_.reset();
    log_.line("cand_collapse reason=manual");
  } else {
    log_.line("cand_expand");
  }
  refreshUI(*client_);
}

// Calls from the window do not pass through handle(): they act on the current client_ and leave
// keySerial_ and the key counters alone. Without a client they do nothing.
void InputLogic::scrollPage(bool backward) {
  if (!client_ || !engine_->ensure()) return;
  engine_->changePage(backward);
  takeCommitInto(*client_);
  refreshUI(*client_);
}

void InputLogic::clickCandidate(int index) {
  if (!client_ || !engine_->ensure()) return;
  engine_->selectOnPage(index);
  // A selection can finish the composition, so its text is inserted before the redraw.
  takeCommitInto(*client_);
  refreshUI(*client_);
}

void InputLogic::clickGridCandidate(int globalIndex) {
  if (!client_ || !engine_->ensure()) return;
  // Takes an index into the whole list, so rows outside the current page work too: first page 2, 5
  // per page, row 1, column 2 is (2 + 1) * 5 + 2 = 17.
  engine_->select(globalIndex);
  takeCommitInto(*client_);
  refreshUI(*client_);
}

}  // namespace quornell::im::logic
