#include "assistant/internal/contextpack/item_rules.h"

#include <algorithm>

#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

bool HasMedia(const Item& it, std::string_view origin, std::string_view asset, std::string_view role) {
  if (!it.media) return false;
  for (const VoiceSummary& s : it.media->items) {
    if (s.originKind == origin && s.assetKind == asset && (role.empty() || s.sourceRole == role)) return true;
  }
  return false;
}

bool Blank(std::string_view s) { return base::trim_space(s).empty(); }

}  // namespace

bool itemBefore(const Item& a, const Item& b) {
  if (a.sortSeq > 0 && b.sortSeq > 0 && a.sortSeq != b.sortSeq) return a.sortSeq < b.sortSeq;
  return a.sentAt < b.sentAt;
}

bool itemAfter(const Item& a, const Item& b) { return itemBefore(b, a); }

void SortOldestFirst(std::vector<Item>& items) { std::stable_sort(items.begin(), items.end(), itemBefore); }

void SortNewestFirst(std::vector<Item>& items) { std::stable_sort(items.begin(), items.end(), itemAfter); }

bool isVoiceMessage(const Item& it) {
  return it.displayKind == "voice" || it.messageKind == "voice" || HasMedia(it, "voice", "audio", "original");
}

bool isImageMessage(const Item& it) {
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
  if (it.recalled) {
    line.NonText = true;
    line.Recalled = true;
    return line;
  }
  line.Text = base::trim_space(it.text);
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

bool IsTextItem(const Item& it) { return it.messageKind == "text" && !Blank(it.text); }

std::string NormaliseText(std::string_view s) { return base::collapse_space(s); }

}  // namespace quornell::contextpack
