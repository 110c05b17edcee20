// The streaming verdict parser: reads a model's answer fragment by fragment while it streams in.
//
// It applies the answer format of ParseOutput (verdict.h) incrementally and hands reply text to a
// callback as soon as the verdict is known to be "reply": once per non-white-space character (with the
// white space held back before it), or once with the whole text read before the verdict. White space at
// both ends of the text is never handed out. Differences from ParseOutput: keys are matched exactly (letter
// case matters); "verdict", "text" and "missing" may each appear once ("duplicate_key"); their values must
// be strings; a string may not hold a raw control character or the escape \u0000; reply text beyond 500
// characters fails at once ("too_long"), and so does more than 500 characters of text read before the
// verdict, whatever the verdict then is; only JSON white space may surround the object; the values of
// other keys are skipped without being validated (nesting up to 32).
//
// A character may be split across fragments. Work per fragment is linear in its length.
//
// Not thread-safe: one task feeds and finishes the parser; the callback runs on that task inside Feed.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "assistant/internal/generate/stream_result.h"
#include "shared/base/error.h"

namespace quornell::generate {

// Receives reply text fragments in order; the fragments joined are the emitted reply text.
using DeltaFn = std::function<void(std::string_view fragment)>;

// What Finish returns: the outcome and, for a rejection, the RejectError (empty otherwise).
struct StreamOutcome {
  StreamResult result;
  base::Error error;
};

class ReplyJSONStreamParser {
 public:
  explicit ReplyJSONStreamParser(DeltaFn on_delta = nullptr) : on_delta_(std::move(on_delta)) {}

  // Consumes the next fragment of the answer. Does nothing once failed.
  void Feed(std::string_view fragment);

  // Decides the outcome once the stream has ended; `stop_reason` is empty when it ended properly. A given
  // stop reason, or a failure, after emitted text is a partial reply (no error); without emitted text a
  // RejectError with that word. Call once.
  StreamOutcome Finish(std::string_view stop_reason);

  bool failed() const { return state_ == State::kFailed; }
  const std::string& failCause() const { return fail_cause_; }
  // The closing brace of the answer object has been read.
  bool sawObjectEnd() const { return saw_end_; }
  const std::string& emittedText() const { return emitted_text_; }

 private:
  enum class State { kBeforeObject, kExpectKey, kInKey, kExpectColon, kExpectValue, kInValue, kSkipping,
                     kAfterValue, kDone, kFailed };
  enum class Esc { kPlain, kBackslash, kHex, kSurrBackslash, kSurrU, kSurrHex };
  enum class Str { kMore, kChar, kEnd, kFail };

  void feedByte(uint8_t b);
  void feedStringByte(uint8_t b);
  void beforeObject(uint8_t b);
  void expectKey(uint8_t b);
  void expectValue(uint8_t b);
  void afterValue(uint8_t b);
  void feedSkipByte(uint8_t b);
  void stringChar(char32_t c, std::string_view bytes);
  void stringEnd();
  Str feedStringRune(char32_t c, char32_t& out);
  Str hexDigit(char32_t c, char32_t& out);
  bool acceptTextRune(char32_t c, std::string_view bytes);
  bool emitOrBuffer(std::string_view piece, size_t runes);
  void flushBufferedReply();
  void fail(std::string_view cause);
  StreamOutcome reject(std::string_view reason) const;
  StreamOutcome partial(std::string_view reason) const;
  StreamOutcome complete(generate::Result result) const;
  StreamOutcome finishDone() const;

  DeltaFn on_delta_;
  State state_ = State::kBeforeObject;
  std::string fail_cause_;
  std::set<std::string, std::less<>> seen_keys_;
  size_t field_count_ = 0;
  std::string cur_key_;
  std::string key_buf_, val_buf_;
  std::string verdict_, missing_;
  bool verdict_known_ = false;
  bool raw_text_empty_ = false;
  // Escapes inside strings.
  Esc esc_ = Esc::kPlain;
  uint32_t hex_ = 0;
  int hex_len_ = 0;
  char32_t high_surr_ = 0;
  // A character split across fragments.
  char utf8_[4] = {};
  size_t utf8_len_ = 0, utf8_need_ = 0;
  // Reply text.
  bool seen_non_ws_ = false;
  std::string pending_ws_;
  size_t pending_ws_runes_ = 0;
  std::string buffered_text_, emitted_text_;
  size_t buffered_runes_ = 0, emitted_runes_ = 0;
  bool overflow_ = false;
  // Skipping another key's value.
  int skip_depth_ = 0;
  bool skip_in_string_ = false, skip_esc_ = false, skip_started_ = false, skip_scalar_ = false;
  std::string start_buf_;
  bool saw_end_ = false;
};

}  // namespace quornell::generate
