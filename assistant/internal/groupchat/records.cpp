/*
 * Makes ids and shapes text for the engine's history records; candidateOf sends a draft's text
 * through the same cut that callers can use directly.
 */
#include "assistant/internal/groupchat/records.h"

#include "assistant/internal/groupchat/engine_impl.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::groupchat {

base::Result<std::string> newRecordID() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  constexpr size_t kLen = 26;
  base::Result<std::string> bytes = base::random_bytes(kLen);
  if (!bytes) return base::fail(bytes.error());
  std::string out;
  out.reserve(kLen);
  // 256 is a multiple of 32, so the low five bits are uniform.
  for (unsigned char b : *bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

history::Candidate candidateOf(const drafts::Draft& d) {
  return history::Candidate{d.CandidateID, truncateHistoryText(d.Text, kHistoryTextMax), d.Created, d.Expires, ""};
}

bool acceptableName(std::string_view name) {
  return !name.empty() && base::valid_utf8(name) && base::count_runes(name) <= 512;
}

std::string truncateHistoryText(std::string_view text, int max) {
  if (max <= 0) return {};
  std::string clean;
  clean.reserve(text.size());
  // Bytes that do not decode are stepped over without being copied, so the length check below
  // counts only characters that survive.
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::decode_rune(text, i);
    if (r.valid) clean.append(text.substr(i, r.len));
    i += r.len;
  }
  if (base::count_runes(clean) <= static_cast<size_t>(max)) return clean;
  if (max == 1) return std::string(base::cut_runes(clean, 1));
  // One place goes to the ellipsis: with a maximum of 4, "abcdef" becomes "abc…". A maximum of 1
  // has no such room and keeps the first character instead.
  return std::string(base::cut_runes(clean, static_cast<size_t>(max - 1))) + "…";
}

}  // namespace quornell::groupchat
