// Pure operations on a context pack: its character count, truncation to the budget, whether a "no reply"
// verdict is supported, and the trimming of recent lines under a summary. Characters are Unicode code
// points.
#pragma once

#include <cstddef>
#include <vector>

#include "assistant/internal/contextpack/pack.h"
#include "shared/base/time.h"

namespace quornell::contextpack {

// The profile's four texts, every style text, both texts of every cross pair, and the text of every
// related, recent and pending line; labels, the summary and media evidence do not count.
size_t chars(const Pack& pack);

// Cuts the pack to `max_chars`, each step only while over the budget: drop the last cross pair, then the
// last related line, then the last style text (each repeatedly); once clear the profile's relation,
// purpose and tone (taboo stays); then drop the oldest recent line repeatedly, on a manual pack stopping
// at a last recent line of the user's own whose text alone fits. Pending lines are never dropped, so the
// pack may stay over the budget.
void truncate(Pack& pack, size_t max_chars);

// A line is known for "no reply" when it is non-blank text, or, with voice evidence, when that evidence
// is complete and holds at least one text.
bool knownForNoReply(const Line& line);
// Every pending line is known; without pending lines, a manual pack's last recent line is; else false.
bool SupportsNoReply(const Pack& pack);

// Overwrites the bytes of every native image body with zeros and empties the list.
void ClearNativeImages(Pack& pack);

// With more lines than `min_kept`: drops the lines before the first one sent after `anchor`, but never so
// many that fewer than `min_kept` remain.
std::vector<Line> trimRecentForSummary(const std::vector<Line>& lines, base::Time anchor, size_t min_kept);

}  // namespace quornell::contextpack
