// The result of reading a chat title from WeChat's window.
//
// A read either holds the title (reason "ok") or says why there is none. A read "with key" adds the
// comparison key of everything the recogniser saw, so that two recognition passes can be compared even
// when neither gave a title. Plain values; the helpers are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quornell::screen::title {

// Reasons of a read.
inline constexpr std::string_view kReasonOk = "ok";
inline constexpr std::string_view kReasonLayoutUnknown = "layout_unknown";
inline constexpr std::string_view kReasonGeometry = "geometry";
inline constexpr std::string_view kReasonVisionError = "vision_error";
inline constexpr std::string_view kReasonEmpty = "empty";
inline constexpr std::string_view kReasonClipped = "clipped";
inline constexpr std::string_view kReasonMultipleRows = "multiple_rows";
inline constexpr std::string_view kReasonAmbiguous = "ambiguous";
inline constexpr std::string_view kReasonTruncated = "truncated";
inline constexpr std::string_view kReasonLowConfidence = "low_confidence";
inline constexpr std::string_view kReasonVisionBusy = "vision_busy";
inline constexpr std::string_view kReasonVisionTimeout = "vision_timeout";
inline constexpr std::string_view kReasonUnstableOcr = "unstable_ocr";

struct PointSize {
  double width = 0, height = 0;
  bool operator==(const PointSize&) const = default;
};

// A rectangle in points, origin top-left.
struct PointRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PointRect&) const = default;
};

// One recognised line fragment: the recogniser's best candidate (possibly empty), its confidence (0 when
// there is no candidate) and its rectangle in points of the image read.
struct TitleWord {
  std::string text{};
  float confidence = 0;
  PointRect rect{};
};

struct TitleRead {
  std::optional<std::string> text{};               // only with reason "ok"
  std::string reason{};
  std::optional<std::string> lowConfidenceText{};  // only with reason "low_confidence", not always then
  float minConfidence = 0;                         // lowest confidence behind text or lowConfidenceText

  static TitleRead failure(std::string_view reason) { return {std::nullopt, std::string(reason), std::nullopt, 0}; }
  bool operator==(const TitleRead&) const = default;
};

// The result of one recognition pass: the read and the key of all recognised words (empty for a pass
// that failed before recognising anything).
struct KeyedTitleRead {
  TitleRead read{};
  std::string key{};

  static KeyedTitleRead failure(std::string_view reason) { return {TitleRead::failure(reason), {}}; }
  bool operator==(const KeyedTitleRead&) const = default;
};

// The comparison form of a title: NFKC, then only letters and decimal digits, lower case.
std::string normalizeForCompare(std::string_view text);

}  // namespace quornell::screen::title
