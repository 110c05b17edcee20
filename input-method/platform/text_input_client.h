// The text-input side of the input method framework: what the focused text field answers about itself.
//
// This is the one interface between the input method's text-client logic and the system. The real system
// offers these calls on the framework's client object; on this platform ScriptedTextClient plays the text
// field. All calls happen on the input method's main thread. Texts are UTF-8; indices, lengths and ranges
// count UTF-16 units, as the framework does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "input-method/platform/geometry.h"

namespace quornell::im::platform {

class TextInputClient {
 public:
  virtual ~TextInputClient() = default;

  // Inserts `text` in place of `replacement` (kNotFoundRange: the marked text, else the selection).
  virtual void insert_text(const std::string& text, Range replacement) = 0;
  // Replaces the marked text (or the selection) with `text`, which becomes the marked text; `selection`
  // is relative to it. Empty text removes the marked text.
  virtual void set_marked_text(const std::string& text, Range selection, Range replacement) = 0;
  virtual Range selected_range() = 0;
  // The marked text's range; (kNotFound, 0) or a zero length when there is none.
  virtual Range marked_range() = 0;
  // The document's length; negative or kNotFound when the client cannot tell.
  virtual int64_t length() = 0;
  // The plain text of a document range; none when the client gives none.
  virtual std::optional<std::string> substring(Range range) = 0;
  virtual std::optional<std::string> bundle_identifier() = 0;
  virtual void override_keyboard(const std::string& layout_name) = 0;
  // The line-height rectangle of a character, by index relative to the marked text (or, without marked
  // text, to the insertion point), in screen coordinates (origin bottom-left, y upwards).
  virtual Rect line_height_rect(int64_t index) = 0;
  // Whether the client offers first_rect at all.
  virtual bool answers_first_rect() = 0;
  struct FirstRect {
    Rect rect;
    Range actual = kNotFoundRange;  // the range the rectangle really covers
  };
  // The screen rectangle of the first line of a document range.
  virtual FirstRect first_rect(Range range) = 0;
};

}  // namespace quornell::im::platform
