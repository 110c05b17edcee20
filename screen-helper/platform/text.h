// Attributed text and its layout: the text system of the panel stand-in.
//
// AttributedText is a run of characters (code points) with attributes per range. Layout uses fixed,
// deterministic metrics so that sizes, wrapping and hit tests are the same on every machine:
//   - a wide character (CJK, full-width forms, U+2E80 and up, Hangul jamo) advances 1 em, any other 0.5 em,
//     a line break 0; 1 em is the run's font size;
//   - a line is 1.2 em of its largest run high; a paragraph (text up to "\n") adds its spacing after, and
//     every paragraph but the first its spacing before (both from its first character's attributes);
//   - lines break at any character: a character that would pass the width starts a new line (a line holds
//     at least one character).
// Coordinates of a layout are container coordinates: origin at the top left, y growing downwards.
// Plain values; not thread-safe for writing.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quornell::screen::platform {

enum class Weight { regular, medium, semibold };
// The system's semantic text colours.
enum class TextColor { label, secondaryLabel, tertiaryLabel, quaternaryLabel };

struct TextAttributes {
  double fontSize = 14;
  Weight weight = Weight::regular;
  TextColor color = TextColor::label;
  double spacingAfter = 0;   // after each paragraph
  double spacingBefore = 0;  // before each paragraph
  bool breakAnyCharacter = true;
  std::optional<uint64_t> dismissDraftID;  // the link key of a draft's dismiss mark
  std::optional<int64_t> pageDelta;        // the link key of a paging link
  friend bool operator==(const TextAttributes&, const TextAttributes&) = default;
};

struct TextRun {
  size_t start = 0, length = 0;  // in characters
  TextAttributes attributes;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

class AttributedText {
 public:
  void append(std::string_view utf8, const TextAttributes& attributes);
  const std::u32string& characters() const { return chars_; }
  const std::vector<TextRun>& runs() const { return runs_; }
  std::string string() const;  // UTF-8
  bool empty() const { return chars_.empty(); }
  size_t length() const { return chars_.size(); }
  // The attributes of character `i` (< length()).
  const TextAttributes& attributesAt(size_t i) const;
  friend bool operator==(const AttributedText&, const AttributedText&) = default;

 private:
  std::u32string chars_;
  std::vector<TextRun> runs_;
};

double advanceOf(char32_t c, double fontSize);
double lineHeightOf(double fontSize);  // the default line height of a font of that size

struct LaidOutLine {
  size_t start = 0, end = 0;  // characters [start, end), the line break included
  double top = 0, height = 0, width = 0;
  std::vector<double> x;  // the left edge of each character of the line
};

class TextLayout {
 public:
  TextLayout(const AttributedText& text, double width);
  const std::vector<LaidOutLine>& lines() const { return lines_; }
  double usedWidth() const { return usedWidth_; }
  double usedHeight() const { return usedHeight_; }
  // The character of the glyph at or nearest to `point` (container coordinates); none for empty text.
  std::optional<size_t> characterAt(double x, double y) const;
  // The boxes (container coordinates: x, y, width, height) of characters [start, start + length), one per
  // line they touch.
  std::vector<std::array<double, 4>> boxes(size_t start, size_t length) const;

 private:
  const AttributedText& text_;
  std::vector<LaidOutLine> lines_;
  double usedWidth_ = 0, usedHeight_ = 0;
};

}  // namespace quornell::screen::platform
