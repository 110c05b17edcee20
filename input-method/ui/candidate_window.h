// The candidate window: the one floating panel of the process that shows Rime's candidates beside the
// caret, in one line or as a grid of several pages, over a row of controls (previous page, next page,
// expand or collapse); and a second panel for short notices.
//
// It is the CandidateUI of every input controller. At any moment it belongs to at most one key logic
// (`owner`, whose candidates are shown and which receives clicks, button presses and scroll steps), and
// only the active owner (set by activate, kept across hide) may show candidates. Owners are held weakly;
// the buttons and views hold the window weakly. Each show ends in one outcome, logged as
// "cand_panel reason=<outcome> count=<candidates>" only when it differs from the previous one. A notice
// stays up for its duration; a newer notice replaces it and restarts the time.
//
// Pointer input arrives as the window system would deliver it: click() with a point in screen
// coordinates, scroll() for the view under the pointer, press() for a button by name. Main thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input-method/logic/candidate_ui.h"
#include "input-method/platform/panel.h"
#include "input-method/support/log.h"
#include "input-method/ui/candidate_views.h"
#include "shared/base/clock.h"

namespace quornell::im::ui {

using platform::Rect;

enum class DisplayResult { inactiveOwner, invalidCaret, noScreen, noSpace, visible, orderFailed };
std::string_view rawValue(DisplayResult result);

// A small push button of the control row; frames are in the panel's coordinates (y up).
class CandidateActionButton {
 public:
  static constexpr double fontSize = 12;
  CandidateActionButton(std::string title, std::string help) { setTitle(std::move(title), std::move(help)); }
  void setTitle(std::string title, std::string help);
  // Calls perform when the button is enabled.
  void click() const;
  // The button in flipped coordinates of its own frame size.
  void draw(DisplayList& out) const;

  std::string title, toolTip, accessibilityLabel;
  bool enabled = true;
  Rect frame;
  std::function<void()> perform;
};

class CandidateWindow : public logic::CandidateUI, public std::enable_shared_from_this<CandidateWindow> {
 public:
  using TimerStarter = std::function<std::unique_ptr<base::Timer>(std::chrono::nanoseconds, std::function<void()>)>;

  static constexpr double minWidth = 190;
  static constexpr double controlsHeight = 25;
  static constexpr int panelLevel = 101;  // the pop-up menu level
  static constexpr uint64_t panelCollectionBehavior = 321;
  static constexpr double toastFontSize = 18;

  // Both panels come from `panels`, which must outlive the window; `startTimer` runs the notice timer.
  static std::shared_ptr<CandidateWindow> make(platform::PanelBackend& panels, support::LogSink& log,
                                               TimerStarter startTimer);

  // CandidateUI.
  void show(const logic::RimeSnapshot& snap, const std::optional<logic::CandidateGrid>& grid, const Rect& caret,
            logic::CandidateOwner* caller) override;
  void hide() override;
  void activate(logic::CandidateOwner* owner) override;
  void hide(logic::CandidateOwner* owner) override;
  void toast(const std::string& text, std::optional<Rect> caret, double seconds) override;

  void setFontSize(double size);
  double fontSize() const { return fontSize_; }

  // A mouse-down at a screen point; true when it fell on the visible candidate panel.
  bool click(double x, double y);
  // A scroll gesture over the view that is shown.
  void scroll(const ScrollEvent& event);
  // A press of "previous", "next" or "expand"; false for another name.
  bool press(std::string_view name);

  // Drawings in flipped panel coordinates (origin at the panel's top-left corner).
  DisplayList drawPanel();
  DisplayList drawToast() const;

  const platform::Panel& panel() const { return *panel_; }
  const platform::Panel& toastPanel() const { return *toastPanel_; }
  const CandidateLineView& line() const { return line_; }
  const CandidateGridView& gridView() const { return gridView_; }
  const CandidateActionButton& previous() const { return previous_; }
  const CandidateActionButton& next() const { return next_; }
  const CandidateActionButton& expand() const { return expand_; }
  bool showingGrid() const { return showingGrid_; }
  // The frame of the view that is shown, in the panel's coordinates (y up).
  Rect contentFrame() const { return contentFrame_; }
  const std::string& toastText() const { return toastText_; }
  Rect toastLabelFrame() const { return toastLabelFrame_; }
  std::optional<DisplayResult> lastDisplayResult() const { return lastDisplayResult_; }
  const DisplayList& lastDrawing() const { return drawing_; }
  bool hasOwner() const { return !owner_.expired(); }

 private:
  CandidateWindow(platform::PanelBackend& panels, support::LogSink& log, TimerStarter startTimer);
  void wire();
  void report(DisplayResult result, size_t count);
  std::optional<platform::PanelScreen> screenFor(const Rect& caret);
  std::shared_ptr<logic::CandidateOwner> currentOwner() const { return owner_.lock(); }
  void hideToast();

  platform::PanelBackend& panels_;
  support::LogSink& log_;
  TimerStarter startTimer_;
  std::shared_ptr<platform::Panel> panel_;
  CandidateLineView line_;
  CandidateGridView gridView_;
  CandidateActionButton previous_{"‹", "上一页"};
  CandidateActionButton next_{"›", "下一页"};
  CandidateActionButton expand_{"更多候选 ⌄", "展开更多候选"};
  bool showingGrid_ = false;
  Rect contentFrame_;
  std::shared_ptr<platform::Panel> toastPanel_;
  std::string toastText_;
  Rect toastLabelFrame_;
  std::unique_ptr<base::Timer> toastTimer_;
  std::weak_ptr<logic::CandidateOwner> owner_;
  std::weak_ptr<logic::CandidateOwner> activeOwner_;
  std::optional<DisplayResult> lastDisplayResult_;
  double fontSize_ = 16;
  DisplayList drawing_;
};

}  // namespace quornell::im::ui
