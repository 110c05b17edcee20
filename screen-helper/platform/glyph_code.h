// Glyph code: machine-readable character cells.
//
// Text recognition cannot run here, so the synthetic WeChat windows draw their text in a form that a
// recogniser can read back without guessing: every character is a square cell of 6 × 6 units. The outer
// ring of units is ink at full contrast (it delimits the cell); the 4 × 4 inner units carry the character's
// code point (16 bits, row by row, most significant bit first, ink for 1). The inner ink is drawn at
// background + confidence × (ink − background), so the contrast of the inner ink against the ring's says
// how sure a reader should be of the character (faint text reads with low confidence).
//
// Type metrics: each character advances 1 em; its cell is 0.88 em high and wide and centred on the text
// line; a space advances kSpaceEm. Characters closer than a space width belong to one word. Text smaller
// than kMinTypeSize is drawn at that size, so that one unit is at least 2 pixels even at 1 pixel per point.
// Code points outside the Basic Multilingual Plane are drawn as U+FFFD.
//
// Reading: findCells finds the cells of a bitmap (ink is what differs from the bitmap's background by at
// least kInkContrast), decodes each whole cell and reports a cell that touches the bitmap's edge as
// clipped (its character cannot be read; U+FFFD). groupWords joins cells into words with their true boxes.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "shared/render/bitmap.h"

namespace quornell::screen::platform::glyph {

inline constexpr double kCellEm = 0.88;
inline constexpr double kSpaceEm = 0.5;
inline constexpr double kMinTypeSize = 14;
inline constexpr int kUnits = 6;
inline constexpr int kInkContrast = 96;

// Draws the cell of `cp` with its top-left corner at pixel (x, y) and a side of `side` pixels.
void drawCell(render::Bitmap& bitmap, double x, double y, double side, char32_t cp, render::Rgba ink,
              render::Rgba background, float confidence);

struct Cell {
  char32_t cp = 0;  // U+FFFD for a clipped cell
  float confidence = 0;
  render::PixelRect box;
  bool clipped = false;
};

std::vector<Cell> findCells(const render::Bitmap& bitmap);

struct Word {
  std::string text;  // UTF-8
  float confidence = 0;  // the lowest of its cells
  render::PixelRect box;
};

// Words of `cells` (in any order): cells on one row whose gap is under a space width form one word.
// The words come in reading order: rows top to bottom, each row left to right.
std::vector<Word> groupWords(std::vector<Cell> cells);

// Words on one row joined into lines (texts separated by one space), in reading order.
std::vector<Word> groupLines(const std::vector<Word>& words);

}  // namespace quornell::screen::platform::glyph
