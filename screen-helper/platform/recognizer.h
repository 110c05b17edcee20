// The on-device text recognition, as the title reading uses it.
//
// The screen helper reads chat titles with the system's text recogniser (accurate level, Simplified
// Chinese then US English) and, for doubtful titles, with its document reader. This interface is all the
// title reading sees of them: a recogniser takes a bitmap and the request's settings and answers the
// observations it found, each with its best candidate text, that candidate's confidence and a normalised
// box. Which texts, boxes and confidences it reports for a given image is the recogniser's own business.
//
// Implementations in this folder: GlyphRecognizer, which reads the machine-readable character cells that
// the synthetic window renderer draws, and ScriptedRecognizer, which answers prepared results per pass.
//
// Thread safety: implementations must allow calls from several threads at once (the title reading calls
// from the observe queue, the document reader from its worker thread).
#pragma once

#include <string>
#include <vector>

#include "shared/base/error.h"
#include "shared/render/bitmap.h"

namespace quornell::screen::platform {

// A box normalised to the image: 0 to 1 on both axes, origin at the bottom left (y grows upwards).
struct NormalizedBox {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const NormalizedBox&) const = default;
};

// One recognised text fragment. `hasCandidate` false stands for an observation without any candidate
// (its text is then empty and its confidence 0).
struct Observation {
  std::string text;
  float confidence = 0;
  NormalizedBox box;
  bool hasCandidate = true;
};

// Settings of one text recognition request.
struct TextRequest {
  enum class Level { accurate, fast };
  Level level = Level::accurate;
  std::vector<std::string> languages{};
  bool languageCorrection = true;
  bool cpuOnly = false;  // run on the processor only, not on the graphics or neural engine
};

// Settings of one document recognition request.
struct DocumentRequest {
  int revision = 1;
  std::vector<std::string> languages{};
  bool languageCorrection = true;
  bool automaticLanguageDetection = true;
  bool barcodeDetection = true;
};

// One document found by the document reader: its text lines in reading order.
struct DocumentObservation {
  std::vector<Observation> lines;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Performs one text recognition request on `image`; an error when the request could not be performed.
  virtual base::Result<std::vector<Observation>> recognize(const render::Bitmap& image,
                                                           const TextRequest& request) = 0;
  // Whether this system has the document reader at all (older systems do not).
  virtual bool hasDocumentReader() const = 0;
  // Performs one document recognition request on `image`.
  virtual base::Result<std::vector<DocumentObservation>> recognizeDocument(const render::Bitmap& image,
                                                                          const DocumentRequest& request) = 0;
};

}  // namespace quornell::screen::platform
