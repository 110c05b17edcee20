// The settings app's desktop: every facility of the window system the app uses, behind one interface.
//
// The logic above it (start-up, tray controller, services) talks only to a Desktop, so tests can run it
// with the recording desktop, which keeps the window and tray state in memory and records the calls that
// would reach other programs (addresses, folders, terminal, folder chooser).
//
// Thread safety: every call may come from any thread. A desktop that drives a real window system applies
// window and tray changes on its interface thread and waits for the answer where there is one
// (chooseFolder, snapshot, pageText).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/error.h"

namespace quornell::uiplatform {

// One item of the tray menu. A separator has no text.
struct TrayItem {
  std::string text;
  bool enabled = false;
  bool separator = false;
  bool operator==(const TrayItem&) const = default;
};

// What the tray shows: the tooltip, the menu from top to bottom and the icon as PNG bytes (set only when
// `iconChanged`; the desktop keeps the last icon otherwise).
struct TrayView {
  std::string tooltip;
  std::vector<TrayItem> items;
  bool iconChanged = false;
  std::string iconPng;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;        // the size at start, in points
  int minWidth = 0, minHeight = 0;  // the smallest size
  std::string url;                  // the start page
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Opens an address (web, mail draft, settings pane) with the system's default handler.
  virtual base::Status openAddress(const std::string& address) = 0;
  // Opens a folder in the file manager.
  virtual base::Status openFolder(const std::string& path) = 0;
  // Runs `command` through `sh -c` in a new terminal window and waits for the terminal program to return.
  // `output` receives the terminal program's combined output.
  virtual base::Status openTerminal(const std::string& command, std::string* output) = 0;
  // Asks the user for one folder (new folders may be created there); empty when the user cancels.
  virtual base::Result<std::string> chooseFolder(const std::string& title) = 0;

  // The one window. `onClose` is asked when the user closes it: true lets it close (and the app quits),
  // false keeps it (the handler hides it).
  virtual base::Status createWindow(const WindowOptions& options, std::function<bool()> onClose) = 0;
  // Shows the window, restores it when minimised and focuses it.
  virtual void showWindow() = 0;
  virtual void hideWindow() = 0;
  virtual bool windowVisible() const = 0;
  // Closes the window as the user would (the close handler decides).
  virtual void closeWindow() = 0;
  // A PNG of the window's web view.
  virtual base::Result<std::string> snapshot() = 0;
  // The text the window's web view shows (its page body's rendered text), for tests that wait on it.
  virtual base::Result<std::string> pageText() = 0;

  // The tray item, created at the first call. `onItem` gets the text of a clicked menu item; a click on
  // the icon itself arrives as `onActivate`.
  virtual void setTray(const TrayView& view, std::function<void(const std::string&)> onItem,
                       std::function<void()> onActivate) = 0;

  // Runs the event loop until quit(); an error when it cannot run.
  virtual base::Status run() = 0;
  virtual void quit() = 0;
};

// The desktop of this machine: a GTK window with a web view, an indicator in the tray, `xdg-open`,
// `x-terminal-emulator` and the GTK folder chooser. Fails when no display can be opened.
base::Result<std::unique_ptr<Desktop>> openSystemDesktop();

// A desktop without a window system: the window and the tray exist only as state, run() waits for
// quit(). For tests and for running without a display.
std::unique_ptr<Desktop> newHeadlessDesktop();

// Forwards the window, tray and loop to `inner` and records, instead of running, the calls that reach
// other programs; the folder chooser answers from a queue of prepared answers (a cancel when none is left).
class RecordingDesktop : public Desktop {
 public:
  explicit RecordingDesktop(std::unique_ptr<Desktop> inner) : inner_(std::move(inner)) {}

  struct Call {
    std::string kind;               // "open-address", "open-folder", "terminal", "chooser"
    std::vector<std::string> args;  // the address; the folder; the terminal's argument list; the title
  };
  std::vector<Call> calls() const;
  // The next answers of chooseFolder, in order; nullopt is a cancel.
  void queueChooserAnswers(std::vector<std::optional<std::string>> answers);

  base::Status openAddress(const std::string& address) override;
  base::Status openFolder(const std::string& path) override;
  base::Status openTerminal(const std::string& command, std::string* output) override;
  base::Result<std::string> chooseFolder(const std::string& title) override;

  base::Status createWindow(const WindowOptions& options, std::function<bool()> onClose) override {
    return inner_->createWindow(options, std::move(onClose));
  }
  void showWindow() override { inner_->showWindow(); }
  void hideWindow() override { inner_->hideWindow(); }
  bool windowVisible() const override { return inner_->windowVisible(); }
  void closeWindow() override { inner_->closeWindow(); }
  base::Result<std::string> snapshot() override { return inner_->snapshot(); }
  base::Result<std::string> pageText() override { return inner_->pageText(); }
  void setTray(const TrayView& view, std::function<void(const std::string&)> onItem,
               std::function<void()> onActivate) override {
    inner_->setTray(view, std::move(onItem), std::move(onActivate));
  }
  base::Status run() override { return inner_->run(); }
  void quit() override { inner_->quit(); }

 private:
  std::unique_ptr<Desktop> inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::optional<std::string>> answers_;
  size_t nextAnswer_ = 0;
};

// The argument list the system desktop starts the terminal with for `command`.
std::vector<std::string> terminalArgv(const std::string& command);

}  // namespace quornell::uiplatform
