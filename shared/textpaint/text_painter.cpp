/*
 * Draws text with Pango over an existing bitmap by way of a Cairo surface of the same size. over()
 * copies the bitmap's pixels in, text() paints on the surface alone, and finish() copies the whole
 * surface back, overwriting anything written to the bitmap in between. paintDisplayList() has the
 * shapes rasterized first and then sets each span with a painter on that result. text() and
 * width() share one layout, which is loaded anew for each run, so neither depends on the run
 * before.
 */
#include "shared/textpaint/text_painter.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstring>
#include <string>

#include "shared/render/raster.h"

namespace quornell::textpaint {

namespace {

const base::Prefix kPaintErr{"textpaint"};

PangoWeight pangoWeight(FontWeight w) {
  switch (w) {
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
    case FontWeight::regular: break;
  }
  return PANGO_WEIGHT_NORMAL;
}

// Never gives semibold; only a direct user of TextPainter can ask for that.
FontWeight fontWeight(render::Weight w) {
  switch (w) {
    case render::Weight::medium: return FontWeight::medium;
    case render::Weight::bold: return FontWeight::bold;
    case render::Weight::regular: break;
  }
  return FontWeight::regular;
}

}  // namespace

// Fontconfig keeps the font patterns Pango's per-thread font map asked for until the process ends, and
// nothing frees that map: under the leak checker those allocations are the library's caches, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

// Owns the Cairo and Pango objects but only borrows the bitmap. The pointers start null and are
// tested before release, so over() can drop a half-built State at any step.
struct TextPainter::State {
  render::Bitmap* bitmap = nullptr;
  double scale = 1;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  PangoLayout* layout = nullptr;

  ~State() {
    if (layout != nullptr) g_object_unref(layout);
    if (cr != nullptr) cairo_destroy(cr);
    if (surface != nullptr) cairo_surface_destroy(surface);
  }

  // The layout set to `utf8` in `style` at the painter's scale.
  PangoLayout* set(std::string_view utf8, const TextStyle& style) {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, std::string(kFontFamily).c_str());
    pango_font_description_set_weight(font, pangoWeight(style.weight));
    // An absolute size is in device units, free of any font resolution: 14 points at scale 2 are
    // 28 pixels, passed as 28 * PANGO_SCALE. One pixel is the least.
    pango_font_description_set_absolute_size(font, std::max(1.0, style.size * scale) * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    // The layout has taken its own copy of the description.
    pango_font_description_free(font);
    // The length is passed because a string_view need not end in a NUL.
    pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
    return layout;
  }
};

TextPainter::TextPainter(std::unique_ptr<State> state) : state_(std::move(state)) {}
TextPainter::TextPainter(TextPainter&&) noexcept = default;
TextPainter& TextPainter::operator=(TextPainter&&) noexcept = default;
TextPainter::~TextPainter() = default;

base::Result<TextPainter> TextPainter::over(render::Bitmap& bitmap, double scale) {
  // Written as !(scale > 0) so that NaN is refused too.
  if (bitmap.empty() || !(scale > 0)) return base::fail(kPaintErr.error("empty bitmap or invalid scale"));
  auto s = std::make_unique<State>();
  s->bitmap = &bitmap;
  s->scale = scale;
  s->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.width(), bitmap.height());
  if (cairo_surface_status(s->surface) != CAIRO_STATUS_SUCCESS) return base::fail(kPaintErr.error("no surface"));
  // Premultiplied RGBA bytes into Cairo's premultiplied native-endian ARGB words.
  unsigned char* data = cairo_image_surface_get_data(s->surface);
  const int stride = cairo_image_surface_get_stride(s->surface);
  for (int y = 0; y < bitmap.height(); ++y) {
    const uint8_t* in = bitmap.row(y);
    // Bytes 10 20 30 ff (red, green, blue, alpha) become the word 0xff102030; finish() takes it
    // apart again.
    auto* out = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < bitmap.width(); ++x, in += 4)
      out[x] = uint32_t(in[3]) << 24 | uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | uint32_t(in[2]);
  }
  // Cairo has to be told that its pixels were changed directly before it draws on them.
  cairo_surface_mark_dirty(s->surface);
  s->cr = cairo_create(s->surface);
  s->layout = pango_cairo_create_layout(s->cr);
  if (cairo_status(s->cr) != CAIRO_STATUS_SUCCESS || s->layout == nullptr)
    return base::fail(kPaintErr.error("no drawing context"));
  return TextPainter(std::move(s));
}

void TextPainter::text(double x, double baseline, std::string_view utf8, const TextStyle& style,
                       std::optional<render::Rect> clip) {
  if (utf8.empty()) return;
  cairo_t* cr = state_->cr;
  const double k = state_->scale;
  // A Cairo clip can only shrink, so without this save and the restore below one run's clip would
  // cut the later runs too.
  cairo_save(cr);
  if (clip) {
    cairo_rectangle(cr, clip->x * k, clip->y * k, clip->width * k, clip->height * k);
    cairo_clip(cr);
  }
  PangoLayout* layout = state_->set(utf8, style);
  // Pango draws from the layout's top, so the start moves up by the ascent, in pixels: baseline 40
  // at scale 2 with an ascent of 30 puts the top at 80 - 30 = 50.
  const double ascent = double(pango_layout_get_baseline(layout)) / PANGO_SCALE;
  cairo_set_source_rgba(cr, style.color.r / 255.0, style.color.g / 255.0, style.color.b / 255.0,
                        style.color.a / 255.0);
  cairo_move_to(cr, x * k, baseline * k - ascent);
  pango_cairo_update_layout(cr, layout);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
}

double TextPainter::width(std::string_view utf8, const TextStyle& style) {
  int w = 0, h = 0;
  pango_layout_get_size(state_->set(utf8, style), &w, &h);
  // From Pango units to pixels, then to points: 100 pixels at scale 2 are 50 points.
  return double(w) / PANGO_SCALE / state_->scale;
}

void TextPainter::finish() {
  // Pending drawing must reach the memory before it is read directly.
  cairo_surface_flush(state_->surface);
  const unsigned char* data = cairo_image_surface_get_data(state_->surface);
  const int stride = cairo_image_surface_get_stride(state_->surface);
  render::Bitmap& b = *state_->bitmap;
  for (int y = 0; y < b.height(); ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* out = b.row(y);
    for (int x = 0; x < b.width(); ++x, out += 4) {
      const uint32_t p = in[x];
      out[0] = uint8_t(p >> 16), out[1] = uint8_t(p >> 8), out[2] = uint8_t(p), out[3] = uint8_t(p >> 24);
    }
  }
}

base::Result<render::Bitmap> paintDisplayList(const render::DisplayList& list, render::Size points, double scale,
                                              render::Appearance appearance, std::optional<render::Paint> background) {
  // Texts are left out here and painted at the end, so a fill added after a text still lies under
  // it.
  render::DisplayList shapes;
  for (const auto& op : list.ops()) {
    if (const auto* f = std::get_if<render::FillOp>(&op)) shapes.fill(f->rect, f->paint, f->radius);
    if (const auto* s = std::get_if<render::StrokeOp>(&op)) shapes.stroke(s->rect, s->paint, s->lineWidth, s->radius);
  }
  auto bitmap = render::rasterize(shapes, points, scale, appearance, background);
  if (!bitmap) return bitmap;
  auto painter = TextPainter::over(*bitmap, scale);
  if (!painter) return std::unexpected(painter.error());
  for (const auto& t : list.texts()) {
    // One baseline for all the spans, so that runs of different sizes line up.
    const double baseline = t.origin.y + t.text.ascender();
    double pen = t.origin.x;
    for (const auto& span : t.text.spans) {
      painter->text(pen, baseline, span.text,
                    {span.font.size, fontWeight(span.font.weight), render::resolve(span.paint, appearance)}, t.clip);
      // The pen moves by the fixed metrics, not by painter->width(), so each span starts where the
      // layout put it even if Pango's glyphs run wider or narrower.
      pen += render::textWidth(span.text, span.font);
    }
  }
  painter->finish();
  return bitmap;
}

}  // namespace quornell::textpaint
