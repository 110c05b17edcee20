// HttpClient over libcurl's multi interface: one easy handle per request, driven by curl_multi_poll with
// the context's wake descriptor as an extra descriptor, so an ended context stops the transfer at once.
#include "shared/base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace quornell::base {

const Error kErrHttpBadURL = Error::sentinel("http: bad url");
const Error kErrHttpSend = Error::sentinel("http: request failed");
const Error kErrHttpRead = Error::sentinel("http: read failed");

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lo(x) == lo(y);
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The state one transfer's callbacks share.
struct Transfer {
  const Context& ctx;
  const HttpRequest& request;
  HttpResponse& response;
  bool in_final_headers = false;
  Error body_error;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new status line: a fresh block of headers
    t.response.headers.clear();
    t.response.answered = false;
    auto sp = line.find(' ');
    t.response.code = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t.in_final_headers = t.response.code >= 200;
    return size * n;
  }
  if (trim_ows(line).empty()) {
    if (t.in_final_headers) t.response.answered = true;
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string& body = t.response.body;
  size_t room = t.request.max_response_bytes - std::min(body.size(), t.request.max_response_bytes);
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  body.append(data, room);
  t.response.capped = true;
  return 0;  // stops the transfer; send() reads this as a complete, capped answer
}

size_t on_upload(char* buf, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  auto got = t.request.body->read(buf, size * n);
  if (!got) {
    t.body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.done() ? 1 : 0;
}

// The request's headers, plus empty entries that suppress curl's own defaults.
curl_slist* header_list(const HttpRequest& request) {
  curl_slist* list = nullptr;
  auto has = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(),
                       [&](const HttpHeader& h) { return ascii_equal_fold(h.name, name); });
  };
  for (const auto& h : request.headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!has(name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  return list;
}

bool url_formable(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string s(scheme);
  curl_free(scheme);
  return s == "http" || s == "https";
}

void configure(CURL* h, Transfer& t, curl_slist* headers, const HttpOptions& options) {
  const HttpRequest& r = t.request;
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (options.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body ? r.body->length : 0));
  if (r.body) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
}

// Drives the transfer to its end; the curl result, or nullopt when the context ended first.
std::optional<CURLcode> drive(CURLM* multi, const Context& ctx) {
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (ctx.done()) return std::nullopt;
    if (running == 0) break;
    curl_waitfd wake{ctx.wake_fd(), CURL_WAIT_POLLIN, 0};
    unsigned extra = wake.fd >= 0 ? 1 : 0;
    if (curl_multi_poll(multi, extra ? &wake : nullptr, extra, extra ? 1000 : 50, nullptr) != CURLM_OK)
      return CURLE_FAILED_INIT;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  }
  return CURLE_FAILED_INIT;
}

Error transport_error(const HttpResponse& r, CURLcode code) {
  const Error& kind = r.answered ? kErrHttpRead : kErrHttpSend;
  return Error::wrapping(kind.message() + ": " + curl_easy_strerror(code), kind);
}

}  // namespace

HttpBody memory_body(std::string_view bytes) {
  auto pos = std::make_shared<size_t>(0);
  return HttpBody{bytes.size(), [bytes, pos](char* buf, size_t n) -> Result<size_t> {
                    size_t k = std::min(n, bytes.size() - *pos);
                    std::memcpy(buf, bytes.data() + *pos, k);
                    *pos += k;
                    return k;
                  }};
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_equal_fold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

HttpClient::HttpClient(HttpOptions options) : options_(options) { global_init(); }

HttpResponse HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  HttpResponse response;
  if (!url_formable(request.url)) {
    response.status = fail(kErrHttpBadURL);
    return response;
  }
  if (ctx.done()) {
    response.status = fail(ctx.cause());
    return response;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<curl_slist, ListDeleter> headers(header_list(request));
  if (!easy || !multi) {
    response.status = fail(Error::wrapping("http: request failed: out of memory", kErrHttpSend));
    return response;
  }
  Transfer t{ctx, request, response, false, {}};
  configure(easy.get(), t, headers.get(), options_);
  curl_multi_add_handle(multi.get(), easy.get());
  std::optional<CURLcode> rc = drive(multi.get(), ctx);
  curl_multi_remove_handle(multi.get(), easy.get());
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && response.capped)) {
    response.status = ok();
  } else if (ctx.done()) {
    response.status = fail(ctx.cause());
  } else {
    response.status = fail(transport_error(response, rc.value_or(CURLE_ABORTED_BY_CALLBACK)));
  }
  return response;
}

}  // namespace quornell::base
