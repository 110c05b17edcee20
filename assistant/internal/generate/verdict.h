// The verdict of a draft request and the parser of a model's whole answer.
//
// The model is asked for exactly one JSON object in one of four shapes:
//   {"verdict":"reply","text":"..."}            a draft
//   {"verdict":"no_reply","text":""}            nothing to answer (exactly this shape)
//   {"verdict":"needs_user","text":""}          only the user can answer
//   {"verdict":"need_info","text":"","missing":"..."}  one fact is missing from the context
// ParseOutput checks an answer against that format. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "assistant/internal/generate/reject.h"
#include "shared/base/error.h"

namespace quornell::generate {

inline constexpr size_t kMaxReplyChars = 500;    // code points of a reply text
inline constexpr size_t kMaxMissingChars = 100;  // code points of a missing fact

// The validated verdict of one draft request.
struct Result {
  std::string Verdict;  // "reply", "no_reply", "needs_user" or "need_info"
  std::string Text;     // "reply" only: trimmed, 1 to 500 characters
  std::string Missing;  // "need_info" only: trimmed, 1 to 100 characters
  bool operator==(const Result&) const = default;
};

// Parses the model's whole answer. A rejection is a RejectError with one of the reasons "empty_output",
// "fenced", "bad_json", "text_before_json", "trailing", "empty_text", "too_long", "no_reply_shape" and
// "verdict_unknown". Rules in brief:
// - surrounding Unicode white space is ignored; the answer must be one JSON object and nothing after it;
// - the keys "verdict", "text" and "missing" are matched without regard to letter case, a repeated key's
//   later value counts, other keys are ignored; the three values must be strings (null counts as absent);
// - the verdict word is compared exactly; a reply text is trimmed and must hold 1 to 500 characters;
// - "no_reply" must have exactly two distinct keys, one of them "text" (this spelling) with the value "";
// - "need_info" without a usable missing fact (blank or over 100 characters) becomes "needs_user";
// - the text of "needs_user" and "need_info" and the missing fact of every other verdict are dropped.
base::Result<Result> ParseOutput(std::string_view answer);

}  // namespace quornell::generate
