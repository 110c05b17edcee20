/*
 * Runs an HTTP POST through libcurl's multi interface and hands its body out on demand, with no
 * thread of its own. openStream sets up one State and steps the transfer until the final headers
 * are in, then moves the State's owner into a StreamedResponse, whose Read steps it further only
 * when no received bytes are left. The curl callbacks run inside curl calls and write to the State
 * through a raw pointer, so it must stay at one address. An ended context stops the waiting in
 * both phases, and its cause becomes the error.
 */
#include "assistant/internal/generate/sse_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace quornell::generate {
namespace {

constexpr size_t kMaxAhead = 65536;

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool urlFormable(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  ok = ok && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0);
  curl_free(scheme);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

struct StreamedResponse::State {
  base::Context ctx;
  std::optional<base::HttpBody> upload;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  int code = 0;
  bool in_final = false, answered = false;
  std::vector<base::HttpHeader> answer_headers;
  std::string ahead;  // received, not yet read
  size_t pos = 0;
  bool paused = false, done = false, closed = false;
  CURLcode result = CURLE_OK;

  ~State() { close(); }

  // Takes effect once, from Close or the destructor. The easy handle leaves the multi handle
  // before either is freed, and the header list goes last because curl keeps a pointer to it, not
  // a copy.
  void close() {
    if (closed) return;
    closed = true;
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    easy = nullptr;
    multi = nullptr;
    headers = nullptr;
  }

  // One round of the transfer: sends and receives what the connection allows; when that brought nothing
  // the caller waits for (the headers, or body bytes), waits (bounded) for the connection or the context.
  void step(bool want_headers) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      finish(CURLE_FAILED_INIT);
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->data.result);
    }
    if (done || ctx.done() || paused || (want_headers ? answered : pos < ahead.size())) return;
    // The context's descriptor wakes the poll at once, so the timeout can be a second; without
    // one, an ended context is noticed only by coming back every 50 ms.
    curl_waitfd wake{ctx.wake_fd(), CURL_WAIT_POLLIN, 0};
    unsigned extra = wake.fd >= 0 ? 1 : 0;
    curl_multi_poll(multi, extra ? &wake : nullptr, extra, extra ? 1000 : 50, nullptr);
  }

  void finish(CURLcode rc) {
    done = true;
    result = rc;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<State*>(user);
    std::string_view line(data, size * n);
    // Each status line starts a new header block, so the headers of an interim answer such as 100
    // are dropped. In "HTTP/1.1 200 OK" the three characters after the first space give 200; only
    // codes from 200 up let the blank line set `answered`.
    if (line.starts_with("HTTP/")) {
      s.answer_headers.clear();
      auto sp = line.find(' ');
      s.code = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      s.in_final = s.code >= 200;
    } else if (trimOws(line).empty()) {
      if (s.in_final) s.answered = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      s.answer_headers.push_back(
          {std::string(trimOws(line.substr(0, colon))), std::string(trimOws(line.substr(colon + 1)))});
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<State*>(user);
    // With 65536 or more unread bytes the chunk is refused; curl keeps it and delivers it again
    // after the resume. The test comes before the append, so the buffer can pass the mark by one
    // chunk.
    if (s.ahead.size() - s.pos >= kMaxAhead) {
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s.ahead.append(data, size * n);
    return size * n;
  }

  static size_t onUpload(char* buf, size_t size, size_t n, void* user) {
    auto got = static_cast<State*>(user)->upload->read(buf, size * n);
    return got ? std::min(*got, size * n) : CURL_READFUNC_ABORT;
  }

  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<State*>(user)->ctx.done() ? 1 : 0;
  }

  void configure(const base::HttpRequest& r, const base::HttpOptions& options) {
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    if (options.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(options.timeout.count()));
    for (const auto& h : r.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
    // An empty Expect removes the header curl may add to larger posts, which would hold the body
    // back for a 100 answer.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // curl calls onProgress only with NOPROGRESS off; its result of 1 aborts the transfer once the
    // context has ended.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(upload ? upload->length : 0));
    if (upload) {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, onUpload);
      curl_easy_setopt(easy, CURLOPT_READDATA, this);
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    }
  }
};

StreamedResponse::StreamedResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamedResponse::~StreamedResponse() = default;

StreamOpen openStream(const base::HttpClient& http, const base::Context& ctx, const base::HttpRequest& request) {
  StreamOpen out;
  if (!urlFormable(request.url)) {
    out.status = base::fail(base::kErrHttpBadURL);
    return out;
  }
  if (ctx.done()) {
    out.status = base::fail(ctx.cause());
    return out;
  }
  auto s = std::make_unique<StreamedResponse::State>();
  s->ctx = ctx;
  s->upload = request.body;
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) {
    out.status = base::fail(base::Error::wrapping("http: request failed: out of memory", base::kErrHttpSend));
    return out;
  }
  s->configure(request, http.options());
  curl_multi_add_handle(s->multi, s->easy);
  while (!s->answered && !s->done && !ctx.done()) s->step(/*want_headers=*/true);
  // The context is asked first, because its end also makes curl fail through onProgress, and the
  // caller should get the cause instead of that curl error.
  if (ctx.done()) {
    out.status = base::fail(ctx.cause());
  } else if (!s->answered) {
    std::string why = s->result == CURLE_OK ? "no answer" : curl_easy_strerror(s->result);
    out.status = base::fail(base::Error::wrapping("http: request failed: " + why, base::kErrHttpSend));
  } else {
    out.code = s->code;
    out.headers = s->answer_headers;
    out.body.reset(new StreamedResponse(std::move(s)));
  }
  return out;
}

base::Result<size_t> StreamedResponse::Read(char* buf, size_t n) {
  State& s = *state_;
  for (;;) {
    if (s.closed) return base::fail("http: read on closed body");
    // Received bytes go out before an ended context or a broken transfer is reported. `n` must be
    // above 0, since a result of 0 means the end.
    if (s.pos < s.ahead.size()) {
      size_t k = std::min(n, s.ahead.size() - s.pos);
      std::memcpy(buf, s.ahead.data() + s.pos, k);
      s.pos += k;
      if (s.pos == s.ahead.size()) {
        s.ahead.clear();
        s.pos = 0;
      }
      return k;
    }
    if (s.ctx.done()) return base::fail(s.ctx.cause());
    if (s.done) {
      if (s.result == CURLE_OK) return size_t{0};
      return base::fail(base::Error::wrapping(std::string("http: read failed: ") + curl_easy_strerror(s.result),
                                              base::kErrHttpRead));
    }
    if (s.paused) {
      // Cleared before the call, because curl may run onBody within it; the loop then looks at the
      // buffer again before it waits.
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
      continue;
    }
    s.step(/*want_headers=*/false);
  }
}

base::Status StreamedResponse::Close() {
  state_->close();
  return base::ok();
}

}  // namespace quornell::generate
