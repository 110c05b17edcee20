/*
 * Splits the gate's byte stream into lines. next hands out pieces from one fixed buffer and
 * refills it only when no line end is left in it, so a read error or the end of input is reported
 * after the bytes that came before it. readSSELine joins the pieces until a line end, a fault, the
 * end or the limit.
 */
#include "assistant/internal/generate/sse_lines.h"

#include <algorithm>
#include <cstring>

namespace quornell::generate {

const base::Error ErrSSETooLarge = base::Error::sentinel("response_too_large");

SSELineReader::Piece SSELineReader::next() {
  for (;;) {
    const char* begin = buf_.data() + start_;
    if (const void* nl = std::memchr(begin, '\n', end_ - start_)) {
      size_t len = size_t(static_cast<const char*>(nl) - begin) + 1;
      start_ += len;
      return Piece{std::string(begin, len), true, false, {}};
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      end_ = 0;
      return Piece{std::string(buf_.data(), buf_.size()), false, false, {}};
    }
    if (eof_ || !err_.empty()) {
      Piece p{std::string(buf_.data(), end_), false, eof_, err_};
      end_ = 0;
      return p;
    }
    streamgate::ReadResult r = src_.Read(buf_.data() + end_, buf_.size() - end_);
    end_ += r.n;
    eof_ = r.eof;
    err_ = r.err;
  }
}

SSELine readSSELine(SSELineReader& reader, int64_t limit) {
  SSELine out;
  if (limit <= 0) {
    out.err = ErrSSETooLarge;
    return out;
  }
  for (;;) {
    SSELineReader::Piece p = reader.next();
    out.any = out.any || !p.bytes.empty();
    out.line += p.bytes;
    if (p.line_end) {
      // The line end is cut from the joined line, not from the piece, since "\r" can be the last
      // byte of a full buffer and "\n" the whole next piece.
      out.line.pop_back();
      if (!out.line.empty() && out.line.back() == '\r') out.line.pop_back();
      out.line.push_back('\n');
      return out;
    }
    if (p.eof || !p.err.empty() || int64_t(out.line.size()) > limit) {
      out.eof = p.eof;
      out.err = p.err;
      return out;
    }
  }
}

}  // namespace quornell::generate
