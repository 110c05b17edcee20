/*
 * Defines the package's shared sentinel errors, each a constant with its own fixed message. A
 * const at namespace scope has internal linkage in C++ unless an earlier declaration makes it
 * extern, so the header has to be included before these definitions for other source files to link
 * to them.
 */
#include "assistant/internal/contextpack/errors.h"

namespace quornell::contextpack {

const base::Error ErrIncomplete = base::Error::sentinel("contextpack: pending messages incomplete");
const base::Error ErrNoMessages = base::Error::sentinel("contextpack: no eligible messages in conversation");
const base::Error ErrInputPending = base::Error::sentinel("contextpack: input evidence pending");
const base::Error ErrInputChanged = base::Error::sentinel("contextpack: input changed");
const base::Error ErrInputRejected = base::Error::sentinel("contextpack: input rejected");
const base::Error ErrNativeImageBudget = base::Error::sentinel("contextpack: image input budget exceeded");
const base::Error ErrNativeImageRecheck =
    base::Error::sentinel("contextpack: native image recheck unavailable");
const base::Error ErrVoicePending = base::Error::sentinel("contextpack: voice evidence pending");
const base::Error ErrInvalidSummary = base::Error::sentinel("contextpack: invalid conversation summary");
// The lower-case first letter does not limit visibility in C++.
const base::Error errRecoveryIncomplete = base::Error::sentinel("contextpack: recovery evidence incomplete");

}  // namespace quornell::contextpack
