// The managed settings window's current page, kept across restarts in navigation.json, and the decision
// whether a settings-page intent from the host may move the window.
//
// Intents are stamped with the raw monotonic clock; an intent issued before the user's own last page
// change (same clock) is refused, so the host never takes the window away from a page the user just chose.
// That moment lives only in memory: after a restart any intent with time left is accepted until the user
// changes the page. All operations take the object's lock; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dataplane/ui/replyassistant/records.h"
#include "shared/base/error.h"

namespace quornell::replyassistant {

// The settings pages: "assistant" (the default), "wechat", "general", "diagnostics", "input-method",
// "generation-history".
bool SettingsPage(std::string_view page);

class Navigation {
 public:
  // The folder of navigation.json; empty: no folder (nothing is read or written).
  std::string Directory;
  // Milliseconds of the raw monotonic clock; MonotonicMillis when not set.
  std::function<base::Result<int64_t>()> Clock;

  // The saved page; every problem reads as "assistant". Older names are mapped ("clients" to
  // "diagnostics", "sources" and "index" to "wechat", "settings" to "general").
  std::string Load();
  // Saves `page` (one of the six, older names refused: "invalid_request"). With `by_user` the moment is
  // recorded first, even when the write then fails ("unsafe_path" without a folder, else "save_failed";
  // the previous file stays in place).
  base::Status Save(std::string_view page, bool by_user);
  // True when the intent's page is one of the six, it has time left and it was issued no earlier than the
  // user's last own page change.
  bool Accept(const std::optional<SettingsIntent>& intent);

 private:
  base::Result<int64_t> now() const;

  std::mutex mu_;
  int64_t userMovedAt_ = 0;
};

}  // namespace quornell::replyassistant
