/*
 * Draws characters as small square cells and reads them back from a bitmap. drawCell() paints an
 * ink ring around a 4×4 grid holding the sixteen bits of a code point. findCells() separates ink
 * from the background, boxes connected pieces and decodes those that look like cells. groupWords()
 * joins cells by gap and groupLines() joins words by row; the latter relies on the reading order
 * that groupWords() leaves.
 */
#include "screen-helper/platform/glyph_code.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>

#include "shared/base/text.h"

namespace quornell::screen::platform::glyph {

namespace {

using render::Bitmap;
using render::PixelRect;
using render::Rgba;

uint8_t mixChannel(uint8_t bg, uint8_t ink, float t) {
  return static_cast<uint8_t>(std::clamp(std::lround(bg + (ink - bg) * static_cast<double>(t)), 0L, 255L));
}

Rgba mix(Rgba bg, Rgba ink, float t) {
  return {mixChannel(bg.r, ink.r, t), mixChannel(bg.g, ink.g, t), mixChannel(bg.b, ink.b, t), 255};
}

// Per-channel median of some pixels.
Rgba median(std::vector<Rgba>& px) {
  if (px.empty()) return {};
  auto pick = [&](auto member) {
    std::vector<uint8_t> v;
    v.reserve(px.size());
    for (const Rgba& p : px) v.push_back(p.*member);
    // Only the middle element needs its sorted place. An even count takes the upper middle: 10,
    // 20, 30, 40 gives 30.
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {pick(&Rgba::r), pick(&Rgba::g), pick(&Rgba::b), 255};
}

Rgba perimeterBackground(const Bitmap& b) {
  std::vector<Rgba> px;
  for (int x = 0; x < b.width(); ++x) {
    px.push_back(b.at(x, 0));
    px.push_back(b.at(x, b.height() - 1));
  }
  for (int y = 0; y < b.height(); ++y) {
    px.push_back(b.at(0, y));
    px.push_back(b.at(b.width() - 1, y));
  }
  return median(px);
}

// Median of the ring two pixels outside `box` (the cell's own surroundings).
Rgba localBackground(const Bitmap& b, const PixelRect& box) {
  // The far side is two past the last pixel: a box at x 10, 12 wide, ends at 21 and its ring lies
  // at 8 and 23. Clamping keeps the ring of a box near the border inside the bitmap.
  const int x0 = std::max(box.x - 2, 0), x1 = std::min(box.x + box.width + 1, b.width() - 1);
  const int y0 = std::max(box.y - 2, 0), y1 = std::min(box.y + box.height + 1, b.height() - 1);
  std::vector<Rgba> px;
  for (int x = x0; x <= x1; ++x) {
    px.push_back(b.at(x, y0));
    px.push_back(b.at(x, y1));
  }
  for (int y = y0; y <= y1; ++y) {
    px.push_back(b.at(x0, y));
    px.push_back(b.at(x1, y));
  }
  return median(px);
}

std::vector<PixelRect> inkComponents(const Bitmap& b, Rgba bg) {
  const int w = b.width(), h = b.height();
  std::vector<uint8_t> state(static_cast<size_t>(w) * h, 0);  // 0 unseen, 1 ink, 2 done
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (render::channelDifference(b.at(x, y), bg) >= kInkContrast) state[static_cast<size_t>(y) * w + x] = 1;
    }
  }
  std::vector<PixelRect> out;
  std::deque<std::pair<int, int>> todo;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (state[static_cast<size_t>(y) * w + x] != 1) continue;
      int x0 = x, x1 = x, y0 = y, y1 = y;
      // Marked when queued, not when taken out, so no pixel enters the queue twice.
      state[static_cast<size_t>(y) * w + x] = 2;
      todo.push_back({x, y});
      while (!todo.empty()) {
        auto [cx, cy] = todo.front();
        todo.pop_front();
        x0 = std::min(x0, cx), x1 = std::max(x1, cx), y0 = std::min(y0, cy), y1 = std::max(y1, cy);
        // Four neighbours only: pieces that touch just at a corner stay separate.
        const std::array<std::pair<int, int>, 4> next{{{cx - 1, cy}, {cx + 1, cy}, {cx, cy - 1}, {cx, cy + 1}}};
        for (auto [nx, ny] : next) {
          if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          uint8_t& s = state[static_cast<size_t>(ny) * w + nx];
          if (s != 1) continue;
          s = 2;
          todo.push_back({nx, ny});
        }
      }
      out.push_back({x0, y0, x1 - x0 + 1, y1 - y0 + 1});
    }
  }
  // Inner ink that does not touch a cell's ring is a component of its own: it belongs to the cell.
  auto inside = [](const PixelRect& a, const PixelRect& b) {
    return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
  };
  std::vector<PixelRect> outer;
  for (size_t i = 0; i < out.size(); ++i) {
    bool nested = false;
    // Equal boxes do not count as nested, or two of them would remove each other and both be lost.
    for (size_t j = 0; j < out.size() && !nested; ++j) nested = j != i && out[j] != out[i] && inside(out[i], out[j]);
    if (!nested) outer.push_back(out[i]);
  }
  return outer;
}

bool touchesEdge(const Bitmap& b, const PixelRect& r) {
  return r.x == 0 || r.y == 0 || r.x + r.width == b.width() || r.y + r.height == b.height();
}

// Decodes the cell in `box`; false when the component is no cell.
bool decode(const Bitmap& b, const PixelRect& box, Cell& cell) {
  const int side = std::max(box.width, box.height);
  // Allows a difference of a fifth of the longer side, at least 2 pixels: 20 by 16 passes, 20 by
  // 15 does not.
  if (box.width < kUnits || box.height < kUnits || std::abs(box.width - box.height) > std::max(2, side / 5)) {
    return false;
  }
  const Rgba bg = localBackground(b, box);
  const double uw = box.width / static_cast<double>(kUnits), uh = box.height / static_cast<double>(kUnits);
  auto contrast = [&](int i, int j) {
    int x = box.x + static_cast<int>((i + 0.5) * uw), y = box.y + static_cast<int>((j + 0.5) * uh);
    return render::channelDifference(b.at(x, y), bg);
  };
  double ring = 0;
  int ringUnits = 0;
  for (int j = 0; j < kUnits; ++j) {
    for (int i = 0; i < kUnits; ++i) {
      if (i != 0 && j != 0 && i != kUnits - 1 && j != kUnits - 1) continue;
      int c = contrast(i, j);
      if (c < kInkContrast) return false;
      ring += c;
      ++ringUnits;
    }
  }
  ring /= ringUnits;
  std::array<int, 16> inner{};
  int strongest = 0;
  for (int k = 0; k < 16; ++k) {
    // Bits run row by row from the top left: k 6 reads column 3, row 2, counted from the ring at
    // 0.
    inner[static_cast<size_t>(k)] = contrast(1 + k % 4, 1 + k / 4);
    strongest = std::max(strongest, inner[static_cast<size_t>(k)]);
  }
  if (strongest < 4) return false;  // no bit set: no character
  uint32_t cp = 0;
  double onSum = 0;
  int on = 0;
  for (int k = 0; k < 16; ++k) {
    const int c = inner[static_cast<size_t>(k)];
    cp <<= 1;
    // Measured against the strongest unit so that faint cells decode too. With a strongest
    // contrast of 100, 75 and above is a set bit, 25 and below a clear one, and 26 to 74 rejects
    // the cell.
    if (c * 4 >= strongest * 3) {
      cp |= 1;
      onSum += c;
      ++on;
    } else if (c * 4 > strongest) {
      return false;  // neither background nor the cell's ink: a picture, not a cell
    }
  }
  // Surrogates and the two noncharacters at the end of the range are refused; 0 cannot arise,
  // since the strongest unit sets its own bit.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp >= 0xFFFE) return false;
  cell.cp = cp;
  // drawCell() fades only the inner bits, so their mean contrast over the ring's gives the
  // confidence back: 150 over 200 is 0.75.
  cell.confidence = static_cast<float>(std::min(1.0, std::round(onSum / on / ring * 100) / 100));
  cell.box = box;
  cell.clipped = false;
  return true;
}

int right(const PixelRect& r) { return r.x + r.width; }
double middleY(const PixelRect& r) { return r.y + r.height / 2.0; }

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int x1 = std::max(right(a), right(b)), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool sameRow(const PixelRect& a, const PixelRect& b) {
  // Half of the taller height is the limit: a 20 high and a 10 high box share a row while their
  // centres are less than 10 apart.
  return std::abs(middleY(a) - middleY(b)) < 0.5 * std::max(a.height, b.height);
}

void sortReadingOrder(std::vector<Word>& words) {
  // Rows top to bottom: a word opens a new row unless it shares one with the row's first word.
  std::stable_sort(words.begin(), words.end(),
                   [](const Word& a, const Word& b) { return middleY(a.box) < middleY(b.box); });
  // sameRow() is not transitive and cannot serve as a sort comparison, so rows are numbered first
  // and sorted by number and x after.
  std::vector<std::pair<size_t, Word>> ranked;
  const Word* rowFirst = nullptr;
  size_t row = 0;
  for (Word& w : words) {
    if (rowFirst && !sameRow(rowFirst->box, w.box)) ++row, rowFirst = nullptr;
    if (!rowFirst) rowFirst = &w;
    ranked.push_back({row, w});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.box.x < b.second.box.x;
  });
  for (size_t i = 0; i < ranked.size(); ++i) words[i] = std::move(ranked[i].second);
}

}  // namespace

void drawCell(Bitmap& bitmap, double x, double y, double side, char32_t cp, Rgba ink, Rgba background,
              float confidence) {
  // A cell has sixteen bits, so a code point that does not fit, a surrogate or 0 is drawn as the
  // replacement character.
  if (cp == 0 || cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = base::kReplacementChar;
  std::array<int, kUnits + 1> xs{}, ys{};
  for (int i = 0; i <= kUnits; ++i) {
    // Each boundary is rounded once and shared by its neighbours, so units leave no gaps or
    // overlaps. With six units and side 20 from 0 the edges are 0, 3, 7, 10, 13, 17, 20.
    xs[static_cast<size_t>(i)] = static_cast<int>(std::lround(x + side * i / kUnits));
    ys[static_cast<size_t>(i)] = static_cast<int>(std::lround(y + side * i / kUnits));
  }
  const Rgba faint = mix(background, ink, std::clamp(confidence, 0.0f, 1.0f));
  for (int j = 0; j < kUnits; ++j) {
    for (int i = 0; i < kUnits; ++i) {
      const bool ringUnit = i == 0 || j == 0 || i == kUnits - 1 || j == kUnits - 1;
      Rgba c = ink;
      if (!ringUnit) {
        int bit = (j - 1) * 4 + (i - 1);
        // The top left unit takes the highest bit, the order in which decode() shifts them in.
        c = ((cp >> (15 - bit)) & 1) ? faint : background;
      }
      const auto xi = static_cast<size_t>(i), yj = static_cast<size_t>(j);
      bitmap.fill({xs[xi], ys[yj], xs[xi + 1] - xs[xi], ys[yj + 1] - ys[yj]}, c);
    }
  }
}

std::vector<Cell> findCells(const Bitmap& bitmap) {
  std::vector<Cell> cells;
  if (bitmap.empty()) return cells;
  const Rgba bg = perimeterBackground(bitmap);
  for (const PixelRect& box : inkComponents(bitmap, bg)) {
    if (touchesEdge(bitmap, box)) {
      // A cell cut by the bitmap's edge: its character is lost, its box ends at the edge.
      if (box.width >= 2 && box.height >= 2 && std::max(box.width, box.height) >= kUnits) {
        cells.push_back({base::kReplacementChar, 0.5f, box, true});
      }
      continue;
    }
    Cell cell;
    if (decode(bitmap, box, cell)) cells.push_back(cell);
  }
  return cells;
}

std::vector<Word> groupWords(std::vector<Cell> cells) {
  // Left to right order means a word grows at its right end, so comparing with its last cell is
  // enough.
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.box.x < b.box.x; });
  struct Open {
    Word word;
    PixelRect last;
  };
  std::vector<Open> open;
  for (const Cell& c : cells) {
    const double space = kSpaceEm / kCellEm;  // space width per pixel of cell height
    Open* best = nullptr;
    int bestGap = 0;
    for (Open& o : open) {
      if (!sameRow(o.last, c.box)) continue;
      int gap = c.box.x - right(o.last);
      // A gap of a space or more starts a new word. Overlap is allowed up to the cell's own width:
      // at 12 wide, -12 joins and -13 does not.
      if (gap >= space * std::max(o.last.height, c.box.height) || gap < -c.box.width) continue;
      if (!best || gap < bestGap) best = &o, bestGap = gap;
    }
    if (!best) {
      open.push_back({{"", c.confidence, c.box}, c.box});
      // Taken after push_back, which may move the elements.
      best = &open.back();
    } else {
      best->word.confidence = std::min(best->word.confidence, c.confidence);
      best->word.box = unite(best->word.box, c.box);
      best->last = c.box;
    }
    base::append_utf8(best->word.text, c.cp);
  }
  std::vector<Word> words;
  for (Open& o : open) words.push_back(std::move(o.word));
  sortReadingOrder(words);
  return words;
}

std::vector<Word> groupLines(const std::vector<Word>& words) {
  std::vector<Word> lines;
  for (const Word& w : words) {  // reading order: a row's words are adjacent and left to right
    // Only the latest line is checked, so words out of reading order would split a row into
    // several lines.
    if (!lines.empty() && sameRow(lines.back().box, w.box)) {
      Word& l = lines.back();
      l.text += " " + w.text;
      l.confidence = std::min(l.confidence, w.confidence);
      l.box = unite(l.box, w.box);
    } else {
      lines.push_back(w);
    }
  }
  return lines;
}

}  // namespace quornell::screen::platform::glyph
