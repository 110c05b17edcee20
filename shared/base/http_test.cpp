/*
 * Exercises HttpClient and HttpStream over real loopback sockets. A LoopbackHttp handler plays the
 * server in most tests, writing raw answers that may be uneven, cut short or left hanging, and the
 * client's bytes, codes and errors are compared with what was written. Several tests run the same
 * request through open() and send() to hold both forms to the same outcome.
 */
#include "shared/base/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "shared/base/http_test_server.h"

namespace quornell::base {
namespace {

using testing::LoopbackHttp;

// The declared length is not tied to what the test then writes, so a handler can promise more than
// it sends. Each line in extra must end with its own CRLF, because the last one added here closes
// the head.
std::string answer_head(int code, size_t length, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

// Reads the stream to its end, `piece` bytes at a time.
Result<std::string> read_all(HttpStream& s, size_t piece) {
  // piece must be above zero, since a count of 0 is taken as the end of the body. On an error the
  // bytes gathered so far are dropped.
  std::string out, buf(piece, '\0');
  for (;;) {
    auto n = s.read(buf.data(), piece);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// A body several times the stream's 64 KiB read-ahead, written in uneven pieces, so the transfer pauses
// and resumes on the way.
TEST(HttpStream, BodyReadInSmallPiecesEqualsTheWhole) {
  std::string body;
  // The i / 13 term shifts the letters so that they do not simply repeat every 26 bytes, which
  // makes a lost, doubled or swapped piece show up in the comparison.
  for (size_t i = 0; i < 300'000; ++i) body.push_back(char('a' + (i * 7919 + i / 13) % 26));
  LoopbackHttp server([&](LoopbackHttp::Conn& c) {
    c.write(answer_head(200, body.size(), "X-Kind: sample\r\n"));
    // Piece sizes run 1, 4, 13, 40, 121, 364, 1093, 3280, then 840, because 9840 % 9001 + 1 wraps.
    // They stay between 1 and 9001, and substr trims the last one.
    for (size_t at = 0, k = 1; at < body.size(); at += k, k = k * 3 % 9001 + 1)
      c.write(std::string_view(body).substr(at, k));
  });
  HttpClient http;
  // Seven bytes leaves most of the buffer unread between calls, while 100,000 is more than the
  // read-ahead limit, so one read can drain everything held.
  for (size_t piece : {size_t{7}, size_t{100'000}}) {
    SCOPED_TRACE(piece);
    auto s = http.open(Context::background(), get(server.url()));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->code(), 200);
    EXPECT_EQ(s->header("x-kind"), "sample");
    auto got = read_all(*s, piece);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, body);
  }
  HttpResponse whole = http.send(Context::background(), get(server.url()));
  ASSERT_TRUE(whole.status);
  EXPECT_EQ(whole.body, body);
}

TEST(HttpStream, CancelEndsAPendingReadAtOnce) {
  LoopbackHttp server([](LoopbackHttp::Conn& c) {
    // Only 5 of the 1000 declared bytes are sent, so after the first read the transfer is neither
    // finished nor failed.
    c.write(answer_head(200, 1000) + "first");
    c.hold();  // the rest never comes
  });
  HttpClient http;  // no time-out: only the cancel can end the read
  Context ctx = Context::background().child();
  auto s = http.open(ctx, get(server.url()));
  ASSERT_TRUE(s) << s.error().message();
  char buf[64];
  auto first = s->read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf, *first), "first");
  // The cancel may land before or during the second read; both must give the same error, so the
  // test needs no sleep.
  std::thread canceller([&] { ctx.cancel(); });
  auto cut = s->read(buf, sizeof buf);
  // Join comes before the assertion, because a failed ASSERT returns from the test and destroying
  // a joinable thread terminates the program.
  canceller.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is(cut.error(), kErrCanceled)) << cut.error().message();
  s->close();
  // The context is still cancelled here, yet the closed state is reported, because read() checks
  // it first.
  auto closed = s->read(buf, sizeof buf);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "http: read on closed body");
}

TEST(HttpStream, BodyCutShortFailsTheReadAfterItsBytes) {
  // Ten bytes arrive out of 100 declared, so libcurl ends the transfer with an error; the reader
  // must get the ten bytes before seeing it.
  LoopbackHttp server([](LoopbackHttp::Conn& c) { c.write(answer_head(200, 100) + "only ten.."); });
  auto s = HttpClient().open(Context::background(), get(server.url()));
  ASSERT_TRUE(s) << s.error().message();
  std::string got(100, '\0');
  auto n = s->read(got.data(), got.size());
  ASSERT_TRUE(n);
  EXPECT_EQ(got.substr(0, *n), "only ten..");
  auto rest = read_all(*s, 100);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(is(rest.error(), kErrHttpRead)) << rest.error().message();
}

TEST(HttpStream, FailsBeforeTheAnswer) {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);  // a loopback port nobody listens on
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed addr asks for port 0, so the kernel picks a free one, and getsockname reads it back
  // for the URL.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  ::close(probe);
  // Paired with the refused port below, this shows that the context's cause is reported rather
  // than a connection failure.
  Context ended = Context::background().child();
  ended.cancel();
  struct Case {
    const char* name;
    std::string url;
    Context ctx;
    const Error& want;
  } cases[] = {
      {"not http", "ftp://127.0.0.1/x", Context::background(), kErrHttpBadURL},
      {"refused", refused, Context::background(), kErrHttpSend},
      {"ended context", refused, ended, kErrCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = HttpClient().open(c.ctx, get(c.url));
    ASSERT_FALSE(s);
    EXPECT_TRUE(is(s.error(), c.want)) << s.error().message();
    // send() must fail with the same kind of error as open() in every case.
    EXPECT_EQ(is(HttpClient().send(c.ctx, get(c.url)).status.error(), c.want), true);
  }
}

// Redirects as the request says: refused, the 3xx is the answer; followed, the final answer is.
TEST(HttpStream, RedirectsAsTheRequestSays) {
  LoopbackHttp server([](LoopbackHttp::Conn& c) {
    if (c.request().path == "/from") {
      c.write(answer_head(302, 5, "Location: /to\r\n") + "moved");
    } else {
      c.write(answer_head(200, 5) + "final");
    }
  });
  HttpClient http;
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    HttpRequest req = get(server.url("/from"));
    req.follow_redirects = follow;
    auto s = http.open(Context::background(), req);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->code(), follow ? 200 : 302);
    // The final 200 carries no Location, so finding one after a followed redirect would mean the
    // 302's headers had leaked into the answer.
    EXPECT_EQ(s->header("Location").has_value(), !follow);
    auto body = read_all(*s, 3);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, follow ? "final" : "moved");
    // The same request can be sent again because it has no body; one from memory_body would
    // already be used up.
    HttpResponse whole = http.send(Context::background(), req);
    EXPECT_EQ(whole.code, s->code());
    EXPECT_EQ(whole.body, *body);
  }
}

// The upload goes with its exact length and none of the transport's optional headers.
TEST(HttpStream, SendsTheBodyWithItsExactLength) {
  LoopbackHttp server([](LoopbackHttp::Conn& c) { c.write(answer_head(204, 0)); });
  std::string payload(70'000, 'p');
  // memory_body keeps only a view, so payload has to outlive the stream. The method is left at its
  // default, which the POST check below relies on.
  HttpRequest req{.url = server.url("/up"), .headers = {{"X-Mine", "1"}}, .body = memory_body(payload)};
  auto s = HttpClient().open(Context::background(), req);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->code(), 204);
  auto rest = read_all(*s, 16);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  s->close();
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /up HTTP/1.1\r\n")) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nContent-Length: 70000\r\n"), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nX-Mine: 1\r\n"), std::string::npos);
  // For a POST, libcurl may add the first three by itself, and Transfer-Encoding would mean the
  // body was chunked instead of sent with its length.
  for (const char* absent : {"\r\nExpect:", "\r\nAccept:", "\r\nContent-Type:", "\r\nTransfer-Encoding:"})
    EXPECT_EQ(seen[0].head.find(absent), std::string::npos) << absent;
  EXPECT_EQ(seen[0].body, payload);
}

}  // namespace
}  // namespace quornell::base
