// The input controller: one per client connection of the input method framework.
//
// Thin: it owns one InputLogic that decides every key, turns the framework's calls into calls on it,
// runs the caret-following timers while it is the presentation owner, offers the input menu, and answers
// the auto-write probes for its text field. Main thread only; scheduled tasks hold it weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "input-method/app/app.h"
#include "input-method/link/auto_write.h"
#include "input-method/platform/text_input_client.h"
#include "input-method/rime/keys.h"

namespace quornell::im::app {

using link::AutoWriteClientState;

// One key event as the framework delivers it.
struct KeyEvent {
  enum class Type { keyDown, flagsChanged, other };
  Type type = Type::keyDown;
  uint16_t keyCode = 0;
  uint64_t flags = 0;
  std::optional<std::string> charactersIgnoringModifiers;
  bool isARepeat = false;
};

class InputController : public link::AutoWriteTarget, public std::enable_shared_from_this<InputController> {
 public:
  static constexpr double presentationInterval = 0.1;
  static constexpr double playbackIntervalMs = 30;

  static std::shared_ptr<InputController> make(App& app, std::shared_ptr<platform::TextInputClient> client);
  ~InputController() override;

  void activateServer();
  void deactivateServer();
  void commitComposition();
  // True when the event was consumed.
  bool handle(const std::optional<KeyEvent>& event);

  void startPresentationUpdates(bool refreshImmediately);
  void stopPresentationUpdates();

  AutoWriteClientState autoWriteClientState() override;
  std::optional<std::string> readOwnedPrefix(int64_t lengthUTF16) override;
  bool insertAutoWriteText(const std::string& text) override;

  // The input menu: titles in order ("" for the separator).
  static std::vector<std::string> menuItems();
  void menuOpenSettings();
  void menuRedeploy();
  void menuSync();

  logic::InputLogic& logic() { return *logic_; }
  uint64_t autoWriteEditRevision() const { return editRevision_; }
  const std::string& autoWriteContextId() const { return contextId_; }
  bool isPresentationOwner() const { return app_.presentationOwner() == this; }
  bool timersRunning() const { return presentationTimer_ != nullptr; }

 private:
  InputController(App& app, std::shared_ptr<platform::TextInputClient> client);
  std::shared_ptr<textclient::TextClient> wrapper();
  void toast(const std::string& text);

  App& app_;
  std::shared_ptr<platform::TextInputClient> client_;
  std::shared_ptr<logic::InputLogic> logic_;
  std::unique_ptr<base::Timer> presentationTimer_;
  std::unique_ptr<base::Timer> playbackTimer_;
  std::vector<std::unique_ptr<base::Timer>> later_;
  std::string contextId_;
  uint64_t editRevision_ = 0;
};

}  // namespace quornell::im::app
