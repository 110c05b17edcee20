// The draft ledger: the durable list of every draft the draft store published, with what became of it.
// Its only reader is the restart, which publishes the active, unexpired rows again (ListActiveLedgerDrafts,
// newest first) so that drafts the user had not used come back with their ledger ids.
//
// Rows are never deleted. Statuses: "active", "adopted", "dismissed", "superseded"; a row that is not
// "active" never changes again.
//
// Every call checks its arguments on the caller's thread ("invalid_request", nothing queued) and runs one
// transaction on the history store's owner thread; "now" is the store clock there. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/internal/history/store.h"
#include "shared/base/context.h"
#include "shared/base/time.h"

namespace quornell::history {

struct LedgerDraft {
  int64_t ID = 0;                // row id given by the database
  std::string ConversationID;
  std::string ConversationKind;  // "group" or "direct"
  std::string Text;
  std::string SourceKind;
  std::string SourceLabel;
  base::Time CreatedAt;
  base::Time ExpiresAt;
  std::string Status;            // "active", "dismissed", "adopted", "superseded"
  base::Time UpdatedAt;
  std::string HistoryID;
  std::string CandidateID;
  uint64_t RequestSeq = 0;
};

inline constexpr std::chrono::hours kLedgerDefaultLife{24 * 365};

bool validLedgerStatus(std::string_view status);

// Records a published draft as "active" (ID, Status and UpdatedAt are ignored; a zero CreatedAt is now,
// a zero ExpiresAt CreatedAt + 365 days) after marking the conversation's active rows with the same text
// "superseded". Answers the new row id.
base::Result<int64_t> RecordLedgerDraft(Store& store, const base::Context& ctx, const LedgerDraft& draft);
// Sets status and time (zero: now) of the row when it is still "active"; anything else is a success
// without effect.
base::Status UpdateLedgerStatus(Store& store, const base::Context& ctx, int64_t id, const std::string& status,
                                base::Time at = {});
// The same for every "active" row of the conversation with that exact text (any of the four statuses).
base::Status SupersedeLedgerByText(Store& store, const base::Context& ctx, const std::string& conversation,
                                   const std::string& text, const std::string& status, base::Time at = {});
// The "active" rows expiring after `at` (zero: now), newest first (created_at, then id, descending), in UTC.
// A row whose time cannot be read fails the whole call.
base::Result<std::vector<LedgerDraft>> ListActiveLedgerDrafts(Store& store, const base::Context& ctx,
                                                              base::Time at = {});

}  // namespace quornell::history
