/*
 * Measures and trims a context pack so that it fits a character budget, and answers two questions
 * asked around a draft: whether a "no reply" verdict has enough known text behind it, and which
 * recent lines a summary already covers. The functions keep no state and work on the caller's pack
 * or on a copied list. The counting in chars and the subtractions in truncate must cover the same
 * texts, since truncate measures once and then only subtracts.
 */
#include "assistant/internal/contextpack/pack_ops.h"

#include <algorithm>

#include "shared/base/text.h"

namespace quornell::contextpack {

namespace {

size_t Runes(const std::string& s) { return base::count_runes(s); }

size_t LineChars(const std::vector<Line>& lines) {
  size_t n = 0;
  for (const Line& l : lines) n += Runes(l.Text);
  return n;
}

}  // namespace

size_t chars(const Pack& pack) {
  const config::Profile& p = pack.Profile;
  size_t n = Runes(p.relation) + Runes(p.purpose) + Runes(p.tone) + Runes(p.taboo);
  for (const std::string& s : pack.Style) n += Runes(s);
  for (const Pair& c : pack.Cross) n += Runes(c.Other) + Runes(c.Self);
  return n + LineChars(pack.Related) + LineChars(pack.Recent) + LineChars(pack.Pending);
}

// Counts the pack once and keeps the count as it drops parts: the same cuts as recounting after each one.
void truncate(Pack& pack, size_t max_chars) {
  size_t n = chars(pack);
  // With a budget of 100, a count of 130 and a last pair of 12 and 8 characters, the count falls
  // to 110, the pair goes and the loop looks at the next one.
  while (!pack.Cross.empty() && n > max_chars) {
    n -= Runes(pack.Cross.back().Other) + Runes(pack.Cross.back().Self);
    pack.Cross.pop_back();
  }
  while (!pack.Related.empty() && n > max_chars) {
    n -= Runes(pack.Related.back().Text);
    pack.Related.pop_back();
  }
  while (!pack.Style.empty() && n > max_chars) {
    n -= Runes(pack.Style.back());
    pack.Style.pop_back();
  }
  if (n > max_chars) {
    n -= Runes(pack.Profile.relation) + Runes(pack.Profile.purpose) + Runes(pack.Profile.tone);
    pack.Profile.relation.clear();
    pack.Profile.purpose.clear();
    pack.Profile.tone.clear();
  }
  size_t dropped = 0;  // from the front of Recent
  while (dropped < pack.Recent.size() && n > max_chars) {
    const Line& first = pack.Recent[dropped];
    // A manual pack without pending lines rests its "no reply" verdict on this last line, so the
    // user's own line stays although the pack is still over the budget.
    if (pack.Manual && pack.Recent.size() - dropped == 1 && first.Self && Runes(first.Text) <= max_chars) break;
    n -= Runes(first.Text);
    ++dropped;
  }
  pack.Recent.erase(pack.Recent.begin(), pack.Recent.begin() + ptrdiff_t(dropped));
}

bool knownForNoReply(const Line& line) {
  // With voice evidence, only the evidence decides; Text and NonText are not looked at.
  if (!line.Voice) return !line.NonText && !base::is_blank(line.Text);
  return line.Voice->Coverage == "complete" && !line.Voice->Texts.empty();
}

bool SupportsNoReply(const Pack& pack) {
  if (!pack.Pending.empty()) {
    for (const Line& l : pack.Pending) {
      if (!knownForNoReply(l)) return false;
    }
    return true;
  }
  if (pack.Manual && !pack.Recent.empty()) return knownForNoReply(pack.Recent.back());
  return false;
}

std::vector<Line> trimRecentForSummary(const std::vector<Line>& lines, base::Time anchor, size_t min_kept) {
  if (lines.size() <= min_kept) return lines;
  size_t first_after = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].At > anchor) {
      first_after = i;
      break;
    }
  }
  // With 10 lines, a min_kept of 4 and the first later line at index 8, min(8, 6) drops 6 and
  // keeps 4. If no line is later than the anchor, first_after is the size and exactly min_kept
  // lines stay.
  size_t drop = std::min(first_after, lines.size() - min_kept);
  return std::vector<Line>(lines.begin() + ptrdiff_t(drop), lines.end());
}

void ClearNativeImages(Pack& pack) {
  for (NativeImage& n : pack.Native) {
    // Copies of a pack share these bodies, so they see the zeros too.
    if (n.Body) std::fill(n.Body->begin(), n.Body->end(), '\0');
  }
  pack.Native.clear();
}

}  // namespace quornell::contextpack
