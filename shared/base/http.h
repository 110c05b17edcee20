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
// The client sets no headers of its own beyond the transport's (Host, Content-Length); curl's default
// Accept, Expect and form Content-Type are suppressed. A 3xx answer that is not followed is the final
// answer. Reading stops without error once `max_response_bytes` are held (`capped` tells that more bytes
// were on their way).
//
// Thread safety: an HttpClient is immutable; any number of threads may call send() at once. Each call
// owns its own connection (no reuse between calls).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// A body read from `bytes`, which must stay alive and unchanged until send() returns.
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

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});

  const HttpOptions& options() const { return options_; }

  // Runs one request to its end; never throws. Blocks the calling thread.
  HttpResponse send(const Context& ctx, const HttpRequest& request) const;

 private:
  HttpOptions options_;
};

}  // namespace quornell::base
