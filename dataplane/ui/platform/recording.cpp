/*
 * Provides desktops that need no display, along with the terminal command line that the GTK
 * desktop also uses. The recording one logs calls under a mutex instead of acting on them, and
 * takes its folder choices from a queue filled beforehand. The headless one refuses to open things
 * but keeps the life cycle of a window: run() blocks until quit(), which closeWindow() calls when
 * the close handler agrees.
 */
#include <condition_variable>

#include "dataplane/ui/platform/desktop.h"

namespace quornell::uiplatform {

// The command stays one argument for sh to parse, so "cd /tmp; ls" keeps its space and semicolon
// with no quoting here.
std::vector<std::string> terminalArgv(const std::string& command) {
  return {"x-terminal-emulator", "-e", "sh", "-c", command};
}

// Returns a copy made under the lock, so the caller can go through it while other threads add
// calls.
std::vector<RecordingDesktop::Call> RecordingDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingDesktop::queueChooserAnswers(std::vector<std::optional<std::string>> answers) {
  std::lock_guard lock(mu_);
  // Drops the answers already given and keeps the rest ahead of the new ones: with three queued,
  // two used and one added, the next two choices get the third and then the new one.
  answers_.erase(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(nextAnswer_));
  nextAnswer_ = 0;
  for (auto& a : answers) answers_.push_back(std::move(a));
}

base::Status RecordingDesktop::openAddress(const std::string& address) {
  std::lock_guard lock(mu_);
  calls_.push_back({"open-address", {address}});
  return base::ok();
}

base::Status RecordingDesktop::openFolder(const std::string& path) {
  std::lock_guard lock(mu_);
  calls_.push_back({"open-folder", {path}});
  return base::ok();
}

base::Status RecordingDesktop::openTerminal(const std::string& command, std::string* output) {
  if (output) output->clear();
  std::lock_guard lock(mu_);
  // Records the full argument list, not just the command, so the way it is wrapped can be checked
  // too.
  calls_.push_back({"terminal", terminalArgv(command)});
  return base::ok();
}

base::Result<std::string> RecordingDesktop::chooseFolder(const std::string& title) {
  std::lock_guard lock(mu_);
  calls_.push_back({"chooser", {title}});
  // An exhausted queue and a queued nullopt both give an empty string, the same answer as a
  // cancelled dialog.
  if (nextAnswer_ >= answers_.size()) return std::string();
  std::optional<std::string> answer = answers_[nextAnswer_++];
  return answer.value_or(std::string());
}

namespace {

class HeadlessDesktop final : public Desktop {
 public:
  base::Status openAddress(const std::string&) override { return base::fail("no desktop to open an address"); }
  base::Status openFolder(const std::string&) override { return base::fail("no desktop to open a folder"); }
  base::Status openTerminal(const std::string&, std::string*) override {
    return base::fail("no desktop to open a terminal");
  }
  base::Result<std::string> chooseFolder(const std::string&) override { return std::string(); }

  base::Status createWindow(const WindowOptions&, std::function<bool()> onClose) override {
    std::lock_guard lock(mu_);
    onClose_ = std::move(onClose);
    return base::ok();
  }
  void showWindow() override {
    std::lock_guard lock(mu_);
    visible_ = true;
  }
  void hideWindow() override {
    std::lock_guard lock(mu_);
    visible_ = false;
  }
  bool windowVisible() const override {
    std::lock_guard lock(mu_);
    return visible_;
  }
  // The handler is copied and called without the lock, since it may call hideWindow() or quit(),
  // which take the same non-recursive mutex. When it returns false, run() goes on.
  void closeWindow() override {
    std::function<bool()> onClose;
    {
      std::lock_guard lock(mu_);
      onClose = onClose_;
    }
    if (!onClose || onClose()) {
      hideWindow();
      quit();
    }
  }
  base::Result<std::string> snapshot() override { return base::fail("no window to take a snapshot of"); }
  base::Result<std::string> pageText() override { return base::fail("no window to read the page of"); }
  // The handlers are dropped, so no tray item ever calls back.
  void setTray(const TrayView&, std::function<void(const std::string&)>, std::function<void()>) override {}

  base::Status run() override {
    std::unique_lock lock(mu_);
    // Testing quit_ covers wakeups without a cause and a quit() that came before run(). The flag
    // is never reset, so a later run() returns at once.
    cv_.wait(lock, [&] { return quit_; });
    return base::ok();
  }
  void quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::function<bool()> onClose_;
  // Counts as visible from the start, even before createWindow.
  bool visible_ = true;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Desktop> newHeadlessDesktop() { return std::make_unique<HeadlessDesktop>(); }

}  // namespace quornell::uiplatform
