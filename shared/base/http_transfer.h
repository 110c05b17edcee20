// Inside the HTTP client (not for use outside http*.cpp): one request's transfer over libcurl's multi
// interface, the single curl set-up both HttpClient::send() and HttpClient::open() run on.
//
// A Transfer owns its curl handles and gathers what the transport's callbacks deliver: the final answer's
// status and headers, and the body bytes. In the whole form (`max_ahead` 0) the body collects up to the
// request's `max_response_bytes`; in the streamed form the body is a buffer the reader drains, and the
// transfer pauses once `max_ahead` unread bytes are held. The callbacks point at the Transfer, so it lives
// on the heap and never moves. Not thread-safe: one thread drives it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/base/context.h"
#include "shared/base/error.h"
#include "shared/base/http.h"

namespace quornell::base::http_detail {

bool ascii_equal_fold(std::string_view a, std::string_view b);

// What one round of the transfer waits for before it returns without new progress.
enum class Want { kHeaders, kBody, kEnd };

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  // `request` is read here only; the body's read function is copied.
  Transfer(const Context& ctx, const HttpRequest& request, size_t max_ahead);
  ~Transfer() { release(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Forms the request and starts it: fails with kErrHttpBadURL, the context's cause when it has ended
  // already, or kErrHttpSend when curl has no handle to give.
  Status start(const HttpRequest& request, const HttpOptions& options);

  // One round: sends and receives what the connection allows; when that brought nothing of `want` (and the
  // transfer goes on, unpaused, under a live context) waits, bounded, on the connection and the context.
  void step(Want want);

  // Lets a paused streamed transfer go on.
  void resume();

  // Ends the transfer and frees the connection; later calls do nothing.
  void release();

  // The transport's failure as kErrHttpSend (before the final headers) or kErrHttpRead.
  Error transport_error() const;

  Context ctx;
  std::optional<HttpBody> upload;
  bool follow_redirects = false;
  size_t max_bytes = SIZE_MAX;  // whole form: the cap on `body`
  size_t max_ahead = 0;         // streamed form: the most unread bytes held; 0 for the whole form

  int code = 0;
  bool in_final_headers = false;
  bool answered = false;
  std::vector<HttpHeader> headers;

  std::string body;  // whole form: the answer; streamed form: received, not yet read from `pos` on
  size_t pos = 0;
  bool capped = false;
  bool paused = false;

  bool done = false;  // the transport finished, with `result`
  CURLcode result = CURLE_OK;

 private:
  void finish(CURLcode rc);

  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<curl_slist, ListDeleter> header_list_;
  bool added_ = false;
};

}  // namespace quornell::base::http_detail
