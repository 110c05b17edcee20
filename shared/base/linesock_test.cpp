/*
 * Runs the line framing, the writer, the listener and the one-shot exchange against real kernel
 * sockets and pipes, with no fakes. The framing tests write known chunks into one end of a
 * connected pair and check what the reader returns at the other. The listener tests bind a socket
 * inside a temporary private folder and look at both the connection and the file left on disk.
 * Where a call must block while the other side acts, a second thread makes it, and the test joins
 * that thread before it looks at the result. Contexts that a test cancels are children of the
 * background one, so a cancel stays inside its test.
 */
#include "shared/base/linesock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <variant>

#include "shared/testsupport/scoped_thread.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::base {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Owns both ends of a connection. The tests here read from `a` and write to `b`; resetting one end
// is how a test makes that peer go away.
struct Pair {
  UniqueFd a, b;
};

// SOCK_SEQPACKET keeps every written chunk a read of its own, so the chunk boundaries of a case are the
// boundaries the reader sees.
Pair socket_pair(int type = SOCK_STREAM) {
  int fds[2];
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A line, or the sentinel the read fails with.
using Want = std::variant<std::string, const Error*>;

// Plays a list of chunks into a reader and compares the results one by one. With a limit of 4,
// "abcd" passes since its line feed is not counted, while "abcde" fails even though its line feed
// has arrived. Without a line feed, "abc" is still within the limit and "de" brings the count to
// 5, so the error comes before "fgh" matters. A sentinel listed twice checks that the reader
// repeats its error and does not go on to "next".
TEST(LineReader, FramingCases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // each one read of its own; the writer then closes
    size_t max_line;
    std::vector<Want> want;
  } cases[] = {
      {"line split over reads", {"{\"a\":", "1", "}\n"}, 64, {"{\"a\":1}", &kErrEOF}},
      {"several lines in one read", {"a\nb\nc\n"}, 64, {"a", "b", "c", &kErrEOF}},
      {"lines across read boundaries", {"a\nb", "c\nd", "\n"}, 64, {"a", "bc", "d", &kErrEOF}},
      {"empty line", {"\n\n"}, 64, {"", "", &kErrEOF}},
      {"exactly the limit", {"abcd\n"}, 4, {"abcd", &kErrEOF}},
      {"over the limit with its line feed",
       {"ok\nabcde\nnext\n"},
       4,
       {"ok", &kErrLineTooLong, &kErrLineTooLong}},
      {"over the limit before any line feed", {"abc", "de", "fgh"}, 4, {&kErrLineTooLong}},
      {"end of stream inside a line", {"a\nbc"}, 64, {"a", &kErrPartialLine, &kErrPartialLine}},
      {"empty stream", {}, 64, {&kErrEOF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = socket_pair(SOCK_SEQPACKET);
    for (const std::string& chunk : c.chunks)
      ASSERT_EQ(::write(p.b.get(), chunk.data(), chunk.size()), ssize_t(chunk.size()));
    // The chunks stay queued in the socket after the writer closes, so one thread is enough: the
    // reader gets them first and the end of the stream after them.
    p.b.reset();
    LineReader reader(p.a.get(), c.max_line);
    for (const Want& w : c.want) {
      auto got = reader.read_line(Context::background());
      if (auto* line = std::get_if<std::string>(&w)) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *line);
      } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_TRUE(is(got.error(), *std::get<const Error*>(w))) << got.error().message();
      }
    }
  }
  // A caller that tests only for kErrEOF therefore also catches a stream that was cut inside a
  // line.
  EXPECT_TRUE(is(kErrPartialLine, kErrEOF));
}

// line_ready() says whether the bytes already read hold another whole line; it never reads.
TEST(LineReader, LineReadyLooksOnlyAtWhatWasRead) {
  // One packet brings "a\nb\nc", so the first read_line() leaves "b\nc" in the buffer. Later "c"
  // is joined with the packet "d\ne\n" to give "cd", and "e\n" remains as the next ready line.
  Pair p = socket_pair(SOCK_SEQPACKET);
  ASSERT_EQ(::write(p.b.get(), "a\nb\nc", 5), 5);
  LineReader reader(p.a.get(), 64);
  EXPECT_FALSE(reader.line_ready()) << "nothing read yet";
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "a");
  EXPECT_TRUE(reader.line_ready());
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "b");
  EXPECT_FALSE(reader.line_ready()) << "\"c\" has no line feed yet";
  ASSERT_EQ(::write(p.b.get(), "d\ne\n", 4), 4);
  EXPECT_FALSE(reader.line_ready()) << "sent but not read";
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "cd");
  EXPECT_TRUE(reader.line_ready());
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "e");
  EXPECT_FALSE(reader.line_ready());
}

// A context's end must not stick to the reader: the same reader is cancelled, then timed out, and
// then still returns a line.
TEST(LineReader, CancelEndsBlockedReadAtOnceAndReadingGoesOn) {
  Pair p = socket_pair();
  LineReader reader(p.a.get(), 64);
  Context ctx = Context::background().child();
  const Error stop = Error::sentinel("test: shutting down");
  Result<std::string> got;
  std::thread t([&] { got = reader.read_line(ctx); });
  // The cancel may come before the thread has started to wait or during the wait; the result must
  // be the same in both cases.
  ctx.cancel(stop);
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), stop));

  auto timed = reader.read_line(Context::background().with_timeout(1ms));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(is(timed.error(), kErrDeadline));

  ASSERT_TRUE(write_line(p.b.get(), "later", Context::background()));
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "later");
}

// A read that follows a read that brought more than one line's worth is tried before waiting; an ended
// context still ends it first, with data waiting. A pipe is read only after a wait says it will not block.
TEST(LineReader, ReadsOnAtOnceYetHonoursAnEndedContextAndReadsPipes) {
  // "a\n" and "b" lie together in the stream buffer, so the first read can take more than the line
  // it returns.
  Pair p = socket_pair();
  ASSERT_TRUE(write_line(p.b.get(), "a", Context::background()));
  ASSERT_EQ(::write(p.b.get(), "b", 1), 1);
  LineReader reader(p.a.get(), 64);
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "a");
  ASSERT_TRUE(write_line(p.b.get(), "c", Context::background()));
  Context ended = Context::background().child();
  ended.cancel();
  // "c\n" is already waiting here, so a reader that tried its read before looking at the context
  // would wrongly succeed.
  auto refused = reader.read_line(ended);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), kErrCanceled));
  // "b" was kept through the cancelled call, and "c" was not consumed by it.
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "bc");

  // recv() fails on a pipe with ENOTSOCK, so these reads pass only if the reader falls back to
  // read().
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  ASSERT_EQ(::write(out.get(), "x\ny\n", 4), 4);
  LineReader pipe_reader(in.get(), 64);
  EXPECT_EQ(pipe_reader.read_line(Context::background()).value_or("?"), "x");
  EXPECT_EQ(pipe_reader.read_line(Context::background()).value_or("?"), "y");
  // The pipe is empty at this point, so the reader may have to wait for this byte pair; "x" and
  // "y" came from one earlier write.
  std::thread late([&] { (void)::write(out.get(), "z\n", 2); });
  EXPECT_EQ(pipe_reader.read_line(Context::background()).value_or("?"), "z");
  late.join();
  out.reset();
  auto end = pipe_reader.read_line(Context::background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(is(end.error(), kErrEOF));
}

// Covers the ways a write can end: complete after many parts, refused for its content, cancelled
// half way, and failed on a closed peer.
TEST(WriteLine, PartialWritesClosedPeerAndCancel) {
  Pair p = socket_pair();
  int small = 4096;
  // With a send buffer of a few kilobytes, a line of 1 MiB cannot go out in one write, so the loop
  // over partial writes has to run.
  ASSERT_EQ(::setsockopt(p.b.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string big(1 << 20, 'x');
  Status written;
  // The writer needs a reader at work at the same time: with both on one thread, the write would
  // wait for room that nobody makes.
  std::thread t([&] { written = write_line(p.b.get(), big, Context::background()); });
  LineReader reader(p.a.get(), 2 << 20);
  auto got = reader.read_line(Context::background());
  t.join();
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);

  EXPECT_FALSE(write_line(p.b.get(), "a\nb", Context::background()));

  // The peer's buffer fills up and nobody reads: a cancel ends the blocked write.
  Context ctx = Context::background().child();
  // The cancelled write may leave part of the line in the socket, so this connection is no longer
  // usable for framing; the test only closes it afterwards.
  std::thread w([&] { written = write_line(p.b.get(), big, ctx); });
  ctx.cancel();
  w.join();
  ASSERT_FALSE(written);
  EXPECT_TRUE(is(written.error(), kErrCanceled));

  p.a.reset();  // the peer is gone: an error, not SIGPIPE
  EXPECT_FALSE(write_line(p.b.get(), big, Context::background()));
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok()) << dir_.error();  // mode 0700
    sock_ = dir_.file("s.sock");
  }

  // A socket file nobody listens on any more.
  void make_dead_socket(const std::string& path) {
    // Binding creates the file and closing the descriptor does not remove it. Since listen() was
    // never called and the owner is gone, a connect is refused, which is the state a crashed
    // server leaves behind.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most the array size less one; the zeroed struct supplies the terminating NUL.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  testsupport::TempDir dir_{"linesock_test."};
  std::string sock_;
};

// With default options even a regular file with mode 0644 gives way to the socket. The rest
// follows one connection from connect to close.
TEST_F(ListenerTest, ReplacesOldFileSetsModesAndChecksPeer) {
  ASSERT_TRUE(atomic_write(sock_, "stale", {.mode = 0644}));
  auto listener = UnixListener::listen(sock_);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits too, so a stray one of these would fail the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(check_path(default_fs(), sock_, private_socket_rule()));

  // A Unix connect completes once the connection is in the listener's backlog, so connect and
  // accept can run one after the other on this thread.
  auto client = unix_connect(sock_, Context::background());
  ASSERT_TRUE(client) << client.error().message();
  auto conn = listener->accept(Context::background());
  ASSERT_TRUE(conn) << conn.error().message();
  auto cred = peer_cred(conn->get());
  ASSERT_TRUE(cred);
  // Both ends belong to this process, so the peer's pid is our own.
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_TRUE(same_user(conn->get()));

  ASSERT_TRUE(write_line(client->get(), "{\"t\":\"hello\"}", Context::background()));
  LineReader reader(conn->get(), 64);
  EXPECT_EQ(reader.read_line(Context::background()).value_or("?"), "{\"t\":\"hello\"}");

  listener->close();
  EXPECT_FALSE(stdfs::exists(sock_));
  EXPECT_TRUE(is(listener->accept(Context::background()).error(), kErrListenerClosed));
  // The file is gone, so the error is "not found"; a file without a listener would give "refused".
  EXPECT_TRUE(is(unix_connect(sock_, Context::background()).error(), kErrNotExist));
}

// Walks through the refusals in turn: a folder open to others, a file that is not a socket, and a
// live server. Between the last two, a dead socket must be replaced.
TEST_F(ListenerTest, RefusesLooseFolderAndKeepsForeignFilesWhenAskedTo) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  auto loose = UnixListener::listen(sock_);
  ASSERT_FALSE(loose);
  EXPECT_TRUE(is(loose.error(), kErrUntrusted)) << loose.error().message();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);

  const ListenOptions careful{.remove_only_stale_socket = true};
  ASSERT_TRUE(atomic_write(sock_, "not a socket"));
  EXPECT_TRUE(is(UnixListener::listen(sock_, careful).error(), kErrUntrusted));
  EXPECT_TRUE(stdfs::is_regular_file(sock_));
  stdfs::remove(sock_);

  make_dead_socket(sock_);
  // Checks the setup itself: the file exists and refuses, which is what marks it as stale for the
  // next listen().
  EXPECT_TRUE(is(unix_connect(sock_, Context::background()).error(), kErrRefused));
  auto live = UnixListener::listen(sock_, careful);
  ASSERT_TRUE(live) << live.error().message();
  auto second = UnixListener::listen(sock_, careful);
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), kErrSocketInUse));
  EXPECT_TRUE(unix_connect(sock_, Context::background()));  // the first one still serves
}

// After close() the file stays but nobody answers, so a client sees "refused" instead of "not
// found". The second listen() must then take over the path.
TEST_F(ListenerTest, KeepsSocketFileOnCloseWhenAskedAndListensAgain) {
  const ListenOptions keep{.keep_file_on_close = true};
  auto first = UnixListener::listen(sock_, keep);
  ASSERT_TRUE(first) << first.error().message();
  first->close();
  EXPECT_TRUE(stdfs::is_socket(sock_));
  EXPECT_TRUE(is(unix_connect(sock_, Context::background()).error(), kErrRefused));
  auto second = UnixListener::listen(sock_, keep);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(unix_connect(sock_, Context::background()));
}

TEST_F(ListenerTest, CancelEndsBlockedAccept) {
  auto listener = UnixListener::listen(sock_);
  ASSERT_TRUE(listener);
  Context ctx = Context::background().child();
  Result<UniqueFd> got;
  std::thread t([&] { got = listener->accept(ctx); });
  ctx.cancel();
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), kErrCanceled));
}

// The server takes two connections in order, answers the first and stays silent on the second, so
// one test sees both a reply and a deadline.
TEST_F(ListenerTest, ExchangeLineAnswersOrTimesOut) {
  auto listener = UnixListener::listen(sock_);
  ASSERT_TRUE(listener);
  Context serving = Context::background().child();
  // Declared after the listener and the context it uses, so it is destroyed before them if an
  // assertion leaves the test early.
  testsupport::ScopedThread server(
      [&] {
        for (bool answer : {true, false}) {
          auto conn = listener->accept(serving);
          ASSERT_TRUE(conn);
          LineReader reader(conn->get(), 64);
          auto req = reader.read_line(serving);
          ASSERT_TRUE(req);
          if (answer) {
            ASSERT_TRUE(write_line(conn->get(), "re:" + *req, serving));
          } else {
            (void)reader.read_line(serving);  // holds the line open until the client gives up
          }
        }
      },
      [&] { serving.cancel(); });
  // The long timeout keeps a slow machine from failing the case that should succeed; the short one
  // below is meant to run out.
  auto answer = exchange_line(sock_, "ping", 64, 10s, Context::background());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "re:ping");
  auto silent = exchange_line(sock_, "ping", 64, 20ms, Context::background());
  // The server's second read ends when the timed-out client closes its connection, so this join
  // does not need the cancel.
  server.join();
  ASSERT_FALSE(silent);
  EXPECT_TRUE(is(silent.error(), kErrDeadline)) << silent.error().message();
}

}  // namespace
}  // namespace quornell::base
