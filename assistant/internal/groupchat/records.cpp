#include "assistant/internal/groupchat/records.h"

#include "assistant/internal/groupchat/engine_impl.h"
#include "shared/base/digest.h"
#include "shared/base/text.h"

namespace quornell::groupchat {

std::string newRecordID() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  constexpr size_t kLen = 26;
  std::string out;
  out.reserve(kLen);
  base::Result<std::string> bytes = base::random_bytes(kLen);
  for (size_t i = 0; i < kLen; ++i) {
    // 256 is a multiple of 32, so the low five bits are uniform.
    const unsigned char b = bytes ? static_cast<unsigned char>((*bytes)[i]) : 0;
    out.push_back(kAlphabet[b & 31]);
  }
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
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::decode_rune(text, i);
    if (r.valid) clean.append(text.substr(i, r.len));
    i += r.len;
  }
  if (base::count_runes(clean) <= static_cast<size_t>(max)) return clean;
  if (max == 1) return std::string(base::cut_runes(clean, 1));
  return std::string(base::cut_runes(clean, static_cast<size_t>(max - 1))) + "…";
}

}  // namespace quornell::groupchat
