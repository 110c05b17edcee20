/*
 * Turns loosely typed messages into checked values and keeps the state that decides whether the
 * panel may be shown. Bad input yields none, a default or a skipped item. Decoded positions then
 * go to HintPresentation, where caret shows and position updates share one sequence watermark per
 * epoch, so a late or repeated position cannot undo a newer one.
 */
#include "screen-helper/hint/model.h"

#include <cmath>

#include "shared/localsocket/placement.h"
#include "shared/localsocket/wire.h"

namespace quornell::screen::hint {

std::optional<double> wireNumber(const base::Json* value) {
  return value == nullptr ? std::nullopt : localsocket::wireNumber(*value);
}

std::optional<uint64_t> wireUInt(const base::Json* value) {
  return value == nullptr ? std::nullopt : localsocket::wireUInt(*value);
}

std::optional<bool> wireBool(const base::Json* value) {
  return value == nullptr ? std::nullopt : localsocket::wireBool(*value);
}

std::optional<HintAnchor> decodeAnchor(const base::Json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  auto dx = wireNumber(base::find_member(*value, "dx"));
  auto dy = wireNumber(base::find_member(*value, "dy"));
  auto h = wireNumber(base::find_member(*value, "h"));
  if (!dx || !dy || !h) return std::nullopt;
  if (!std::isfinite(*dx) || !std::isfinite(*dy) || !std::isfinite(*h) || *dx < 0 || *dy < 0) return std::nullopt;
  if (!localsocket::CaretPanelPlacement::validCaret({*dx, *dy, 0, *h})) return std::nullopt;
  return HintAnchor{*dx, *dy, *h};
}

std::optional<HintPosition> decodePosition(const base::Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto seq = wireUInt(base::find_member(message, "seq"));
  // The watermark starts an epoch at 0 and takes only higher numbers, so 0 could never be
  // accepted.
  if (!seq || *seq == 0) return std::nullopt;
  auto visible = wireBool(base::find_member(message, "visible"));
  if (!visible) return std::nullopt;
  return HintPosition{*seq, *visible, decodeAnchor(base::find_member(message, "anchor"))};
}

namespace {

std::string stringOrEmpty(const base::Json& obj, const char* key) {
  const auto* v = base::find_member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t integerOrZero(const base::Json& obj, const char* key) {
  const auto* v = base::find_member(obj, key);
  if (v == nullptr || !v->is_number()) return 0;
  // Handled before the signed case so that a value above INT64_MAX becomes 0 and does not wrap to
  // a negative number.
  if (v->is_number_unsigned()) return v->get<uint64_t>() > uint64_t(INT64_MAX) ? 0 : int64_t(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = v->get<double>();
  // The bound lies just under 2^63, about 9.223e18, since casting a double outside the int64_t
  // range is undefined.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return int64_t(d);
}

}  // namespace

std::vector<DraftItemMeta> decodeDraftItems(const base::Json* value) {
  std::vector<DraftItemMeta> out;
  if (value == nullptr || !value->is_array()) return out;
  // One entry that is not an object voids the whole list, so this runs before anything is
  // collected; an object with a bad id or text is only skipped.
  for (const auto& item : *value)
    if (!item.is_object()) return {};
  for (const auto& item : *value) {
    auto id = wireUInt(base::find_member(item, "id"));
    const auto* text = base::find_member(item, "text");
    if (!id || text == nullptr || !text->is_string()) continue;
    out.push_back({*id, text->get<std::string>(), stringOrEmpty(item, "source_label"),
                   stringOrEmpty(item, "conversation_name"), integerOrZero(item, "created_at")});
  }
  return out;
}

// `notice` and `followsCaret` keep their old values; canPresent() and position() test `hasContent`
// first, and an accepted show() sets both again.
void HintPresentation::clear() {
  hasContent = false;
  visible = false;
  anchor.reset();
}

void HintPresentation::advance(uint64_t e) {
  if (e <= epoch) return;
  clear();
  epoch = e;
  seq = 0;
}

bool HintPresentation::show(uint64_t e, bool isNotice, const std::optional<HintPosition>& pos,
                            const std::optional<HintAnchor>& legacyAnchor) {
  if (e < epoch) return false;
  // A newer epoch resets the watermark here, before `pos->seq` is compared, so sequence 1 is
  // accepted again after, say, 40 in the old epoch.
  advance(e);
  if (isNotice) {
    // A notice leaves `seq` alone: positions sent before it stay outdated when caret content
    // returns.
    notice = true, hasContent = true, followsCaret = false, visible = true;
    anchor.reset();
    return true;
  }
  if (!pos) {
    notice = false, hasContent = true, followsCaret = false, visible = true;
    anchor = legacyAnchor;
    return true;
  }
  if (pos->seq <= seq) return false;
  seq = pos->seq;
  hasContent = true, notice = false, followsCaret = true, visible = pos->visible;
  anchor = pos->anchor;
  return true;
}

bool HintPresentation::position(uint64_t e, const HintPosition& update) {
  // Unlike in show(), a different epoch is refused in both directions: an update has no content to
  // start a newer epoch with.
  if (!hasContent || !followsCaret || notice || e != epoch || update.seq <= seq) return false;
  seq = update.seq;
  visible = update.visible;
  anchor = update.anchor;
  return true;
}

bool HintPresentation::canPresent() const {
  // Caret content needs both a visible caret and an anchor; notices and legacy shows need neither.
  return hasContent && (notice || !followsCaret || (visible && anchor.has_value()));
}

}  // namespace quornell::screen::hint
