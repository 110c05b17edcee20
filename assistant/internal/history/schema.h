// The schema of the history database: the statement lists of versions 1 to 5, run verbatim when a
// database is created or upgraded and compared verbatim (as SQLite stores them) when one is opened.
#pragma once

#include <string>
#include <vector>

namespace quornell::history {

inline constexpr int kSchemaVersion = 5;

extern const std::vector<std::string> historySchema;       // version 1 (8 statements)
extern const std::vector<std::string> activeSchema;        // version 2 (4)
extern const std::vector<std::string> mediaActiveColumns;  // version 3: columns added to active_candidates
extern const std::vector<std::string> mediaSchema;         // version 3 (6)
extern const std::vector<std::string> streamLedgerSchema;  // version 4 (7)
extern const std::vector<std::string> draftLedgerSchema;   // version 5 (2)

// The active_candidates statement as SQLite stores it once the version 3 columns were added.
std::string mediaActiveSchema();

// The statements sqlite_schema must hold, in order, at `version` (1 to 5): 27 at version 5.
std::vector<std::string> expectedSchema(int version);

}  // namespace quornell::history
