// The draft list's text: one line per draft with its number, bracketed origin and time, its text and a
// dismiss mark, then the paging line; and the text view that turns clicks on those links into actions.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "screen-helper/hint/draft_text.h"
#include "screen-helper/hint/model.h"
#include "screen-helper/platform/panel.h"
#include "screen-helper/platform/text.h"

namespace quornell::screen::hint {

inline constexpr size_t kMaxListedDrafts = 9;

struct DraftList {
  std::optional<std::string> header;
  std::vector<std::string> items;
  std::vector<DraftItemMeta> meta;
  int64_t page = 1;
  bool hasPrev = false, hasNext = false;
};

struct DraftListText {
  platform::AttributedText text;
  bool hasDismissTargets = false;
};

// The list's attributed text; `clock` formats the drafts' times (formatDraftClock with now and calendar).
DraftListText buildDraftText(const DraftList& list, const std::function<std::string(int64_t)>& clock);

// A text view whose clicks on a dismiss mark or a paging link call back; every other click does nothing
// (no selection, no caret).
class DismissableDraftTextView : public platform::TextView {
 public:
  ~DismissableDraftTextView() override {
    onDismissDraft = nullptr;
    onPage = nullptr;
  }
  void mouseDown(platform::Point point) override;
  std::function<void(uint64_t id)> onDismissDraft;
  std::function<void(int64_t delta)> onPage;
};

}  // namespace quornell::screen::hint
