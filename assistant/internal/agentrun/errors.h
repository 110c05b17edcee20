// The runner's fixed errors, compared by identity with base::is() through any wrapping.
//
// RejectError is the refusal of a task or of the agent's final answer: its text is
// "agentrun: output rejected: " followed by a short snake_case reason, its code is the reason, and it
// matches ErrRejected. RejectReason reads the reason back for the draft pipeline's log.
#pragma once

#include <string>

#include "shared/base/error.h"

namespace quornell::agentrun {

extern const base::Error ErrUnavailable;    // "agentrun: unavailable"
extern const base::Error ErrBusy;           // "agentrun: busy"
extern const base::Error ErrIsolation;      // "agentrun: isolation check failed"
extern const base::Error ErrVersion;        // "agentrun: version mismatch"
extern const base::Error ErrConfig;         // "agentrun: profile mismatch"
extern const base::Error ErrProcess;        // "agentrun: process failed"
extern const base::Error ErrActivation;     // "agentrun: plugin activation failed"
extern const base::Error ErrProtocol;       // "agentrun: invalid event stream"
extern const base::Error ErrRejected;       // "agentrun: output rejected"
extern const base::Error ErrToolViolation;  // "agentrun: tool violation"
extern const base::Error ErrToolLimit;      // "agentrun: tool limit exceeded"
extern const base::Error ErrOutputLimit;    // "agentrun: output limit exceeded"
extern const base::Error ErrNativeImage;    // "agentrun: native image capability or budget rejected"
extern const base::Error errGroupAlive;     // "agentrun: process group still exists"

struct RejectError {
  std::string Reason;  // a short snake_case code

  // "agentrun: output rejected: <Reason>".
  std::string message() const;
  // The error value: this text, the reason as its code, ErrRejected as its cause.
  base::Error error() const;
};

// The Reason of the first RejectError in the chain; "unknown" for a chain that holds ErrRejected without
// one (the bare rejection); empty for every other error.
std::string RejectReason(const base::Error& err);

// `cause` wrapped under a runner sentinel: the text is the sentinel's, followed by ": " and the cause's
// text, and is() finds the sentinel. Keeps the system's reason for logs while callers test the sentinel.
base::Error because(const base::Error& sentinel, const base::Error& cause);

}  // namespace quornell::agentrun
