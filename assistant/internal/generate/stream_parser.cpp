// The streaming verdict parser: the object's structure and the outcome.
#include "assistant/internal/generate/stream_parser.h"

#include "shared/base/text.h"

namespace quornell::generate {
namespace {

// Only the four white space bytes of JSON count around the object's parts. The reply text is
// trimmed with the wider base::is_space, so a full-width space is trimmed inside the text but
// fails the parse when it stands before the brace.
bool isJsonSpace(uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }

// These keys must have string values and may not repeat. The match is exact: "Verdict" is treated
// as any other key and its value is skipped.
bool isVerdictKey(std::string_view k) { return k == "verdict" || k == "text" || k == "missing"; }

constexpr int kMaxSkipDepth = 32;

}  // namespace

// The state is checked before each byte, so whatever follows a failure in the same fragment is
// dropped too.
void ReplyJSONStreamParser::Feed(std::string_view fragment) {
  for (char c : fragment) {
    if (state_ == State::kFailed) return;
    feedByte(uint8_t(c));
  }
}

// Structure is read byte by byte because its characters are all ASCII. Only bytes inside keys and
// values go through feedStringByte, which puts multi-byte characters together.
void ReplyJSONStreamParser::feedByte(uint8_t b) {
  switch (state_) {
    case State::kBeforeObject: return beforeObject(b);
    case State::kExpectKey: return expectKey(b);
    case State::kInKey:
    case State::kInValue: return feedStringByte(b);
    case State::kExpectColon:
      if (isJsonSpace(b)) return;
      if (b == ':') {
        state_ = State::kExpectValue;
        return;
      }
      return fail("bad_json");
    case State::kExpectValue: return expectValue(b);
    case State::kSkipping: return feedSkipByte(b);
    case State::kAfterValue: return afterValue(b);
    // The object is complete, but a later byte can still turn the outcome into a failure. If reply
    // text was emitted, Finish then reports a partial reply with "trailing".
    case State::kDone:
      if (!isJsonSpace(b)) fail("trailing");
      return;
    case State::kFailed: return;
  }
}

void ReplyJSONStreamParser::beforeObject(uint8_t b) {
  if (isJsonSpace(b)) return;
  if (b == '{') {
    state_ = State::kExpectKey;
    return;
  }
  // Up to two backticks are let through, since only the third proves a fence; any other character
  // fails at once. Finish looks at this buffer to tell "``" with nothing after it
  // (text_before_json) from an empty answer (empty_output).
  start_buf_.push_back(char(b));
  if (start_buf_.size() > 2 && start_buf_.starts_with("```")) {
    fail("fenced");
  } else if (b != '`') {
    fail("text_before_json");
  }
}

void ReplyJSONStreamParser::expectKey(uint8_t b) {
  if (isJsonSpace(b)) return;
  if (b == '}') {
    state_ = State::kDone;
    saw_end_ = true;
  } else if (b == '"') {
    key_buf_.clear();
    esc_ = Esc::kPlain;
    state_ = State::kInKey;
  } else {
    fail("bad_json");
  }
}

void ReplyJSONStreamParser::expectValue(uint8_t b) {
  if (isJsonSpace(b)) return;
  if (!isVerdictKey(cur_key_)) {
    state_ = State::kSkipping;
    skip_depth_ = 0;
    skip_in_string_ = skip_esc_ = skip_started_ = skip_scalar_ = false;
    // The byte just read is already the first of the value, so it has to be passed on; dropping it
    // would lose an opening quote or bracket.
    return feedSkipByte(b);
  }
  if (b != '"') return fail("bad_json");
  val_buf_.clear();
  esc_ = Esc::kPlain;
  // Set when the value opens and cleared by its first character, even white space. It therefore
  // stays true only for a literal "", which the no_reply shape needs.
  if (cur_key_ == "text") raw_text_empty_ = true;
  state_ = State::kInValue;
}

void ReplyJSONStreamParser::afterValue(uint8_t b) {
  if (isJsonSpace(b)) return;
  if (b == ',') {
    state_ = State::kExpectKey;
  } else if (b == '}') {
    state_ = State::kDone;
    saw_end_ = true;
  } else {
    fail("bad_json");
  }
}

// Finds the end of a value without keeping it. Nesting is a plain counter, and brackets are not
// matched by kind.
void ReplyJSONStreamParser::feedSkipByte(uint8_t b) {
  if (!skip_started_) {
    skip_started_ = true;
    if (b == '"') {
      skip_in_string_ = true;
      return;
    }
    if (b == '[' || b == '{') {
      skip_depth_ = 1;
      return;
    }
    skip_scalar_ = true;
  }
  if (skip_scalar_) {
    // A number or word has no end mark of its own. In `7,` the comma ends it but belongs to the
    // object, so the same byte is handed to afterValue.
    if (isJsonSpace(b) || b == ',' || b == '}') {
      state_ = State::kAfterValue;
      afterValue(b);
    }
    return;
  }
  if (skip_in_string_) {
    if (skip_esc_) {
      skip_esc_ = false;
    } else if (b == '\\') {
      skip_esc_ = true;
    } else if (b == '"') {
      skip_in_string_ = false;
      // At depth 0 the string was the whole value; deeper down it was an element, and the skip
      // goes on until the outer bracket closes.
      if (skip_depth_ == 0) state_ = State::kAfterValue;
    }
    return;
  }
  if (b == '"') {
    skip_in_string_ = true;
  } else if (b == '[' || b == '{') {
    // Depth starts at 1 with the opening bracket, so 32 levels pass and the 33rd fails.
    if (++skip_depth_ > kMaxSkipDepth) fail("bad_json");
  } else if ((b == ']' || b == '}') && --skip_depth_ == 0) {
    state_ = State::kAfterValue;
  }
}

// A key or value string has closed.
void ReplyJSONStreamParser::stringEnd() {
  if (state_ == State::kInKey) {
    bool seen = seen_keys_.contains(key_buf_);
    // Other keys may repeat, and a repeat is not counted again in field_count_.
    if (seen && isVerdictKey(key_buf_)) return fail("duplicate_key");
    if (!seen) {
      seen_keys_.insert(key_buf_);
      ++field_count_;
    }
    cur_key_ = key_buf_;
    state_ = State::kExpectColon;
    return;
  }
  if (cur_key_ == "missing") {
    missing_ = val_buf_;
  } else if (cur_key_ == "verdict") {
    verdict_ = val_buf_;
    verdict_known_ = true;
    // Text read before the verdict is released here in one piece. verdict_known_ is already set,
    // so text that comes later goes straight to the callback.
    if (verdict_ == "reply") flushBufferedReply();
  }
  state_ = State::kAfterValue;
}

void ReplyJSONStreamParser::fail(std::string_view cause) {
  // The first cause is kept.
  if (state_ == State::kFailed) return;
  state_ = State::kFailed;
  fail_cause_ = std::string(cause);
}

StreamOutcome ReplyJSONStreamParser::reject(std::string_view reason) const {
  StreamOutcome out;
  out.result.Reason = std::string(reason);
  out.error = RejectError{std::string(reason)}.error();
  return out;
}

StreamOutcome ReplyJSONStreamParser::partial(std::string_view reason) const {
  StreamOutcome out;
  out.result.Result = generate::Result{"reply", emitted_text_, ""};
  out.result.Partial = true;
  out.result.Reason = std::string(reason);
  return out;
}

StreamOutcome ReplyJSONStreamParser::complete(generate::Result result) const {
  StreamOutcome out;
  out.result.Result = std::move(result);
  out.result.Complete = true;
  return out;
}

StreamOutcome ReplyJSONStreamParser::finishDone() const {
  if (verdict_ == "reply") {
    // Covers a missing "text" key, an empty value and one of white space only, since none of them
    // emits a character.
    if (emitted_runes_ == 0) return reject("empty_text");
    return complete({"reply", emitted_text_, ""});
  }
  if (verdict_ == "no_reply") {
    // Two distinct keys including "text" means the object held just the verdict and the text. A
    // third key, or a text of one space, is rejected.
    if (field_count_ == 2 && seen_keys_.contains("text") && raw_text_empty_) return complete({"no_reply", "", ""});
    return reject("no_reply_shape");
  }
  if (verdict_ == "need_info") {
    std::string fact = base::trim_space(missing_);
    if (!fact.empty() && base::count_runes(fact) <= kMaxMissingChars) return complete({"need_info", "", fact});
    // A blank or overlong fact doesn't reject the answer; the verdict falls back to needs_user.
    return complete({"needs_user", "", ""});
  }
  if (verdict_ == "needs_user") return complete({"needs_user", "", ""});
  // An object without a "verdict" key ends here as well, because verdict_ is then still empty.
  return reject("verdict_unknown");
}

StreamOutcome ReplyJSONStreamParser::Finish(std::string_view stop_reason) {
  const bool emitted = emitted_runes_ > 0;
  // The caller's stop reason goes before the parser's own failure and even before a finished
  // object.
  if (!stop_reason.empty()) return emitted ? partial(stop_reason) : reject(stop_reason);
  if (state_ == State::kFailed) return emitted ? partial(fail_cause_) : reject(fail_cause_);
  if (state_ == State::kBeforeObject) return reject(start_buf_.empty() ? "empty_output" : "text_before_json");
  if (state_ == State::kDone) return finishDone();
  // The object is still open, in a key, a value or between them.
  return emitted ? partial("bad_json") : reject("bad_json");
}

}  // namespace quornell::generate
