// HttpClient: the whole-request form (send) and the streamed form (open), both on one Transfer.
#include "shared/base/http.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "shared/base/http_transfer.h"

namespace quornell::base {

// Runs HTTP requests over libcurl by stepping a Transfer until enough of the answer is in. A
// whole-request call steps it to the end and moves the result out, while a streamed call stops at
// the final headers and hands the Transfer to an HttpStream, whose reads keep stepping it. The
// Transfer's buffer, flags and context are the state shared between these steps.
const Error kErrHttpBadURL = Error::sentinel("http: bad url");
const Error kErrHttpSend = Error::sentinel("http: request failed");
const Error kErrHttpRead = Error::sentinel("http: read failed");

namespace {

using http_detail::Transfer;
using http_detail::Want;

constexpr size_t kMaxAhead = 65536;

// curl_global_init must run before any other libcurl use and is not thread-safe in every build, so
// concurrent constructors go through one once_flag.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (http_detail::ascii_equal_fold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace

HttpBody memory_body(std::string_view bytes) {
  auto pos = std::make_shared<size_t>(0);
  // The position sits behind a shared_ptr, so copies of this function continue where the last one
  // stopped, and a body can be sent only once. Ten bytes read with n = 4 give 4, 4, 2, then 0.
  return HttpBody{bytes.size(), [bytes, pos](char* buf, size_t n) -> Result<size_t> {
                    size_t k = std::min(n, bytes.size() - *pos);
                    std::memcpy(buf, bytes.data() + *pos, k);
                    *pos += k;
                    return k;
                  }};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

HttpClient::HttpClient(HttpOptions options) : options_(options) { global_init(); }

HttpResponse HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  HttpResponse response;
  auto t = std::make_unique<Transfer>(ctx, request, /*max_ahead=*/0);
  if (auto st = t->start(request, options_); !st) {
    response.status = st;
    return response;
  }
  while (!t->done && !ctx.done()) t->step(Want::kEnd);
  t->release();
  response.code = t->code;
  response.answered = t->answered;
  response.headers = std::move(t->headers);
  response.body = std::move(t->body);
  response.capped = t->capped;
  // Hitting the cap surfaces as CURLE_WRITE_ERROR, so that result counts as success only with
  // capped set. Testing done first lets a finished answer win over a context that ended meanwhile.
  if (t->done && (t->result == CURLE_OK || (t->result == CURLE_WRITE_ERROR && t->capped))) {
    response.status = ok();
  } else if (ctx.done()) {
    response.status = fail(ctx.cause());
  } else {
    response.status = fail(t->transport_error());
  }
  return response;
}

Result<HttpStream> HttpClient::open(const Context& ctx, const HttpRequest& request) const {
  auto t = std::make_unique<Transfer>(ctx, request, kMaxAhead);
  if (auto st = t->start(request, options_); !st) return fail(st.error());
  while (!t->answered && !t->done && !ctx.done()) t->step(Want::kHeaders);
  // Unlike send(), an ended context wins here even if the headers have arrived.
  if (ctx.done()) return fail(ctx.cause());
  if (!t->answered) {
    std::string why = t->result == CURLE_OK ? "no answer" : curl_easy_strerror(t->result);
    return fail(Error::wrapping("http: request failed: " + why, kErrHttpSend));
  }
  return HttpStream(std::move(t));
}

HttpStream::HttpStream(std::unique_ptr<Transfer> transfer) : t_(std::move(transfer)) {}
HttpStream::HttpStream(HttpStream&&) noexcept = default;
HttpStream& HttpStream::operator=(HttpStream&&) noexcept = default;
HttpStream::~HttpStream() = default;

int HttpStream::code() const { return t_ ? t_->code : 0; }

const std::vector<HttpHeader>& HttpStream::headers() const {
  static const std::vector<HttpHeader> none;
  return t_ ? t_->headers : none;
}

std::optional<std::string> HttpStream::header(std::string_view name) const {
  return find_header(headers(), name);
}

Result<size_t> HttpStream::read(char* buf, size_t n) {
  for (;;) {
    if (!t_ || closed_) return fail("http: read on closed body");
    Transfer& t = *t_;
    // Buffered bytes go out before the context or the result is looked at, so data received ahead
    // of a failure still reaches the reader.
    if (t.pos < t.body.size()) {
      size_t k = std::min(n, t.body.size() - t.pos);
      std::memcpy(buf, t.body.data() + t.pos, k);
      t.pos += k;
      if (t.pos == t.body.size()) {
        t.body.clear();
        t.pos = 0;
      }
      return k;
    }
    if (t.ctx.done()) return fail(t.ctx.cause());
    if (t.done) {
      if (t.result == CURLE_OK) return size_t{0};
      return fail(t.transport_error());
    }
    // Resuming can deliver held-back bytes at once, so the loop checks the buffer again before
    // waiting in step().
    if (t.paused) {
      t.resume();
      continue;
    }
    t.step(Want::kBody);
  }
}

void HttpStream::close() {
  if (!t_ || closed_) return;
  // t_ is kept, since code() and headers() still read from it.
  closed_ = true;
  t_->release();
}

}  // namespace quornell::base
