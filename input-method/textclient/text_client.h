// The focused text field as the input logic sees it, and its caret geometry.
//
// TextClient is the interface the input logic uses; IMKClient implements it over the framework's client
// object (platform::TextInputClient). Rectangles are in screen coordinates (origin bottom-left, y up);
// every geometry answer is the zero rectangle instead of a failure, and callers take zero as "no caret".
// candidateRect() records why each of its steps gave up in a trace, which is logged as one
// "cand_geometry ..." line unless it repeats the last logged trace of the same client. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "input-method/platform/geometry.h"
#include "input-method/platform/text_input_client.h"
#include "input-method/support/log.h"

namespace quornell::im::textclient {

using platform::kNotFound;
using platform::kNotFoundRange;
using platform::Range;
using platform::Rect;

enum class CandidateGeometryPhase { update, refresh, deferred, timer };
std::string_view rawValue(CandidateGeometryPhase phase);

enum class GeometryReason {
  valid,
  zeroRect,
  invalidHeight,
  nonfinite,
  invalidWidth,
  invalidIndex,
  notNeeded,
  unavailableRange,
  invalidRange,
  actualRangeMismatch,
  actualRangeUnavailable,
  actualRangeInvalid,
  beforePoint,
  afterPoint,
  coversPoint,
  compositionChanged,
  compositionLengthMismatch,
  unsupported,
};
std::string_view rawValue(GeometryReason reason);

// One candidateRect() call: its phase and why each step stopped (`notNeeded` for a step that did not run).
struct GeometryTrace {
  CandidateGeometryPhase phase = CandidateGeometryPhase::update;
  GeometryReason inlineStep = GeometryReason::notNeeded;
  GeometryReason anchor = GeometryReason::notNeeded;
  GeometryReason fallback = GeometryReason::notNeeded;
  GeometryReason document = GeometryReason::notNeeded;
  GeometryReason start = GeometryReason::notNeeded;
  GeometryReason character = GeometryReason::notNeeded;
  GeometryReason relation = GeometryReason::notNeeded;
  // "cand_geometry inline=... anchor=... fallback=... document=... start=... character=... relation=...
  // phase=...".
  std::string line() const;
  friend bool operator==(const GeometryTrace&, const GeometryTrace&) = default;
};

// Logs traces, skipping a trace equal to the last logged one of the same client. One per process, shared
// by all clients; it holds the last client weakly.
class GeometryLog {
 public:
  explicit GeometryLog(support::LogSink& log) : log_(log) {}
  void report(const std::shared_ptr<const void>& client, const GeometryTrace& trace);

 private:
  support::LogSink& log_;
  std::weak_ptr<const void> lastClient_;
  std::optional<GeometryTrace> lastTrace_;
};

class TextClient {
 public:
  virtual ~TextClient() = default;
  virtual void insertText(const std::string& text) = 0;
  virtual void setMarkedText(const std::string& text, Range selection) = 0;
  virtual Rect caretRect() = 0;
  virtual Rect candidateRect(int64_t cursorUTF16, const std::string& preedit, CandidateGeometryPhase phase) = 0;
  virtual Range selectedRange() = 0;
  virtual std::optional<Range> markedRange() = 0;
  virtual std::optional<int64_t> textLength() = 0;
  virtual std::optional<std::string> text(Range range) = 0;
  virtual void insertText(const std::string& text, Range replacing) = 0;
  virtual std::optional<std::string> bundleID() = 0;
  // The same object for the same client.
  virtual std::shared_ptr<const void> identity() = 0;
  virtual void overrideKeyboard(const std::string& name) = 0;
};

// A usable caret: finite, width >= 0, 0 < height <= 200.
bool validCaret(const Rect& caret);
// The classification of a rectangle a client reported.
GeometryReason geometryReason(const Rect& rect);
// The caret position of a selection: its location when the length is 0 and it is a real position.
std::optional<int64_t> insertionPointIndex(Range range);
// location + length when both are real and the sum stays below kNotFound.
std::optional<int64_t> rangeEnd(Range range);

class IMKClient : public TextClient {
 public:
  // None without a client object.
  static std::shared_ptr<IMKClient> make(std::shared_ptr<platform::TextInputClient> client, GeometryLog& log);

  IMKClient(std::shared_ptr<platform::TextInputClient> client, GeometryLog& log)
      : c_(std::move(client)), log_(log) {}

  void insertText(const std::string& text) override { c_->insert_text(text, kNotFoundRange); }
  void setMarkedText(const std::string& text, Range selection) override {
    c_->set_marked_text(text, selection, kNotFoundRange);
  }
  Rect caretRect() override;
  Rect candidateRect(int64_t cursorUTF16, const std::string& preedit, CandidateGeometryPhase phase) override;
  Range selectedRange() override { return c_->selected_range(); }
  std::optional<Range> markedRange() override { return c_->marked_range(); }
  std::optional<int64_t> textLength() override;
  std::optional<std::string> text(Range range) override { return c_->substring(range); }
  void insertText(const std::string& text, Range replacing) override { c_->insert_text(text, replacing); }
  std::optional<std::string> bundleID() override { return c_->bundle_identifier(); }
  std::shared_ptr<const void> identity() override { return c_; }
  void overrideKeyboard(const std::string& name) override { c_->override_keyboard(name); }

 private:
  struct DocumentGeometry {
    Rect rect;
    Range actual;
    GeometryReason reason;
  };
  DocumentGeometry documentGeometry(Range range);
  Rect candidateRectTraced(int64_t c, const std::string& preedit, GeometryTrace& trace);

  std::shared_ptr<platform::TextInputClient> c_;
  GeometryLog& log_;
};

}  // namespace quornell::im::textclient
