// Reading the open chat's title from a captured WeChat main window.
//
// recognizeTitle: locate the title band (header.h), cut it out, trim its empty right end (trim.h), and
// recognise it at 2 pixels per point; a read that the layout accepts at low confidence is read again at 3
// pixels per point and settled with the document reader (low_confidence.h). Every failure is a TitleRead
// with its reason; nothing is thrown or logged.
//
// A recognition pass that fails is retried once on the processor only; a second failure is
// "vision_error". The band is enlarged (with interpolation) only when it has fewer pixels per point than
// the pass needs, so a 2x capture's first pass reads the band as it is.
//
// The document reader runs on `documentWorker` with a 0.8 s time-out; without a document reader on the
// system the document pass answers "low_confidence" at once.
//
// Thread safety: the reader keeps no state between calls; calls may come from several threads when the
// recogniser allows it. The recogniser and the worker must outlive the reader, and the recogniser must
// outlive the worker (a timed-out document read may still be using it).
#pragma once

#include "screen-helper/platform/recognizer.h"
#include "screen-helper/title/ocr_worker.h"
#include "screen-helper/title/title_read.h"
#include "shared/render/bitmap.h"

namespace quornell::screen::title {

platform::TextRequest textRequest(bool cpuOnly);
platform::DocumentRequest documentRequest();

class TitleReader {
 public:
  TitleReader(platform::Recognizer& recognizer, TitleOCRWorker& documentWorker)
      : recognizer_(recognizer), documentWorker_(documentWorker) {}

  // The whole read of a window image of a window of `window` points.
  TitleRead recognizeTitle(const render::Bitmap& image, PointSize window);
  // The same for an image that is already the title band, of `size` points (no trim).
  TitleRead recognizeCompleteTitleCrop(const render::Bitmap& band, PointSize size);
  // One recognition pass at `density` pixels per point at least.
  KeyedTitleRead recognizeTitleCrop(const render::Bitmap& band, PointSize size, double density);
  // The document reader's pass.
  KeyedTitleRead recognizeDocumentTitleCrop(const render::Bitmap& band, PointSize size);

 private:
  TitleRead readBand(const render::Bitmap& band, PointSize size);

  platform::Recognizer& recognizer_;
  TitleOCRWorker& documentWorker_;
};

}  // namespace quornell::screen::title
