#include "screen-helper/title/sequence.h"

namespace quornell::screen::title {

namespace {

bool lastTwoAgree(const std::vector<std::string>& list) {
  return list.size() >= 2 && normalizeForCompare(list[list.size() - 1]) == normalizeForCompare(list[list.size() - 2]);
}

}  // namespace

bool recordTitleRead(const std::optional<std::string>& text, std::vector<std::string>& reads) {
  if (!text || normalizeForCompare(*text).empty()) {
    reads.clear();
    return false;
  }
  reads.push_back(*text);
  return lastTwoAgree(reads);
}

bool TitleReadSequence::append(const TitleRead& read) {
  if (read.text) {
    failure = std::string(kReasonEmpty);
    lowConfidenceReads.clear();
    return recordTitleRead(read.text, reads);
  }
  failure = read.reason;
  reads.clear();
  if (read.reason == kReasonLowConfidence && read.lowConfidenceText)
    return recordTitleRead(read.lowConfidenceText, lowConfidenceReads);
  lowConfidenceReads.clear();
  return false;
}

TitleDecision decideTitle(const TitleReadSequence& s, bool verify) {
  if (!s.reads.empty()) {
    if (verify || lastTwoAgree(s.reads)) return {s.reads.back(), std::string(kReasonOk), int(s.reads.size()), false};
    return {std::nullopt, "unstable", 0, false};
  }
  if (!s.lowConfidenceReads.empty()) {
    if (verify || lastTwoAgree(s.lowConfidenceReads))
      return {s.lowConfidenceReads.back(), std::string(kReasonOk), int(s.lowConfidenceReads.size()), true};
    return {std::nullopt, std::string(kReasonLowConfidence), 0, false};
  }
  return {std::nullopt, s.failure, 0, false};
}

}  // namespace quornell::screen::title
