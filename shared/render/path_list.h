// Path lists: vector drawings (icons, glyphs) recorded as a list of commands instead of pixels.
//
// Code that draws (icons, glyphs) records its paths, strokes, fills, gradients, shadows, clips and
// transforms into a PathList; a platform layer replays the list into its own graphics context, and tests
// read the commands back. Coordinates are user-space points after the current transform, which the list
// keeps as an affine matrix (translate and scale compose into it; save and restore keep a stack).
//
// Paths: moveTo, lineTo, arcTo (a tangent arc of a radius between the lines current point → (x1, y1) and
// (x1, y1) → (x2, y2), as the usual graphics-context call) and close. Each point of a path is stored already
// transformed into device space, so the readers need not track the transform.
//
// Plain values; not thread-safe for writing.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quornell::render {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;  // sRGB components 0…1
  static Color hex(unsigned rgb, double alpha = 1);
  bool operator==(const Color&) const = default;
};

struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;  // x' = a x + c y + tx, y' = b x + d y + ty
  bool operator==(const Affine&) const = default;
};

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct PathElement {
  enum class Kind { move, line, arc, close } kind = Kind::move;
  double x = 0, y = 0;    // move and line: the point; arc: the corner (x1, y1)
  double x2 = 0, y2 = 0;  // arc: the end direction point
  double radius = 0;      // arc (scaled by the transform's x scale)
  bool operator==(const PathElement&) const = default;
};

struct Path {
  std::vector<PathElement> elements;
  bool operator==(const Path&) const = default;
};

struct StrokeCommand {
  Path path;
  Color color;
  double width = 1;  // in device units
  LineCap cap = LineCap::butt;
  LineJoin join = LineJoin::miter;
};
struct FillCommand {
  Path path;
  Color color;
};
struct ShadowCommand {  // none: shadows off
  std::optional<Color> color;
  double blur = 0, offsetX = 0, offsetY = 0;
};
struct ClipCommand {
  Path path;
};
struct GradientStop {
  double location = 0;
  Color color;
};
struct LinearGradientCommand {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // device space
  std::vector<GradientStop> stops;
  bool extendBefore = false, extendAfter = false;
};
struct SaveCommand {};
struct RestoreCommand {};

using DrawCommand = std::variant<StrokeCommand, FillCommand, ShadowCommand, ClipCommand, LinearGradientCommand,
                                 SaveCommand, RestoreCommand>;

class PathList {
 public:
  // Transform.
  void translate(double x, double y);
  void scale(double sx, double sy);
  const Affine& transform() const { return ctm_; }
  void save();
  void restore();

  // Path building.
  void moveTo(double x, double y);
  void lineTo(double x, double y);
  void arcTo(double x1, double y1, double x2, double y2, double radius);
  void closePath();

  // Painting ends the current path (fill, stroke, clip).
  void setStroke(Color c, double width, LineCap cap, LineJoin join);
  void strokePath();
  void fillPath(Color c);
  void clipToPath();
  void setShadow(std::optional<Color> c, double blur = 0, double offsetX = 0, double offsetY = 0);
  void linearGradient(double x0, double y0, double x1, double y1, std::vector<GradientStop> stops,
                      bool extendBefore = false, bool extendAfter = false);

  const std::vector<DrawCommand>& commands() const { return commands_; }

 private:
  std::pair<double, double> apply(double x, double y) const;
  struct State {
    Affine ctm;
    Color stroke;
    double width = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
  };
  Affine ctm_;
  Color stroke_;
  double width_ = 1;
  LineCap cap_ = LineCap::butt;
  LineJoin join_ = LineJoin::miter;
  std::vector<State> stack_;
  Path path_;
  std::vector<DrawCommand> commands_;
};

}  // namespace quornell::render
