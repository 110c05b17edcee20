// Small helpers of the engine's history records: ids, candidates, names and the text cut.
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/drafts/store.h"
#include "assistant/internal/history/record.h"
#include "shared/base/error.h"

namespace quornell::groupchat {

// A fresh record or candidate id: 26 characters of A–Z and 2–7 from the secure random source; fails when
// the source does (an id made up otherwise would not be unique).
base::Result<std::string> newRecordID();
// The history candidate of a published draft; its text cut to 4000 characters.
history::Candidate candidateOf(const drafts::Draft& d);
// A display name fit for a record: non-empty, valid UTF-8, at most 512 characters.
bool acceptableName(std::string_view name);
// Invalid UTF-8 dropped, then cut to `max` characters, the last one "…" when it had to be cut; empty for
// a maximum of 0 or less.
std::string truncateHistoryText(std::string_view text, int max);

}  // namespace quornell::groupchat
