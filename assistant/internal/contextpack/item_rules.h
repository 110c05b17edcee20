// Rules on message items shared by assembly, the lookups and the workers: order, system notices, voice and
// image messages, and the chat line an item becomes. All functions are pure.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "assistant/internal/contextpack/item.h"
#include "assistant/internal/contextpack/pack.h"

namespace quornell::contextpack {

// When both sort sequences are positive and differ, the smaller is earlier; otherwise the earlier sent
// time is earlier.
bool itemBefore(const Item& a, const Item& b);
bool itemAfter(const Item& a, const Item& b);
// Stable sorts by that order.
void SortOldestFirst(std::vector<Item>& items);
void SortNewestFirst(std::vector<Item>& items);

bool isVoiceMessage(const Item& it);
bool isImageMessage(const Item& it);
bool isSupportedMedia(const Item& it);
// A notice of the chat app itself: no `fromSelf`, not recalled, kind "unsupported" with no display kind,
// no supported media, and blank text, title and file name.
bool isSystemNotice(const Item& it);

// The label of a non-text line: "文件：" and the trimmed file name, else the trimmed title, else "".
std::string MetaLabelOf(const Item& it);
// The chat line of an item for a given `self` (a recalled item keeps only its id, time and flags).
Line LineOfItem(const Item& it, bool self);
// `fromSelf`, or, when absent, whether the sender differs from the window anchor's sender.
bool SelfOf(const Item& it, const std::string& anchor_sender);
// The recent lines of a window: each item that is neither a system notice nor pending, as its line for
// SelfOf(item, anchor_sender), in sent-time order (ties keep window order), the last `keep` of them.
std::vector<Line> RecentLinesOf(const std::vector<Item>& window, const std::set<std::string>& pending_ids,
                                const std::string& anchor_sender, size_t keep);
// The item's trimmed text is non-empty and its kind is "text".
bool IsTextItem(const Item& it);

// Texts of a search query and of cross pairs: white-space runs joined by single spaces, ends trimmed.
std::string NormaliseText(std::string_view s);

}  // namespace quornell::contextpack
