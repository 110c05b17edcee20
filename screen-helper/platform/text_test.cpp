#include "screen-helper/platform/text.h"

#include <gtest/gtest.h>

#include "screen-helper/platform/panel.h"

namespace quornell::screen::platform {
namespace {

TEST(TextLayout, WrapsAtAnyCharacterWithParagraphSpacing) {
  AttributedText t;
  TextAttributes body{14};
  body.spacingAfter = 2;
  TextAttributes link{12};
  link.spacingBefore = 4;
  link.pageDelta = 1;
  t.append("合成草稿ab\n", body);  // 4 × 14 + 2 × 7 = 70 wide
  t.append("下一页", link);
  TextLayout wide(t, 1000);
  ASSERT_EQ(wide.lines().size(), 2u);
  EXPECT_DOUBLE_EQ(wide.usedWidth(), 70);
  EXPECT_DOUBLE_EQ(wide.lines()[1].top, 14 * 1.2 + 2 + 4);
  EXPECT_DOUBLE_EQ(wide.usedHeight(), 14 * 1.2 + 2 + 4 + 12 * 1.2);
  TextLayout narrow(t, 30);  // two wide characters a line
  ASSERT_EQ(narrow.lines().size(), 5u);
  EXPECT_EQ(narrow.lines()[2].start, 4u);  // "ab\n"
  EXPECT_EQ(narrow.lines()[2].end, 7u);
  TextLayout tiny(t, 1);  // at least one character a line
  EXPECT_EQ(tiny.lines().size(), 9u);
  // Hit tests: the glyph at or nearest to the point.
  EXPECT_EQ(wide.characterAt(15, 5), 1u);
  EXPECT_EQ(wide.characterAt(-5, -5), 0u);
  EXPECT_EQ(wide.characterAt(500, 5), 5u);  // past the end of the line: its last glyph, not the break
  EXPECT_EQ(wide.characterAt(11, 100), 7u);
  EXPECT_EQ(wide.characterAt(13, 100), 8u);
  EXPECT_EQ(t.attributesAt(8).pageDelta, 1);
  auto boxes = narrow.boxes(2, 4);  // "草稿" and "ab"
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_DOUBLE_EQ(boxes[1][2], 14);
  EXPECT_FALSE(TextLayout(AttributedText{}, 100).characterAt(0, 0));
}

TEST(ScrollView, ClampsToTheDocument) {
  TextView doc;
  doc.frame = {0, 0, 100, 300};
  ScrollView scroll;
  scroll.document = &doc;
  scroll.frame = {10, 7, 100, 100};
  scroll.scrollTo({0, 45});
  EXPECT_EQ(scroll.clipOrigin().y, 45);
  scroll.scrollTo({0, 500});
  EXPECT_EQ(scroll.clipOrigin().y, 200);
  scroll.scrollTo({0, -3});
  EXPECT_EQ(scroll.clipOrigin().y, 0);
}

}  // namespace
}  // namespace quornell::screen::platform
