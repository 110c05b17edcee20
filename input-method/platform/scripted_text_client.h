// A text field played by a script: the stand-in for a real application's text field.
//
// It keeps a UTF-16 buffer with a selection and marked text and applies inserts and marked text as a
// text field does (an insert replaces the marked text, else the selection, or the given range, and puts
// the caret after it). Geometry comes from a small layout model: fixed-width characters on lines of equal
// height, the first line's bottom edge at `layout.origin_y`, later lines below it. Tests can replace any
// answer: a fixed line-height rectangle (zero, NaN, a 300 pt tall one), answers per index, a scripted
// first-rect answer, no first-rect support at all, an unknown length. Every insert and every keyboard
// override is recorded. Main thread only, like the field it stands for.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "input-method/platform/text_input_client.h"

namespace quornell::im::platform {

class ScriptedTextClient : public TextInputClient {
 public:
  struct Layout {
    double origin_x = 100;    // left edge of column 0
    double origin_y = 100;    // bottom edge of line 0 (screen coordinates, y upwards)
    double char_width = 8;    // width of one UTF-16 unit
    double line_height = 18;  // height of a line; later lines lie below
  };
  struct Insert {
    std::string text;
    Range replaced;  // the document range the text replaced
  };

  explicit ScriptedTextClient(std::optional<std::string> bundle_id = std::nullopt);

  // ---- the script ----
  void set_text(const std::string& text);  // replaces the buffer; caret at the end, no marked text
  void set_selection(Range selection) { selection_ = selection; }
  void set_marked_range(Range marked) { marked_ = marked; }  // as the client reports it, unchecked
  void set_bundle_id(std::optional<std::string> id) { bundle_id_ = std::move(id); }
  void set_length_unknown(bool unknown) { length_unknown_ = unknown; }
  void set_answers_first_rect(bool answers) { answers_first_rect_ = answers; }

  Layout layout;
  // When set, every line-height request answers this rectangle (forced zero, NaN, too tall, ...).
  std::optional<Rect> line_rect_answer;
  // Answers for single indices; they win over line_rect_answer and the layout.
  std::map<int64_t, Rect> line_rect_answers;
  // When set, first_rect answers this instead of the layout's rectangle.
  std::optional<FirstRect> first_rect_answer;
  // Runs after every first_rect answer (a field whose composition changes under the caller).
  std::function<void()> after_first_rect;

  // ---- what happened ----
  std::string text() const;  // the buffer as UTF-8
  const std::vector<Insert>& inserts() const { return inserts_; }
  const std::vector<std::string>& keyboard_overrides() const { return keyboard_overrides_; }
  int first_rect_calls() const { return first_rect_calls_; }

  // ---- TextInputClient ----
  void insert_text(const std::string& text, Range replacement) override;
  void set_marked_text(const std::string& text, Range selection, Range replacement) override;
  Range selected_range() override { return selection_; }
  Range marked_range() override { return marked_; }
  int64_t length() override;
  std::optional<std::string> substring(Range range) override;
  std::optional<std::string> bundle_identifier() override { return bundle_id_; }
  void override_keyboard(const std::string& layout_name) override;
  Rect line_height_rect(int64_t index) override;
  bool answers_first_rect() override { return answers_first_rect_; }
  FirstRect first_rect(Range range) override;

  // The layout's rectangle of the character at a document position.
  Rect layout_rect(int64_t position) const;

 private:
  bool has_marked() const { return marked_.location != kNotFound && marked_.length != 0; }
  // The range an insert or marked text replaces, clamped to the buffer.
  Range target(Range replacement) const;

  std::u16string buffer_;
  Range selection_{0, 0};
  Range marked_ = kNotFoundRange;
  std::optional<std::string> bundle_id_;
  bool length_unknown_ = false;
  bool answers_first_rect_ = true;
  std::vector<Insert> inserts_;
  std::vector<std::string> keyboard_overrides_;
  int first_rect_calls_ = 0;
};

}  // namespace quornell::im::platform
