// Error values of context assembly. Every text begins "contextpack: "; callers test for these values with
// base::is, which also finds them inside wrapped errors.
#pragma once

#include "shared/base/error.h"

namespace quornell::contextpack {

// The data seen does not yet match the request (missing, changed or malformed messages); may match later.
extern const base::Error ErrIncomplete;  // "contextpack: pending messages incomplete"
// The conversation has no message to answer.
extern const base::Error ErrNoMessages;  // "contextpack: no eligible messages in conversation"
// The certified input is not available or not complete yet: wait and retry.
extern const base::Error ErrInputPending;  // "contextpack: input evidence pending"
// The data moved under the evidence: drop the result.
extern const base::Error ErrInputChanged;  // "contextpack: input changed"
// The certified input was refused: give up.
extern const base::Error ErrInputRejected;  // "contextpack: input rejected"
// Too many native images, or too many bytes of them.
extern const base::Error ErrNativeImageBudget;  // "contextpack: image input budget exceeded"
// A recorded native image cannot be read again for lack of evidence.
extern const base::Error ErrNativeImageRecheck;  // "contextpack: native image recheck unavailable"
extern const base::Error ErrVoicePending;        // "contextpack: voice evidence pending"
extern const base::Error ErrInvalidSummary;      // "contextpack: invalid conversation summary"
// Internal to assembly; never handed out.
extern const base::Error errRecoveryIncomplete;  // "contextpack: recovery evidence incomplete"

}  // namespace quornell::contextpack
