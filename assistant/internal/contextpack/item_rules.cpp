/*
 * Sorts items into kinds by their fields, orders them and turns them into chat lines.
 * RecentLinesOf joins these steps: it drops notices and pending ids, sorts what is left by sent
 * time, cuts to the newest part and builds each line with SelfOf and LineOfItem. Nothing is stored
 * between calls, so results depend on the arguments alone.
 */
#include "assistant/internal/contextpack/item_rules.h"

#include <algorithm>

#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

// An empty `role` matches any source role; images use this, while voice requires "original".
bool HasMedia(const Item& it, std::string_view origin, std::string_view asset, std::string_view role) {
  if (!it.media) return false;
  for (const VoiceSummary& s : it.media->items) {
    if (s.originKind == origin && s.assetKind == asset && (role.empty() || s.sourceRole == role)) return true;
  }
  return false;
}

bool Blank(std::string_view s) { return base::is_blank(s); }

}  // namespace

bool itemBefore(const Item& a, const Item& b) {
  // Sequences 5 and 7 decide alone, even if the times disagree; with 0 and 7, or 7 and 7, the
  // times decide.
  if (a.sortSeq > 0 && b.sortSeq > 0 && a.sortSeq != b.sortSeq) return a.sortSeq < b.sortSeq;
  return a.sentAt < b.sentAt;
}

// Swapping the arguments instead of negating the result keeps equal items equal, so the stable
// sort leaves ties in input order in both directions.
bool itemAfter(const Item& a, const Item& b) { return itemBefore(b, a); }

void SortOldestFirst(std::vector<Item>& items) { std::stable_sort(items.begin(), items.end(), itemBefore); }

void SortNewestFirst(std::vector<Item>& items) { std::stable_sort(items.begin(), items.end(), itemAfter); }

bool isVoiceMessage(const Item& it) {
  return it.displayKind == "voice" || it.messageKind == "voice" || HasMedia(it, "voice", "audio", "original");
}

bool isImageMessage(const Item& it) {
  // Tested first, so a picture sent as a file is not an image even when its media summary says so.
  if (it.messageKind == "file") return false;
  return it.messageKind == "image" || it.displayKind == "image" || HasMedia(it, "image", "image", "");
}

bool isSupportedMedia(const Item& it) { return isVoiceMessage(it) || isImageMessage(it); }

bool isSystemNotice(const Item& it) {
  return !it.fromSelf.has_value() && !it.recalled && it.messageKind == "unsupported" && it.displayKind.empty() &&
         !isSupportedMedia(it) && Blank(it.text) && Blank(it.title) && Blank(it.fileName);
}

std::string MetaLabelOf(const Item& it) {
  std::string file = base::trim_space(it.fileName);
  if (!file.empty()) return "文件：" + file;
  return base::trim_space(it.title);
}

Line LineOfItem(const Item& it, bool self) {
  Line line;
  line.ID = it.ref.messageIdentityId;
  line.At = it.sentAt;
  line.Self = self;
  // Returns before the text is read, so the words of a recalled message never reach a line.
  if (it.recalled) {
    line.NonText = true;
    line.Recalled = true;
    return line;
  }
  line.Text = base::trim_space(it.text);
  // A "text" item holding only white space also ends here, and text on any other kind is dropped
  // in favour of the label.
  if (it.messageKind != "text" || line.Text.empty()) {
    line.Text.clear();
    line.NonText = true;
    line.MetaLabel = MetaLabelOf(it);
  }
  return line;
}

bool SelfOf(const Item& it, const std::string& anchor_sender) {
  if (it.fromSelf) return *it.fromSelf;
  return it.sender.senderName != anchor_sender;
}

// Orders the chosen items rather than their lines, and makes lines only of those kept.
std::vector<Line> RecentLinesOf(const std::vector<Item>& window, const std::set<std::string>& pending_ids,
                                const std::string& anchor_sender, size_t keep) {
  std::vector<const Item*> chosen;
  chosen.reserve(window.size());
  for (const Item& it : window) {
    if (!isSystemNotice(it) && !pending_ids.contains(it.ref.messageIdentityId)) chosen.push_back(&it);
  }
  auto earlier = [](const Item* a, const Item* b) { return a->sentAt < b->sentAt; };
  if (!std::is_sorted(chosen.begin(), chosen.end(), earlier)) {
    std::stable_sort(chosen.begin(), chosen.end(), earlier);
  }
  // The subtraction is unsigned, hence the test: 8 chosen with keep 5 start at 3, but 3 chosen
  // start at 0.
  size_t first = chosen.size() > keep ? chosen.size() - keep : 0;
  std::vector<Line> lines;
  lines.reserve(chosen.size() - first);
  for (size_t i = first; i < chosen.size(); ++i) {
    lines.push_back(LineOfItem(*chosen[i], SelfOf(*chosen[i], anchor_sender)));
  }
  return lines;
}

bool IsTextItem(const Item& it) { return it.messageKind == "text" && !Blank(it.text); }

std::string NormaliseText(std::string_view s) { return base::collapse_space(s); }

}  // namespace quornell::contextpack
