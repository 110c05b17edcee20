/*
 * Ties one text client to an input logic and passes activation, key events, menu commands and
 * automatic writes between them. At most one controller at a time owns the presentation:
 * activation, or a key event reaching a non-owner, takes it over, stops the previous owner and
 * starts the timers that refresh positions and play back writes. Automatic writes go through that
 * owner only, so a controller that has lost the role refuses them. Delayed callbacks hold weak
 * pointers or the App alone, and check again when they run.
 */
#include "input-method/app/controller.h"

#include "input-method/platform/abc_layout.h"
#include "input-method/rime/session.h"

namespace quornell::im::app {
namespace {

using namespace std::chrono_literals;

// Both fields need their own not-found test. Location 5 with length 2 counts as marked; location 5
// with length 0 does not.
bool hasMarked(const platform::Range& m) {
  return m.location != platform::kNotFound && m.length >= 1 && m.length != platform::kNotFound;
}

}  // namespace

// Controllers must be held by a shared pointer, because the timers and the write target are made
// from weak_from_this and shared_from_this.
std::shared_ptr<InputController> InputController::make(App& app, std::shared_ptr<platform::TextInputClient> client) {
  std::shared_ptr<InputController> c(new InputController(app, std::move(client)));
  return c;
}

InputController::InputController(App& app, std::shared_ptr<platform::TextInputClient> client)
    : app_(app), client_(std::move(client)), contextId_(newUUID().value_or("")) {
  // An empty id (the random source failed) makes every auto-write into this field refused.
  logic_ = logic::InputLogic::make(std::make_unique<rime::RimeSession>(app.engine()), app.state(), app.environment(),
                                   app.ui(), app.timers(), app.log());
  // Starts from the values in effect now; the preference loader finds its targets through the
  // registry, which this logic joins last, fully set up.
  logic_->setCandidatePreferences(app.preferences().candidatePreferencesInEffect());
  logic_->setShortcutPreferences(app.preferences().shortcutPreferencesInEffect());
  logic_->setStatus(&app);
  app.registry().add(logic_);
}

// The weak owner reference has already expired here, so it needs no clearing. The logic leaves the
// registry before it closes, so nobody can fetch it half closed.
InputController::~InputController() {
  presentationTimer_.reset();
  playbackTimer_.reset();
  app_.registry().remove(logic_.get());
  logic_->close();
}

// Makes a new wrapper for each call around the same client; callers must handle a null result.
std::shared_ptr<textclient::TextClient> InputController::wrapper() {
  return textclient::IMKClient::make(client_, app_.geometryLog());
}

void InputController::activateServer() {
  app_.hostLauncher().poke();
  auto client = wrapper();
  if (!client) return;
  // WeChat's field can become active before WeChat counts as the front application. This is read
  // before activation, and the delayed check below makes up for it.
  const bool early = client->bundleID() == support::kWeChatBundle && !app_.state().frontmostIsWeChat();
  logic_->activate(client);
  startPresentationUpdates(true);
  if (!early) return;
  // Taken after activation, so only later context changes make the delayed call give way.
  const uint64_t gen = app_.state().gen();
  std::weak_ptr<InputController> weak = weak_from_this();
  later_.push_back(app_.loop().post_after(120ms, [weak, gen] {
    auto self = weak.lock();
    if (!self || !self->isPresentationOwner()) return;
    App& app = self->app_;
    // A changed generation means something newer has already set the context, which this late
    // report must not overwrite.
    if (app.state().gen() != gen || !app.state().frontmostIsWeChat()) return;
    auto c = self->wrapper();
    if (!c || c->bundleID() != support::kWeChatBundle) return;
    auto anchor = self->logic_->hintAnchor(*c);
    // Stays unset when there is no anchor, so "unknown" is kept apart from "not empty".
    std::optional<bool> empty;
    if (anchor) empty = self->logic_->inputEmpty(*c);
    app.state().contextChanged("activate", anchor, empty);
  }));
}

void InputController::deactivateServer() {
  stopPresentationUpdates();
  logic_->deactivate(wrapper());
  App* app = &app_;
  std::weak_ptr<InputController> weak = weak_from_this();
  // Not tied to this controller: the source check runs even when the client went away meanwhile.
  app_.timers().after(0.25, [app] {
    // The quarter second lets a move between two fields pass: if this input source is still
    // selected, the draft context is left alone.
    if (app->finalized() || app->isCurrentInputSource()) return;
    app->state().contextChanged("source_off", std::nullopt, std::nullopt);
  });
}

void InputController::commitComposition() { logic_->commitComposition(wrapper()); }

// Returns false for a missing event, a missing client or an event type not used here; otherwise
// the answer is the logic's own.
bool InputController::handle(const std::optional<KeyEvent>& event) {
  if (!event) return false;
  auto client = wrapper();
  if (!client) return false;
  rime::KeyInput key;
  if (event->type == KeyEvent::Type::flagsChanged) {
    key.kind = rime::KeyInput::Kind::flagsChanged;
    key.keyCode = event->keyCode;
    key.flags = event->flags;
  } else if (event->type == KeyEvent::Type::keyDown) {
    // Rises with every key press that has a client, handled or not, so an automatic write can tell
    // that the user has typed. Modifier changes leave it alone.
    ++editRevision_;
    const auto& chars = event->charactersIgnoringModifiers;
    auto layout = platform::abc_character(event->keyCode, (event->flags & rime::KeyFlag::shift) != 0);
    if (chars && layout && *chars != *layout && layout->size() == 1) ++logic_->counters().charsMismatch;
    key.kind = rime::KeyInput::Kind::keyDown;
    key.keyCode = event->keyCode;
    key.flags = event->flags;
    // The character looked up from key code and shift wins; the event's own is used only if the
    // lookup finds none. If the lookup gives "a" and the event says "q", the mismatch is counted
    // and "a" is used.
    key.chars = layout ? layout : chars;
    key.isARepeat = event->isARepeat;
  } else {
    return false;
  }
  const bool handled = logic_->handle(key, client);
  // Keys can arrive at a controller that is not the owner, so it takes over here. No immediate
  // refresh is needed, as one is posted below.
  if (!isPresentationOwner()) startPresentationUpdates(false);
  std::weak_ptr<InputController> weak = weak_from_this();
  // Posted rather than called, so positions are read after this key event has returned.
  app_.timers().post([weak] {
    auto self = weak.lock();
    if (self && self->isPresentationOwner()) self->logic_->refreshPositions(logic::CandidateGeometryPhase::deferred);
  });
  return handled;
}

void InputController::startPresentationUpdates(bool refreshImmediately) {
  // The old owner must stop first: its stop cancels its own write and clears the target, which is
  // then set for this controller. Restarting the current owner takes the same path.
  if (auto* owner = app_.presentationOwner()) owner->stopPresentationUpdates();
  app_.setPresentationOwner(this);
  app_.state().autoWrite().activeTarget = std::static_pointer_cast<link::AutoWriteTarget>(shared_from_this());
  if (refreshImmediately) logic_->refreshPositions(logic::CandidateGeometryPhase::refresh);
  std::weak_ptr<InputController> weak = weak_from_this();
  presentationTimer_ = app_.loop().every(100ms, [weak] {
    auto self = weak.lock();
    if (self && self->isPresentationOwner()) self->logic_->refreshPositions(logic::CandidateGeometryPhase::timer);
  });
  playbackTimer_ = app_.loop().every(30ms, [weak] {
    auto self = weak.lock();
    if (!self || !self->isPresentationOwner()) return;
    auto& writer = self->app_.state().autoWrite();
    if (writer.isWriting()) writer.tickPlayback();
  });
}

void InputController::stopPresentationUpdates() {
  presentationTimer_.reset();
  playbackTimer_.reset();
  // Ownership and write target are each checked, so a late stop from a former owner leaves the new
  // owner's presentation and write untouched.
  if (isPresentationOwner()) app_.setPresentationOwner(nullptr);
  auto& writer = app_.state().autoWrite();
  if (writer.activeTarget.lock().get() == this) {
    writer.cancelLocal("context_changed");
    writer.activeTarget.reset();
  }
}

AutoWriteClientState InputController::autoWriteClientState() {
  AutoWriteClientState s;
  s.contextId = contextId_;
  s.editRevision = editRevision_;
  // Without ownership or with another input source selected, only the context id and edit revision
  // are filled in; the rest keeps its defaults.
  auto client = isPresentationOwner() && app_.isCurrentInputSource() ? wrapper() : nullptr;
  if (!client) return s;
  const auto sel = client->selectedRange();
  auto marked = client->markedRange();
  auto length = client->textLength();
  // Either side can report a composition: the logic's own, or marked text in the client.
  s.composing = logic_->hasCompositionNow() || (marked && hasMarked(*marked));
  s.selEmpty = sel.location != platform::kNotFound && sel.length == 0;
  // Needs a known length of zero and an empty selection at 0; if the client can't tell its length,
  // the field is not called empty.
  if (length) s.reliableEmpty = *length == 0 && sel.location == 0 && s.selEmpty;
  if (sel.location != platform::kNotFound) s.caretUTF16 = sel.location;
  s.totalLengthUTF16 = length;
  s.bundleOK = client->bundleID() == support::kWeChatBundle && app_.state().frontmostIsWeChat();
  // The caret band decides, not the bundle alone: a write never starts in WeChat's search box.
  s.inInputBand = s.bundleOK && logic_->caretInInputBand(*client);
  return s;
}

std::optional<std::string> InputController::readOwnedPrefix(int64_t n) {
  if (!isPresentationOwner() || n <= 0) return std::nullopt;
  auto client = wrapper();
  if (!client) return std::nullopt;
  // Reads from the start of the field, not from the caret: n = 5 asks for location 0, length 5.
  return client->text({0, n});
}

bool InputController::insertAutoWriteText(const std::string& text) {
  if (!isPresentationOwner() || text.empty()) return false;
  auto client = wrapper();
  if (!client) return false;
  client->insertText(text);
  // Means the text was handed to the client, not that the client was seen to accept it.
  return true;
}

std::vector<std::string> InputController::menuItems() { return {"打开设置…", "", "刷新词库", "同步个人词库"}; }

void InputController::toast(const std::string& text) { app_.ui()->toast(text, std::nullopt, 3.0); }

void InputController::menuOpenSettings() {
  App* app = &app_;
  // Captures the App and not this controller, because the answer may come after the controller is
  // gone. Only a result of "started" counts as success.
  auto opener = [app](std::function<void(bool)> report) {
    app->hostLauncher().openSettings([app, report](HostLauncher::Result r) {
      app->log().line("host_settings result=" + std::string(HostLauncher::rawValue(r)));
      report(r == HostLauncher::Result::started);
    });
  };
  app_.settingsNavigation().open(opener, [app](bool ok) {
    if (!ok) app->ui()->toast("请在 Quornell 设置侧栏选择输入法；未打开时请检查主应用安装", std::nullopt, 3.0);
  });
}

void InputController::menuRedeploy() {
  App* app = &app_;
  // The toast reports admission only. The outcome comes later through the App's deployment
  // handler, which shows a message of its own on failure.
  app_.menuMaintenance("deploy", [app](bool ok) {
    app->ui()->toast(ok ? "正在刷新词库，完成后即可正常输入" : "输入法维护繁忙，请稍后重试", std::nullopt, 3.0);
  });
}

void InputController::menuSync() {
  App* app = &app_;
  // Takes the same admission path as a redeployment, so it too can be refused while other
  // maintenance runs.
  app_.menuMaintenance("sync", [app](bool ok) {
    app->ui()->toast(ok ? "已开始同步个人词库，请稍候" : "输入法维护繁忙或尚未就绪", std::nullopt, 3.0);
  });
}

}  // namespace quornell::im::app
