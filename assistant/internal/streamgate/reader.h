// The strict UTF-8 gate over a streamed response body.
//
// A StrictUTF8Reader reads a body and passes on only bytes that form complete, well-formed UTF-8
// characters (validator.h). A character split across body reads is held back until the rest arrives; a
// malformed sequence, or a body that ends inside a character, becomes a sticky error that names the fault
// (ErrInvalidUTF8, ErrTruncatedUTF8), and the valid bytes before it are delivered first. The reading task
// may Cancel the stream, which closes the body at once, and may declare the stream's protocol finished
// with MarkProtocolComplete; after either (and after Close) reads no longer touch the body.
//
// Ownership: the reader does not own the body, which must outlive it; the reader closes the body at most
// once (Cancel or Close). Thread safety: every operation takes the reader's lock, and Read keeps it while
// it waits on the body, so a Cancel from another task waits for a pending read to end.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assistant/internal/streamgate/validator.h"
#include "shared/base/error.h"

namespace quornell::streamgate {

// A readable, closable byte stream (a response body).
class Body {
 public:
  virtual ~Body() = default;
  // Reads at most `n` (> 0) bytes into `buf`: their count, 0 at the end of input, or an error.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status Close() = 0;
};

// The outcome of one Read: `n` bytes were placed in the buffer; then the end of input (`eof`) or a
// failure (`err`, non-empty) may follow them. Bytes and an error can come together.
struct ReadResult {
  size_t n = 0;
  bool eof = false;
  base::Error err;
  bool failed() const { return !err.empty(); }
};

inline constexpr size_t kDefaultReadBuffer = 4096;

// "streamgate: read on closed body": a Read after Close.
extern const base::Error ErrClosed;

class StrictUTF8Reader {
 public:
  explicit StrictUTF8Reader(Body& src, size_t raw_buffer = kDefaultReadBuffer);
  ~StrictUTF8Reader() = default;
  StrictUTF8Reader(const StrictUTF8Reader&) = delete;
  StrictUTF8Reader& operator=(const StrictUTF8Reader&) = delete;

  // An ordinary byte-stream read into `buf` (`n` bytes of room). An empty buffer reads nothing. Errors:
  // the sticky error, ErrCanceled after Cancel, ErrClosed after Close, or the body's own error.
  ReadResult Read(char* buf, size_t n);

  // Marks the gate cancelled and closes the body unless it is closed already.
  void Cancel();

  // Declares that the stream's protocol has ended properly: fails with the sticky error, or with
  // ErrTruncatedUTF8 (made sticky) while a character is unfinished; else later reads return end of input.
  base::Status MarkProtocolComplete();

  std::optional<base::Error> StickyErr() const;

  // Closes the body once, returning its close error; later calls do nothing and succeed.
  base::Status Close();

 private:
  ReadResult readBodyLocked(char* buf, size_t n);
  size_t drainPendingLocked(char* buf, size_t n);

  mutable std::mutex mu_;
  Body& src_;
  UTF8Validator validator_;
  std::string pending_out_;
  size_t pending_pos_ = 0;
  std::vector<char> raw_buf_;
  bool canceled_ = false;
  bool protocol_complete_ = false;
  bool closed_ = false;
};

}  // namespace quornell::streamgate
