/*
 * Pins down three platform pieces: the US key-code table, the scripted text field and the
 * file-backed list of input sources. The text-field test runs one composition from start to end:
 * marked text goes in at the caret, an insert replaces it, and geometry and range queries follow
 * on the resulting buffer. The sources test writes JSON to a temporary file and reads it back,
 * then registers and selects a source through one object while checking the file through others.
 */
#include <gtest/gtest.h>

#include "input-method/platform/abc_layout.h"
#include "input-method/platform/desktop.h"
#include "input-method/platform/scripted_text_client.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::platform {
namespace {

TEST(ABCLayout, USCharactersByKeyCode) {
  // Code 18 turns from "1" to "!" with shift, while code 83 still gives "1" with shift held. Keys
  // that type no character must give no value rather than an empty string.
  const std::vector<std::tuple<uint16_t, bool, std::optional<std::string>>> cases{
      {0, false, "a"},  {0, true, "A"},    {18, false, "1"}, {18, true, "!"}, {27, true, "_"},
      {24, false, "="}, {39, true, "\""},  {49, true, " "},  {50, true, "~"}, {83, true, "1"},
      {122, false, std::nullopt},  // F1
      {123, false, std::nullopt},  // an arrow
      {56, true, std::nullopt},    // a modifier key
  };
  for (const auto& [code, shift, want] : cases) EXPECT_EQ(abc_character(code, shift), want) << code;
}

TEST(ScriptedTextClient, MarkedTextInsertsAndLayout) {
  ScriptedTextClient field;
  field.set_text("ab\ncd");
  // The buffer holds 5 units with the caret at 5, so the 3 marked units start there and the
  // relative selection {1, 0} lands at 5 + 1 = 6.
  field.set_marked_text("x😀", {1, 0}, kNotFoundRange);
  EXPECT_EQ(field.marked_range(), (Range{5, 3}));  // the emoji takes two units
  EXPECT_EQ(field.selected_range(), (Range{6, 0}));
  field.insert_text("好", kNotFoundRange);  // replaces the marked text
  EXPECT_EQ(field.text(), "ab\ncd好");
  EXPECT_EQ(field.marked_range(), kNotFoundRange);
  ASSERT_EQ(field.inserts().size(), 1u);
  // The insert was given no range; the log holds the range it was resolved to, here the marked
  // text.
  EXPECT_EQ(field.inserts()[0].replaced, (Range{5, 3}));
  // Line 1 lies one line height below line 0; column 2 is two character widths in.
  EXPECT_EQ(field.layout_rect(5), (Rect{116, 82, 8, 18}));
  // The buffer is 6 units long by now, so location 99 lies outside it and the default answer comes
  // back.
  EXPECT_EQ(field.first_rect({99, 0}).actual, kNotFoundRange);
  EXPECT_EQ(field.substring({0, 99}), std::nullopt);
}

// The sources list as the runtime report reads it: whose id matches, with its enabled property.
TEST(FileInputSources, SourcesWithIdAndTheirEnabledProperty) {
  testsupport::TempDir dir("im-sources-");
  const std::string path = dir.file("input-sources.json");
  using Records = std::optional<std::vector<std::pair<std::string, std::optional<bool>>>>;
  // Each read builds a new FileInputSources, so the result reflects what is in the file and not
  // state held by the object that wrote it.
  auto read = [&]() -> Records {
    auto got = FileInputSources(path).sourcesWithID("q.default");
    if (!got) return std::nullopt;
    std::vector<std::pair<std::string, std::optional<bool>>> out;
    for (const auto& r : *got) out.emplace_back(r.id, r.enabled);
    return out;
  };
  // An engaged but empty list means that no source matches; nullopt is kept for content that
  // cannot be read as a sources list.
  EXPECT_EQ(read(), Records(std::in_place));  // nothing registered yet
  struct Case {
    const char* file;
    Records want;
  };
  // Duplicate ids are all reported, in file order. An "enabled" that is missing or not a boolean,
  // such as 1, reads as none, but when the id is also "current" a missing one reads as true. An
  // explicit false stays false even then.
  const std::vector<Case> cases{
      {"not json", std::nullopt},
      {R"({"sources": {"id": "q.default"}})", std::nullopt},
      {R"({"current": "x"})", Records(std::in_place)},
      {R"({"sources": [{"id": "other", "enabled": true}]})", Records(std::in_place)},
      {R"({"sources": [{"id": "q.default", "bundle": "b"}, {"id": "q.default", "enabled": true},
                       {"id": "q.default", "enabled": false}, {"id": "q.default", "enabled": 1}]})",
       Records({{"q.default", std::nullopt}, {"q.default", true}, {"q.default", false}, {"q.default", std::nullopt}})},
      {R"({"current": "q.default", "sources": [{"id": "q.default"}, {"id": "q.default", "enabled": false}]})",
       Records({{"q.default", true}, {"q.default", false}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(base::atomic_write(path, c.file));
    EXPECT_EQ(read(), c.want);
  }
  // Registering leaves the new source disabled; selecting it enables it, for good.
  ASSERT_TRUE(base::atomic_write(path, "{}"));
  FileInputSources sources(path);
  ASSERT_EQ(sources.registerSource("b", "q.default"), 0);
  EXPECT_EQ(read(), Records({{"q.default", std::nullopt}}));
  ASSERT_TRUE(sources.select("q.default"));
  EXPECT_EQ(read(), Records({{"q.default", true}}));
  EXPECT_EQ(sources.currentSourceID(), "q.default");
  // Selecting an id that was never registered succeeds too, and the source selected before keeps
  // its enabled state.
  ASSERT_TRUE(sources.select("other"));
  EXPECT_EQ(read(), Records({{"q.default", true}}));
}

}  // namespace
}  // namespace quornell::im::platform
