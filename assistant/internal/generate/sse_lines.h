// Lines of a server-sent-event stream, read through the strict UTF-8 gate (internal to the client).
#pragma once

#include <string>
#include <vector>

#include "assistant/internal/streamgate/reader.h"
#include "shared/base/error.h"

namespace quornell::generate {

inline constexpr size_t kSSELineBuffer = 8192;

// A buffered reader of lines over the gate. A line longer than the buffer arrives in pieces.
class SSELineReader {
 public:
  explicit SSELineReader(streamgate::StrictUTF8Reader& src, size_t buffer = kSSELineBuffer)
      : src_(src), buf_(buffer) {}

  struct Piece {
    std::string bytes;  // up to and including "\n", or a full buffer, or what was left at the end
    bool line_end = false;
    bool eof = false;
    base::Error err;  // the read error met after `bytes`
  };
  Piece next();

 private:
  streamgate::StrictUTF8Reader& src_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  base::Error err_;
};

// "response_too_large": the byte limit of the stream was reached.
extern const base::Error ErrSSETooLarge;

// One line of the stream.
struct SSELine {
  std::string line;  // its bytes without "\r\n" or "\n"; then one "\n" when the line was complete
  bool any = false;  // bytes or a line end were read
  bool eof = false;
  base::Error err;   // the read error of the last piece (or ErrSSETooLarge)
};

// Gathers one line piece by piece, returning as soon as it holds more than `limit` bytes. A limit of
// zero or less fails at once with ErrSSETooLarge.
SSELine readSSELine(SSELineReader& reader, int64_t limit);

}  // namespace quornell::generate
