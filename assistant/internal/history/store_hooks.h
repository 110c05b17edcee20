// The points where the history's other tables (active candidates, media coverage, the ledgers) plug into
// the store: checks of their rows when the database opens, and the "restore" check of an event.
//
// standardHooks() is what the service opens the store with; code that owns one of those tables adds its
// checks there. Tests may pass hooks of their own.
#pragma once

#include <functional>
#include <vector>

#include "assistant/internal/history/database.h"
#include "assistant/internal/history/record.h"
#include "shared/base/error.h"

namespace quornell::history {

class Owner;

// Whether a "restore" may clear the "restart" mark of `cand` (a candidate of `record` with that mark and
// an expiry after the store clock): the record's scope and conversation hold a live active candidate with
// the same history id, candidate id, text, creation and expiry time. Runs on the owner thread.
using RestoreCheck = std::function<base::Result<bool>(Owner& owner, const Record& record, const Candidate& cand)>;

struct StoreHooks {
  std::vector<Database::TableCheck> tableChecks;  // run by the open-time validation
  RestoreCheck restoreCheck;                      // absent: restoreByColumns
};

// Compares the active-candidate row's columns (which the open-time checks keep equal to its body) and
// leaves out a candidate whose revocation is pending, as a read of the active candidates does.
base::Result<bool> restoreByColumns(Owner& owner, const Record& record, const Candidate& cand);

StoreHooks standardHooks();

}  // namespace quornell::history
