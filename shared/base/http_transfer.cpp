// One transfer on libcurl's multi interface: one easy handle per request, driven by curl_multi_poll with
// the context's wake descriptor as an extra descriptor, so an ended context stops the transfer at once.
#include "shared/base/http_transfer.h"

#include <algorithm>
#include <cstdlib>

namespace quornell::base::http_detail {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The end also loses CR and LF, so a raw header line comes down to its text and the blank line
// closing a block to an empty view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return ascii_equal_fold(h.name, name); });
}

// A header block ends the answer unless it is an interim (1xx) one or a redirect the transport follows.
bool final_block(const Transfer& t) {
  if (!t.in_final_headers) return false;
  // When redirects are followed, a 302 with Location is only a hop and leaves the answer open; a
  // 304 without Location is the answer itself.
  return !(t.follow_redirects && t.code / 100 == 3 && has_header(t.headers, "Location"));
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {  // a new status line: a fresh block of headers
    t.headers.clear();
    t.answered = false;
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" has its first space at index 8, so the three characters from 9 give
    // 404. Without a space the code is 0, which does not count as final headers.
    t.code = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    t.in_final_headers = t.code >= 200;
  } else if (trim_ows(line).empty()) {
    if (final_block(t)) t.answered = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t.max_ahead > 0) {  // streamed: hold at most max_ahead unread bytes
    // The test looks at what is held before this chunk, which is then taken whole, so the buffer
    // can pass max_ahead by part of a chunk. curl keeps a refused chunk and delivers it again
    // after resume().
    if (t.body.size() - t.pos >= t.max_ahead) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.body.append(data, len);
    return len;
  }
  // The min keeps the unsigned subtraction from wrapping. With max_bytes 10 and 8 held, room is 2:
  // a chunk of 2 fits uncapped, while one of 5 adds 2 bytes and sets capped.
  size_t room = t.max_bytes - std::min(t.body.size(), t.max_bytes);
  if (len <= room) {
    t.body.append(data, len);
    return len;
  }
  t.body.append(data, room);
  t.capped = true;
  return 0;  // stops the transfer; send() reads this as a complete, capped answer
}

size_t on_upload(char* buf, size_t size, size_t n, void* user) {
  auto got = static_cast<Transfer*>(user)->upload->read(buf, size * n);
  return got ? std::min(*got, size * n) : CURL_READFUNC_ABORT;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.done() ? 1 : 0;
}

// The request's headers, plus empty entries that suppress curl's own defaults.
curl_slist* header_list(const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!has_header(request.headers, name)) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  return list;
}

bool url_formable(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // With flags 0 curl guesses no scheme, so "host/path" fails here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  std::string s(scheme);
  curl_free(scheme);
  return s == "http" || s == "https";
}

void configure(CURL* h, Transfer& t, const HttpRequest& r, curl_slist* headers, const HttpOptions& options) {
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // url_formable() sees just the first URL; this limits where redirects may lead.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (options.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
  // curl keeps this pointer and makes no copy, so the list must outlive the transfer.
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
  // POST mode makes curl send a body; the custom request changes only the method word, so a PUT
  // runs as a POST under another name.
  if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t.upload ? t.upload->length : 0));
  if (t.upload) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
  } else {
    // Without a POSTFIELDS pointer curl would ask its read callback for the body, and none is set
    // here.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }
}

}  // namespace

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lo(x) == lo(y);
         });
}

Transfer::Transfer(const Context& c, const HttpRequest& request, size_t ahead)
    : ctx(c),
      upload(request.body),
      follow_redirects(request.follow_redirects),
      max_bytes(request.max_response_bytes),
      max_ahead(ahead) {}

// The body, redirect choice and size cap come from the constructor's request, the URL, method and
// headers from this one, so both calls need the same request.
Status Transfer::start(const HttpRequest& request, const HttpOptions& options) {
  if (!url_formable(request.url)) return fail(kErrHttpBadURL);
  if (ctx.done()) return fail(ctx.cause());
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  header_list_.reset(header_list(request));
  if (!easy_ || !multi_) return fail(Error::wrapping("http: request failed: out of memory", kErrHttpSend));
  configure(easy_.get(), *this, request, header_list_.get(), options);
  curl_multi_add_handle(multi_.get(), easy_.get());
  added_ = true;
  return ok();
}

void Transfer::step(Want want) {
  int running = 0;
  // The callbacks run inside this call, so headers, body, answered and paused can change here.
  if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) return finish(CURLE_FAILED_INIT);
  if (ctx.done()) return;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
  }
  // Nothing runs and no result came: ending as a failure keeps a caller that loops until done from
  // stepping forever.
  if (running == 0 && !done) finish(CURLE_FAILED_INIT);
  if (done || paused) return;
  if ((want == Want::kHeaders && answered) || (want == Want::kBody && pos < body.size())) return;
  curl_waitfd wake{ctx.wake_fd(), CURL_WAIT_POLLIN, 0};
  unsigned extra = wake.fd >= 0 ? 1 : 0;
  // Without a wake descriptor nothing signals an ended context, so the wait shrinks from 1000 ms
  // to 50 ms.
  if (curl_multi_poll(multi_.get(), extra ? &wake : nullptr, extra, extra ? 1000 : 50, nullptr) != CURLM_OK)
    finish(CURLE_FAILED_INIT);
}

void Transfer::resume() {
  if (!paused || !easy_) return;
  // Cleared before the call because curl may deliver the held chunk inside curl_easy_pause, where
  // on_body() can set paused again; clearing afterwards would lose that.
  paused = false;
  curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

void Transfer::release() {
  // The easy handle leaves the multi handle before either is cleaned up, and the header list goes
  // last because the easy handle points at it. added_ guards against a second removal and a
  // start() that failed early.
  if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  added_ = false;
  easy_.reset();
  multi_.reset();
  header_list_.reset();
}

Error Transfer::transport_error() const {
  const Error& kind = answered ? kErrHttpRead : kErrHttpSend;
  return Error::wrapping(kind.message() + ": " + curl_easy_strerror(result), kind);
}

void Transfer::finish(CURLcode rc) {
  // The first result stands, so a later failure cannot replace it.
  if (done) return;
  done = true;
  result = rc;
}

}  // namespace quornell::base::http_detail
