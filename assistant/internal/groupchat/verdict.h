// The answer of a group or plan task: one JSON object {"verdict": "reply" | "no_reply", "text": ...}.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::groupchat {

struct VerdictResult {
  std::string verdict;  // "reply" or "no_reply"
  std::string text;
  bool operator==(const VerdictResult&) const = default;
};

// Reads an answer: a code fence is stripped, the text from the first "{" to the last "}" is decoded (keys
// "verdict" and "text" without regard to case, other keys ignored, null or absent as empty, the later of
// repeated keys), a second time with raw line breaks inside strings escaped when the first fails. Both
// values are trimmed and "draft" reads as "reply". Errors: "invalid verdict: " and the first decoding's
// error, "invalid verdict: empty reply text", or "invalid verdict " and the verdict quoted.
base::Result<VerdictResult> ParseVerdict(std::string_view answer);

// Trimmed; a text that opens with ``` loses its first line (when it has more than one) and everything
// from its last ``` on, and is trimmed again.
std::string stripCodeFence(std::string_view text);

// Line feeds and carriage returns (a CR LF pair as one) inside JSON strings written as \n.
std::string escapeLiteralNewlinesInJSONStrings(std::string_view text);

}  // namespace quornell::groupchat
