/*
 * Checks UTF-8 chunk by chunk and copies out only whole characters. Feed first completes a
 * character left over from the previous chunk, then scans the rest and stores an unfinished tail
 * in carry_. The bytes held there have already passed utf8ValidNext, so a later chunk needs to
 * check only its own.
 */
#include "assistant/internal/streamgate/validator.h"

namespace quornell::streamgate {

const base::Error ErrInvalidUTF8 = base::Error::sentinel("streamgate: invalid_utf8");
const base::Error ErrTruncatedUTF8 = base::Error::sentinel("streamgate: truncated_utf8");
const base::Error ErrCanceled = base::Error::sentinel("streamgate: canceled");

size_t utf8LeadLength(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool utf8ValidNext(uint8_t lead, size_t pos, uint8_t b) {
  if (pos == 1) {
    // These leads narrow the second byte: E0 9F BF would be U+07FF, which fits in two bytes, ED A0
    // 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000.
    switch (lead) {
      case 0xE0: return b >= 0xA0 && b <= 0xBF;
      case 0xED: return b >= 0x80 && b <= 0x9F;
      case 0xF0: return b >= 0x90 && b <= 0xBF;
      case 0xF4: return b >= 0x80 && b <= 0x8F;
      default: break;
    }
  }
  return b >= 0x80 && b <= 0xBF;
}

base::Status UTF8Validator::invalid() {
  setSticky(ErrInvalidUTF8);
  return base::fail(*sticky_);
}

// Completes the carried character from the front of `chunk`, advancing `i`. False on a wrong byte.
bool UTF8Validator::finishCarry(std::string_view chunk, size_t& i, std::string& out) {
  while (carry_len_ < expected_len_ && i < chunk.size()) {
    auto b = uint8_t(chunk[i]);
    if (!utf8ValidNext(carry_[0], carry_len_, b)) return false;
    carry_[carry_len_++] = b;
    ++i;
  }
  if (carry_len_ == expected_len_) {
    out.append(reinterpret_cast<const char*>(carry_), carry_len_);
    carry_len_ = 0;
  }
  return true;
}

base::Status UTF8Validator::Feed(std::string_view chunk, std::string& out) {
  if (sticky_) return base::fail(*sticky_);
  size_t i = 0;
  if (carry_len_ > 0) {
    if (!finishCarry(chunk, i, out)) return invalid();
    // The chunk ran out before the character was complete, so nothing is left to scan.
    if (carry_len_ > 0) return base::ok();
  }
  // Everything from start to i is checked text, appended in one piece when the scan stops.
  size_t start = i;
  while (i < chunk.size()) {
    auto lead = uint8_t(chunk[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t len = utf8LeadLength(lead);
    // Bytes already here are checked even if the character is cut off, so E4 41 at the end of a
    // chunk fails now and is not carried.
    size_t avail = std::min(len, chunk.size() - i);
    bool good = len != 0;
    for (size_t k = 1; good && k < avail; ++k) good = utf8ValidNext(lead, k, uint8_t(chunk[i + k]));
    if (!good) {
      out.append(chunk.substr(start, i - start));
      return invalid();
    }
    if (avail < len) {
      out.append(chunk.substr(start, i - start));
      for (size_t k = 0; k < avail; ++k) carry_[k] = uint8_t(chunk[i + k]);
      carry_len_ = avail;
      expected_len_ = len;
      return base::ok();
    }
    i += len;
  }
  out.append(chunk.substr(start));
  return base::ok();
}

}  // namespace quornell::streamgate
