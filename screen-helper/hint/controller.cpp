/*
 * Turns show and position messages into a placed floating panel. A show message that presentation_
 * accepts loads either the label or the draft text; present then picks the view and starts the
 * timers, and refresh does the placing, again on each tick and accepted position update. suspend
 * takes the panel off screen but keeps the content for a later refresh, while hide forgets it. The
 * views are made on first use and kept for later content.
 */
#include "screen-helper/hint/controller.h"

#include <algorithm>
#include <cmath>

namespace quornell::screen::hint {

namespace {

using platform::Rect;

// An empty list fails too, so a "drafts" message without items is shown as plain text.
bool isStringList(const base::Json* v) {
  if (v == nullptr || !v->is_array() || v->empty()) return false;
  return std::all_of(v->begin(), v->end(), [](const base::Json& s) { return s.is_string(); });
}

std::optional<std::string> stringMember(const base::Json& m, const char* key) {
  const auto* v = base::find_member(m, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Gives a page of at least 1 whatever the message holds: 2.7 becomes 2, -3 becomes 1, a string or
// a missing member gives 1, and an unsigned value above INT64_MAX is held at INT64_MAX.
int64_t pageOf(const base::Json& m) {
  const auto* v = base::find_member(m, "page");
  if (v == nullptr || !v->is_number()) return 1;
  int64_t page = 1;
  if (v->is_number_unsigned()) {
    page = v->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    page = v->get<int64_t>();
  } else {
    double d = v->get<double>();
    // The bounds lie just inside the int64 range, because converting a double outside it is
    // undefined.
    page = std::isfinite(d) && d < 9.2e18 && d > -9.2e18 ? int64_t(d) : 1;
  }
  return std::max<int64_t>(page, 1);
}

// Only a JSON true counts; 1 or "true" gives false.
bool isTrue(const base::Json& m, const char* key) {
  const auto* v = base::find_member(m, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

HintController::HintController(base::Loop& loop, Environment environment, bool synthetic)
    : loop_(loop), environment_(std::move(environment)), synthetic_(synthetic) {}

// The callbacks use members declared after the timers, which would be destroyed before them, so
// the timers end first.
HintController::~HintController() {
  timer_.reset();
  autoHide_.reset();
}

void HintController::ensure() {
  if (panel_) return;
  platform::PanelStyle style;
  style.blendsWithinWindow = synthetic_;
  panel_ = std::make_unique<platform::Panel>(Rect{0, 0, 420, 30}, style);
  panel_->ignoresMouseEvents = true;
  label_ = std::make_unique<platform::Label>();
  label_->fontSize = kFontSize;
  scroll_ = std::make_unique<platform::ScrollView>();
  textView_ = std::make_unique<DismissableDraftTextView>();
  scroll_->document = textView_.get();
  scroll_->hidden = true;
  // The epoch is read when the link is used, not when the view is made, so one view serves all
  // later content.
  textView_->onDismissDraft = [this](uint64_t id) {
    if (onDismissDraft) onDismissDraft(presentation_.epoch, id);
  };
  textView_->onPage = [this](int64_t delta) {
    if (onPage) onPage(presentation_.epoch, delta);
  };
}

// The position is decoded before presentation_ is touched, so a malformed message leaves the
// current content as it was. A notice skips that decoding even if it carries position fields.
void HintController::receiveShow(const base::Json& m, uint64_t epoch) {
  const bool notice = stringMember(m, "kind") == "notice";
  std::optional<HintPosition> position;
  if (!notice && (base::find_member(m, "seq") != nullptr || base::find_member(m, "visible") != nullptr)) {
    position = decodePosition(m);
    if (!position) return;  // malformed position fields drop the message whole
  }
  auto legacyAnchor = decodeAnchor(base::find_member(m, "anchor"));
  if (!presentation_.show(epoch, notice, position, legacyAnchor)) return;
  const auto* items = base::find_member(m, "items");
  if (stringMember(m, "kind") == "drafts" && isStringList(items)) {
    DraftList list;
    list.header = stringMember(m, "text");
    for (const auto& s : *items) list.items.push_back(s.get<std::string>());
    list.meta = decodeDraftItems(base::find_member(m, "draft_items"));
    list.page = pageOf(m);
    list.hasPrev = isTrue(m, "has_prev");
    list.hasNext = isTrue(m, "has_next");
    return showDrafts(list);
  }
  ensure();
  // Clearing the draft text is what makes present and refresh choose the label; the measurements
  // belong to that text and go with it.
  draftText_.reset();
  natural_.reset();
  wrapped_.clear();
  hasDismissTargets_ = false;
  textView_->setText({});
  label_->text = stringMember(m, "text").value_or("");
  present();
}

void HintController::showDrafts(const DraftList& list) {
  ensure();
  // Read once, so that all times in the list are formatted against the same moment.
  const int64_t now = loop_.clock().now().unix_ms();
  auto built = buildDraftText(list, [&](int64_t createdAt) { return formatDraftClock(createdAt, now, calendar_); });
  hasDismissTargets_ = built.hasDismissTargets;
  draftText_ = std::move(built.text);
  natural_.reset();
  wrapped_.clear();
  textView_->setText(*draftText_);
  scroll_->scrollTo({0, 0});
  // Forgetting the last frame makes layoutDrafts size the text view again even if the new list
  // gets the same frame as the old one.
  lastLayout_ = {};
  present();
}

void HintController::updatePosition(const base::Json& m) {
  if (!m.is_object()) return;
  auto epoch = wireUInt(base::find_member(m, "epoch"));
  if (!epoch) return;
  auto update = decodePosition(m);
  if (!update) return;
  if (!presentation_.position(*epoch, *update)) return;
  refresh();
}

// The old timers are dropped before the first refresh, so a previous notice's expiry cannot hide
// the new content.
void HintController::present() {
  label_->hidden = draftText_.has_value();
  scroll_->hidden = !draftText_.has_value();
  panel_->ignoresMouseEvents = !hasDismissTargets_;
  autoHide_.reset();
  timer_.reset();
  refresh();
  // refresh may just have hidden the content, and then no timer may start.
  if (!presentation_.hasContent) return;
  if (!synthetic_) timer_ = loop_.every(kRefreshInterval, [this] { refresh(); });
  if (presentation_.notice) {
    autoHide_ = Expiry{++expiries_, loop_.post_after(kNoticeExpiry, [this] { hide(); })};
  }
}

// Hides when there is no environment or the window has changed, and suspends when the content
// merely cannot be placed now. The tick goes on after a suspend, so the panel can come back by
// itself.
void HintController::refresh() {
  if (!presentation_.hasContent) return;
  auto env = environment_ ? environment_(presentation_.followsCaret) : std::nullopt;
  if (!env) return hide();
  // The first refresh with an environment binds the content to that window; a different id later
  // drops it.
  if (windowID_ && *windowID_ != env->win.id) return hide();
  windowID_ = env->win.id;
  if (!presentation_.canPresent() || !panel_ || !label_) return suspend();
  const double winBottom = env->window.y;
  const bool standalone = !windows::isMainWindow(env->win) && env->win.name == windows::WinName::other;
  std::optional<HintGeometry> geometry;
  if (presentation_.followsCaret) {
    geometry = HintGeometry::make(env->window, env->visibleFrames, *presentation_.anchor);
    if (!geometry) return suspend();
  }
  bool laidOut = draftText_ && scroll_ && textView_ ? layoutDrafts(*env, geometry, winBottom, standalone)
                                                     : layoutPlain(*env, geometry, winBottom, standalone);
  if (!laidOut) return suspend();
  presented_ = true;
  if (!synthetic_) panel_->orderFrontRegardless();
}

// Measured at a width so large that lines are not expected to wrap, then kept until the text
// changes.
double HintController::naturalWidth() {
  if (!natural_) natural_ = platform::TextLayout(*draftText_, 100000).usedWidth();
  return *natural_;
}

// Remembers the heights for the last eight new widths and drops the oldest. Exact comparison is
// enough, since a tick with unchanged geometry asks for the same widths again.
double HintController::wrappedHeight(double width) {
  for (const auto& [w, h] : wrapped_)
    if (w == width) return h;
  double h = platform::TextLayout(*draftText_, width).usedHeight();
  if (wrapped_.size() >= 8) wrapped_.erase(wrapped_.begin());
  wrapped_.emplace_back(width, h);
  return h;
}

// Works from the available width to a text size, then to a frame, and returns false when there is
// no room, which makes refresh suspend the panel.
bool HintController::layoutDrafts(const HintEnvironment& env, const std::optional<HintGeometry>& geometry,
                                  double winBottom, bool standalone) {
  const bool caret = presentation_.followsCaret;
  const auto& anchor = presentation_.anchor;
  double available = caret ? std::min(kDraftPanelMaxTextWidth + 20, geometry->bounds.width)
                           : hintFrame(env.win.frame, winBottom, standalone, anchor, kHintHeight,
                                       kDraftPanelMaxTextWidth + 20)
                                 .width;
  // The 20 is the margin of 10 on each side; the scroller's strip comes off as well.
  double textWidth = available - 20 - platform::kOverlayScrollerWidth;
  if (textWidth < 1) return false;
  // Beside the window the text gets at least 120 points; at the caret it must do with what the
  // bounds leave.
  if (!caret && textWidth <= 120) textWidth = 120;
  const double lineHeight = std::ceil(platform::lineHeightOf(kFontSize));
  auto sized = draftPanelSize(naturalWidth(), [this](double w) { return wrappedHeight(w); }, lineHeight, textWidth);
  // The full height of the text, needed below to tell whether part of it is cut off.
  const double wrapped = std::ceil(wrappedHeight(sized.size.width));
  // Adds margins of 10 at the sides and 7 above and below: text of 300 by 100 wants a panel of 320
  // by 114.
  const Size wanted{std::max(sized.size.width, 1.0) + 20, sized.size.height + 14};
  std::optional<Rect> frame;
  if (caret) {
    frame = geometry->frame(wanted, std::min(lineHeight + 14, wanted.height));
  } else {
    frame = hintFrame(env.win.frame, winBottom, standalone, anchor, wanted.height, wanted.width);
  }
  if (!frame) return false;
  // An unchanged frame skips all of this on a tick. A panel that only moved keeps its inner
  // layout; a resized one is laid out again with the scroll position carried over.
  if (*frame != lastLayout_) {
    const Rect previous = lastLayout_;
    lastLayout_ = *frame;
    panel_->setFrame(*frame);
    if (frame->width != previous.width || frame->height != previous.height) {
      const auto origin = scroll_->clipOrigin();
      scroll_->frame = {10, 7, frame->width - 20, frame->height - 14};
      textView_->frame = {0, 0, scroll_->contentWidth(), std::max(sized.size.height, 1.0)};
      textView_->sizeToFit();
      scroll_->scrollTo(origin);
      scroll_->reflectScrolledClipView();
    }
  }
  const double cap = std::ceil(lineHeight * kDraftPanelMaxLines);
  // The panel takes the mouse only when there is something to click or scroll: links, text above
  // the line cap, or a frame shorter than wanted. The half point absorbs rounding: with a cap of
  // 200, a height of 200 does not count as cut off.
  panel_->ignoresMouseEvents = !(hasDismissTargets_ || cap + 0.5 < wrapped || frame->height < wanted.height);
  return true;
}

bool HintController::layoutPlain(const HintEnvironment& env, const std::optional<HintGeometry>& geometry,
                                 double winBottom, bool standalone) {
  const Size fitting = label_->fittingSize();
  // A text 99.2 wide becomes 100, plus 20 for the margins.
  const double wantedWidth = std::ceil(fitting.width) + 20;
  Rect frame;
  if (presentation_.followsCaret) {
    auto f = geometry->frame({std::min(wantedWidth, kMinMainWindowSide), kHintHeight}, kHintHeight);
    // At 20 or less the margins would leave no width for the text.
    if (!f || f->width <= 20) return false;
    frame = *f;
  } else {
    frame = hintFrame(env.win.frame, winBottom, standalone, presentation_.anchor);
    frame.width = std::min(wantedWidth, frame.width);
  }
  panel_->ignoresMouseEvents = true;
  panel_->setFrame(frame);
  // Centred vertically: a text 17 high in a frame of 30 starts at 6.5.
  label_->frame = {10, (frame.height - fitting.height) * 0.5, frame.width - 20, fitting.height};
  return true;
}

void HintController::suspend() {
  presented_ = false;
  if (panel_) panel_->orderOut();
}

// State is cleared before the panel check, so this also works before ensure has made any view.
void HintController::hide() {
  presentation_.clear();
  presented_ = false;
  windowID_.reset();
  autoHide_.reset();
  timer_.reset();
  draftText_.reset();
  natural_.reset();
  wrapped_.clear();
  lastLayout_ = {};
  if (!panel_) return;
  panel_->orderOut();
  label_->text = "";
  textView_->setText({});
  panel_->ignoresMouseEvents = true;
}

// An equal or older epoch changes nothing; a newer one first drops the content of the old.
void HintController::advance(uint64_t epoch) {
  if (epoch <= presentation_.epoch) return;
  hide();
  presentation_.advance(epoch);
}

// Unlike hide, this also puts the epoch back to its initial value, against which advance then
// compares.
void HintController::disconnected() {
  hide();
  presentation_ = {};
}

void HintController::click(platform::Point point) {
  if (!panel_ || !presented_ || panel_->ignoresMouseEvents || !draftText_ || scroll_->hidden) return;
  // The scroll view's top edge sits (frame height − its y − its height) below the panel's top.
  const Rect s = scroll_->frame;
  const double top = panel_->frame().height - (s.y + s.height);
  if (point.x < s.x || point.x > s.x + s.width || point.y < top || point.y > top + s.height) return;
  // Turns the panel point into a text point by adding the scrolled distance: with the scroll
  // view's top at 7 and the list scrolled by 40, a click at y 20 lands at 53.
  textView_->mouseDown({point.x - s.x, point.y - top + scroll_->clipOrigin().y});
}

void HintController::scrollTo(double y) {
  if (scroll_) scroll_->scrollTo({0, y});
}

std::optional<uint64_t> HintController::pendingExpiry() const {
  if (!autoHide_) return std::nullopt;
  return autoHide_->id;
}

// The timer is stopped first so that the same expiry does not also run from the loop.
bool HintController::runExpiryNow() {
  if (!autoHide_) return false;
  autoHide_->timer->stop();
  hide();
  return true;
}

}  // namespace quornell::screen::hint
