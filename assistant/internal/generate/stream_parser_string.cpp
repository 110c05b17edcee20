// The streaming verdict parser: characters inside strings, escapes and the reply text.
#include "assistant/internal/generate/stream_parser.h"

#include "assistant/internal/streamgate/validator.h"
#include "shared/base/text.h"

namespace quornell::generate {
namespace {

// Encodes a decoded escape. For example, U+4E2D takes the three-byte branch and gives E4 B8 AD.
// Surrogate halves never get here, because hexDigit joins or refuses them.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// Expects a length of 2 to 4 and bytes already checked by feedStringByte; it validates nothing
// itself. F0 9F 98 80 gives 0x1F000 + 0x600 = U+1F600.
char32_t decodeUtf8(const char* p, size_t len) {
  auto b = [&](size_t i) { return char32_t(uint8_t(p[i])); };
  if (len == 2) return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (len == 3) return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

int hexValue(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

}  // namespace

// Gathers whole UTF-8 characters inside a string; a character may be split across fragments.
void ReplyJSONStreamParser::feedStringByte(uint8_t b) {
  if (utf8_len_ == 0) {
    // An ASCII byte is a whole character. The view points at the parameter, so it holds only for
    // this call.
    if (b < 0x80) return stringChar(b, std::string_view(reinterpret_cast<const char*>(&b), 1));
    // A length of 0 means that the byte can't start a character, such as a stray continuation
    // byte.
    utf8_need_ = streamgate::utf8LeadLength(b);
    if (utf8_need_ == 0) return fail("invalid_utf8");
    utf8_[0] = char(b);
    utf8_len_ = 1;
    return;
  }
  // Each following byte is checked as it arrives, against the lead byte and its position, so C3 28
  // fails at 28. The partial character stays in utf8_ between calls to Feed.
  if (!streamgate::utf8ValidNext(uint8_t(utf8_[0]), utf8_len_, b)) return fail("invalid_utf8");
  utf8_[utf8_len_++] = char(b);
  if (utf8_len_ < utf8_need_) return;
  size_t len = utf8_len_;
  // Reset first, so that the next byte starts a new character; the bytes in utf8_ stay in place
  // for the view.
  utf8_len_ = 0;
  stringChar(decodeUtf8(utf8_, len), std::string_view(utf8_, len));
}

void ReplyJSONStreamParser::stringChar(char32_t c, std::string_view bytes) {
  char32_t out = 0;
  switch (feedStringRune(c, out)) {
    case Str::kMore:
    case Str::kFail: return;
    case Str::kEnd: return stringEnd();
    case Str::kChar: break;
  }
  std::string encoded;
  if (out == c) {
    encoded = std::string(bytes);
  } else {
    appendUtf8(encoded, out);
  }
  if (state_ == State::kInKey) {
    key_buf_ += encoded;
  } else if (cur_key_ == "text") {
    // The return value isn't needed, as a failure is already recorded in state_. Reply text skips
    // val_buf_ so that it can be emitted while the value is still open.
    acceptTextRune(out, encoded);
  } else {
    val_buf_ += encoded;
  }
}

// Moves the escape state on by one character. `out` is set only when kChar is returned; kMore
// means that the escape needs more input.
ReplyJSONStreamParser::Str ReplyJSONStreamParser::feedStringRune(char32_t c, char32_t& out) {
  auto bad = [&] {
    fail("bad_json");
    return Str::kFail;
  };
  switch (esc_) {
    case Esc::kPlain:
      if (c == '"') return Str::kEnd;
      if (c == '\\') {
        esc_ = Esc::kBackslash;
        return Str::kMore;
      }
      if (c < 0x20) return bad();
      out = c;
      return Str::kChar;
    case Esc::kBackslash:
      esc_ = Esc::kPlain;
      switch (c) {
        case '"': case '/': case '\\': out = c; return Str::kChar;
        case 'b': out = '\b'; return Str::kChar;
        case 'f': out = '\f'; return Str::kChar;
        case 'n': out = '\n'; return Str::kChar;
        case 'r': out = '\r'; return Str::kChar;
        case 't': out = '\t'; return Str::kChar;
        case 'u':
          esc_ = Esc::kHex;
          hex_ = 0;
          hex_len_ = 0;
          return Str::kMore;
        default: return bad();
      }
    case Esc::kSurrBackslash:
      if (c != '\\') return bad();
      esc_ = Esc::kSurrU;
      return Str::kMore;
    case Esc::kSurrU:
      if (c != 'u') return bad();
      esc_ = Esc::kSurrHex;
      hex_ = 0;
      hex_len_ = 0;
      return Str::kMore;
    case Esc::kHex:
    case Esc::kSurrHex: return hexDigit(c, out);
  }
  return bad();
}

ReplyJSONStreamParser::Str ReplyJSONStreamParser::hexDigit(char32_t c, char32_t& out) {
  int v = hexValue(c);
  if (v < 0) {
    fail("bad_json");
    return Str::kFail;
  }
  hex_ = hex_ * 16 + uint32_t(v);
  // hex_ is reset before each group of four digits, so it never exceeds 0xFFFF.
  if (++hex_len_ < 4) return Str::kMore;
  const bool low = hex_ >= 0xDC00 && hex_ <= 0xDFFF;
  if (esc_ == Esc::kSurrHex) {
    esc_ = Esc::kPlain;
    if (!low) {
      fail("bad_json");
      return Str::kFail;
    }
    out = 0x10000 + ((high_surr_ - 0xD800) << 10) + (hex_ - 0xDC00);
    return Str::kChar;
  }
  esc_ = Esc::kPlain;
  if (hex_ == 0 || low) {
    fail("bad_json");
    return Str::kFail;
  }
  // A high half is no character by itself. The next characters must be a backslash, a "u" and four
  // digits of a low half, or the parse fails.
  if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
    high_surr_ = hex_;
    esc_ = Esc::kSurrBackslash;
    return Str::kMore;
  }
  out = hex_;
  return Str::kChar;
}

bool ReplyJSONStreamParser::acceptTextRune(char32_t c, std::string_view bytes) {
  // Cleared before any trimming, so a text of white space counts as not empty even though nothing
  // is emitted.
  raw_text_empty_ = false;
  const bool space = base::is_space(c);
  if (!seen_non_ws_) {
    // Leading white space is dropped and doesn't count towards the length.
    if (space) return true;
    seen_non_ws_ = true;
    return emitOrBuffer(bytes, 1);
  }
  // Held until a visible character follows. "a b  " gives "a" and " b", and the two last spaces
  // are never emitted or counted.
  if (space) {
    pending_ws_ += bytes;
    ++pending_ws_runes_;
    return true;
  }
  std::string piece = std::move(pending_ws_);
  piece += bytes;
  size_t runes = pending_ws_runes_ + 1;
  pending_ws_.clear();
  pending_ws_runes_ = 0;
  return emitOrBuffer(piece, runes);
}

bool ReplyJSONStreamParser::emitOrBuffer(std::string_view piece, size_t runes) {
  // With any other verdict the text is dropped, so its length no longer matters.
  if (verdict_known_ && verdict_ != "reply") return true;
  size_t& count = verdict_known_ ? emitted_runes_ : buffered_runes_;
  // The whole piece is checked before it is added: the 500th character passes, and one more fails
  // without any part of its piece being emitted.
  if (count + runes > kMaxReplyChars) {
    overflow_ = true;
    fail("too_long");
    return false;
  }
  count += runes;
  if (!verdict_known_) {
    buffered_text_ += piece;
    return true;
  }
  emitted_text_ += piece;
  // The text is recorded before the callback runs; the view handed over is valid only during the
  // call.
  if (on_delta_) on_delta_(piece);
  return true;
}

void ReplyJSONStreamParser::flushBufferedReply() {
  std::string text = std::move(buffered_text_);
  size_t runes = buffered_runes_;
  buffered_text_.clear();
  buffered_runes_ = 0;
  if (runes == 0) return;
  // No length check is needed, because emitOrBuffer kept the buffered count within the limit.
  // Adding it to emitted_runes_ is what lets Finish see that text was emitted.
  emitted_text_ += text;
  emitted_runes_ += runes;
  if (on_delta_) on_delta_(text);
}

}  // namespace quornell::generate
