// Pictures of drawn panels with text a person can read.
//
// The panels' own text system has fixed metrics (every size and cut is an exact number), and their
// rasterisers paint each character as a box or a machine-readable cell. For a picture meant for people,
// TextPainter sets text through Pango and Cairo in the Noto Sans CJK fonts over a bitmap: a run is placed
// with its baseline where the fixed metrics put it and its start where the layout put its first
// character, so the text sits in the boxes the panel's hit tests use. paintDisplayList() paints a whole
// display list this way: fills and strokes as rasterize() paints them, then its text over them.
//
// Coordinates are points, flipped (origin top-left); `scale` pixels per point. Main thread only (Pango's
// default font map is per thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "shared/base/error.h"
#include "shared/render/bitmap.h"
#include "shared/render/display_list.h"

namespace quornell::textpaint {

inline constexpr std::string_view kFontFamily = "Noto Sans CJK SC";

enum class FontWeight { regular, medium, semibold, bold };

struct TextStyle {
  double size = 14;  // points
  FontWeight weight = FontWeight::regular;
  render::Rgba color;  // straight alpha
};

class TextPainter {
 public:
  // A painter over `bitmap`, which must outlive it; the text shows in the bitmap after finish().
  static base::Result<TextPainter> over(render::Bitmap& bitmap, double scale = 1);
  TextPainter(TextPainter&&) noexcept;
  TextPainter& operator=(TextPainter&&) noexcept;
  ~TextPainter();

  // One run of text starting at `x` on the baseline `baseline`; nothing outside `clip`.
  void text(double x, double baseline, std::string_view utf8, const TextStyle& style,
            std::optional<render::Rect> clip = std::nullopt);
  // The width Pango gives the run, in points.
  double width(std::string_view utf8, const TextStyle& style);
  // Copies the painted pixels into the bitmap.
  void finish();

 private:
  struct State;
  explicit TextPainter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The display list painted like rasterize() paints it, with its text set through Pango.
base::Result<render::Bitmap> paintDisplayList(const render::DisplayList& list, render::Size points, double scale,
                                              render::Appearance appearance,
                                              std::optional<render::Paint> background = std::nullopt);

}  // namespace quornell::textpaint
