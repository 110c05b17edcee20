// The error texts of the generation history. Callers test them with base::is(), also when wrapped.
#pragma once

#include "shared/base/error.h"

namespace quornell::history {

extern const base::Error ErrUnavailable;      // "history_unavailable"
extern const base::Error ErrTimeout;          // "history_timeout"
extern const base::Error ErrInvalidRequest;   // "invalid_request"
extern const base::Error ErrConflict;         // "history_conflict"
extern const base::Error ErrIncomplete;       // "history_incomplete"
extern const base::Error ErrActiveIncomplete; // "history: active revocation incomplete"
// The history folder is locked by another store (a service still stopping, or one running beside);
// is() also finds ErrUnavailable in it.
extern const base::Error ErrHeld;             // "history: held by another process"

// The sentinel with what went wrong in front ("<detail>: history_unavailable"); is() still finds it.
inline base::Error unavailable(std::string_view detail) { return ErrUnavailable.wrap(detail); }
inline base::Error incomplete(std::string_view detail) { return ErrIncomplete.wrap(detail); }

}  // namespace quornell::history
