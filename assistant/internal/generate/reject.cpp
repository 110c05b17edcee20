#include "assistant/internal/generate/reject.h"

namespace quornell::generate {

const base::Error ErrRejected = base::Error::sentinel("generate: output rejected");

std::string RejectError::message() const { return ErrRejected.message() + ": " + Reason; }

base::Error RejectError::error() const { return base::Error::wrapping(message(), ErrRejected, Reason); }

namespace {

// A link made by RejectError::error(): its direct cause is the sentinel itself and it has a code of its own.
bool isRejectLink(const base::Error& link) {
  const base::Error* cause = link.cause();
  return cause != nullptr && cause->cause() == nullptr && base::is(*cause, ErrRejected) &&
         !link.code().empty();
}

}  // namespace

std::string RejectReason(const base::Error& err) {
  if (err.empty() || !base::is(err, ErrRejected)) return {};
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (isRejectLink(*e)) return std::string(e->code());
  }
  return "unknown";
}

}  // namespace quornell::generate
