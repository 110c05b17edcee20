// A recogniser that answers prepared results, for tests of the title reading.
//
// Answers are kept per pass. The pass of a call is "document" for a document request, "cpuOnly" for a
// processor-only text request, and "accurate@N" for any other text request, where N is the pixel density
// of the image it is given: image height ÷ the band height in points (given at construction, 32 by
// default, the height of a title band), rounded. So "accurate@2" is the first pass of a title read and
// "accurate@3" the enlarged one, whatever the capture's own density.
//
// Each pass holds a list of answers used in order; the last one repeats. A pass without answers answers
// no observations. An answer is observations (or documents) or an error, and may be held on a Gate
// until the test opens it, so a test can keep a recognition running as long as it wants without sleeping.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "screen-helper/platform/recognizer.h"

namespace quornell::screen::platform {

// A latch a recognition waits on. entered() counts the calls that reached it.
class Gate {
 public:
  void open();
  // Called by the recogniser: counts the entry, then waits until the gate is open.
  void pass();
  // Waits until `n` calls have reached the gate, for at most `limit` of real time (a bound on a broken
  // test, not a delay); true when they have.
  bool waitEntered(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(20));
  int entered() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
};

struct ScriptedAnswer {
  std::vector<Observation> observations{};          // for text passes
  std::vector<DocumentObservation> documents{};     // for the document pass
  std::optional<base::Error> error{};               // the request fails
  std::shared_ptr<Gate> gate{};                     // held until open, when set
};

// An observation from a rectangle in points of a band of `bandWidth` × `bandHeight` points
// (origin top-left), as a recogniser would report it.
Observation wordAt(std::string text, float confidence, double x, double y, double width, double height,
                   double bandWidth, double bandHeight);

class ScriptedRecognizer : public Recognizer {
 public:
  explicit ScriptedRecognizer(double bandHeightPoints = 32, bool documentReader = true)
      : bandHeight_(bandHeightPoints), documentReader_(documentReader) {}

  void script(const std::string& pass, ScriptedAnswer answer);
  // Calls made so far for `pass`.
  int calls(const std::string& pass) const;

  base::Result<std::vector<Observation>> recognize(const render::Bitmap& image,
                                                   const TextRequest& request) override;
  bool hasDocumentReader() const override { return documentReader_; }
  base::Result<std::vector<DocumentObservation>> recognizeDocument(const render::Bitmap& image,
                                                                  const DocumentRequest& request) override;

 private:
  ScriptedAnswer next(const std::string& pass);

  const double bandHeight_;
  const bool documentReader_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ScriptedAnswer>> answers_;
  std::map<std::string, int> calls_;
};

}  // namespace quornell::screen::platform
