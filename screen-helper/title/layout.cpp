#include "screen-helper/title/layout.h"

#include <algorithm>
#include <cmath>

#include "shared/base/text.h"

namespace quornell::screen::title {

namespace {

constexpr double kEdgeMargin = 2;
constexpr double kMaxGap = 110;
constexpr double kMaxOverlap = 2.5;

// Left edges for sorting; a NaN sorts last so that the order stays well defined.
double leftKey(const TitleWord& w) { return std::isnan(w.rect.x) ? INFINITY : w.rect.x; }

std::vector<TitleWord> spatialOrder(const std::vector<TitleWord>& words) {
  std::vector<TitleWord> sorted = words;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TitleWord& a, const TitleWord& b) { return leftKey(a) < leftKey(b); });
  return sorted;
}

double right(const PointRect& r) { return r.x + r.width; }
double middleY(const PointRect& r) { return r.y + r.height / 2; }

bool finite(const PointRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

bool insideBand(const PointRect& r, PointSize size) {
  return r.width > 0 && r.height > 0 && r.x > kEdgeMargin && r.y > kEdgeMargin &&
         right(r) < size.width - kEdgeMargin && r.y + r.height < size.height - kEdgeMargin;
}

// The reason `w` fails against the reference word and the word before it; empty when it passes.
std::string_view check(const TitleWord& w, const TitleWord& reference, const TitleWord* previous, PointSize size) {
  if (base::trim_space(w.text).empty()) return kReasonEmpty;
  if (!finite(w.rect) || !insideBand(w.rect, size)) return kReasonClipped;
  const double tolerance = std::max(0.35 * reference.rect.height, 4.0);
  if (std::abs(middleY(w.rect) - middleY(reference.rect)) > tolerance) return kReasonMultipleRows;
  if (previous) {
    const double allowance = std::min(0.15 * std::min(previous->rect.width, w.rect.width), kMaxOverlap);
    if (w.rect.x < right(previous->rect) - allowance) return kReasonAmbiguous;
    if (w.rect.x - right(previous->rect) > kMaxGap) return kReasonAmbiguous;
  }
  return {};
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

TitleRead titleLayout(const std::vector<TitleWord>& words, PointSize size) {
  if (words.empty()) return TitleRead::failure(kReasonEmpty);
  const std::vector<TitleWord> sorted = spatialOrder(words);
  std::string joined;
  for (size_t i = 0; i < sorted.size(); ++i) {
    std::string_view why = check(sorted[i], sorted[0], i > 0 ? &sorted[i - 1] : nullptr, size);
    if (!why.empty()) return TitleRead::failure(why);
    if (i > 0) joined += ' ';
    joined += sorted[i].text;
  }
  std::string title = base::trim_space(joined);
  if (normalizeForCompare(title).empty()) return TitleRead::failure(kReasonEmpty);
  if (endsWith(title, "\u2026") || endsWith(title, "...")) return TitleRead::failure(kReasonTruncated);
  return {std::move(title), std::string(kReasonOk), std::nullopt, 0};
}

TitleRead selectTitle(const std::vector<TitleWord>& words, PointSize size) {
  TitleRead layout = titleLayout(words, size);
  if (!layout.text) return layout;
  float lowest = INFINITY;
  for (const TitleWord& w : words) {
    if (!std::isfinite(w.confidence)) return TitleRead::failure(kReasonLowConfidence);
    lowest = std::min(lowest, w.confidence);
  }
  if (lowest >= kTitleConfidence) return {std::move(layout.text), std::string(kReasonOk), std::nullopt, lowest};
  return {std::nullopt, std::string(kReasonLowConfidence), std::move(layout.text), lowest};
}

KeyedTitleRead titleOCRResult(const std::vector<TitleWord>& words, PointSize size) {
  std::string all;
  for (const TitleWord& w : spatialOrder(words)) all += w.text;
  return {selectTitle(words, size), normalizeForCompare(all)};
}

}  // namespace quornell::screen::title
