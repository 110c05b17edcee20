// A response whose body is read as it arrives (the streamed draft request), over libcurl.
//
// openStream sends the request and returns once the final answer's status and headers have arrived; the
// body is then pulled with Read, piece by piece, while the transfer goes on. The request follows the
// shared HTTP client's conventions (http.h): the client's whole-request time-out, the body sent with its
// exact length, redirects as the request says, no headers beyond the request's own and the transport's.
// A Read waits on the connection and on the context together: an ended context ends a pending Read at
// once with the context's cause. At most 64 KiB of the answer is held in memory ahead of the reader.
//
// Ownership: the request (and its body's read function) must stay alive until the response is closed.
// Not thread-safe: one task sends, reads and closes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "assistant/internal/streamgate/reader.h"
#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/http.h"

namespace quornell::generate {

class StreamedResponse;

struct StreamOpen {
  base::Status status;  // failures: base::kErrHttpBadURL, base::kErrHttpSend or the context's cause
  int code = 0;
  std::vector<base::HttpHeader> headers;
  std::unique_ptr<StreamedResponse> body;  // set when status is OK
};

StreamOpen openStream(const base::HttpClient& http, const base::Context& ctx, const base::HttpRequest& request);

class StreamedResponse final : public streamgate::Body {
 public:
  ~StreamedResponse() override;
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  // The next bytes of the body; 0 at its end. Errors: the context's cause, a wrapped base::kErrHttpRead
  // when the transfer broke, or "http: read on closed body".
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Ends the transfer and releases the connection; later calls do nothing.
  base::Status Close() override;

  struct State;  // the transfer, shared with the transport's callbacks

 private:
  friend StreamOpen openStream(const base::HttpClient&, const base::Context&, const base::HttpRequest&);
  explicit StreamedResponse(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quornell::generate
