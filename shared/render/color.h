// Semantic colours: colours named by their role, resolved for the light or the dark appearance, the way
// the system's label, secondary-label and accent colours follow the user's appearance.
//
// A Paint is a semantic colour with an extra opacity (a faint band is the label colour at 8 %). Resolving
// gives an 8-bit straight (not premultiplied) RGBA colour. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "shared/render/bitmap.h"

namespace quornell::render {

enum class Appearance { light, dark };

enum class SemanticColor {
  label,                         // primary text
  secondaryLabel,                // labels, comments, hints
  tertiaryLabel,                 // disabled text
  controlAccent,                 // the accent behind a selection
  alternateSelectedControlText,  // text on the accent colour
  panelBackground,               // the translucent material behind a floating panel
  controlBackground,             // the fill of an inline button
  separator,                     // thin lines and outlines
};

std::string_view rawValue(SemanticColor color);
std::optional<SemanticColor> semanticColorFromRaw(std::string_view raw);

struct Paint {
  SemanticColor color = SemanticColor::label;
  double alpha = 1;  // multiplies the colour's own alpha; 0..1
  friend bool operator==(const Paint&, const Paint&) = default;
};

// The colour in the appearance, straight alpha.
Rgba resolve(Paint paint, Appearance appearance);

}  // namespace quornell::render
