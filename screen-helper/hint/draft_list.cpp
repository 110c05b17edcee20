/*
 * Turns a draft list into attributed text whose links are stored as attributes, and turns clicks
 * on that text back into callbacks. buildDraftText puts a draft id or a page delta on the link
 * runs, and mouseDown reads the same attributes at the clicked character, so no separate table of
 * link positions has to be kept in step. A list without metadata becomes plain lines with no
 * links.
 */
#include "screen-helper/hint/draft_list.h"

namespace quornell::screen::hint {

namespace {

using platform::TextAttributes;
using platform::TextColor;
using platform::Weight;

TextAttributes body() { return {14, Weight::regular, TextColor::label, 2, 0, true, {}, {}}; }
TextAttributes origin() { return {12, Weight::medium, TextColor::secondaryLabel, 2, 0, true, {}, {}}; }
TextAttributes dismiss(uint64_t id) { return {13, Weight::semibold, TextColor::tertiaryLabel, 2, 0, true, id, {}}; }
TextAttributes pageLink(int64_t delta) {
  return {12, Weight::medium, TextColor::secondaryLabel, 0, 4, true, {}, delta};
}
// Looks like a paging link but carries no delta, so mouseDown ignores a click on it.
TextAttributes pageLinkOff() { return {12, Weight::regular, TextColor::quaternaryLabel, 0, 4, true, {}, {}}; }
TextAttributes pageNumber() { return {12, Weight::regular, TextColor::tertiaryLabel, 0, 4, true, {}, {}}; }

// Every "\r\n", then every remaining "\n", becomes one space.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Taking the pair together gives one space instead of two: "a\r\nb\nc" becomes "a b c". A "\r"
    // without a following "\n" is copied unchanged, and consecutive breaks each leave a space.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else {
      out += text[i] == '\n' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace

DraftListText buildDraftText(const DraftList& list, const std::function<std::string(int64_t)>& clock) {
  DraftListText out;
  auto& t = out.text;
  // Without metadata there are no ids to link to. The paging flags are ignored here too, and
  // hasDismissTargets stays false.
  if (list.meta.empty()) {
    auto lines = draftPanelLines(list.header, list.items);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) joined += (i > 0 ? "\n" : "") + lines[i];
    t.append(joined, body());
    return out;
  }
  if (list.header && !list.header->empty()) t.append(*list.header + "\n", body());
  const size_t shown = std::min(list.meta.size(), kMaxListedDrafts);
  // A single draft on a paged list is still numbered.
  const bool numbered = list.meta.size() > 1 || list.hasPrev || list.hasNext;
  for (size_t i = 0; i < shown; ++i) {
    const auto& d = list.meta[i];
    if (i > 0) t.append("\n", body());
    // The name forces a number even for a lone draft, as in "1. [name · label · 09:05] text".
    if (numbered || !d.conversationName.empty()) t.append(std::to_string(i + 1) + ". ", body());
    std::string originText;
    for (const auto& part : {d.conversationName, d.sourceLabel, clock(d.createdAt)}) {
      // Empty parts are skipped before the separator is added, so a missing label gives "name ·
      // 09:05" and no stray dots. With all three empty the brackets disappear as well.
      if (part.empty()) continue;
      originText += (originText.empty() ? "" : " · ") + part;
    }
    if (!originText.empty()) t.append("[" + originText + "] ", origin());
    t.append(oneLine(d.text), body());
    // Id 0 means the draft cannot be dismissed, so it gets no mark.
    if (d.id != 0) {
      t.append("  \u00D7", dismiss(d.id));
      out.hasDismissTargets = true;
    }
  }
  if (list.hasPrev || list.hasNext) {
    t.append("\n", body());
    t.append("\u2039 上一页", list.hasPrev ? pageLink(-1) : pageLinkOff());
    t.append("   第 " + std::to_string(list.page) + " 页   ", pageNumber());
    t.append("下一页 \u203A", list.hasNext ? pageLink(1) : pageLinkOff());
    // Paging counts as a target too: the flag is set even when no draft on the page has an id.
    out.hasDismissTargets = true;
  }
  return out;
}

void DismissableDraftTextView::mouseDown(platform::Point point) {
  if (text().empty()) return;
  auto layout = this->layout();
  auto at = layout.characterAt(point.x, point.y);
  // The layout can answer with an index at the end of the text, where there is no character to
  // read attributes from.
  if (!at || *at >= text().length()) return;
  const auto& a = text().attributesAt(*at);
  if (a.dismissDraftID) {
    if (onDismissDraft) onDismissDraft(*a.dismissDraftID);
  } else if (a.pageDelta) {
    if (onPage) onPage(*a.pageDelta);
  }
}

}  // namespace quornell::screen::hint
