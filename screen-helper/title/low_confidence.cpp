#include "screen-helper/title/low_confidence.h"

#include <cmath>

namespace quornell::screen::title {

TitleRead resolveLowConfidenceTitle(const KeyedTitleRead& first, const KeyedTitleRead& enlarged,
                                    const std::function<KeyedTitleRead()>& fallback) {
  if (first.read.reason != kReasonLowConfidence) return first.read;
  if (!enlarged.read.text && enlarged.read.reason != kReasonLowConfidence) return enlarged.read;
  if (first.key.empty() || enlarged.key != first.key) return TitleRead::failure(kReasonUnstableOcr);
  if (enlarged.read.text) return enlarged.read;
  const std::optional<std::string> candidate =
      enlarged.read.lowConfidenceText ? enlarged.read.lowConfidenceText : first.read.lowConfidenceText;

  const KeyedTitleRead document = fallback();
  if (document.read.text) {
    return document.key == first.key ? document.read : TitleRead::failure(kReasonUnstableOcr);
  }
  if (document.read.reason != kReasonLowConfidence) return document.read;
  if (!document.key.empty() && document.key != first.key) return TitleRead::failure(kReasonUnstableOcr);
  const std::optional<std::string> text =
      document.read.lowConfidenceText ? document.read.lowConfidenceText : candidate;
  const float confidence = document.read.minConfidence;
  if (document.key == first.key && std::isfinite(confidence) && confidence >= crossEngineCorroborationFloor && text) {
    return {text, std::string(kReasonOk), std::nullopt, confidence};
  }
  return {std::nullopt, std::string(kReasonLowConfidence), text, confidence};
}

}  // namespace quornell::screen::title
