// One title read of a synthetic WeChat window, split into its stages: header geometry (analysis bitmap
// and line scans), the crop and trim of the band, and recognition of the band (glyph-code reader, one
// pass at density 2), plus the whole read. Windows of 877 × 737 and 2560 × 1440 points at 2x.
#include <benchmark/benchmark.h>

#include "screen-helper/platform/glyph_recognizer.h"
#include "screen-helper/synthetic/window.h"
#include "screen-helper/title/header.h"
#include "screen-helper/title/recognition.h"
#include "screen-helper/title/trim.h"

namespace {

using namespace quornell::screen;

// Times the stages of a title read separately and then together, on rendered windows that are
// built once and shared. Each window pairs its pixel image with its size in points, and the stages
// need both. The stage benchmarks prepare their input before the loop, so a stage's time excludes
// the ones before it, while BM_WholeRead starts from the full image every time.
struct Window {
  quornell::render::Bitmap image;
  title::PointSize size;
};

const Window& window(int which) {
  // Both windows are rendered on the first call, whichever is asked for, so that cost falls in a
  // benchmark's setup and not in its loop.
  static const Window small{*synthetic::renderWindow({.width = 877, .height = 737, .scale = 2}), {877, 737}};
  static const Window large{*synthetic::renderWindow({.width = 2560, .height = 1440, .scale = 2}), {2560, 1440}};
  return which == 0 ? small : large;
}

void BM_HeaderGeometry(benchmark::State& state) {
  const Window& w = window(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(title::titleHeaderGeometry(w.image, w.size));
}

void BM_CropAndTrim(benchmark::State& state) {
  const Window& w = window(static_cast<int>(state.range(0)));
  const auto rect = *title::locateTitle(w.image, w.size);
  // Converts the band from pixels to points by the window's own ratio: in an image 1754 pixels
  // wide for 877 points, a band 400 pixels wide is 200 points.
  const title::PointSize band{w.size.width * rect.width / w.image.width(), w.size.height * rect.height / w.image.height()};
  // The crop is inside the loop and timed with the trim; locating the band is not.
  for (auto _ : state) benchmark::DoNotOptimize(title::trimTrailingTitleWhitespace(*w.image.crop(rect), band));
}

void BM_Recognition(benchmark::State& state) {
  const Window& w = window(static_cast<int>(state.range(0)));
  const auto rect = *title::locateTitle(w.image, w.size);
  const title::PointSize size{w.size.width * rect.width / w.image.width(), w.size.height * rect.height / w.image.height()};
  // Trimmed once up front, so the loop measures recognition alone on an unchanged band.
  title::TitleBand band = title::trimTrailingTitleWhitespace(*w.image.crop(rect), size);
  platform::GlyphRecognizer recognizer;
  title::TitleOCRWorker worker;
  title::TitleReader reader(recognizer, worker);
  for (auto _ : state) benchmark::DoNotOptimize(reader.recognizeTitleCrop(band.image, band.size, 2));
}

// Takes the untouched window, so finding and cutting out the band count towards each iteration,
// unlike in BM_Recognition.
void BM_WholeRead(benchmark::State& state) {
  const Window& w = window(static_cast<int>(state.range(0)));
  platform::GlyphRecognizer recognizer;
  title::TitleOCRWorker worker;
  title::TitleReader reader(recognizer, worker);
  for (auto _ : state) benchmark::DoNotOptimize(reader.recognizeTitle(w.image, w.size));
}

// Argument 0: 877 × 737; 1: 2560 × 1440.
BENCHMARK(BM_HeaderGeometry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CropAndTrim)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Recognition)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
