// The reads of one title request and the policy that turns them into its answer.
//
// A switch is answered only with a title two consecutive reads agree on (by normalizeForCompare); a
// verification takes one read. A failed read breaks both chains, so agreement never bridges a failure.
// Plain values; not thread-safe.
#pragma once
#include <optional>
#include <string>
#include <vector>
#include "screen-helper/title/title_read.h"

namespace quornell::screen::title {

// Records `text` in `reads`; true when it agrees with the entry before it. An absent text, or one whose
// key is empty, empties `reads` and answers false.
bool recordTitleRead(const std::optional<std::string>& text, std::vector<std::string>& reads);

struct TitleReadSequence {
  std::vector<std::string> reads;
  std::vector<std::string> lowConfidenceReads;
  std::string failure = std::string(kReasonEmpty);
  // Records one read; true when the two latest reads of its kind agree.
  bool append(const TitleRead& read);
};

struct TitleDecision {
  std::optional<std::string> title;  // none: failed with `reason`
  std::string reason;
  int reads = 0;
  bool lowConfidence = false;
};

// The answer of a request after its last read; `verify` takes a single read as enough.
TitleDecision decideTitle(const TitleReadSequence& sequence, bool verify);

}  // namespace quornell::screen::title
