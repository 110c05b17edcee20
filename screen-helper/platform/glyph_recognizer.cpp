/*
 * Reads text out of a bitmap by chaining findCells and groupWords, with groupLines added on the
 * document path. Both paths end in observations(), which turns pixel boxes into normalised ones.
 * Empty images are refused first because that conversion divides by the image's width and height.
 */
#include "screen-helper/platform/glyph_recognizer.h"

#include "screen-helper/platform/glyph_code.h"

namespace quornell::screen::platform {

namespace {

const base::Prefix kErr{"glyph recognizer"};

std::vector<Observation> observations(const std::vector<glyph::Word>& words, const render::Bitmap& image) {
  const double w = image.width(), h = image.height();
  std::vector<Observation> out;
  for (const glyph::Word& word : words) {
    const render::PixelRect& r = word.box;
    // Pixel boxes measure y from the top, normalised ones from the bottom: in an image 50 high, a
    // box at y 10 with height 20 gets 1 − 30/50 = 0.4.
    out.push_back({word.text, word.confidence,
                   {r.x / w, 1.0 - (r.y + r.height) / h, r.width / w, r.height / h}});
  }
  return out;
}

}  // namespace

base::Result<std::vector<Observation>> GlyphRecognizer::recognize(const render::Bitmap& image,
                                                                 const TextRequest&) {
  if (image.empty()) return base::fail(kErr.error("empty image"));
  return observations(glyph::groupWords(glyph::findCells(image)), image);
}

base::Result<std::vector<DocumentObservation>> GlyphRecognizer::recognizeDocument(const render::Bitmap& image,
                                                                                 const DocumentRequest&) {
  if (!documentReader_) return base::fail(kErr.error("no document reader on this system"));
  if (image.empty()) return base::fail(kErr.error("empty image"));
  auto lines = glyph::groupLines(glyph::groupWords(glyph::findCells(image)));
  std::vector<DocumentObservation> out;
  if (!lines.empty()) out.push_back({observations(lines, image)});
  return out;
}

}  // namespace quornell::screen::platform
