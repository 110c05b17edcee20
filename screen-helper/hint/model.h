// The hint panel's value types and its presentation state.
//
// The decoders read the panel's fields of "hint.show" and "hint.position" strictly: a boolean is never a
// number, a number never a boolean, a string never either. HintPresentation decides whether the panel may
// be shown at all: the epoch of its content, the watermark of position sequence numbers within that epoch,
// whether the content follows the caret, and the caret anchor in use.
//
// Plain values and pure functions; main-thread use only by convention, no shared state.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/json.h"

namespace quornell::screen::hint {

// Sizes shared by the panel and its self-checks (points, lines).
inline constexpr double kHintHeight = 30.0;
inline constexpr int kDraftPanelMaxLines = 6;
inline constexpr double kDraftPanelMaxTextWidth = 560.0;
inline constexpr double kMinMainWindowSide = 420.0;

// The caret relative to the WeChat window: dx from its left edge, dy upwards from its bottom edge to the
// bottom of the caret line, h the caret line's height.
struct HintAnchor {
  double dx = 0, dy = 0, h = 0;
  friend bool operator==(const HintAnchor&, const HintAnchor&) = default;
};

struct HintPosition {
  uint64_t seq = 0;  // never 0 in a decoded position
  bool visible = false;
  std::optional<HintAnchor> anchor;
  friend bool operator==(const HintPosition&, const HintPosition&) = default;
};

struct DraftItemMeta {
  uint64_t id = 0;  // 0: the draft cannot be dismissed
  std::string text;
  std::string sourceLabel;
  std::string conversationName;
  int64_t createdAt = 0;  // Unix milliseconds; 0 when not given
  friend bool operator==(const DraftItemMeta&, const DraftItemMeta&) = default;
};

// Each takes one member of a decoded object; nullptr stands for an absent member.
std::optional<double> wireNumber(const base::Json* value);
std::optional<uint64_t> wireUInt(const base::Json* value);
std::optional<bool> wireBool(const base::Json* value);

std::optional<HintAnchor> decodeAnchor(const base::Json* value);
// The position of a message from its "seq", "visible" and "anchor"; none when "seq" or "visible" is bad.
// An absent or invalid anchor gives a position without anchor.
std::optional<HintPosition> decodePosition(const base::Json& message);
std::vector<DraftItemMeta> decodeDraftItems(const base::Json* value);

struct HintPresentation {
  uint64_t epoch = 0;
  uint64_t seq = 0;  // the highest position sequence accepted in this epoch
  bool hasContent = false;
  bool notice = false;
  bool followsCaret = false;
  bool visible = false;
  std::optional<HintAnchor> anchor;

  // Drops content, visibility and anchor; epoch and watermark stay.
  void clear();
  // To a newer epoch: clear, take the epoch, watermark 0. An older or equal epoch changes nothing.
  void advance(uint64_t e);
  // One accepted "hint.show"; false when refused (older epoch, or a position not above the watermark).
  // `position` none: a legacy show placed without the caret, anchored by `legacyAnchor`.
  bool show(uint64_t e, bool isNotice, const std::optional<HintPosition>& position,
            const std::optional<HintAnchor>& legacyAnchor);
  // One "hint.position" for caret-following content of this epoch above the watermark.
  bool position(uint64_t e, const HintPosition& update);
  bool canPresent() const;

  friend bool operator==(const HintPresentation&, const HintPresentation&) = default;
};

}  // namespace quornell::screen::hint
