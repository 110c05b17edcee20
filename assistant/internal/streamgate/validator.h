// Incremental checking of a byte stream as strict UTF-8 (RFC 3629).
//
// A UTF8Validator is fed the chunks of a stream in order and hands back the complete, well-formed
// characters that can be passed on now; the first bytes of a character split across chunks are held until
// the rest arrives. Well-formed means: no overlong forms, no encoded surrogates, nothing above U+10FFFF and
// none of the bytes C0, C1, F5 to FF. The first fault is sticky: every later Feed returns it again.
//
// Not thread-safe; one validator checks one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.h"

namespace quornell::streamgate {

extern const base::Error ErrInvalidUTF8;    // "streamgate: invalid_utf8"
extern const base::Error ErrTruncatedUTF8;  // "streamgate: truncated_utf8"
extern const base::Error ErrCanceled;       // "streamgate: canceled"

class UTF8Validator {
 public:
  // Appends to `out` the characters of `chunk` (with a character carried from earlier chunks in front)
  // that are complete. On a malformed byte the characters before it are still appended, the sticky error
  // becomes ErrInvalidUTF8 and is returned. Once the sticky error is set, appends nothing and returns it.
  base::Status Feed(std::string_view chunk, std::string& out);

  // The sticky error, if any.
  std::optional<base::Error> Err() const { return sticky_; }

  // True while the first bytes of a character are held, waiting for the rest.
  bool carrying() const { return carry_len_ > 0; }

  // Makes `err` the sticky error unless one is set already.
  void setSticky(const base::Error& err) {
    if (!sticky_) sticky_ = err;
  }

 private:
  base::Status invalid();
  bool finishCarry(std::string_view chunk, size_t& i, std::string& out);

  uint8_t carry_[4] = {};
  size_t carry_len_ = 0;
  size_t expected_len_ = 0;
  std::optional<base::Error> sticky_;
};

// The length of the character that lead byte `b` starts (1 to 4), or 0 when `b` starts none.
size_t utf8LeadLength(uint8_t b);
// Whether `b` may stand at position `pos` (1 to 3) of a character whose lead byte is `lead`.
bool utf8ValidNext(uint8_t lead, size_t pos, uint8_t b);

}  // namespace quornell::streamgate
