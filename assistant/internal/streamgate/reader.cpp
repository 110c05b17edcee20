/*
 * Serves reads from checked text first and from the body only when none is left. Each chunk read
 * goes through the validator into pending_out_, from which callers take as much as their buffer
 * holds. One mutex guards both the state and the body, and the helpers ending in Locked expect it
 * to be held.
 */
#include "assistant/internal/streamgate/reader.h"

#include <algorithm>
#include <cstring>

namespace quornell::streamgate {

const base::Error ErrClosed = base::Error::sentinel("streamgate: read on closed body");

namespace {
ReadResult eof() {
  ReadResult r;
  r.eof = true;
  return r;
}
}  // namespace

StrictUTF8Reader::StrictUTF8Reader(Body& src, size_t raw_buffer)
    : src_(src), raw_buf_(std::max<size_t>(raw_buffer, 1)) {}

size_t StrictUTF8Reader::drainPendingLocked(char* buf, size_t n) {
  size_t k = std::min(n, pending_out_.size() - pending_pos_);
  std::memcpy(buf, pending_out_.data() + pending_pos_, k);
  pending_pos_ += k;
  if (pending_pos_ == pending_out_.size()) {
    pending_out_.clear();
    pending_pos_ = 0;
  }
  return k;
}

ReadResult StrictUTF8Reader::Read(char* buf, size_t n) {
  std::lock_guard lock(mu_);
  if (n == 0) return {};
  if (pending_pos_ < pending_out_.size()) {
    ReadResult r;
    r.n = drainPendingLocked(buf, n);
    // The error goes out with the last valid bytes; while some are still pending the caller sees
    // only n.
    if (pending_out_.empty() && validator_.Err()) r.err = *validator_.Err();
    return r;
  }
  if (auto e = validator_.Err()) return {.err = *e};
  if (canceled_) return {.err = ErrCanceled};
  // Tested before closed_, so a stream that was completed and then closed still ends with eof, not
  // ErrClosed.
  if (protocol_complete_) return eof();
  if (closed_) return {.err = ErrClosed};
  return readBodyLocked(buf, n);
}

ReadResult StrictUTF8Reader::readBodyLocked(char* buf, size_t n) {
  for (;;) {
    base::Result<size_t> got = src_.Read(raw_buf_.data(), raw_buf_.size());
    if (!got) return {.err = canceled_ ? ErrCanceled : got.error()};
    if (*got == 0) {
      if (validator_.carrying()) validator_.setSticky(ErrTruncatedUTF8);
      if (auto e = validator_.Err()) return {.err = *e};
      return eof();
    }
    std::string out;
    base::Status st = validator_.Feed(std::string_view(raw_buf_.data(), *got), out);
    if (out.empty()) {
      if (!st) return {.err = st.error()};
      // The chunk held only part of a character. Returning now would give no bytes, no eof and no
      // error, so read on.
      continue;
    }
    pending_out_ = std::move(out);
    pending_pos_ = 0;
    ReadResult r;
    r.n = drainPendingLocked(buf, n);
    // When the buffer was too small for all the text, the fault waits in the validator and a later
    // Read reports it.
    if (pending_out_.empty() && !st) r.err = st.error();
    return r;
  }
}

void StrictUTF8Reader::Cancel() {
  std::lock_guard lock(mu_);
  canceled_ = true;
  if (!closed_) {
    closed_ = true;
    (void)src_.Close();
  }
}

base::Status StrictUTF8Reader::MarkProtocolComplete() {
  std::lock_guard lock(mu_);
  if (auto e = validator_.Err()) return base::fail(*e);
  if (validator_.carrying()) {
    validator_.setSticky(ErrTruncatedUTF8);
    return base::fail(ErrTruncatedUTF8);
  }
  protocol_complete_ = true;
  return base::ok();
}

std::optional<base::Error> StrictUTF8Reader::StickyErr() const {
  std::lock_guard lock(mu_);
  return validator_.Err();
}

base::Status StrictUTF8Reader::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return base::ok();
  closed_ = true;
  return src_.Close();
}

}  // namespace quornell::streamgate
