// HintController: the one floating panel the screen helper shows beside WeChat.
//
// The assistant drives it through the helper with "hint.show", "hint.position" and "hint.hide". It shows
// either one line of text (a notice, progress, advice, ready line, outcome) or a scrollable draft list with
// dismiss and paging links. While content is held a 0.25 s refresh keeps the panel at the caret (or at the
// WeChat window), suspends it while it cannot be shown, and forgets the content when WeChat leaves the
// front or another WeChat window comes to the front; a notice expires after 3 s. Content belongs to the
// window it first appeared on.
//
// In synthetic mode (the rendering self-check) there is no refresh timer and the panel is never put on
// screen; the notice expiry is still scheduled.
//
// Main thread (the loop thread) only. The timer, the expiry and the text view's actions end with the
// controller.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "screen-helper/hint/draft_list.h"
#include "screen-helper/hint/geometry.h"
#include "screen-helper/hint/hint_panel.h"
#include "screen-helper/hint/model.h"
#include "screen-helper/platform/panel.h"
#include "shared/base/loop.h"

namespace quornell::screen::hint {

inline constexpr std::chrono::milliseconds kRefreshInterval{250};
inline constexpr std::chrono::milliseconds kNoticeExpiry{3000};

class HintController : public HintPanel {
 public:
  using Environment = std::function<std::optional<HintEnvironment>(bool followsCaret)>;

  HintController(base::Loop& loop, Environment environment, bool synthetic = false);
  ~HintController() override;
  HintController(const HintController&) = delete;
  HintController& operator=(const HintController&) = delete;

  // HintPanel.
  void hide() override;
  void resetPresentation() override { presentation_ = {}; }
  uint64_t presentationEpoch() const override { return presentation_.epoch; }
  void advance(uint64_t epoch) override;
  void updatePosition(const base::Json& message) override;
  void receiveShow(const base::Json& message, uint64_t epoch) override;

  // hide, then the presentation back to its initial value.
  void disconnected();
  // Lays the content out and places it now.
  void refresh();
  void showDrafts(const DraftList& list);

  // A click at `point` in the panel's content, origin at its top left, y downwards; reaches the draft
  // list's text view when it is shown there.
  void click(platform::Point point);
  // Scrolls the draft list to `y`.
  void scrollTo(double y);

  // The pending notice expiry: an id that changes with every new expiry, none when none is pending.
  std::optional<uint64_t> pendingExpiry() const;
  // Runs the pending expiry at once (as the main queue would); false when none is pending.
  bool runExpiryNow();

  void setEnvironment(Environment environment) { environment_ = std::move(environment); }
  void setCalendar(Calendar calendar) { calendar_ = std::move(calendar); }

  // What the panel shows, for the self-checks and the control socket.
  const HintPresentation& presentation() const { return presentation_; }
  bool presented() const { return presented_; }
  std::optional<uint32_t> windowID() const { return windowID_; }
  const std::optional<platform::AttributedText>& draftText() const { return draftText_; }
  bool hasDismissTargets() const { return hasDismissTargets_; }
  platform::Rect lastLayout() const { return lastLayout_; }
  const platform::Panel* panel() const { return panel_.get(); }
  const platform::Label* label() const { return label_.get(); }
  const platform::ScrollView* scroll() const { return scroll_.get(); }
  const DismissableDraftTextView* textView() const { return textView_.get(); }
  bool timerRunning() const { return timer_ != nullptr; }
  double fontSize() const { return kFontSize; }

 private:
  static constexpr double kFontSize = 14;
  struct Expiry {
    uint64_t id = 0;
    std::unique_ptr<base::Timer> timer;
  };

  void ensure();
  void present();
  void suspend();
  bool layoutDrafts(const HintEnvironment& env, const std::optional<HintGeometry>& geometry, double winBottom,
                    bool standalone);
  bool layoutPlain(const HintEnvironment& env, const std::optional<HintGeometry>& geometry, double winBottom,
                   bool standalone);
  double naturalWidth();
  double wrappedHeight(double width);

  base::Loop& loop_;
  Environment environment_;
  const bool synthetic_;
  Calendar calendar_ = localCalendar();
  std::unique_ptr<platform::Panel> panel_;
  std::unique_ptr<platform::Label> label_;
  std::unique_ptr<platform::ScrollView> scroll_;
  std::unique_ptr<DismissableDraftTextView> textView_;
  std::unique_ptr<base::Timer> timer_;
  std::optional<Expiry> autoHide_;
  uint64_t expiries_ = 0;
  HintPresentation presentation_;
  bool presented_ = false;
  std::optional<uint32_t> windowID_;
  std::optional<platform::AttributedText> draftText_;
  bool hasDismissTargets_ = false;
  platform::Rect lastLayout_{};
  // Measurements of draftText_ (cleared with it): the natural width and the heights at widths.
  std::optional<double> natural_;
  std::vector<std::pair<double, double>> wrapped_;
};

}  // namespace quornell::screen::hint
