// Text for drawn panels: fonts with fixed metrics, styled runs, measuring and the tail cut.
//
// Metrics are deterministic so that every size, hit rectangle and cut is an exact number on every
// machine: a grapheme cluster advances 1.0 × the font size when its first character is wide (East Asian
// wide or full-width, as utf8proc classes it) or the cluster is an emoji in emoji presentation (a flag, a
// cluster with U+FE0F), 0 when its first character has no width (a stray combining mark or joiner), and
// 0.6 × the size otherwise; a font's ascender is 0.8 × its size, its descender −0.2 × its
// size and its leading 0. Invalid UTF-8 counts one replacement character per bad byte.
//
// Coordinates here and in the display list are flipped: origin at the top left, y growing downwards.
// Plain values; pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/render/color.h"

namespace quornell::render {

struct Point {
  double x = 0, y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle, origin at its top-left corner (flipped coordinates).
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // Half-open: the left and top edges belong to the rectangle, the right and bottom edges do not.
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  Rect offset(Point by) const { return {x + by.x, y + by.y, width, height}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The smallest common part of two rectangles; a zero-sized rectangle when they do not meet.
Rect intersection(const Rect& a, const Rect& b);

enum class Weight { regular, medium, bold };

struct Font {
  double size = 13;
  Weight weight = Weight::regular;

  double ascender() const { return 0.8 * size; }
  double descender() const { return -0.2 * size; }
  double leading() const { return 0; }
  // ascender − descender + leading.
  double lineHeight() const { return ascender() - descender() + leading(); }
  friend bool operator==(const Font&, const Font&) = default;
};

// The advance (width) of a text set in one font.
double textWidth(std::string_view text, const Font& font);

// The grapheme clusters of a UTF-8 text, each as a string.
std::vector<std::string> clusters(std::string_view text);

// A run of text in one font and paint.
struct Span {
  std::string text;
  Font font;
  Paint paint;
  friend bool operator==(const Span&, const Span&) = default;
};

// A line of styled runs, set one after the other on a common baseline.
struct AttributedText {
  std::vector<Span> spans;

  AttributedText& append(std::string text, Font font, Paint paint);
  bool empty() const;
  // The plain text of all spans.
  std::string string() const;
  // Width: the sum of the advances. Height: the largest ascender minus the lowest descender plus the
  // largest leading; 0 for a text without spans.
  Size size() const;
  // The largest ascender: the baseline's distance from the top of the line.
  double ascender() const;
  friend bool operator==(const AttributedText&, const AttributedText&) = default;
};

inline constexpr std::string_view kEllipsis = "…";

// The text cut at the tail to fit `width`: unchanged when it fits; otherwise the longest leading run of
// whole clusters that leaves room for "…", followed by "…" in the style of the last cluster kept (of the
// first cluster when none is kept). When not even "…" fits the result is empty.
AttributedText truncateTail(const AttributedText& text, double width);

}  // namespace quornell::render
