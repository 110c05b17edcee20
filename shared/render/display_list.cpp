/*
 * Joins display lists, picks out operations by kind and writes them as JSON. An operation is a
 * variant, and append and toJson visit it with one lambda per kind, so a new kind has to be
 * handled in both. texts and fills return copies and pass over the kinds they do not ask for.
 */
#include "shared/render/display_list.h"

namespace quornell::render {
namespace {

using base::Json;

Json rectJson(const Rect& r) { return Json::array({r.x, r.y, r.width, r.height}); }
Json paintJson(const Paint& p) { return Json{{"color", std::string(rawValue(p.color))}, {"alpha", p.alpha}}; }

// Joins several lambdas into one callable. The using declaration puts their call operators into
// one overload set, from which std::visit picks by the type of the operation.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce the types of its lambdas, which have no names to write out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

void DisplayList::append(const DisplayList& other, Point offset) {
  // The loop variable is a copy, so `other` keeps its coordinates while the shifted operation is
  // moved into this list. `other` must be a different list, since push_back can reallocate the
  // vector being walked.
  for (DrawOp op : other.ops_) {
    std::visit(Overloaded{[&](FillOp& f) { f.rect = f.rect.offset(offset); },
                          [&](StrokeOp& s) { s.rect = s.rect.offset(offset); },
                          [&](TextOp& t) {
                            t.origin = {t.origin.x + offset.x, t.origin.y + offset.y};
                            if (t.clip) t.clip = t.clip->offset(offset);
                          }},
               op);
    ops_.push_back(std::move(op));
  }
}

std::vector<TextOp> DisplayList::texts() const {
  std::vector<TextOp> out;
  for (const auto& op : ops_)
    if (auto* t = std::get_if<TextOp>(&op)) out.push_back(*t);
  return out;
}

std::vector<FillOp> DisplayList::fills() const {
  std::vector<FillOp> out;
  for (const auto& op : ops_)
    if (auto* f = std::get_if<FillOp>(&op)) out.push_back(*f);
  return out;
}

Json DisplayList::toJson() const {
  Json out = Json::array();
  for (const auto& op : ops_) {
    // std::visit needs the same return type from each lambda, here Json.
    out.push_back(std::visit(
        Overloaded{[](const FillOp& f) {
                     return Json{{"op", "fill"}, {"rect", rectJson(f.rect)}, {"radius", f.radius},
                                 {"paint", paintJson(f.paint)}};
                   },
                   [](const StrokeOp& s) {
                     return Json{{"op", "stroke"}, {"rect", rectJson(s.rect)}, {"radius", s.radius},
                                 {"line_width", s.lineWidth}, {"paint", paintJson(s.paint)}};
                   },
                   [](const TextOp& t) {
                     Json spans = Json::array();
                     for (const auto& s : t.text.spans)
                       spans.push_back(Json{{"text", s.text}, {"size", s.font.size}, {"paint", paintJson(s.paint)}});
                     // A missing clip is written as null, so the key is there for each text
                     // operation.
                     return Json{{"op", "text"}, {"x", t.origin.x}, {"y", t.origin.y}, {"text", t.text.string()},
                                 {"spans", spans}, {"clip", t.clip ? rectJson(*t.clip) : Json()}};
                   }},
        op));
  }
  return out;
}

}  // namespace quornell::render
