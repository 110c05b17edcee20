#include "screen-helper/title/recognition.h"

#include <cmath>
#include <memory>

#include "screen-helper/title/header.h"
#include "screen-helper/title/layout.h"
#include "screen-helper/title/low_confidence.h"
#include "screen-helper/title/trim.h"
#include "shared/render/resample.h"

namespace quornell::screen::title {

namespace {

const std::vector<std::string> kLanguages = {"zh-Hans", "en-US"};

TitleWord word(const platform::Observation& o, PointSize size) {
  TitleWord w;
  if (o.hasCandidate) {
    w.text = o.text;
    w.confidence = o.confidence;
  }
  const platform::NormalizedBox& b = o.box;
  w.rect = {b.x * size.width, (1 - (b.y + b.height)) * size.height, b.width * size.width, b.height * size.height};
  return w;
}

}  // namespace

platform::TextRequest textRequest(bool cpuOnly) {
  return {platform::TextRequest::Level::accurate, kLanguages, false, cpuOnly};
}

platform::DocumentRequest documentRequest() { return {1, kLanguages, false, false, false}; }

TitleRead TitleReader::recognizeTitle(const render::Bitmap& image, PointSize window) {
  auto rect = locateTitle(image, window);
  if (!rect) return TitleRead::failure(kReasonLayoutUnknown);
  auto band = image.crop(*rect);
  if (!band) return TitleRead::failure(kReasonLayoutUnknown);
  const PointSize size{window.width * band->width() / image.width(), window.height * band->height() / image.height()};
  TitleBand trimmed = trimTrailingTitleWhitespace(std::move(*band), size);
  return readBand(trimmed.image, trimmed.size);
}

TitleRead TitleReader::recognizeCompleteTitleCrop(const render::Bitmap& band, PointSize size) {
  return readBand(band, size);
}

TitleRead TitleReader::readBand(const render::Bitmap& band, PointSize size) {
  const KeyedTitleRead first = recognizeTitleCrop(band, size, 2);
  if (first.read.reason != kReasonLowConfidence) return first.read;
  const KeyedTitleRead enlarged = recognizeTitleCrop(band, size, 3);
  return resolveLowConfidenceTitle(first, enlarged, [&] { return recognizeDocumentTitleCrop(band, size); });
}

KeyedTitleRead TitleReader::recognizeTitleCrop(const render::Bitmap& band, PointSize size, double density) {
  if (band.empty()) return KeyedTitleRead::failure(kReasonGeometry);
  const double scale = size.width * density / band.width();
  std::optional<render::Bitmap> enlarged;
  if (scale > 1) {
    const double w = std::ceil(scale * band.width()), h = std::ceil(scale * band.height());
    if (!(w <= render::kMaxSide && h <= render::kMaxSide)) return KeyedTitleRead::failure(kReasonGeometry);
    auto up = render::redrawSmooth(band, static_cast<int>(w), static_cast<int>(h));
    if (!up) return KeyedTitleRead::failure(kReasonGeometry);
    enlarged = std::move(*up);
  }
  const render::Bitmap& image = enlarged ? *enlarged : band;
  auto observations = recognizer_.recognize(image, textRequest(false));
  if (!observations) observations = recognizer_.recognize(image, textRequest(true));
  if (!observations) return KeyedTitleRead::failure(kReasonVisionError);
  std::vector<TitleWord> words;
  for (const platform::Observation& o : *observations) words.push_back(word(o, size));
  return titleOCRResult(words, size);
}

KeyedTitleRead TitleReader::recognizeDocumentTitleCrop(const render::Bitmap& band, PointSize size) {
  if (!recognizer_.hasDocumentReader()) return KeyedTitleRead::failure(kReasonLowConfidence);
  // The operation may outlive this call (a time-out), so it owns its copy of the band.
  auto image = std::make_shared<const render::Bitmap>(band);
  platform::Recognizer& recognizer = recognizer_;
  return documentWorker_.run(kDocumentTimeout, [image, size, &recognizer](const base::Context&) {
    auto documents = recognizer.recognizeDocument(*image, documentRequest());
    if (!documents) return KeyedTitleRead::failure(kReasonVisionError);
    std::vector<TitleWord> words;
    for (const platform::DocumentObservation& d : *documents) {
      for (const platform::Observation& line : d.lines) words.push_back(word(line, size));
    }
    return titleOCRResult(words, size);
  });
}

}  // namespace quornell::screen::title
