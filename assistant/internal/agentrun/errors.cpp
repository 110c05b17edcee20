/*
 * Defines the runner's sentinel errors and the helpers that wrap and read them. A refusal travels
 * outward as a RejectError turned into a wrapped error, with its reason stored as the link's code,
 * and RejectReason later walks the cause chain to recover it. System failures go through
 * because(), which puts a sentinel under the combined text.
 */
#include "assistant/internal/agentrun/errors.h"

namespace quornell::agentrun {

const base::Error ErrUnavailable = base::Error::sentinel("agentrun: unavailable");
const base::Error ErrBusy = base::Error::sentinel("agentrun: busy");
const base::Error ErrIsolation = base::Error::sentinel("agentrun: isolation check failed");
const base::Error ErrVersion = base::Error::sentinel("agentrun: version mismatch");
const base::Error ErrConfig = base::Error::sentinel("agentrun: profile mismatch");
const base::Error ErrProcess = base::Error::sentinel("agentrun: process failed");
const base::Error ErrActivation = base::Error::sentinel("agentrun: plugin activation failed");
const base::Error ErrProtocol = base::Error::sentinel("agentrun: invalid event stream");
const base::Error ErrRejected = base::Error::sentinel("agentrun: output rejected");
const base::Error ErrToolViolation = base::Error::sentinel("agentrun: tool violation");
const base::Error ErrToolLimit = base::Error::sentinel("agentrun: tool limit exceeded");
const base::Error ErrOutputLimit = base::Error::sentinel("agentrun: output limit exceeded");
const base::Error ErrNativeImage = base::Error::sentinel("agentrun: native image capability or budget rejected");
const base::Error errGroupAlive = base::Error::sentinel("agentrun: process group still exists");

std::string RejectError::message() const { return ErrRejected.message() + ": " + Reason; }

// The reason is passed twice: inside the text for people, and as the code, which is what
// RejectReason returns.
base::Error RejectError::error() const { return base::Error::wrapping(message(), ErrRejected, Reason); }

namespace {

// A link made by RejectError::error(): its direct cause is the sentinel itself and it has a code.
bool isRejectLink(const base::Error& link) {
  const base::Error* cause = link.cause();
  return cause != nullptr && cause->cause() == nullptr && base::is(*cause, ErrRejected) &&
         !link.code().empty();
}

}  // namespace

std::string RejectReason(const base::Error& err) {
  if (err.empty() || !base::is(err, ErrRejected)) return {};
  // The walk runs from the outermost link inwards, so with nested rejections the outer reason
  // wins.
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (isRejectLink(*e)) return std::string(e->code());
  }
  // Reached when ErrRejected is in the chain but no link qualifies, for instance the bare
  // sentinel, which has no cause, or a RejectError whose Reason is empty.
  return "unknown";
}

base::Error because(const base::Error& sentinel, const base::Error& cause) {
  // The sentinel stays the innermost link so that is() finds it; the system's reason rides in the text.
  return base::Error::wrapping(sentinel.message() + ": " + cause.message(), sentinel);
}

}  // namespace quornell::agentrun
