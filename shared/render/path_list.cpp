/*
 * Records drawing calls as commands whose coordinates have already passed through the current
 * matrix. Because apply() runs as each point is added, a later translate or scale affects just the
 * points that follow. Elements gather in path_ until a stroke, fill or clip moves them into a
 * command. The matrix and stroke settings are saved and restored together, but the path being
 * built is not part of that state.
 */
#include "shared/render/path_list.h"

#include <cmath>

namespace quornell::render {

Color Color::hex(unsigned rgb, double alpha) {
  return {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, alpha};
}

void PathList::translate(double x, double y) {
  // The offset goes through the linear part first, so it counts in current user units: after
  // scale(2, 2), translate(3, 0) adds 6 to tx.
  ctm_.tx += ctm_.a * x + ctm_.c * y;
  ctm_.ty += ctm_.b * x + ctm_.d * y;
}

void PathList::scale(double sx, double sy) {
  ctm_.a *= sx, ctm_.b *= sx;
  ctm_.c *= sy, ctm_.d *= sy;
}

void PathList::save() {
  stack_.push_back({ctm_, stroke_, width_, cap_, join_});
  commands_.emplace_back(SaveCommand{});
}

void PathList::restore() {
  // An unmatched restore records nothing, so every RestoreCommand has its own earlier SaveCommand.
  if (stack_.empty()) return;
  const auto& s = stack_.back();
  ctm_ = s.ctm, stroke_ = s.stroke, width_ = s.width, cap_ = s.cap, join_ = s.join;
  stack_.pop_back();
  commands_.emplace_back(RestoreCommand{});
}

std::pair<double, double> PathList::apply(double x, double y) const {
  return {ctm_.a * x + ctm_.c * y + ctm_.tx, ctm_.b * x + ctm_.d * y + ctm_.ty};
}

void PathList::moveTo(double x, double y) {
  auto [dx, dy] = apply(x, y);
  path_.elements.push_back({PathElement::Kind::move, dx, dy});
}

void PathList::lineTo(double x, double y) {
  auto [dx, dy] = apply(x, y);
  path_.elements.push_back({PathElement::Kind::line, dx, dy});
}

void PathList::arcTo(double x1, double y1, double x2, double y2, double radius) {
  auto [ax, ay] = apply(x1, y1);
  auto [bx, by] = apply(x2, y2);
  path_.elements.push_back({PathElement::Kind::arc, ax, ay, bx, by, radius * std::hypot(ctm_.a, ctm_.b)});
}

void PathList::closePath() { path_.elements.push_back({PathElement::Kind::close}); }

void PathList::setStroke(Color c, double width, LineCap cap, LineJoin join) {
  stroke_ = c, width_ = width, cap_ = cap, join_ = join;
}

void PathList::strokePath() {
  // The width is scaled here rather than in setStroke, so the matrix at painting time decides it.
  commands_.emplace_back(StrokeCommand{std::move(path_), stroke_, width_ * std::hypot(ctm_.a, ctm_.b), cap_, join_});
  // A moved-from vector has unspecified contents, so the path is reset explicitly.
  path_ = {};
}

void PathList::fillPath(Color c) {
  commands_.emplace_back(FillCommand{std::move(path_), c});
  path_ = {};
}

void PathList::clipToPath() {
  commands_.emplace_back(ClipCommand{std::move(path_)});
  path_ = {};
}

void PathList::setShadow(std::optional<Color> c, double blur, double offsetX, double offsetY) {
  commands_.emplace_back(ShadowCommand{c, blur, offsetX, offsetY});
}

void PathList::linearGradient(double x0, double y0, double x1, double y1, std::vector<GradientStop> stops,
                                 bool extendBefore, bool extendAfter) {
  auto [ax, ay] = apply(x0, y0);
  auto [bx, by] = apply(x1, y1);
  commands_.emplace_back(LinearGradientCommand{ax, ay, bx, by, std::move(stops), extendBefore, extendAfter});
}

}  // namespace quornell::render
