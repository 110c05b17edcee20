/*
 * Defines once the error values declared extern in the header, so that every source file tests
 * against the same objects.
 */
#include "assistant/internal/history/errors.h"

namespace quornell::history {

const base::Error ErrUnavailable = base::Error::sentinel("history_unavailable", "history_unavailable");
const base::Error ErrTimeout = base::Error::sentinel("history_timeout", "history_timeout");
const base::Error ErrInvalidRequest = base::Error::sentinel("invalid_request", "invalid_request");
const base::Error ErrConflict = base::Error::sentinel("history_conflict", "history_conflict");
const base::Error ErrIncomplete = base::Error::sentinel("history_incomplete", "history_incomplete");
const base::Error ErrActiveIncomplete = base::Error::sentinel("history: active revocation incomplete");
// Must stay below ErrUnavailable: objects in one source file are initialised from top to bottom,
// and this one is built from that one.
const base::Error ErrHeld = base::Error::wrapping("history: held by another process", ErrUnavailable);

}  // namespace quornell::history
