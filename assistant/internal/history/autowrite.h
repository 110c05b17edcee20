// The auto-write ledger: every write of a draft into the chat's input field that the service starts by
// itself, so that the same draft, or the same text, is never written automatically twice while it is
// still offered, also across restarts.
//
// Rows: "reserved" (granted, nothing confirmed), "applied" (WrittenUTF16 units confirmed) or "unknown"
// (ended without a confirmed unit). Until its expiry a row of any state suppresses further automatic
// writes of its candidate and of its text digest in its conversation; after that it is inert. Rows are
// never deleted, except a reservation that is released.
//
// Every call checks its arguments on the caller's thread ("invalid_request", nothing queued) and runs one
// transaction (or one read) on the history store's owner thread. Updates that match no row succeed without
// effect. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assistant/internal/history/store.h"
#include "shared/base/context.h"
#include "shared/base/time.h"

namespace quornell::history {

struct WriteLedgerEntry {
  std::string Scope;           // the history root, or "default"
  std::string ConversationID;
  std::string WriteID;         // "w-" and 24 hex digits from the coordinator
  std::string CandidateID;
  std::string TextDigest;      // empty or 64 characters
  std::string Source;          // "auto" or "manual"
  std::string State;           // "reserved", "applied", "unknown"
  int64_t WrittenUTF16 = 0;
  base::Time ExpiresAt;
};

// Inserts the row as "reserved" (an existing write id is a storage failure).
base::Status ReserveWrite(Store& store, const base::Context& ctx, const WriteLedgerEntry& entry);
// Sets "applied", the count, and the digest when one is given, whatever the row's state was.
base::Status ConfirmWriteApplied(Store& store, const base::Context& ctx, const std::string& scope,
                                 const std::string& conversation, const std::string& writeId, int64_t writtenUTF16,
                                 const std::string& finalDigest);
// "reserved" -> "unknown"; other states stay.
base::Status MarkWriteUnknown(Store& store, const base::Context& ctx, const std::string& scope,
                              const std::string& conversation, const std::string& writeId);
// Deletes the row while it is "reserved".
base::Status ReleaseConfirmedUnwritten(Store& store, const base::Context& ctx, const std::string& scope,
                                       const std::string& conversation, const std::string& writeId);
// Whether an unexpired row (by the store's wall clock) of the conversation names the candidate id or the
// digest (either may be empty, not both).
base::Result<bool> IsAutoWriteSuppressed(Store& store, const base::Context& ctx, const std::string& scope,
                                         const std::string& conversation, const std::string& candidateId,
                                         const std::string& digest);

// Every row, oldest write id first within a conversation (for inspection tools).
base::Result<std::vector<WriteLedgerEntry>> ListWrites(Store& store, const base::Context& ctx);

}  // namespace quornell::history
