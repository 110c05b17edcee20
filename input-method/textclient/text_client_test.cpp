/*
 * Drives IMKClient over a scripted field and checks the rectangles and the trace text it produces.
 * The field normally answers from its own layout; a test overrides single or all line rectangles,
 * the first-rect answer or the marked range to force the search on to its next step. The trace is
 * read back through the recording log, so the checks also depend on the log's rule for dropping
 * repeats. The free range and rectangle functions are tested without a field.
 */
#include "input-method/textclient/text_client.h"

#include <gtest/gtest.h>

#include <cmath>

#include "input-method/platform/scripted_text_client.h"

namespace quornell::im::textclient {
namespace {

using platform::ScriptedTextClient;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class TextClientTest : public ::testing::Test {
 protected:
  support::RecordingLog log;
  GeometryLog geometry{log};
  std::shared_ptr<ScriptedTextClient> field = std::make_shared<ScriptedTextClient>("com.tencent.xinWeChat");
  std::shared_ptr<IMKClient> client = IMKClient::make(field, geometry);

  // The field shows `preedit` as marked text after `before`, with the caret `cursor` units into it.
  void compose(const std::string& before, const std::string& preedit, int64_t cursor) {
    // set_text() leaves the caret at the end, so the marked text starts right after `before`:
    // compose("ab", "nihao", 3) marks {2, 5} and puts the caret at 5.
    field->set_text(before);
    client->setMarkedText(preedit, {cursor, 0});
  }
  std::string lastTrace() { return log.lines().empty() ? "" : log.lines().back(); }
};

TEST(Ranges, InsertionPointAndRangeEnd) {
  EXPECT_EQ(insertionPointIndex({5, 0}), 5);
  EXPECT_EQ(insertionPointIndex({5, 2}), std::nullopt);
  EXPECT_EQ(insertionPointIndex({kNotFound, 0}), std::nullopt);
  EXPECT_EQ(insertionPointIndex({-1, 0}), std::nullopt);
  EXPECT_EQ(rangeEnd({3, 4}), 7);
  EXPECT_EQ(rangeEnd({kNotFound, 0}), std::nullopt);
  // The sum would be kNotFound itself, which has to stay reserved for "no position".
  EXPECT_EQ(rangeEnd({kNotFound - 1, 1}), std::nullopt);
  EXPECT_EQ(rangeEnd({-1, 1}), std::nullopt);
}

TEST(Geometry, ValidCaretAndReasons) {
  // Pins both limits: a height of exactly 200 and a width of 0 are still a caret.
  EXPECT_TRUE(validCaret({1, 1, 0, 200}));
  EXPECT_FALSE(validCaret({1, 1, 0, 200.5}));
  EXPECT_FALSE(validCaret({1, 1, 0, 0}));
  EXPECT_FALSE(validCaret({kNaN, 1, 0, 10}));
  EXPECT_EQ(geometryReason({}), GeometryReason::zeroRect);
  EXPECT_EQ(geometryReason({0, 0, 1, kNaN}), GeometryReason::nonfinite);
  EXPECT_EQ(geometryReason({0, 0, 1, 201}), GeometryReason::invalidHeight);
  EXPECT_EQ(geometryReason({0, 0, -1, 20}), GeometryReason::invalidWidth);
  EXPECT_EQ(geometryReason({5, 5, 0, 20}), GeometryReason::valid);
}

TEST_F(TextClientTest, CaretRectFollowsTheCaretAndRefusesWhatIsNoCaret) {
  field->set_text("hello");
  // There is no marked text, so the client is asked for index 0 and still answers with the caret's
  // place at 5.
  EXPECT_EQ(client->caretRect(), field->layout_rect(5));
  compose("ab", "nihao", 3);
  EXPECT_EQ(client->caretRect(), field->layout_rect(2 + 3));
  // A selection of two units has no single insertion point.
  field->set_selection({2, 2});
  EXPECT_EQ(client->caretRect(), Rect{});
  // The marked text is {2, 5}, so position 9 is offset 7, past its length of 5.
  field->set_selection({9, 0});  // beyond the marked text
  EXPECT_EQ(client->caretRect(), Rect{});
  field->set_text("x");
  field->line_rect_answer = Rect{100, 100, 2, 300};  // a whole view, not a line
  EXPECT_EQ(client->caretRect(), Rect{});
  field->line_rect_answer = Rect{100, 100, 2, kNaN};
  EXPECT_EQ(client->caretRect(), Rect{});
}

TEST_F(TextClientTest, ForwardsEditsToTheField) {
  field->set_text("hi ");
  client->setMarkedText("ni", {2, 0});
  // "hi " takes up units 0 to 2, so the marked text begins at 3.
  EXPECT_EQ(client->markedRange(), (Range{3, 2}));
  // Inserting without a range replaces the marked "ni". The new character is one UTF-16 unit,
  // which puts the caret at 4.
  client->insertText("你");
  EXPECT_EQ(field->text(), "hi 你");
  EXPECT_EQ(client->selectedRange(), (Range{4, 0}));
  // Replaces the two units of "hi" by one, shortening the text from 4 to 3; the range {0, 4} below
  // then reaches past the end.
  client->insertText("A", {0, 2});
  EXPECT_EQ(client->text({0, 3}), "A 你");
  EXPECT_EQ(client->text({0, 4}), std::nullopt);
  EXPECT_EQ(client->textLength(), 3);
  field->set_length_unknown(true);
  EXPECT_EQ(client->textLength(), std::nullopt);
  client->overrideKeyboard("com.apple.keylayout.ABC");
  EXPECT_EQ(field->keyboard_overrides(), std::vector<std::string>{"com.apple.keylayout.ABC"});
  EXPECT_EQ(client->identity(), std::static_pointer_cast<const void>(field));
  EXPECT_EQ(IMKClient::make(nullptr, geometry), nullptr);
}

// Each case stops the search at a different point and compares the whole trace. A step that did
// not run must read not_needed, so a case also proves which steps were skipped.
TEST_F(TextClientTest, CandidateRectTraces) {
  struct Case {
    std::string name;
    // Runs inside the loop, after `field` and `client` have been replaced; the captures are by
    // reference, so it acts on the new pair.
    std::function<void()> script;
    int64_t cursor;
    std::string preedit;
    CandidateGeometryPhase phase;
    bool found;
    std::string trace;
  };
  const Rect zero{};
  const std::vector<Case> cases{
      {"inline", [&] { compose("", "nihao", 5); }, 5, "nihao", CandidateGeometryPhase::update, true,
       "inline=valid anchor=not_needed fallback=not_needed document=not_needed start=not_needed "
       "character=not_needed relation=not_needed phase=update"},
      {"bad index", [] {}, -1, "x", CandidateGeometryPhase::update, false,
       "inline=invalid_index anchor=not_needed fallback=not_needed document=not_needed start=not_needed "
       "character=not_needed relation=not_needed phase=update"},
      {"anchor on the last character", [&] {
         // Overrides index 5 alone. Index 4, where the last character starts, keeps its layout
         // rectangle, so the anchor step succeeds.
         compose("", "nihao", 5);
         field->line_rect_answers[5] = zero;
       }, 5, "nihao", CandidateGeometryPhase::refresh, true,
       "inline=zero_rect anchor=valid fallback=not_needed document=not_needed start=not_needed "
       "character=not_needed relation=not_needed phase=refresh"},
      {"mid-preedit goes to the document at marked location + cursor", [&] {
         // The marked text is {4, 5}, so cursor 2 becomes document position 6. The caret is not at
         // the preedit's end, hence no anchor step.
         compose("hey ", "nihao", 2);
         field->line_rect_answer = zero;
       }, 2, "nihao", CandidateGeometryPhase::deferred, true,
       "inline=zero_rect anchor=not_needed fallback=valid document=valid start=not_needed "
       "character=not_needed relation=covers_point phase=deferred"},
      {"trailing newline skips anchor, start and character", [&] {
         compose("", "ab\n", 3);
         field->line_rect_answer = zero;
         // {3, 0} covers point 3, so the NaN is what rejects the answer. The character step stays
         // closed because the newline kept the anchor step from running.
         field->first_rect_answer = platform::TextInputClient::FirstRect{{kNaN, 0, 1, 10}, {3, 0}};
       }, 3, "ab\n", CandidateGeometryPhase::timer, false,
       "inline=zero_rect anchor=not_needed fallback=nonfinite document=nonfinite start=not_needed "
       "character=not_needed relation=covers_point phase=timer"},
      {"start, then the character", [&] {
         compose("", "nihao", 5);
         field->line_rect_answer = zero;
         // {5, 0} covers the caret point but is too high for a line. The same answer then serves
         // the character query {4, 1}, where it starts after 4 and is a mismatch.
         field->first_rect_answer = platform::TextInputClient::FirstRect{{1, 1, 1, 300}, {5, 0}};
       }, 5, "nihao", CandidateGeometryPhase::timer, false,
       "inline=zero_rect anchor=zero_rect fallback=invalid_height document=invalid_height start=zero_rect "
       "character=actual_range_mismatch relation=covers_point phase=timer"},
      {"composition changes under the caller", [&] {
         compose("", "nihao", 5);
         field->line_rect_answer = zero;
         field->first_rect_answer = platform::TextInputClient::FirstRect{{1, 1, 1, 300}, {5, 0}};
         // The hook shrinks the marked text during the document query, so the check before the
         // character query already finds {0, 4} instead of {0, 5}.
         field->after_first_rect = [&] { field->set_marked_range({0, 4}); };
       }, 5, "nihao", CandidateGeometryPhase::timer, false,
       "inline=zero_rect anchor=zero_rect fallback=invalid_height document=invalid_height start=zero_rect "
       "character=composition_changed relation=covers_point phase=timer"},
      {"a caret after the point", [&] {
         compose("", "ni", 1);
         field->line_rect_answer = zero;
         // {4, 1} starts behind point 1. The rectangle itself is fine, so document says valid
         // while fallback records the mismatch.
         field->first_rect_answer = platform::TextInputClient::FirstRect{{1, 1, 1, 10}, {4, 1}};
       }, 1, "ni", CandidateGeometryPhase::update, false,
       "inline=zero_rect anchor=not_needed fallback=actual_range_mismatch document=valid start=not_needed "
       "character=not_needed relation=after_point phase=update"},
      {"no first-rect support", [&] {
         compose("", "ni", 1);
         field->line_rect_answer = zero;
         // The document query is not made at all, so document stays not_needed.
         field->set_answers_first_rect(false);
       }, 1, "ni", CandidateGeometryPhase::update, false,
       "inline=zero_rect anchor=not_needed fallback=unsupported document=not_needed start=not_needed "
       "character=not_needed relation=not_needed phase=update"},
      {"a selection without marked text", [&] {
         field->set_text("abc");
         // Without marked text the selection supplies the point, and two selected units do not
         // name one.
         field->set_selection({0, 2});
         field->line_rect_answer = zero;
       }, 0, "", CandidateGeometryPhase::update, false,
       "inline=zero_rect anchor=not_needed fallback=unavailable_range document=not_needed start=not_needed "
       "character=not_needed relation=not_needed phase=update"},
  };
  for (const auto& c : cases) {
    // A new field per case clears the overrides. It also makes a new owner for the shared log, so
    // a trace equal to the previous case's would still be logged.
    field = std::make_shared<ScriptedTextClient>("com.tencent.xinWeChat");
    client = IMKClient::make(field, geometry);
    c.script();
    const Rect r = client->candidateRect(c.cursor, c.preedit, c.phase);
    EXPECT_EQ(!r.is_zero(), c.found) << c.name;
    EXPECT_EQ(lastTrace(), "cand_geometry " + c.trace) << c.name;
  }
}

// Reaches the last step: marked {2, 5} puts the caret point at 7 and the last character at 2 + 4 =
// 6, so the second query is for {6, 1}.
TEST_F(TextClientTest, CharacterStepReturnsTheCharactersRectangle) {
  compose("ab", "nihao", 5);
  field->line_rect_answer = Rect{};
  const Rect glyph{40, 50, 8, 18};
  int calls = 0;
  // Runs after the answer to a query has been taken, so it changes the answer of the following
  // one.
  field->after_first_rect = [&] {
    // The caret point answers a mismatching range; the character answers its own range.
    field->first_rect_answer = platform::TextInputClient::FirstRect{glyph, {6, 1}};
    ++calls;
  };
  // Ends at 1, before point 7, which gives before_point and sends the search on to the character.
  field->first_rect_answer = platform::TextInputClient::FirstRect{{1, 1, 1, 10}, {0, 1}};
  EXPECT_EQ(client->candidateRect(5, "nihao", CandidateGeometryPhase::update), glyph);
  // One query for the caret point and one for the character.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lastTrace(),
            "cand_geometry inline=zero_rect anchor=zero_rect fallback=actual_range_mismatch document=valid "
            "start=zero_rect character=valid relation=before_point phase=update");
}

TEST_F(TextClientTest, RepeatedTraceOfTheSameClientIsLoggedOnce) {
  compose("", "nihao", 5);
  client->candidateRect(5, "nihao", CandidateGeometryPhase::timer);
  client->candidateRect(5, "nihao", CandidateGeometryPhase::timer);
  EXPECT_EQ(log.lines().size(), 1u);
  // The phase is part of the trace, so the same geometry in another phase is a new line.
  client->candidateRect(5, "nihao", CandidateGeometryPhase::update);  // another phase
  EXPECT_EQ(log.lines().size(), 2u);

  auto otherField = std::make_shared<ScriptedTextClient>("com.tencent.xinWeChat");
  auto other = IMKClient::make(otherField, geometry);
  otherField->set_text("");
  // Set on the field directly; the result matches what compose() does for the first client, so
  // both yield equal traces.
  otherField->set_marked_text("nihao", {5, 0}, kNotFoundRange);
  other->candidateRect(5, "nihao", CandidateGeometryPhase::update);  // same trace, another client
  EXPECT_EQ(log.lines().size(), 3u);
  // The log remembers one client, so coming back to the first one logs its unchanged trace again.
  client->candidateRect(5, "nihao", CandidateGeometryPhase::update);
  EXPECT_EQ(log.lines().size(), 4u);
}

}  // namespace
}  // namespace quornell::im::textclient
