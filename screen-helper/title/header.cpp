#include "screen-helper/title/header.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "shared/render/resample.h"

namespace quornell::screen::title {

namespace {

using render::Bitmap;

constexpr int kEdge = 5;             // a pixel difference of this much is an edge
constexpr int kMinWindow = 420;
constexpr int kMaxWindow = 8192;
constexpr int kGroupReach = 4;       // a line column or row this close to a group joins it

struct Group {
  int first, last;
};

// Consecutive hits at most kGroupReach apart form one group.
std::vector<Group> group(const std::vector<int>& hits) {
  std::vector<Group> out;
  for (int h : hits) {
    if (!out.empty() && h - out.back().last <= kGroupReach) {
      out.back().last = h;
    } else {
      out.push_back({h, h});
    }
  }
  return out;
}

// The analysis bitmap: the window image redrawn at one pixel per point without interpolation. The scans
// read only a few thousand of its pixels, so it is sampled from the image through the redraw's index
// tables instead of being drawn in full; every pixel it reads is the one the redraw would hold.
class Analysis {
 public:
  Analysis(const Bitmap& image, int width, int height) : b_(image), w_(width), h_(height) {
    xs_.resize(static_cast<size_t>(width));
    ys_.resize(static_cast<size_t>(height));
    for (int x = 0; x < width; ++x) xs_[static_cast<size_t>(x)] = render::nearestSourceIndex(x, image.width(), width);
    for (int y = 0; y < height; ++y) ys_[static_cast<size_t>(y)] = render::nearestSourceIndex(y, image.height(), height);
    bandStart_ = std::max(h_ - 44, 8);
    const int end = std::max(h_ - 8, bandStart_ + 1);
    bandSpan_ = end - bandStart_;
  }

  int width() const { return w_; }

  render::Rgba at(int x, int y) const { return b_.at(xs_[static_cast<size_t>(x)], ys_[static_cast<size_t>(y)]); }
  bool vEdge(int x, int y) const { return render::channelDifference(at(x - 2, y), at(x + 2, y)) >= kEdge; }
  bool hEdge(int x, int y) const { return render::channelDifference(at(x, y - 2), at(x, y + 2)) >= kEdge; }

  // A vertical line through the middle 70 % of the window that also reaches the bottom band.
  bool lineColumn(int x) const {
    // 72 of 80 samples must be edges; the scan stops once 9 have missed.
    for (int k = 0, misses = 0; k < 80; ++k) {
      int y = static_cast<int>((k * 0.7 / 79 + 0.15) * h_);
      if (!vEdge(x, y) && ++misses > 8) return false;
    }
    int bottom = 0;
    for (int m = 0; m < 10; ++m) bottom += vEdge(x, bandStart_ + (bandSpan_ * m) / 9);
    return bottom >= 8;
  }

  std::vector<Group> lineColumns(int from, int to) const {  // to exclusive
    std::vector<int> hits;
    for (int x = from; x < to; ++x) {
      if (lineColumn(x)) hits.push_back(x);
    }
    return group(hits);
  }

  // A horizontal line across the chat area [left, right] that reaches both of its ends.
  bool headerRow(int y, int left, int right) const {
    const int width = right - left;
    for (int k = 0, misses = 0; k < 80; ++k) {
      if (!hEdge(left + (width * k) / 79, y) && ++misses > 8) return false;
    }
    auto strip = [&](int start, int end) {
      int n = 0;
      for (int k = 0; k <= 7; ++k) n += hEdge(start + ((end - start) * k) / 7, y);
      return n;
    };
    return strip(left, std::min(right, left + 20)) >= 6 && strip(std::max(right - 20, left), right) >= 6;
  }

 private:
  const Bitmap& b_;
  int w_, h_;
  std::vector<int> xs_, ys_;
  int bandStart_ = 0, bandSpan_ = 0;
};

bool inWindowRange(double v) { return std::isfinite(v) && v >= kMinWindow && v <= kMaxWindow; }

std::optional<TitleHeader> geometry(const Analysis& a) {
  const int W = a.width();
  const bool wide = W >= 700;
  // Sidebar divider.
  const int from = wide ? 200 : 160;
  const int to = std::min(wide ? W - 300 : W - 260, 800);
  const std::vector<Group> sidebar = a.lineColumns(from, to);
  int divider = 0, chatLeft = 4, chatRight = W;
  if (sidebar.empty()) {
    if (wide) return std::nullopt;
  } else {
    if (sidebar.size() > 1 || sidebar[0].last - sidebar[0].first > 8) return std::nullopt;
    divider = sidebar[0].last;
    chatLeft = divider + 4;
    // Right pane.
    const std::vector<Group> pane = a.lineColumns(divider + 300, W - 260);
    if (pane.size() > 1) return std::nullopt;
    if (pane.size() == 1) {
      if (pane[0].last - pane[0].first > 16) return std::nullopt;
      chatRight = pane[0].first;
    }
  }
  // Header line.
  const int left = chatLeft, right = chatRight - 4;
  if (right - left < 200) return std::nullopt;
  std::vector<int> rows;
  for (int y = 32; y <= 111; ++y) {
    if (a.headerRow(y, left, right)) rows.push_back(y);
  }
  const std::vector<Group> lines = group(rows);
  if (lines.empty() || lines.size() > 2) return std::nullopt;
  for (const Group& g : lines) {
    if (g.last - g.first > 8) return std::nullopt;
  }
  if (lines.size() == 2) {
    const int gap = lines[1].first - lines[0].last;
    if (gap < 32 || gap > 64) return std::nullopt;
  }
  const int rowCenter = lines.back().first - 20;
  if (rowCenter < 16 || rowCenter > 88) return std::nullopt;
  return TitleHeader{static_cast<double>(divider), static_cast<double>(chatRight), static_cast<double>(rowCenter)};
}

}  // namespace

std::optional<TitleHeader> titleHeaderGeometry(const Bitmap& image, PointSize window) {
  if (!inWindowRange(window.width) || !inWindowRange(window.height) || image.empty()) return std::nullopt;
  return geometry(Analysis(image, static_cast<int>(window.width), static_cast<int>(window.height)));
}

std::optional<render::PixelRect> titleCropRect(int width, int height, PointSize window, double divider,
                                               std::optional<double> chatRight, double rowCenter) {
  const double Ww = window.width, Wh = window.height;
  if (!std::isfinite(Ww) || !std::isfinite(Wh) || Ww < kMinWindow || Wh < kMinWindow) return std::nullopt;
  if (width < 1 || height < 1 || !std::isfinite(divider)) return std::nullopt;
  if (!std::isfinite(rowCenter) || rowCenter < 16 || rowCenter > 88) return std::nullopt;
  const double right = chatRight.value_or(Ww);
  if (!std::isfinite(right) || right > Ww) return std::nullopt;
  double left = 0;
  if (divider == 0) {
    if (!(Ww < 700 && right == Ww)) return std::nullopt;
    left = 76;
  } else {
    const bool wide = Ww >= 700;
    const double lo = wide ? 200 : 160, hi = right - (wide ? 300 : 260);
    if (divider < lo || divider > hi) return std::nullopt;
    left = divider + 4;
  }
  const double sx = width / Ww, sy = height / Wh;
  if (std::abs(sx - sy) > 0.01 * std::max(sx, sy)) return std::nullopt;
  const double end = std::min(left + 720, right - 144);
  if (end - left < 80) return std::nullopt;
  const int x = static_cast<int>(std::ceil(sx * left));
  const int y = static_cast<int>(std::floor(sy * (rowCenter - 16)));
  const int w = static_cast<int>(std::floor(sx * end)) - x;
  const int h = static_cast<int>(std::floor(sy * 32));
  return render::PixelRect{x, y, w, h};
}

std::optional<render::PixelRect> locateTitle(const Bitmap& image, PointSize window) {
  auto header = titleHeaderGeometry(image, window);
  if (!header) return std::nullopt;
  return titleCropRect(image.width(), image.height(), window, header->divider, header->chatRight, header->rowCenter);
}

}  // namespace quornell::screen::title
