/*
 * Checks the validator alone and then the reader on top of a scripted body. ScriptedBody counts
 * its reads and closes, so a test can prove that the reader left the body alone, and drain
 * collects what a caller would see up to the first eof or error. The last test cuts the same texts
 * at random places, where the result must not depend on how the bytes were split.
 */
#include "assistant/internal/streamgate/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quornell::streamgate {
namespace {

// A body that hands out scripted reads, then the end of input (or `fail_at_end`).
class ScriptedBody : public Body {
 public:
  explicit ScriptedBody(std::vector<std::string> reads, bool fail_at_end = false)
      : reads_(std::move(reads)), fail_at_end_(fail_at_end) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++read_calls;
    // A reader that still touched the body after closing it would surface this error instead of
    // its own.
    if (closes > 0) return base::fail("body: read after close");
    if (next_ == reads_.size()) {
      if (fail_at_end_) return base::fail("body: connection reset");
      return size_t{0};
    }
    std::string& r = reads_[next_];
    size_t k = std::min(n, r.size());
    std::copy_n(r.data(), k, buf);
    r.erase(0, k);
    // A read larger than the caller's room is handed out over several calls. Scripts must not
    // contain an empty string, since its count of 0 would look like the end of input.
    if (r.empty()) ++next_;
    return k;
  }
  base::Status Close() override {
    ++closes;
    return base::ok();
  }
  int read_calls = 0;
  int closes = 0;

 private:
  std::vector<std::string> reads_;
  size_t next_ = 0;
  bool fail_at_end_;
};

// Reads everything with `bufsize`-byte reads: the bytes, one entry per read, and the final outcome.
struct Drained {
  std::vector<std::string> reads;
  std::string all;
  ReadResult last;
};
Drained drain(StrictUTF8Reader& r, size_t bufsize = 64) {
  Drained d;
  std::string buf(bufsize, '\0');
  // Bounds the loop so that a reader that never reports an end fails the test rather than hanging
  // it.
  for (int guard = 0; guard < 10000; ++guard) {
    ReadResult got = r.Read(buf.data(), buf.size());
    d.reads.emplace_back(buf.data(), got.n);
    d.all.append(buf.data(), got.n);
    if (got.eof || got.failed()) {
      d.last = got;
      return d;
    }
  }
  ADD_FAILURE() << "reader never ended";
  return d;
}

TEST(UTF8Validator, SplitCharacterComesOutWholeOnTheLaterRead) {
  const std::string han = "\xE4\xB8\xAD";  // 中
  // With cut 1 the first chunk is "a" and E4, and B8 AD arrive with the "b"; with cut 2 only AD is
  // left for the second chunk.
  for (size_t cut : {1u, 2u}) {
    ScriptedBody body({"a" + han.substr(0, cut), han.substr(cut) + "b"});
    StrictUTF8Reader r(body);
    Drained d = drain(r);
    ASSERT_GE(d.reads.size(), 2u);
    EXPECT_EQ(d.reads[0], "a") << "cut " << cut;
    EXPECT_EQ(d.reads[1], han + "b");
    EXPECT_TRUE(d.last.eof);
    EXPECT_FALSE(d.last.failed());
  }
}

// The cases fail at different steps. C0, F5 and a lone 80 start no character; ED A0, E0 80 and F4
// 90 break the narrowed range of the second byte; E4 41 breaks the general one.
TEST(UTF8Validator, MalformedSequencesAreStickyAfterTheTextBeforeThem) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"surrogate", "ok\xED\xA0\x80"}, {"c0", "ok\xC0\x80"},         {"overlong3", "ok\xE0\x80\xAF"},
      {"above max", "ok\xF4\x90\x80\x80"}, {"f5", "ok\xF5"},          {"lone continuation", "ok\x80"},
      {"bad second", "ok\xE4\x41\x41"},
  };
  for (const auto& c : cases) {
    UTF8Validator v;
    std::string out;
    base::Status st = v.Feed(c.bytes, out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::is(st.error(), ErrInvalidUTF8)) << c.name;
    EXPECT_EQ(st.error().message(), "streamgate: invalid_utf8");
    EXPECT_EQ(out, "ok") << c.name;
    out.clear();
    // Plain ASCII is refused as well, because the earlier fault is checked before the chunk is
    // looked at.
    EXPECT_FALSE(v.Feed("more", out)) << c.name;
    EXPECT_EQ(out, "");
  }
}

TEST(UTF8Validator, WrongByteCompletingACarriedCharacterPassesNothing) {
  UTF8Validator v;
  std::string out;
  ASSERT_TRUE(v.Feed("x\xF0\x9F", out));
  EXPECT_EQ(out, "x");
  out.clear();
  // The validator holds F0 9F and wants a third byte in 80..BF. 41 is a letter by itself, yet
  // neither it, the "zz" nor the held bytes may come out.
  base::Status st = v.Feed("\x41zz", out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::is(st.error(), ErrInvalidUTF8));
  EXPECT_EQ(out, "");
  // A carried lead byte checked against its narrowed range: E0 needs A0..BF next.
  UTF8Validator w;
  ASSERT_TRUE(w.Feed("\xE0", out));
  EXPECT_FALSE(w.Feed("\x9F\x80", out));
}

TEST(StrictUTF8Reader, BodyEndingInsideACharacterIsTruncated) {
  ScriptedBody body({"ab\xE4\xB8"});
  StrictUTF8Reader r(body);
  Drained d = drain(r);
  EXPECT_EQ(d.all, "ab");
  EXPECT_TRUE(base::is(d.last.err, ErrTruncatedUTF8));
  EXPECT_EQ(d.last.err.message(), "streamgate: truncated_utf8");
  EXPECT_TRUE(base::is(*r.StickyErr(), ErrTruncatedUTF8));
}

TEST(StrictUTF8Reader, MarkProtocolComplete) {
  {  // a character still carried: truncated, sticky
    // The second read would complete the character, but completion is declared before it is
    // fetched, so the fault must stay.
    ScriptedBody body({"ab\xE4\xB8", "\xAD"});
    StrictUTF8Reader r(body);
    char buf[16];
    EXPECT_EQ(r.Read(buf, sizeof buf).n, 2u);
    base::Status st = r.MarkProtocolComplete();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), ErrTruncatedUTF8));
    EXPECT_TRUE(base::is(r.Read(buf, sizeof buf).err, ErrTruncatedUTF8));
  }
  {  // clean: later reads end without touching the body
    ScriptedBody body({"ab", "cd"});
    StrictUTF8Reader r(body);
    char buf[16];
    EXPECT_EQ(r.Read(buf, sizeof buf).n, 2u);
    ASSERT_TRUE(r.MarkProtocolComplete());
    // "cd" is still unread here, so an unchanged count shows that the eof came from the completion
    // flag.
    int calls = body.read_calls;
    EXPECT_TRUE(r.Read(buf, sizeof buf).eof);
    EXPECT_EQ(body.read_calls, calls);
  }
}

TEST(StrictUTF8Reader, CancelClosesOnceAndReadsStop) {
  ScriptedBody body({"ab", "cd"});
  StrictUTF8Reader r(body);
  r.Cancel();
  EXPECT_EQ(body.closes, 1);
  // Cancel has already closed the body, so this Close succeeds without reaching it.
  ASSERT_TRUE(r.Close());
  EXPECT_EQ(body.closes, 1);
  char buf[4];
  // Both the cancelled and the closed flag are set now, and ErrCanceled takes precedence.
  EXPECT_TRUE(base::is(r.Read(buf, sizeof buf).err, ErrCanceled));
  EXPECT_EQ(body.read_calls, 0);
}

TEST(StrictUTF8Reader, BodyErrorPassesOnUnlessCancelled) {
  ScriptedBody body({"ab"}, /*fail_at_end=*/true);
  StrictUTF8Reader r(body);
  Drained d = drain(r);
  EXPECT_EQ(d.all, "ab");
  EXPECT_EQ(d.last.err.message(), "body: connection reset");
  EXPECT_TRUE(r.Close());
  char buf[4];
  // A body error is not sticky. After Close the reader therefore answers with ErrClosed and does
  // not repeat the reset.
  EXPECT_TRUE(base::is(r.Read(buf, sizeof buf).err, ErrClosed));
}

TEST(StrictUTF8Reader, SmallBufferGetsTheStickyErrorWithTheLastBytes) {
  ScriptedBody body({"abcdefg\xC0tail"});
  StrictUTF8Reader r(body);
  Drained d = drain(r, 3);
  // Exactly three reads: seven valid bytes go out as 3, 3 and 1, and the error comes with the "g"
  // instead of in a fourth, empty read.
  ASSERT_EQ(d.reads.size(), 3u);
  EXPECT_EQ(d.reads[0], "abc");
  EXPECT_EQ(d.reads[1], "def");
  EXPECT_EQ(d.reads[2], "g");
  EXPECT_TRUE(base::is(d.last.err, ErrInvalidUTF8));
  // A zero-length read returns before the sticky error is looked at, and the null buffer is not
  // touched.
  EXPECT_EQ(r.Read(nullptr, 0).n, 0u);
}

// Random splits of valid and broken text through random body reads and buffer sizes: the output is the
// input's longest valid prefix, and the outcome names the right fault.
TEST(StrictUTF8Reader, RandomSplits) {
  // Mixes characters of one to four bytes and includes U+10FFFF, the highest one allowed, and
  // U+FFFD, which is ordinary valid input.
  const std::string text = "a中文😀é\x7F z\xF4\x8F\xBF\xBF\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string valid;
    const base::Error* fault;
  } cases[] = {
      {text, text, nullptr},
      {text + "\xE4\xB8", text, &ErrTruncatedUTF8},
      {text + "\xED\xBF\xBF" + text, text, &ErrInvalidUTF8},
      {text + "\xF0\x80\x80\x80", text, &ErrInvalidUTF8},
  };
  // The fixed seed gives the same splits on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::string> reads;
      for (size_t i = 0; i < c.input.size();) {
        size_t k = 1 + rng() % 5;
        reads.push_back(c.input.substr(i, k));
        i += k;
      }
      ScriptedBody body(reads);
      // Raw buffers of 1 to 6 bytes split the scripted reads again, down to single bytes. Caller
      // buffers of 1 to 7 bytes may cut a character too, so only the joined output is compared.
      StrictUTF8Reader r(body, 1 + rng() % 6);
      Drained d = drain(r, 1 + rng() % 7);
      ASSERT_EQ(d.all, c.valid);
      if (c.fault) {
        ASSERT_TRUE(base::is(d.last.err, *c.fault)) << d.last.err.message();
      } else {
        ASSERT_TRUE(d.last.eof);
      }
    }
  }
}

}  // namespace
}  // namespace quornell::streamgate
