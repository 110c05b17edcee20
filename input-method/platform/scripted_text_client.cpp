/*
 * Plays a text field over a UTF-16 buffer: text comes in as UTF-8, is converted once, and is
 * converted back when read. Both inserts and marked text first resolve their destination through
 * target(), then splice the buffer and recompute selection and marked range from the resolved
 * location. Geometry queries prefer scripted answers and otherwise compute a rectangle from the
 * position's line and column in the buffer. Positions count UTF-16 units throughout, so a
 * character outside the basic plane takes two.
 */
#include "input-method/platform/scripted_text_client.h"

#include <algorithm>

#include "shared/base/text.h"

namespace quornell::im::platform {
namespace {

// Code points from 0x10000 up become a surrogate pair. U+1F600, for example, leaves 0xF600 after
// the subtraction, which splits into 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::u16string to_u16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::decode_rune(text, i);
    i += r.len;
    char32_t c = r.cp;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// Joins surrogate pairs back into one code point. A surrogate without its partner, as when a
// substring range cuts a pair in half, becomes U+FFFD, so the result never encodes a bare
// surrogate.
std::string from_u16(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    base::append_utf8(out, c);
  }
  return out;
}

}  // namespace

ScriptedTextClient::ScriptedTextClient(std::optional<std::string> bundle_id) : bundle_id_(std::move(bundle_id)) {}

void ScriptedTextClient::set_text(const std::string& text) {
  buffer_ = to_u16(text);
  selection_ = {int64_t(buffer_.size()), 0};
  marked_ = kNotFoundRange;
}

std::string ScriptedTextClient::text() const { return from_u16(buffer_); }

// Resolves in order: the given range, the marked text, the selection. The setters store selection
// and marked range unchecked, so the result is clamped here to keep buffer_.replace in bounds. In
// a 6-unit buffer, {4, 10} becomes {4, 2} and {99, 1} becomes {6, 0}.
Range ScriptedTextClient::target(Range replacement) const {
  Range r = replacement;
  if (r.location == kNotFound) r = has_marked() ? marked_ : selection_;
  const int64_t size = int64_t(buffer_.size());
  if (r.location == kNotFound || r.location < 0) r.location = size;
  r.location = std::min(r.location, size);
  r.length = std::clamp<int64_t>(r.length, 0, size - r.location);
  return r;
}

void ScriptedTextClient::insert_text(const std::string& text, Range replacement) {
  const Range r = target(replacement);
  const std::u16string units = to_u16(text);
  buffer_.replace(size_t(r.location), size_t(r.length), units);
  // Records the resolved range, which refers to the document as it was before this insert.
  inserts_.push_back({text, r});
  selection_ = {r.location + int64_t(units.size()), 0};
  marked_ = kNotFoundRange;
}

void ScriptedTextClient::set_marked_text(const std::string& text, Range selection, Range replacement) {
  const Range r = target(replacement);
  const std::u16string units = to_u16(text);
  buffer_.replace(size_t(r.location), size_t(r.length), units);
  const int64_t n = int64_t(units.size());
  // An empty marked range is stored as kNotFoundRange, so clearing the composition leaves the
  // field reporting no marked text.
  marked_ = n == 0 ? kNotFoundRange : Range{r.location, n};
  // The selection is relative to the new text and is clamped in two steps, start first, then
  // length to what remains. With 3 units, {2, 5} becomes {2, 1} before the location is added.
  const int64_t at = std::clamp<int64_t>(selection.location, 0, n);
  selection_ = {r.location + at, std::clamp<int64_t>(selection.length, 0, n - at)};
}

int64_t ScriptedTextClient::length() { return length_unknown_ ? kNotFound : int64_t(buffer_.size()); }

std::optional<std::string> ScriptedTextClient::substring(Range range) {
  // The length is compared with the space left after the location, because adding location and
  // length could overflow for huge values.
  if (range.location < 0 || range.length < 0 || range.location > int64_t(buffer_.size()) ||
      range.length > int64_t(buffer_.size()) - range.location) {
    return std::nullopt;
  }
  return from_u16(std::u16string_view(buffer_).substr(size_t(range.location), size_t(range.length)));
}

void ScriptedTextClient::override_keyboard(const std::string& layout_name) {
  keyboard_overrides_.push_back(layout_name);
}

Rect ScriptedTextClient::layout_rect(int64_t position) const {
  const int64_t size = int64_t(buffer_.size());
  // A position at the buffer's end is valid and gives the place where the next character would go.
  position = std::clamp<int64_t>(position, 0, size);
  int64_t line = 0, line_start = 0;
  for (int64_t i = 0; i < position; ++i) {
    if (buffer_[size_t(i)] == u'\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {layout.origin_x + double(position - line_start) * layout.char_width,
          layout.origin_y - double(line) * layout.line_height, layout.char_width, layout.line_height};
}

// An answer for the exact index wins, then the general answer, then the layout. The index counts
// from the start of the marked text, or from the selection when nothing is marked.
Rect ScriptedTextClient::line_height_rect(int64_t index) {
  if (auto it = line_rect_answers.find(index); it != line_rect_answers.end()) return it->second;
  if (line_rect_answer) return *line_rect_answer;
  const int64_t base = has_marked() ? marked_.location : selection_.location;
  if (base == kNotFound || base < 0) return {};
  return layout_rect(base + index);
}

TextInputClient::FirstRect ScriptedTextClient::first_rect(Range range) {
  ++first_rect_calls_;
  FirstRect answer;
  if (first_rect_answer) {
    answer = *first_rect_answer;
  } else if (range.location >= 0 && range.location != kNotFound && range.location <= int64_t(buffer_.size())) {
    // The rectangle is one character wide whatever the range's length; `actual` still reports the
    // whole range, cut at the buffer's end.
    answer.rect = layout_rect(range.location);
    answer.actual = {range.location,
                     std::clamp<int64_t>(range.length, 0, int64_t(buffer_.size()) - range.location)};
  }
  // The answer is already computed, so a callback that edits the buffer affects later calls but
  // not this one.
  if (after_first_rect) after_first_rect();
  return answer;
}

}  // namespace quornell::im::platform
