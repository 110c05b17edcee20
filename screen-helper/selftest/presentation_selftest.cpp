/*
 * Takes the panel's presentation state through shows and positions, feeds malformed messages to
 * the decoders, and compares computed panel frames with literal rectangles. The state checks carry
 * one object from line to line, so their order and sequence numbers matter; the decoder and
 * geometry checks work on inputs of their own. All of them count into one Checks object, whose
 * failures are returned for the layout self-check to add to its total.
 */
#include <cmath>
#include <limits>

#include "screen-helper/hint/geometry.h"
#include "screen-helper/hint/model.h"
#include "screen-helper/selftest/layout_selftest.h"

namespace quornell::screen::selftest {

namespace {

using base::Json;
using hint::HintAnchor;
using hint::HintGeometry;
using hint::HintPosition;
using hint::HintPresentation;
using localsocket::Rect;

const HintAnchor kAnchor{120, 40, 18};

HintPosition pos(uint64_t seq, bool visible, std::optional<HintAnchor> anchor = kAnchor) {
  return {seq, visible, anchor};
}

void presentationRules(Checks& c) {
  HintPresentation p;
  const std::string f = "FAIL D173 ";
  // Each condition makes its call first and reads the state afterwards, which the left-to-right
  // order of && guarantees. From here p holds epoch 1 and seq 1.
  c.check(p.show(1, false, pos(1, true), std::nullopt) && p.canPresent(), f + "show");
  c.check(p.position(1, pos(2, false)) && p.hasContent && !p.canPresent(), f + "suspend retains content");
  c.check(!p.position(1, pos(1, true)) && !p.canPresent(), f + "old seq cannot resume");
  // The refused seq 5 must leave no trace: if it were remembered, seq 3 on the next line would be
  // rejected as old.
  c.check(!p.position(2, pos(5, true)) && !p.canPresent() && p.epoch == 1, f + "future epoch cannot resume");
  c.check(p.position(1, pos(3, true)) && p.canPresent(), f + "resume latest seq");
  c.check(!p.position(1, pos(3, false)) && p.canPresent(), f + "duplicate seq cannot hide");
  c.check(!p.show(1, false, pos(2, true), std::nullopt) && p.seq == 3, f + "old show cannot replace");
  c.check(!p.show(1, false, pos(3, true), std::nullopt) && p.seq == 3, f + "duplicate show rejected");
  c.check(p.show(1, false, pos(4, false), std::nullopt) && p.hasContent && !p.canPresent() && p.seq == 4,
          f + "show while composing");
  // A new epoch starts its own numbering, so seq 1 is accepted although the state had reached 4.
  c.check(p.show(2, false, pos(1, true), std::nullopt) && p.epoch == 2 && p.seq == 1 && p.canPresent(),
          f + "seq restarts with epoch");
  // The explicit nullopt replaces the default kAnchor. The update is accepted, but without an
  // anchor the panel cannot be presented.
  c.check(p.position(2, pos(2, true, std::nullopt)) && !p.anchor && p.hasContent && !p.canPresent(),
          f + "missing anchor discards previous coordinates");
  // Puts a valid anchor back first, so the next check can show that a bad one removes it. The
  // message with dx -1 still decodes; only its anchor is lost.
  p.position(2, pos(3, true));
  auto invalid = hint::decodePosition(Json{{"seq", 4}, {"visible", true}, {"anchor", {{"dx", -1}, {"dy", 5}, {"h", 18}}}});
  c.check(invalid && p.position(2, *invalid) && !p.anchor && !p.canPresent(), f + "invalid anchor suspends");
  HintPresentation n;
  n.show(1, false, pos(1, true), std::nullopt);
  n.position(1, pos(3, true));
  // A notice carries no position, so seq has to stay at 3. While it is up, the show with seq 2 is
  // refused as old, and even the newer position 4 is refused.
  n.show(1, true, std::nullopt, std::nullopt);
  c.check(n.seq == 3 && !n.show(1, false, pos(2, true), std::nullopt) && !n.position(1, pos(4, true)) && n.notice,
          f + "notice preserves seq watermark");
}

void decoders(Checks& c) {
  // A seq has to be a whole number from 1 up: 0 fails like -1, and true must not pass as 1.
  const Json seqs[] = {true, false, 0, -1, 1.5, "2", nullptr, std::numeric_limits<double>::infinity()};
  for (const auto& s : seqs)
    c.check(!hint::decodePosition(Json{{"seq", s}, {"visible", true}}), "FAIL D173 reject malformed seq " + s.dump());
  const Json visibles[] = {0, 1, "true", nullptr};
  for (const auto& v : visibles)
    c.check(!hint::decodePosition(Json{{"seq", 1}, {"visible", v}}), "FAIL D173 reject nonboolean visible");
  c.check(!hint::decodePosition(Json{{"visible", true}}) && !hint::decodePosition(Json{{"seq", 1}}),
          "FAIL D173 required fields");
  const Json epochs[] = {true, -1, 1.5};
  bool strict = true;
  for (const auto& e : epochs) strict = strict && !hint::wireUInt(&e);
  c.check(strict, "FAIL D173 strict epoch parsing");
  // This is 2^64 - 1, the largest uint64. Passing through a double would round it to 2^64, so the
  // check needs exact integer parsing.
  const Json full = Json::parse("18446744073709551615");
  c.check(hint::wireUInt(&full) == std::numeric_limits<uint64_t>::max(), "FAIL D173 full uint64 seq");
  // Each object here has one bad field beside two ordinary ones, so each tests a single rule.
  // Heights of 0 and 201 are both refused, so h has an upper limit too.
  const Json anchors[] = {
      nullptr,
      {{"dx", -1}, {"dy", 1}, {"h", 18}},
      {{"dx", 1}, {"dy", -1}, {"h", 18}},
      {{"dx", 1}, {"dy", 1}, {"h", 0}},
      {{"dx", 1}, {"dy", 1}, {"h", 201}},
      {{"dx", "x"}, {"dy", 1}, {"h", 18}},
      {{"dx", 1}, {"dy", std::numeric_limits<double>::infinity()}, {"h", 18}},
      true,
      {{"dx", 1}, {"dy", "5"}, {"h", 18}},
  };
  for (const auto& a : anchors) c.check(!hint::decodeAnchor(&a), "FAIL D173 reject malformed anchor");
}

void geometry(Checks& c) {
  const Rect window{-1000, -300, 900, 700};
  const std::vector<Rect> screen{{-1200, -250, 1100, 900}};
  const std::string f = "FAIL D173 ";
  auto g = HintGeometry::make(window, screen, {895, 200, 18});
  auto right = g ? g->frame({580, 120}, 30) : std::nullopt;
  // The right edge gives x = -100 - 580 = -680. The caret is at -300 + 200 = -100, and a gap of 4
  // and the height of 120 give y = -224.
  c.check(right == Rect{-680, -224, 580, 120}, f + "right edge shifts left on negative display");
  // The overlap of window and screen: the screen's bottom of -250 cuts off the lowest 50 of the
  // window.
  const Rect inside{-1000, -250, 900, 650};
  c.check(right && right->min_x() >= inside.min_x() && right->max_x() <= inside.max_x() &&
              right->min_y() >= inside.min_y() && right->max_y() <= inside.max_y(),
          f + "inside window/screen intersection");
  // The caret is at -245, only 5 above the visible bottom, so the panel goes above it: -245 + 18 +
  // 4 = -223.
  auto low = HintGeometry::make(window, screen, {400, 55, 18});
  auto above = low ? low->frame({300, 120}, 30) : std::nullopt;
  c.check(above && above->y == -223, f + "bottom edge uses above");
  const Rect small{0, 0, 300, 100};
  // There is 50 - 4 = 46 below the caret and 100 - 72 = 28 above it, so the panel shrinks to 46.
  // That meets the minimum of 30 but not the 50 asked for next.
  auto tight = HintGeometry::make(small, {small}, {299, 50, 18});
  c.check(tight && tight->frame({580, 120}, 30) == Rect{0, 0, 300, 46}, f + "constrain width and height");
  c.check(tight && !tight->frame({580, 120}, 50), f + "not enough space hides");
  // A dy of 0 puts the caret at -300, inside the window but under the visible bottom of -250.
  c.check(!HintGeometry::make(window, screen, {400, 0, 18}), f + "caret outside visible intersection");
  c.check(!HintGeometry::make(window, screen, {901, 200, 18}), f + "caret outside window");
  c.check(!HintGeometry::make(window, {}, {895, 200, 18}), f + "no visible screen");
}

}  // namespace

int presentationSelfTest(std::FILE* out) {
  Checks c(out);
  presentationRules(c);
  decoders(c);
  geometry(c);
  c.print("D173 state/geometry: " + std::to_string(c.checks()) + " checks, " + std::to_string(c.failures()) +
          " failures");
  return c.failures();
}

}  // namespace quornell::screen::selftest
