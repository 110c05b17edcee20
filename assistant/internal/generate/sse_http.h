// The streamed draft answer's body as the stream gate reads it: the kit's HTTP stream (HttpClient::open)
// behind streamgate::Body. Reads wait on the connection and the request's context together, so an ended
// context ends a pending Read at once with its cause.
//
// Ownership: owns the stream; destroying it closes the connection. Not thread-safe: one task reads and
// closes.
#pragma once

#include <utility>

#include "assistant/internal/streamgate/reader.h"
#include "shared/base/error.h"
#include "shared/base/http.h"

namespace quornell::generate {

class StreamedResponse final : public streamgate::Body {
 public:
  explicit StreamedResponse(base::HttpStream stream) : stream_(std::move(stream)) {}

  // The next bytes of the body; 0 at its end. Errors: the context's cause, a wrapped base::kErrHttpRead
  // when the transfer broke, or "http: read on closed body".
  base::Result<size_t> Read(char* buf, size_t n) override { return stream_.read(buf, n); }
  // Ends the transfer and releases the connection; later calls do nothing.
  base::Status Close() override {
    stream_.close();
    return base::ok();
  }

 private:
  base::HttpStream stream_;
};

}  // namespace quornell::generate
