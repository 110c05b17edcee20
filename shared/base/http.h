// A small HTTP client over libcurl.
//
// One HttpClient holds the settings every request shares (the whole-request time-out); each request says
// the rest: method, URL, headers, a body sent from memory with its exact Content-Length (never chunked),
// whether redirects are followed, and how many body bytes of the answer are read at most. A request runs
// under a Context: when the context ends (cancelled or its deadline passed) the transfer stops at once and
// the response carries the context's cause.
//
//   HttpClient http({.timeout = 25s});
//   HttpRequest req{.url = "https://host/v1/x", .headers = {{"Content-Type", "application/json"}},
//                   .body = memory_body(bytes), .max_response_bytes = 1 << 20};
//   HttpResponse resp = http.send(ctx.with_timeout(20s), req);
//   if (!resp.status) ...                  // failed: see the error values below
//   resp.code, resp.header("Retry-After"), resp.body
//
// A streamed answer is read as it arrives instead: open() returns once the final answer's status and
// headers are in, and the body is then pulled piece by piece while the transfer goes on.
//
//   Result<HttpStream> s = http.open(ctx, req);
//   if (!s) ...                            // failed before the answer's headers arrived
//   s->code(); s->header("Content-Type"); s->read(buf, sizeof buf) ... s->close();
//
// The client sets no headers of its own beyond the transport's (Host, Content-Length); curl's default
// Accept, Expect and form Content-Type are suppressed. A 3xx answer that is not followed is the final
// answer. Reading stops without error once `max_response_bytes` are held (`capped` tells that more bytes
// were on their way).
//
// Thread safety: an HttpClient is immutable; any number of threads may call send() and open() at once.
// Each call owns its own connection (no reuse between calls).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"

namespace quornell::base {

// What a failed send() wraps (test with is()); a send() cut short by its context fails with the context's
// cause instead.
extern const Error kErrHttpBadURL;  // "http: bad url": no request can be formed from the URL
extern const Error kErrHttpSend;    // "http: request failed": before the answer's headers arrived
extern const Error kErrHttpRead;    // "http: read failed": while reading the answer's body

struct HttpHeader {
  std::string name;
  std::string value;
};

// A request body of exactly `length` bytes, produced bit by bit by `read` as the transport sends it.
// `read` fills at most `n` bytes of `buf` and returns how many it filled (0 only after the last byte), or an
// error, which stops the upload and fails the request with kErrHttpSend.
struct HttpBody {
  size_t length = 0;
  std::function<Result<size_t>(char* buf, size_t n)> read;
};

// A body read from `bytes`, which must stay alive and unchanged until send() returns (or, for open(),
// until the stream is closed).
HttpBody memory_body(std::string_view bytes);

struct HttpRequest {
  std::string method = "POST";  // "POST" or "GET"
  std::string url;              // http or https only
  std::vector<HttpHeader> headers;
  std::optional<HttpBody> body;  // none: an empty body
  bool follow_redirects = false;
  size_t max_response_bytes = SIZE_MAX;
};

struct HttpResponse {
  Status status;                    // OK once the answer was read (up to the cap)
  int code = 0;                     // the final answer's status; 0 when none arrived
  bool answered = false;            // the final answer's headers arrived
  std::vector<HttpHeader> headers;  // the final answer's headers, in order, names as sent
  std::string body;                 // at most max_response_bytes bytes
  bool capped = false;              // reading stopped at the cap with more bytes to come

  // The value of the first header named `name` (compared without regard to ASCII case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpOptions {
  std::chrono::milliseconds timeout{0};  // whole request, from connecting to the last byte; 0: none
};

namespace http_detail {
struct Transfer;
}

// A response whose body is read as it arrives (see HttpClient::open). Reads wait on the connection and
// on the request's context together: an ended context ends a pending read at once with its cause. At most
// 64 KiB of the answer is held in memory ahead of the reader; the transport waits while that much is
// unread. `max_response_bytes` does not apply: the reader decides how much to read.
//
// Ownership: the stream owns its connection; destroying it closes it. Movable; a moved-from stream reads
// as closed. Not thread-safe: one thread reads and closes.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int code() const;                                // the final answer's status
  const std::vector<HttpHeader>& headers() const;  // the final answer's headers, in order, names as sent
  std::optional<std::string> header(std::string_view name) const;  // as HttpResponse::header

  // Reads at most `n` bytes of the body into `buf`: their count, 0 at the body's end. Errors: the
  // context's cause, a wrapped kErrHttpRead when the transfer broke, or "http: read on closed body".
  Result<size_t> read(char* buf, size_t n);

  // Ends the transfer and releases the connection; later calls do nothing. Status and headers stay.
  void close();

 private:
  friend class HttpClient;
  explicit HttpStream(std::unique_ptr<http_detail::Transfer> transfer);
  std::unique_ptr<http_detail::Transfer> t_;
  bool closed_ = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  const HttpOptions& options() const { return options_; }

  // Runs one request to its end; never throws. Blocks the calling thread.
  HttpResponse send(const Context& ctx, const HttpRequest& request) const;

  // Sends the request and returns once the final answer's status and headers have arrived; the body is
  // then read from the stream. `ctx` governs the whole transfer, reads included. The request itself may
  // go once open() returns: its body's read function is copied, and what that reads from must stay alive
  // until the stream is closed.
  // Errors: kErrHttpBadURL, a wrapped kErrHttpSend, or the context's cause.
  Result<HttpStream> open(const Context& ctx, const HttpRequest& request) const;

 private:
  HttpOptions options_;
};

}  // namespace quornell::base
