/*
 * Turns a text client's answers about ranges and rectangles into a caret position, refusing
 * answers that cannot be a caret. For the candidate position it tries the line rectangle at the
 * cursor, then at the last character and the start of the preedit, then the document rectangle at
 * the caret and finally that of the last character. Each step writes its outcome into a trace,
 * which goes to a log shared between clients and is dropped when it repeats. Offsets into the
 * preedit and document positions are both UTF-16 units; the marked range's location converts one
 * to the other.
 */
#include "input-method/textclient/text_client.h"

#include "shared/localsocket/placement.h"

#include <utf8proc.h>

#include <array>
#include <cmath>

#include "shared/base/text.h"

namespace quornell::im::textclient {
namespace {

// Both tables are indexed by enum value, so their order must follow the enumerators in the header.
constexpr std::array<std::string_view, 4> kPhases{"update", "refresh", "deferred", "timer"};
constexpr std::array<std::string_view, 18> kReasons{
    "valid",          "zero_rect",           "invalid_height",        "nonfinite",
    "invalid_width",  "invalid_index",       "not_needed",            "unavailable_range",
    "invalid_range",  "actual_range_mismatch", "actual_range_unavailable", "actual_range_invalid",
    "before_point",   "after_point",         "covers_point",          "composition_changed",
    "composition_length_mismatch", "unsupported",
};

bool is_newline(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

int64_t utf16_units(char32_t c) { return c >= 0x10000 && c <= 0x10FFFF ? 2 : 1; }

// The preedit's UTF-16 length, whether it holds a newline, and the UTF-16 range of its last composed
// character sequence (grapheme cluster) with whether that holds a newline.
struct PreeditShape {
  int64_t length = 0;
  bool anyNewline = false;
  Range last{0, 0};
  bool lastNewline = false;
};

// Walks the code points once, opening a new cluster at each grapheme break. For "a" followed by
// U+1F600 the length is 3 and the last cluster is {1, 2}. `state` has to carry over from pair to
// pair, since some breaks depend on earlier code points.
PreeditShape shape_of(const std::string& preedit) {
  PreeditShape s;
  const std::u32string cps = base::to_u32(preedit);
  utf8proc_int32_t state = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    const bool breaks = i == 0 || utf8proc_grapheme_break_stateful(utf8proc_int32_t(cps[i - 1]),
                                                                   utf8proc_int32_t(cps[i]), &state);
    if (breaks) {
      s.last = {s.length, 0};
      s.lastNewline = false;
    }
    const int64_t units = utf16_units(cps[i]);
    s.last.length += units;
    s.length += units;
    if (is_newline(cps[i])) {
      s.anyNewline = true;
      s.lastNewline = true;
    }
  }
  return s;
}

// A client may report "no marked text" either as kNotFound or as an empty range.
bool marked_present(Range m) { return m.location != kNotFound && m.length != 0; }

}  // namespace

std::string_view rawValue(CandidateGeometryPhase phase) { return kPhases[size_t(phase)]; }
std::string_view rawValue(GeometryReason reason) { return kReasons[size_t(reason)]; }

std::string GeometryTrace::line() const {
  std::string out = "cand_geometry inline=";
  out += rawValue(inlineStep);
  out += " anchor=" + std::string(rawValue(anchor));
  out += " fallback=" + std::string(rawValue(fallback));
  out += " document=" + std::string(rawValue(document));
  out += " start=" + std::string(rawValue(start));
  out += " character=" + std::string(rawValue(character));
  out += " relation=" + std::string(rawValue(relation));
  out += " phase=" + std::string(rawValue(phase));
  return out;
}

// A null client never counts as the same, so its traces are all logged. Ownership is compared
// instead of addresses: the weak pointer keeps the control block, so a new client at a reused
// address still differs.
void GeometryLog::report(const std::shared_ptr<const void>& client, const GeometryTrace& trace) {
  // The same owner as a client that is alive is that client, so the weak pointer need not be locked.
  const bool sameClient = client && !lastClient_.owner_before(client) && !client.owner_before(lastClient_);
  if (sameClient && lastTrace_ == trace) return;
  lastClient_ = client;
  lastTrace_ = trace;
  log_.line(trace.line());
}

bool validCaret(const Rect& caret) {
  return localsocket::CaretPanelPlacement::validCaret({caret.minX(), caret.minY(), caret.width, caret.height});
}

// Non-finite values go first because NaN would slip through the comparisons below, and zero goes
// before height because its height of 0 would be reported as invalid. The limits must agree with
// validCaret(), which decides the result while this function only explains it.
GeometryReason geometryReason(const Rect& rect) {
  if (!rect.finite()) return GeometryReason::nonfinite;
  if (rect.is_zero()) return GeometryReason::zeroRect;
  if (rect.height <= 0 || rect.height > 200) return GeometryReason::invalidHeight;
  if (rect.width < 0) return GeometryReason::invalidWidth;
  return GeometryReason::valid;
}

std::optional<int64_t> insertionPointIndex(Range range) {
  if (range.length != 0 || range.location < 0 || range.location == kNotFound) return std::nullopt;
  return range.location;
}

std::optional<int64_t> rangeEnd(Range range) {
  if (range.location < 0 || range.length < 0 || range.location == kNotFound || range.length == kNotFound) {
    return std::nullopt;
  }
  // Compares by subtraction so that the sum is formed only once it is known to fit: {kNotFound -
  // 1, 1} is refused and {3, 4} gives 7.
  if (range.length >= kNotFound - range.location) return std::nullopt;
  return range.location + range.length;
}

std::shared_ptr<IMKClient> IMKClient::make(std::shared_ptr<platform::TextInputClient> client, GeometryLog& log) {
  if (!client) return nullptr;
  return std::make_shared<IMKClient>(std::move(client), log);
}

std::optional<int64_t> IMKClient::textLength() {
  const int64_t n = c_->length();
  if (n < 0 || n == kNotFound) return std::nullopt;
  return n;
}

// The line query takes an index relative to the marked text: marked {2, 5} with the caret at 5
// asks for index 3. Without marked text it asks for index 0.
Rect IMKClient::caretRect() {
  const auto ip = insertionPointIndex(c_->selected_range());
  if (!ip) return {};
  const Range marked = c_->marked_range();
  int64_t index = 0;
  if (marked_present(marked)) {
    if (marked.location < 0 || marked.length < 1 || marked.length == kNotFound) return {};
    const int64_t offset = *ip - marked.location;
    // An offset equal to the length is allowed, as the caret may stand right behind the last
    // marked unit.
    if (offset < 0 || offset > marked.length || offset == kNotFound) return {};
    index = offset;
  }
  const Rect r = c_->line_height_rect(index);
  return validCaret(r) ? r : Rect{};
}

IMKClient::DocumentGeometry IMKClient::documentGeometry(Range range) {
  const auto answer = c_->first_rect(range);
  const Rect r = answer.rect.standardized();
  // Finiteness is judged on the rectangle as the client gave it, the other limits on the
  // standardized one that is returned.
  const GeometryReason reason = answer.rect.finite() ? geometryReason(r) : GeometryReason::nonfinite;
  return {r, answer.actual, reason};
}

Rect IMKClient::candidateRect(int64_t cursorUTF16, const std::string& preedit, CandidateGeometryPhase phase) {
  GeometryTrace trace;
  trace.phase = phase;
  const Rect r = candidateRectTraced(cursorUTF16, preedit, trace);
  log_.report(c_, trace);
  return r;
}

Rect IMKClient::candidateRectTraced(int64_t c, const std::string& preedit, GeometryTrace& trace) {
  using R = GeometryReason;
  if (c < 0 || c == kNotFound) {
    trace.inlineStep = R::invalidIndex;
    return {};
  }
  const Rect inlineRect = c_->line_height_rect(c);
  trace.inlineStep = geometryReason(inlineRect);
  if (validCaret(inlineRect)) return inlineRect;

  const PreeditShape p = shape_of(preedit);
  bool anchorFailed = false;
  // Applies only with the caret at the very end of the preedit. A last cluster holding a newline
  // is excluded because its rectangle belongs to the line before the caret.
  if (!preedit.empty() && c == p.length && !p.lastNewline) {
    const Rect a = c_->line_height_rect(p.last.location);
    trace.anchor = geometryReason(a);
    if (validCaret(a)) return a;
    // Also the entry condition for the character step at the end, which therefore cannot run for a
    // caret inside the preedit.
    anchorFailed = true;
    // Index 0 is skipped if the last cluster starts there, as it was just asked, and if any
    // newline could put the start on another line.
    if (p.last.location != 0 && !p.anyNewline) {
      const Rect s = c_->line_height_rect(0);
      trace.start = geometryReason(s);
      if (validCaret(s)) return s;
    }
  }

  const Range m = c_->marked_range();
  int64_t point = 0;
  if (m.location != kNotFound && !rangeEnd(m)) {
    trace.fallback = R::invalidRange;
    return {};
  }
  if (m.location != kNotFound && m.length != 0) {
    if (m.length < c) {
      trace.fallback = R::invalidRange;
      return {};
    }
    // Marked {4, 5} with cursor 2 gives document position 6. The sum cannot overflow, since c is
    // at most m.length and rangeEnd(m) exists.
    point = m.location + c;
  } else {
    const Range s = c_->selected_range();
    if (s.length != 0 || !rangeEnd(s)) {
      trace.fallback = R::unavailableRange;
      return {};
    }
    point = s.location;
  }
  if (!c_->answers_first_rect()) {
    trace.fallback = R::unsupported;
    return {};
  }

  const DocumentGeometry doc = documentGeometry({point, 0});
  trace.document = doc.reason;
  const auto actualEnd = rangeEnd(doc.actual);
  // Tested before the missing end, because rangeEnd() has no answer for kNotFound either and the
  // two reasons would merge.
  if (doc.actual.location == kNotFound) {
    trace.fallback = R::actualRangeUnavailable;
  } else if (!actualEnd) {
    trace.fallback = R::actualRangeInvalid;
  } else if (*actualEnd < point) {
    trace.fallback = R::actualRangeMismatch;
    trace.relation = R::beforePoint;
  } else if (point < doc.actual.location) {
    trace.fallback = R::actualRangeMismatch;
    trace.relation = R::afterPoint;
  } else {
    trace.relation = R::coversPoint;
    if (doc.reason == R::valid) {
      trace.fallback = R::valid;
      return doc.rect;
    }
    trace.fallback = doc.reason;
  }

  const auto markedEnd = rangeEnd(m);
  if (!markedEnd || !anchorFailed || m.length < 1) return {};
  // With different lengths the client's marked text is not this preedit, and the cluster's offset
  // would point at the wrong character.
  if (m.length != p.length) {
    trace.character = R::compositionLengthMismatch;
    return {};
  }
  // The range is read again before and after the query, because the composition may change while
  // the client is answering; a rectangle for the old one would be misplaced.
  if (c_->marked_range() != m) {
    trace.character = R::compositionChanged;
    return {};
  }
  const int64_t z = m.location + p.last.location;
  const DocumentGeometry ch = documentGeometry({z, p.last.length});
  if (c_->marked_range() != m) {
    trace.character = R::compositionChanged;
    return {};
  }
  const auto chEnd = rangeEnd(ch.actual);
  if (ch.actual.location == kNotFound) {
    trace.character = R::actualRangeUnavailable;
  } else if (!chEnd) {
    trace.character = R::actualRangeInvalid;
  } else if (ch.actual.location >= m.location && *chEnd <= *markedEnd && ch.actual.location <= z &&
             *chEnd >= z + p.last.length) {
    trace.character = ch.reason;
    return ch.reason == R::valid ? ch.rect : Rect{};
  } else {
    trace.character = R::actualRangeMismatch;
  }
  return {};
}

}  // namespace quornell::im::textclient
