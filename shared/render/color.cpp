/*
 * Keeps the semantic colours in one constant table, which serves both the name conversions and the
 * choice between light and dark. Looking up an unknown name gives no value, whereas looking up an
 * enumerator has to succeed.
 */
#include "shared/render/color.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quornell::render {
namespace {

struct Entry {
  SemanticColor color;
  std::string_view raw;
  Rgba light, dark;
};

constexpr std::array<Entry, 8> kColors{{
    {SemanticColor::label, "label", {0, 0, 0, 217}, {255, 255, 255, 217}},
    {SemanticColor::secondaryLabel, "secondaryLabel", {0, 0, 0, 128}, {255, 255, 255, 140}},
    {SemanticColor::tertiaryLabel, "tertiaryLabel", {0, 0, 0, 66}, {255, 255, 255, 64}},
    {SemanticColor::controlAccent, "controlAccent", {0, 122, 255, 255}, {10, 132, 255, 255}},
    {SemanticColor::alternateSelectedControlText, "alternateSelectedControlText", {255, 255, 255, 255},
     {255, 255, 255, 255}},
    {SemanticColor::panelBackground, "panelBackground", {246, 246, 246, 245}, {40, 40, 42, 245}},
    {SemanticColor::controlBackground, "controlBackground", {0, 0, 0, 20}, {255, 255, 255, 31}},
    {SemanticColor::separator, "separator", {0, 0, 0, 26}, {255, 255, 255, 26}},
}};

// The iterator is dereferenced without a test against end(), so each SemanticColor passed in needs
// a row in kColors. A new enumerator needs a new row and a larger array size.
const Entry& entry(SemanticColor color) {
  return *std::find_if(kColors.begin(), kColors.end(), [&](const Entry& e) { return e.color == color; });
}

}  // namespace

std::string_view rawValue(SemanticColor color) { return entry(color).raw; }

std::optional<SemanticColor> semanticColorFromRaw(std::string_view raw) {
  for (const auto& e : kColors)
    if (e.raw == raw) return e.color;
  return std::nullopt;
}

Rgba resolve(Paint paint, Appearance appearance) {
  Rgba c = appearance == Appearance::light ? entry(paint.color).light : entry(paint.color).dark;
  const double alpha = std::clamp(paint.alpha, 0.0, 1.0);
  // With alpha clamped to 0..1 the product stays within a byte. The light label at 0.08 gives 217
  // × 0.08 = 17.36, stored as 17.
  c.a = static_cast<uint8_t>(std::lround(c.a * alpha));
  return c;
}

}  // namespace quornell::render
