/*
 * Measures and cuts text by grapheme cluster, with advances that depend just on the font size and
 * the kind of cluster. forEachCluster is the single walk behind textWidth, clusters and
 * truncateTail, so they agree on where clusters begin and end. AttributedText adds up its spans
 * through the same widths.
 */
#include "shared/render/text.h"

#include <utf8proc.h>

#include <algorithm>

namespace quornell::render {
namespace {

bool regionalIndicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// Calls fn(cluster text, first code point, wide) for every grapheme cluster; `wide` is set for a
// cluster in emoji presentation (a flag, or a cluster with the selector U+FE0F).
template <typename Fn>
void forEachCluster(std::string_view text, Fn&& fn) {
  // A prev of −1 means that no code point has been read, so the break test is skipped at the
  // start. state carries over between calls for rules that look further back than one code point,
  // such as pairing flag letters.
  utf8proc_int32_t state = 0, prev = -1, first = 0;
  bool emoji = false;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // An invalid byte counts as one U+FFFD and moves on by one byte, so the loop always ends.
    if (n <= 0) {
      n = 1;
      cp = 0xFFFD;
    }
    if (prev >= 0 && utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      fn(text.substr(start, i - start), first, emoji);
      start = i;
    }
    if (start == i) {
      first = cp;
      emoji = regionalIndicator(cp);
    }
    if (cp == 0xFE0F) emoji = true;
    prev = cp;
    i += static_cast<size_t>(n);
  }
  // No break follows the last cluster, so it is reported here.
  if (i > start) fn(text.substr(start, i - start), first, emoji);
}

double clusterAdvance(utf8proc_int32_t first, bool emoji, const Font& font) {
  // The first code point decides the width, so combining marks add nothing. At 10 points a wide
  // cluster or emoji takes 10 and a narrow one 6; U+FFFD is kept from dropping to 0.
  const int w = utf8proc_charwidth(first);
  if (w >= 2 || emoji) return font.size;
  if (w == 0 && first != 0xFFFD) return 0;
  return 0.6 * font.size;
}

}  // namespace

Rect intersection(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  // Rectangles that are apart or merely touch give zero size, never a negative one.
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

double textWidth(std::string_view text, const Font& font) {
  double w = 0;
  forEachCluster(text, [&](std::string_view, utf8proc_int32_t first, bool emoji) {
    w += clusterAdvance(first, emoji, font);
  });
  return w;
}

std::vector<std::string> clusters(std::string_view text) {
  std::vector<std::string> out;
  forEachCluster(text, [&](std::string_view c, utf8proc_int32_t, bool) { out.emplace_back(c); });
  return out;
}

AttributedText& AttributedText::append(std::string text, Font font, Paint paint) {
  if (!text.empty()) spans.push_back(Span{std::move(text), font, paint});
  return *this;
}

bool AttributedText::empty() const { return spans.empty(); }

std::string AttributedText::string() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

double AttributedText::ascender() const {
  double a = 0;
  for (const auto& s : spans) a = std::max(a, s.font.ascender());
  return a;
}

Size AttributedText::size() const {
  if (spans.empty()) return {};
  double width = 0, asc = 0, desc = 0, leading = 0;
  for (const auto& s : spans) {
    width += textWidth(s.text, s.font);
    asc = std::max(asc, s.font.ascender());
    // Descenders are taken as negative, so the minimum is the deepest: ascender 8, descender −2
    // and no leading give a height of 10.
    desc = std::min(desc, s.font.descender());
    leading = std::max(leading, s.font.leading());
  }
  return {width, asc - desc + leading};
}

AttributedText truncateTail(const AttributedText& text, double width) {
  if (text.size().width <= width) return text;
  AttributedText out;
  double used = 0;
  // Starts at the first span so that the ellipsis has a font even when no cluster fits; later it
  // follows the last span that kept text.
  const Span* style = text.spans.empty() ? nullptr : &text.spans.front();
  bool full = false;
  for (const auto& span : text.spans) {
    const double e = textWidth(kEllipsis, span.font);
    std::string kept;
    forEachCluster(span.text, [&](std::string_view c, utf8proc_int32_t first, bool emoji) {
      // The walk can't be stopped from inside, so the remaining clusters are skipped one by one.
      if (full) return;
      const double a = clusterAdvance(first, emoji, span.font);
      // Room for the ellipsis is held back at each step. With advances of 6, an ellipsis of 6 and
      // a width of 20, "abcd" keeps "ab" (12 + 6 = 18), as "c" would need 24.
      if (used + a + e > width) {
        full = true;
        return;
      }
      used += a;
      kept.append(c);
    });
    if (!kept.empty()) {
      out.append(std::move(kept), span.font, span.paint);
      style = &span;
    }
    if (full) break;
  }
  // Gives empty text when even the ellipsis is too wide, or when there are no spans and the width
  // is negative.
  if (!style || used + textWidth(kEllipsis, style->font) > width) return {};
  out.append(std::string(kEllipsis), style->font, style->paint);
  return out;
}

}  // namespace quornell::render
