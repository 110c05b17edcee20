/*
 * Places, fills and draws the candidate panel and the notice panel, and routes pointer input to
 * the key logic that owns the candidates. A show loads the views, validates the caret, picks a
 * screen, measures, finds an origin, then sets frames, draws and orders the panel front; failing a
 * check on the caret, screen or space hides it. Input travels through the buttons and views into
 * callbacks that look up the current owner at that moment. Frames are y up while drawings are y
 * down, so positions are flipped on the way between them.
 */
#include "input-method/ui/candidate_window.h"

#include <algorithm>
#include <cmath>

#include "shared/localsocket/placement.h"

namespace quornell::im::ui {
namespace {

using localsocket::CaretPanelPlacement;
using render::Paint;
using render::SemanticColor;

constexpr const char* kExpandTitle = "更多候选 ⌄";
constexpr const char* kExpandHelp = "展开更多候选";
constexpr const char* kCollapseTitle = "收起 ⌃";
constexpr const char* kCollapseHelp = "收起候选，保留拼音";

localsocket::Rect toPlacement(const Rect& r) { return {r.x, r.y, r.width, r.height}; }

// Half-open on both axes: a point on the edge shared by two adjoining screens belongs to just one
// of them.
bool containsPoint(const Rect& r, double x, double y) {
  return x >= r.minX() && x < r.maxX() && y >= r.minY() && y < r.maxY();
}

platform::PanelConfig panelConfig(bool ignoresMouse) {
  platform::PanelConfig c;
  c.level = CandidateWindow::panelLevel;
  c.collectionBehavior = CandidateWindow::panelCollectionBehavior;
  c.floating = true;
  c.hasShadow = true;
  c.opaque = false;
  // An AppKit panel would otherwise vanish whenever its own application is not the active one.
  c.hidesOnDeactivate = false;
  c.becomesKeyOnlyIfNeeded = true;
  c.ignoresMouseEvents = ignoresMouse;
  c.releasedWhenClosed = false;
  return c;
}

// The panel's material behind its content, with rounded corners.
void background(DisplayList& out, double width, double height) {
  out.fill({0, 0, width, height}, Paint{SemanticColor::panelBackground}, 8);
}

// A frame in y-up panel coordinates as a flipped rectangle of a panel `height` high.
render::Rect flipped(const Rect& r, double height) { return {r.x, height - r.y - r.height, r.width, r.height}; }

render::Font toastFont() { return render::Font{CandidateWindow::toastFontSize, render::Weight::medium}; }

}  // namespace

std::string_view rawValue(DisplayResult result) {
  switch (result) {
    case DisplayResult::inactiveOwner: return "inactive_owner";
    case DisplayResult::invalidCaret: return "invalid_caret";
    case DisplayResult::noScreen: return "no_screen";
    case DisplayResult::noSpace: return "no_space";
    case DisplayResult::visible: return "visible";
    case DisplayResult::orderFailed: return "order_failed";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// ---- button ----

void CandidateActionButton::setTitle(std::string t, std::string help) {
  title = std::move(t);
  toolTip = help;
  accessibilityLabel = std::move(help);
}

void CandidateActionButton::click() const {
  if (enabled && perform) perform();
}

void CandidateActionButton::draw(DisplayList& out) const {
  out.fill({0, 0, frame.width, frame.height}, Paint{SemanticColor::controlBackground}, 4);
  AttributedText t;
  t.append(title, render::Font{fontSize}, Paint{enabled ? SemanticColor::label : SemanticColor::tertiaryLabel});
  const Size s = t.size();
  // Centred by the measured size; a title larger than the button starts at a negative offset and
  // is clipped to the button's area.
  out.text({(frame.width - s.width) / 2, (frame.height - s.height) / 2}, std::move(t),
           render::Rect{0, 0, frame.width, frame.height});
}

// ---- window ----

std::shared_ptr<CandidateWindow> CandidateWindow::make(platform::PanelBackend& panels, support::LogSink& log,
                                                       TimerStarter startTimer) {
  std::shared_ptr<CandidateWindow> w(new CandidateWindow(panels, log, std::move(startTimer)));
  // Wiring waits until the shared_ptr exists, because weak_from_this() yields an empty pointer
  // inside the constructor.
  w->wire();
  return w;
}

CandidateWindow::CandidateWindow(platform::PanelBackend& panels, support::LogSink& log, TimerStarter startTimer)
    : panels_(panels), log_(log), startTimer_(std::move(startTimer)) {
  panel_ = panels_.makePanel();
  panel_->configure(panelConfig(false));
  toastPanel_ = panels_.makePanel();
  toastPanel_->configure(panelConfig(true));
}

void CandidateWindow::wire() {
  std::weak_ptr<CandidateWindow> weak = weak_from_this();
  // Wraps a handler so that it runs only while both window and owner are alive. The locked
  // pointers keep both alive until the handler returns, even if it drops other references.
  // Capturing the window strongly would form a cycle, since the window holds these callbacks
  // itself.
  auto withOwner = [weak](auto fn) {
    return [weak, fn](auto... args) {
      auto self = weak.lock();
      if (!self) return;
      if (auto owner = self->currentOwner()) fn(*self, *owner, args...);
    };
  };
  previous_.perform = withOwner([](CandidateWindow&, logic::CandidateOwner& o) { o.scrollPage(true); });
  next_.perform = withOwner([](CandidateWindow&, logic::CandidateOwner& o) { o.scrollPage(false); });
  // showingGrid_ is read when the button is pressed, so one handler serves both expanding and
  // collapsing.
  expand_.perform = withOwner(
      [](CandidateWindow& w, logic::CandidateOwner& o) { o.setCandidatesExpanded(!w.showingGrid_); });
  line_.onClick = withOwner([](CandidateWindow&, logic::CandidateOwner& o, int i) { o.clickCandidate(i); });
  gridView_.onClick = withOwner([](CandidateWindow&, logic::CandidateOwner& o, int i) { o.clickGridCandidate(i); });
  auto scroll = withOwner([](CandidateWindow&, logic::CandidateOwner& o, bool up) { o.scrollPage(up); });
  line_.onScroll = scroll;
  gridView_.onScroll = scroll;
}

// Only stores the size; the panel's own size follows when the next show lays out the content.
void CandidateWindow::setFontSize(double size) {
  fontSize_ = size;
  line_.fontSize = size;
  gridView_.fontSize = size;
}

void CandidateWindow::activate(logic::CandidateOwner* owner) {
  // Activating the owner that is already active leaves its panel up. Any other value, null
  // included, hides the panel first.
  if (auto active = activeOwner_.lock(); active && active.get() == owner) return;
  hide();
  activeOwner_ = owner ? owner->candidateOwnerHandle() : std::weak_ptr<logic::CandidateOwner>();
}

void CandidateWindow::hide(logic::CandidateOwner* owner) {
  // Only the active owner can hide this way, so a late call from a former one does not take down
  // its successor's candidates.
  if (auto active = activeOwner_.lock(); active && active.get() == owner) hide();
}

// Dropping owner_ disconnects buttons and views, while activeOwner_ stays and lets the same owner
// show again. lastDisplayResult_ also stays, so a hide between two visible shows adds no log line.
void CandidateWindow::hide() {
  panel_->orderOut();
  line_.items.clear();
  gridView_.grid.reset();
  gridView_.labels.clear();
  owner_.reset();
  drawing_.clear();
}

void CandidateWindow::report(DisplayResult result, size_t count) {
  // Compares the outcome alone: visible with 5 candidates and then visible with 3 logs one line.
  if (lastDisplayResult_ == result) return;
  lastDisplayResult_ = result;
  log_.line("cand_panel reason=" + std::string(rawValue(result)) + " count=" + std::to_string(count));
}

std::optional<platform::PanelScreen> CandidateWindow::screenFor(const Rect& caret) {
  const Rect c = caret.standardized();
  // The midpoint decides, so a caret reaching across two screens still selects one. Outside all
  // screens the main screen is used.
  const double mx = c.x + c.width / 2, my = c.y + c.height / 2;
  for (const auto& s : panels_.screens())
    if (containsPoint(s.frame, mx, my)) return s;
  return panels_.mainScreen();
}

void CandidateWindow::show(const logic::RimeSnapshot& snap, const std::optional<logic::CandidateGrid>& grid,
                           const Rect& caret, logic::CandidateOwner* caller) {
  const size_t count = snap.candidates.size();
  auto active = activeOwner_.lock();
  // Checked before anything is changed, so a call from an inactive owner leaves the panel and its
  // content as they are. The later failures hide it instead.
  if (!active || active.get() != caller) return report(DisplayResult::inactiveOwner, count);
  owner_ = active;

  gridView_.grid = grid;
  gridView_.labels = snap.labels;
  gridView_.highlighted = snap.highlighted;
  line_.items.clear();
  for (size_t i = 0; i < snap.candidates.size(); ++i) {
    const auto& c = snap.candidates[i];
    // There may be fewer labels than candidates; the rest get an empty label and are drawn without
    // a dot.
    line_.items.push_back({i < snap.labels.size() ? snap.labels[i] : std::string(), c.text, c.comment});
  }
  line_.highlighted = snap.highlighted;
  previous_.enabled = snap.pageNo > 0;
  next_.enabled = !snap.isLastPage;
  showingGrid_ = grid.has_value();
  if (showingGrid_) {
    expand_.setTitle(kCollapseTitle, kCollapseHelp);
  } else {
    expand_.setTitle(kExpandTitle, kExpandHelp);
  }

  if (!CaretPanelPlacement::validCaret(toPlacement(caret))) {
    report(DisplayResult::invalidCaret, count);
    return hide();
  }
  auto screen = screenFor(caret);
  if (!screen) {
    report(DisplayResult::noScreen, count);
    return hide();
  }
  const Rect& v = screen->visible;
  // The limits must be set before measuring, since layoutSize clamps or divides by them.
  line_.maxWidth = v.width;
  gridView_.maxWidth = v.width;
  // For the grid this call also stores the cell sizes that drawPanel relies on below.
  const Size content = showingGrid_ ? gridView_.layoutSize() : line_.layoutSize();
  // The screen limit is applied last and wins over minWidth: content 120 wide gives 190, but only
  // 150 on a visible area of 150.
  const double w = std::min(std::max(content.width, minWidth), v.width);
  const double h = content.height + controlsHeight;
  auto origin = CaretPanelPlacement::origin({w, h}, toPlacement(caret), toPlacement(v));
  if (!origin) {
    report(DisplayResult::noSpace, count);
    return hide();
  }
  panel_->setFrame({origin->x, origin->y, w, h});
  // The content sits above the control row. In that row the buttons run from y 2 to 23 of 25, and
  // at the minimum width the expand button spans 80 to 184, clear of the next button ending at 64.
  contentFrame_ = {0, controlsHeight, w, content.height};
  previous_.frame = {6, 2, 28, 21};
  next_.frame = {36, 2, 28, 21};
  expand_.frame = {w - 110, 2, 104, 21};
  // Must follow the frame assignments, which drawPanel reads. Drawing also rebuilds the views'
  // click cells.
  drawing_ = drawPanel();
  panel_->orderFront();
  report(panel_->isVisible() ? DisplayResult::visible : DisplayResult::orderFailed, count);
}

DisplayList CandidateWindow::drawPanel() {
  DisplayList out;
  const Rect frame = panel_->frame();
  background(out, frame.width, frame.height);
  DisplayList view;
  const Size bounds{contentFrame_.width, contentFrame_.height};
  if (showingGrid_) {
    gridView_.draw(view, bounds);
  } else {
    line_.draw(view, bounds);
  }
  // With a panel 51 high and content 26 high at y 25, the flipped y is 51 - 25 - 26 = 0, the top
  // edge; the buttons land at 51 - 2 - 21 = 28.
  const render::Rect at = flipped(contentFrame_, frame.height);
  out.append(view, {at.x, at.y});
  for (const auto* b : {&previous_, &next_, &expand_}) {
    DisplayList button;
    b->draw(button);
    const render::Rect bf = flipped(b->frame, frame.height);
    out.append(button, {bf.x, bf.y});
  }
  return out;
}

bool CandidateWindow::click(double x, double y) {
  if (!panel_->isVisible()) return false;
  const Rect frame = panel_->frame();
  const double lx = x - frame.x, ly = y - frame.y;
  if (lx < 0 || ly < 0 || lx >= frame.width || ly >= frame.height) return false;
  for (const auto* b : {&previous_, &next_, &expand_}) {
    if (containsPoint(b->frame, lx, ly)) {
      // A disabled button does nothing but still consumes the click.
      b->click();
      return true;
    }
  }
  if (containsPoint(contentFrame_, lx, ly)) {
    // Turns the y-up panel point into the view's top-left coordinates: with content from 25 to 51,
    // a y of 46 becomes 5.
    const Point at{lx - contentFrame_.x, contentFrame_.maxY() - ly};
    if (showingGrid_) {
      gridView_.mouseDown(at);
    } else {
      line_.mouseDown(at);
    }
  }
  return true;
}

void CandidateWindow::scroll(const ScrollEvent& event) {
  if (showingGrid_) {
    gridView_.scrollWheel(event);
  } else {
    line_.scrollWheel(event);
  }
}

// Goes through the same click as the mouse, so true means the name was known, not that the button
// acted.
bool CandidateWindow::press(std::string_view name) {
  if (name == "previous") {
    previous_.click();
  } else if (name == "next") {
    next_.click();
  } else if (name == "expand") {
    expand_.click();
  } else {
    return false;
  }
  return true;
}

void CandidateWindow::toast(const std::string& text, std::optional<Rect> caret, double seconds) {
  const Size label{std::ceil(render::textWidth(text, toastFont())), std::ceil(toastFont().lineHeight())};
  const double w = std::max(label.width + 24, 36.0), h = label.height + 14;
  std::optional<platform::PanelScreen> screen;
  // A missing or zero caret, or one whose midpoint is on no screen, leaves screen empty, and the
  // notice is centred on the main screen.
  if (caret && !caret->is_zero()) {
    const Rect c = caret->standardized();
    const double mx = c.x + c.width / 2, my = c.y + c.height / 2;
    for (const auto& s : panels_.screens()) {
      if (containsPoint(s.frame, mx, my)) {
        screen = s;
        break;
      }
    }
  }
  Rect frame;
  if (!screen) {
    auto main = panels_.mainScreen();
    if (!main) return;
    const Rect& v = main->visible;
    frame = {v.x + (v.width - w) / 2, v.y + (v.height - h) / 2, w, h};
  } else {
    const Rect& v = screen->visible;
    auto origin = CaretPanelPlacement::origin({w, h}, toPlacement(*caret), toPlacement(v));
    // Without room beside the caret the notice goes to the lower left corner of the visible area.
    frame = origin ? Rect{origin->x, origin->y, w, h} : Rect{v.minX(), v.minY(), w, h};
  }
  // The label takes the text only once the notice has a place, so a dropped notice leaves a shown one as
  // it is.
  toastText_ = text;
  toastPanel_->setFrame(frame);
  toastLabelFrame_ = {0, (h - label.height) / 2, w, label.height};
  toastPanel_->orderFront();
  // Stopped before it is replaced, so the earlier notice's timer cannot hide the new one too soon.
  if (toastTimer_) toastTimer_->stop();
  std::weak_ptr<CandidateWindow> weak = weak_from_this();
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  // The window holds the timer, so the callback takes a weak pointer to avoid a cycle.
  toastTimer_ = startTimer_(duration, [weak] {
    if (auto self = weak.lock()) self->hideToast();
  });
}

// Runs from the timer's own callback and leaves toastTimer_ in place for the next toast to stop
// and replace.
void CandidateWindow::hideToast() {
  toastPanel_->orderOut();
  toastText_.clear();
}

DisplayList CandidateWindow::drawToast() const {
  DisplayList out;
  const Rect frame = toastPanel_->frame();
  background(out, frame.width, frame.height);
  AttributedText t;
  t.append(toastText_, toastFont(), Paint{SemanticColor::label});
  // The label frame leaves 7 above and below the text, so flipping it gives a y of 7 again.
  const render::Rect at = flipped(toastLabelFrame_, frame.height);
  out.text({at.x + (at.width - t.size().width) / 2, at.y}, std::move(t), at);
  return out;
}

}  // namespace quornell::im::ui
