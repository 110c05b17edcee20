// The rejection of a model's answer, shared by every model request of the client.
//
// A rejection is an error whose reason is a short snake_case word ("bad_json", "too_long", "truncated",
// ...). Its text is "generate: output rejected: " followed by the reason; its code is the reason; and it
// matches the sentinel ErrRejected, also through any wrapping:
//
//   base::Error e = RejectError{"too_long"}.error();
//   base::is(e.wrap("draft"), ErrRejected)  -> true
//   RejectReason(e.wrap("draft"))           -> "too_long"
#pragma once

#include <string>

#include "shared/base/error.h"

namespace quornell::generate {

// "generate: output rejected": every rejection matches it.
extern const base::Error ErrRejected;

struct RejectError {
  std::string Reason;  // a reason word

  // "generate: output rejected: <Reason>".
  std::string message() const;
  // The error value: this text, the reason as its code, ErrRejected as its cause.
  base::Error error() const;
};

// The reason of the first rejection in the error's chain; "unknown" when the chain holds ErrRejected but no
// rejection with a reason; empty for every other error (the empty error included).
std::string RejectReason(const base::Error& err);

}  // namespace quornell::generate
