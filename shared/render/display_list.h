// A display list: what a custom-drawn view paints, in order, as plain values.
//
// Views record fills, strokes and text runs in their own flipped coordinates (points, origin top-left);
// a panel composes its views' lists at their offsets. The list is what tests inspect (every rectangle is
// an exact number), what a control socket reports as JSON, and what rasterize() turns into a bitmap in
// the light or the dark appearance. Plain values; not thread-safe for writing.
#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "shared/base/json.h"
#include "shared/render/text.h"

namespace quornell::render {

// A rectangle (with rounded corners when radius > 0) filled with a paint.
struct FillOp {
  Rect rect;
  double radius = 0;
  Paint paint;
  friend bool operator==(const FillOp&, const FillOp&) = default;
};

// The outline of a rectangle, `lineWidth` wide inside its edges.
struct StrokeOp {
  Rect rect;
  double radius = 0;
  double lineWidth = 1;
  Paint paint;
  friend bool operator==(const StrokeOp&, const StrokeOp&) = default;
};

// One line of text whose line box has its top-left corner at `origin`; its baseline lies `ascender()`
// below. Nothing outside `clip` is painted.
struct TextOp {
  Point origin;
  AttributedText text;
  std::optional<Rect> clip;
  friend bool operator==(const TextOp&, const TextOp&) = default;
};

using DrawOp = std::variant<FillOp, StrokeOp, TextOp>;

class DisplayList {
 public:
  void fill(Rect rect, Paint paint, double radius = 0) { ops_.push_back(FillOp{rect, radius, paint}); }
  void stroke(Rect rect, Paint paint, double lineWidth = 1, double radius = 0) {
    ops_.push_back(StrokeOp{rect, radius, lineWidth, paint});
  }
  void text(Point origin, AttributedText text, std::optional<Rect> clip = std::nullopt) {
    ops_.push_back(TextOp{origin, std::move(text), clip});
  }
  // Appends `other` moved by `offset` (its clips too).
  void append(const DisplayList& other, Point offset);
  void clear() { ops_.clear(); }

  const std::vector<DrawOp>& ops() const { return ops_; }
  bool empty() const { return ops_.empty(); }
  // The text ops only, in order.
  std::vector<TextOp> texts() const;
  // The fill ops only, in order.
  std::vector<FillOp> fills() const;

  // [{"op": "fill"|"stroke"|"text", ...}]: rectangles as [x, y, w, h], paints as {"color", "alpha"},
  // text runs with "x", "y", "text" (the plain string), "spans" [{"text", "size", "color", "alpha"}] and
  // "clip" (null when unclipped).
  base::Json toJson() const;

  friend bool operator==(const DisplayList&, const DisplayList&) = default;

 private:
  std::vector<DrawOp> ops_;
};

}  // namespace quornell::render
