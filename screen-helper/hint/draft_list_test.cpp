/*
 * Checks the list text as whole strings, its links as pairs of run text and value, and the clicks
 * that reach the callbacks. Links are read from the text's runs, so the tests see the same
 * attributes that mouseDown uses. A fixed clock keeps the expected strings independent of time and
 * time zone.
 */
#include "screen-helper/hint/draft_list.h"

#include <gtest/gtest.h>

#include "shared/base/text.h"

namespace quornell::screen::hint {
namespace {

// A createdAt of 0 yields no time, which lets a case drop that part of the origin.
std::string clock(int64_t at) { return at > 0 ? "09:05" : ""; }

DraftListText build(std::vector<DraftItemMeta> meta, bool hasPrev = false, bool hasNext = false,
                    std::optional<std::string> header = std::nullopt) {
  // The items repeat the texts of the metadata, but buildDraftText does not read them while
  // metadata is present.
  DraftList list{header, {}, std::move(meta), 1, hasPrev, hasNext};
  for (const auto& m : list.meta) list.items.push_back(m.text);
  return buildDraftText(list, clock);
}

// The links of a text: (text of the run, dismiss id or page delta).
std::vector<std::pair<std::string, int64_t>> links(const platform::AttributedText& t) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& r : t.runs()) {
    // Run offsets count UTF-32 characters, so the piece is cut there before it is converted to
    // UTF-8. Cutting the UTF-8 string with them would split the Chinese text.
    std::string s = base::from_u32(t.characters().substr(r.start, r.length));
    if (r.attributes.dismissDraftID) out.emplace_back(s, int64_t(*r.attributes.dismissDraftID));
    if (r.attributes.pageDelta) out.emplace_back(s, *r.attributes.pageDelta);
  }
  return out;
}

TEST(DraftList, Lines) {
  // The metadata values are id, text, source label, conversation name and creation time. The name
  // comes out before the label although it is given after it.
  struct Case {
    const char* what;
    DraftListText got;
    std::string want;
  } cases[] = {
      {"one draft, label and time", build({{5, "你好", "模型", "", 1}}), "[模型 · 09:05] 你好  ×"},
      {"one draft, nothing to show", build({{5, "你好", "", "", 0}}), "你好  ×"},
      {"a name forces the number", build({{5, "你好", "模型", "张三", 1}}), "1. [张三 · 模型 · 09:05] 你好  ×"},
      {"two drafts", build({{1, "a", "", "", 0}, {2, "b", "", "", 0}}), "1. a  ×\n2. b  ×"},
      {"line breaks folded", build({{0, "a\r\nb\nc", "", "", 0}}), "a b c"},
      {"header", build({{1, "a", "", "", 0}}, false, false, "建议"), "建议\na  ×"},
      {"next page", build({{1, "a", "", "", 0}}, false, true), "1. a  ×\n‹ 上一页   第 1 页   下一页 ›"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.text.string(), c.want) << c.what;
  // The draft id and the page delta are both 1 here, so the run text is what tells the two links
  // apart. The inactive previous-page text must be absent.
  EXPECT_EQ(links(cases[6].got.text), (std::vector<std::pair<std::string, int64_t>>{{"  ×", 1}, {"下一页 ›", 1}}));
  // Id 0 removes the dismiss mark, so the flag checked below can come from paging alone.
  auto both = build({{0, "a", "", "", 0}}, true, true);
  EXPECT_EQ(links(both.text), (std::vector<std::pair<std::string, int64_t>>{{"‹ 上一页", -1}, {"下一页 ›", 1}}));
  EXPECT_TRUE(both.hasDismissTargets);
  EXPECT_FALSE(build({{0, "a", "", "", 0}}).hasDismissTargets);
}

TEST(DraftList, NineAtMostAndPlainFallback) {
  std::vector<DraftItemMeta> ten;
  for (uint64_t i = 1; i <= 10; ++i) ten.push_back({i, "d" + std::to_string(i), "", "", 0});
  auto text = build(ten).text.string();
  EXPECT_NE(text.find("9. d9"), std::string::npos);
  // "d10" can only come from the tenth draft, which the limit of nine cuts off.
  EXPECT_EQ(text.find("d10"), std::string::npos);
  // Seven items and no metadata: the six-item limit applies instead of nine, the header does not
  // count towards it, and hasNext adds no paging line.
  DraftList plain{std::string("建议"), {"a", "b", "c", "d", "e", "f", "g"}, {}, 1, false, true};
  auto p = buildDraftText(plain, clock);
  EXPECT_EQ(p.text.string(), "建议\n1. a\n2. b\n3. c\n4. d\n5. e\n6. f");
  EXPECT_FALSE(p.hasDismissTargets);
  EXPECT_TRUE(links(p.text).empty());
}

TEST(DismissableDraftTextView, ClicksReachOnlyLinks) {
  DismissableDraftTextView view;
  view.setText(build({{11, "a", "", "", 0}, {22, "b", "", "", 0}}, false, true).text);
  view.frame = {0, 0, 400, 0};
  view.sizeToFit();
  std::vector<std::string> calls;
  view.onDismissDraft = [&](uint64_t id) { calls.push_back("dismiss " + std::to_string(id)); };
  view.onPage = [&](int64_t d) { calls.push_back("page " + std::to_string(d)); };
  auto layout = view.layout();
  const auto& text = view.text();
  for (const auto& r : text.runs()) {
    // Every run is clicked in the middle, including numbers and body text, so the expected calls
    // also prove that those do nothing.
    for (const auto& box : layout.boxes(r.start, r.length))
      if (box[2] > 0) view.mouseDown({box[0] + box[2] / 2, box[1] + box[3] / 2});
  }
  view.mouseDown({1000, 1000});  // nearest glyph: the last line's end, a link ("下一页 ›")
  // Three calls come from the links and the second "page 1" from the far click.
  EXPECT_EQ(calls, (std::vector<std::string>{"dismiss 11", "dismiss 22", "page 1", "page 1"}));
  DismissableDraftTextView empty;
  empty.onPage = [&](int64_t) { calls.push_back("empty"); };
  empty.mouseDown({0, 0});
  EXPECT_EQ(calls.size(), 4u);
}

}  // namespace
}  // namespace quornell::screen::hint
