// A recogniser that reads glyph-code text (see glyph_code.h).
//
// recognize() decodes the cells inside the bitmap it is given, and only those, and reports one
// observation per word with the word's true box; the request's settings do not change what it reads.
// Cells cut by the bitmap's edge are part of their word as U+FFFD (half confidence), so a title band that
// cuts a title reads as a word that reaches the band's edge. recognizeDocument() reads the same cells
// and reports one document whose text lines are the rows of words, each line's text its words joined
// by one space and its confidence the lowest of them.
//
// Stateless and thread-safe.
#pragma once

#include "screen-helper/platform/recognizer.h"

namespace quornell::screen::platform {

class GlyphRecognizer : public Recognizer {
 public:
  // `documentReader` false stands for a system without the document reader.
  explicit GlyphRecognizer(bool documentReader = true) : documentReader_(documentReader) {}

  base::Result<std::vector<Observation>> recognize(const render::Bitmap& image,
                                                   const TextRequest& request) override;
  bool hasDocumentReader() const override { return documentReader_; }
  base::Result<std::vector<DocumentObservation>> recognizeDocument(const render::Bitmap& image,
                                                                  const DocumentRequest& request) override;

 private:
  bool documentReader_;
};

}  // namespace quornell::screen::platform
