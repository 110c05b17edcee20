// Listening, the hello rules, filtering, routing, line limits, the send queue and the peer check.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/internal/server/fakes_test.h"

namespace quornell::server::testing {
namespace {

// Uses lstat, so a symbolic link would show up as itself and not as its target. The result holds
// the file type as well as the permission bits, so callers mask it with 07777 or test it with
// S_ISSOCK.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST_F(ServerFixture, ListenMakesPrivateSocketsAndReplacesStaleFiles) {
  // The folder must exist beforehand, so that the test covers Listen tightening 0755 to 0700 and
  // not only creating the folder.
  ASSERT_EQ(std::filesystem::create_directories(run_), true);
  ::chmod(run_.c_str(), 0755);
  // A plain file in the socket's place would make a bind fail unless Listen removes it first.
  std::ofstream(path("ime.sock")) << "left over";
  start();
  EXPECT_EQ(mode_of(run_) & 07777, 0700u);
  for (const char* name : {"ime.sock", "screen.sock"}) {
    EXPECT_TRUE(S_ISSOCK(mode_of(path(name)))) << name;
    EXPECT_EQ(mode_of(path(name)) & 07777, 0600u) << name;
  }
  // Completing a hello on both links shows that the new sockets really accept, beyond having the
  // right modes.
  auto im = ime(kIMEBase);
  auto scr = screen(kScreenBase);
}

TEST_F(ServerFixture, ListenCreatesMissingParents) {
  start();
  // Looks at the parent and not the run folder itself: folders made on the way must be private
  // too.
  EXPECT_EQ(mode_of(dir_ + "/app") & 07777, 0700u);
}

TEST_F(ServerFixture, ListenFailureIsReturned) {
  std::filesystem::create_directories(dir_ + "/app");
  // A regular file at this path cannot become a directory, so the failure comes from preparing the
  // folder, before any socket is made.
  std::ofstream(run_) << "a file where the run folder belongs";
  EXPECT_FALSE(server_.Listen(run_).has_value());
}

TEST_F(ServerFixture, HelloWithoutRequiredCapabilityCloses) {
  start();
  struct Case {
    const char* sock;
    const char* kind;
    std::vector<std::string> caps;
  };
  // The first case has ime.arm but no ime.insert, the second offers nothing, and the third lacks
  // screen.observe: optional capabilities never make up for a missing required one.
  const Case cases[] = {
      {"ime.sock", "ime", {"ime.arm", "ime.pick"}},
      {"ime.sock", "ime", {}},
      {"screen.sock", "screen", {"screen.hint", "screen.hint.drafts"}},
  };
  for (const Case& c : cases) {
    Peer peer(path(c.sock));
    peer.send(proto::encode(msg("hello", [&](proto::Msg& m) { m.caps = c.caps; })).value());
    EXPECT_TRUE(peer.wait_closed()) << c.kind;
    EXPECT_TRUE(log_.wait_for(std::string("missing_caps kind=") + c.kind)) << c.kind;
  }
  EXPECT_EQ(core_.count("SetOnline(1,0,)"), 0u);
}

TEST_F(ServerFixture, LinesBeforeHelloAreIgnoredAndASecondHelloCloses) {
  start();
  Peer peer(path("ime.sock"));
  peer.send(R"({"t":"ime.tab","epoch":1})");
  // Makes sure the early tab line has been handled. The barrier itself causes the one drop entry
  // counted below.
  barrier(peer, "ime");
  EXPECT_EQ(core_.count("OnIMETab(ime.tab)"), 0u);
  EXPECT_EQ(log_.count("drop_message kind=ime"), 1u) << "an ignored line is not logged";

  // The early line did no harm: the same connection can still complete its hello.
  peer.send(R"({"t":"hello","caps":["ime.arm","ime.insert"]})");
  EXPECT_EQ(peer.read_msg().t, "hello_ack");
  peer.send(R"({"t":"ime.tab","epoch":1})");
  ASSERT_TRUE(core_.wait_for("OnIMETab(ime.tab)"));

  // Offers valid capabilities, so the close is due to the repetition alone; the last check
  // confirms that it is not logged as missing capabilities.
  peer.send(R"({"t":"hello","caps":["ime.arm","ime.insert"]})");
  EXPECT_TRUE(peer.wait_closed());
  EXPECT_TRUE(core_.wait_for("SetOnline(0,0,)"));
  EXPECT_EQ(log_.count("missing_caps kind=ime"), 0u);
}

TEST_F(ServerFixture, LinesOutsideTheLinksListAreDropped) {
  start();
  auto im = ime(kIMEBase);
  auto scr = screen(kScreenBase);
  struct Case {
    Peer* peer;
    const char* kind;
    const char* line;
  };
  // The cases cover a type of the other link, a type that only the server sends, an empty line, an
  // object without "t", JSON that is no object, and a field of the wrong type ("reads" as text).
  const Case cases[] = {
      {im.get(), "ime", R"({"t":"screen.status","permission":"denied"})"},
      {im.get(), "ime", R"({"t":"ime.arm"})"},  // an outgoing type
      {im.get(), "ime", ""},
      {im.get(), "ime", R"({"epoch":1})"},
      {im.get(), "ime", R"(["t","ime.tab"])"},
      {scr.get(), "screen", R"({"t":"ime.tab"})"},
      {scr.get(), "screen", R"({"t":"hint.show","kind":"drafts"})"},
      {scr.get(), "screen", R"({"t":"screen.title","reads":"two"})"},
  };
  for (const Case& c : cases) {
    std::string entry = std::string("drop_message kind=") + c.kind;
    // Earlier cases on the same link log the same entry, so each round waits for one more than it
    // found.
    size_t before = log_.count(entry);
    c.peer->send(c.line);
    EXPECT_TRUE(log_.wait_for(entry, before + 1)) << c.line;
  }
  barrier(*im, "ime");
  barrier(*scr, "screen");
  // Calls starting with "Set" come from the negotiations when the clients connected; any handler
  // call would mean that a dropped line got through.
  for (const auto& call : core_.entries()) {
    EXPECT_TRUE(call.starts_with("Set")) << "nothing routed, got " << call;
  }
}

TEST_F(ServerFixture, RoutesAcceptedTypesToTheController) {
  start();
  auto scr = screen(kScreenAll);
  auto im = ime(kIMEAll);
  ASSERT_TRUE(core_.wait_for("SetOnline(1,1,)"));
  struct Case {
    bool ime;
    const char* type;
    const char* call;
  };
  // Types that share a handler are told apart by the type in the recorded call: OnPage(ime.page)
  // comes from one link and OnPage(hint.page) from the other.
  const Case cases[] = {
      {true, "ime.tab", "OnIMETab"},
      {true, "ime.page", "OnPage"},
      {true, "ime.reopen", "OnIMEReopen"},
      {true, "ime.dismiss", "OnIMEDismiss"},
      {true, "ime.dismiss_draft", "OnDismissDraft"},
      {true, "ime.generate", "OnIMEGenerate"},
      {true, "ime.inserted", "OnIMEInserted"},
      {true, "ime.presentation", "OnPresentation"},
      {true, "ime.write.ready", "DispatchIMEWriteMessage"},
      {true, "ime.write.begun", "DispatchIMEWriteMessage"},
      {true, "ime.write.applied", "DispatchIMEWriteMessage"},
      {true, "ime.write.stop", "DispatchIMEWriteMessage"},
      {false, "hint.page", "OnPage"},
      {false, "hint.dismiss_draft", "OnDismissDraft"},
      {false, "screen.title", "OnScreenTitle"},
      {false, "screen.title_failed", "OnScreenTitleFailed"},
  };
  for (const Case& c : cases) {
    (c.ime ? im : scr)->send(std::string(R"({"t":")") + c.type + R"(","epoch":4})");
    EXPECT_TRUE(core_.wait_for(std::string(c.call) + "(" + c.type + ")")) << c.type;
  }
  // Kept out of the table because the controller receives only the permission here, not the
  // message.
  scr->send(R"({"t":"screen.status","permission":"granted"})");
  EXPECT_TRUE(core_.wait_for("ScreenStatus(granted)"));
}

TEST_F(ServerFixture, ContextChangeIsThreeCallsInOrder) {
  start();
  auto im = ime(kIMEBase);
  ASSERT_TRUE(core_.wait_for("SetOnline(1,0,)"));
  struct Case {
    const char* line;
    const char* calls;
  };
  // Absent fields must stay distinct from false ones: without "empty" the controller gets none,
  // not false. A missing "ime_gen" arrives as 0, and an anchor with height 0 is passed on as
  // invalid instead of being left out.
  const Case cases[] = {
      {R"({"t":"ime.context_changed","reason":"activate","ime_gen":3,"empty":false,"anchor":{"dx":1,"dy":2,"h":3}})",
       "SetHintAnchor(valid) SetInputEmpty(false) OnIMEContext(activate,3)"},
      {R"({"t":"ime.context_changed","reason":"commit","ime_gen":4})",
       "SetHintAnchor(none) SetInputEmpty(none) OnIMEContext(commit,4)"},
      {R"({"t":"ime.context_changed","reason":"input","empty":true,"anchor":{"dx":1,"dy":2,"h":0}})",
       "SetHintAnchor(invalid) SetInputEmpty(true) OnIMEContext(input,0)"},
  };
  for (const Case& c : cases) {
    core_.clear();
    im->send(c.line);
    barrier(*im, "ime");
    // Compares the whole record, so an extra call fails as surely as a missing or misplaced one.
    EXPECT_EQ(caps_text(core_.entries()), c.calls);
  }
}

TEST_F(ServerFixture, ControllerAnswersReachTheClientsInOrder) {
  start();
  auto scr = screen(kScreenBase);
  auto im = ime(kIMEBase);
  // The handler runs while the server holds the event lock. Sending from inside it works because
  // the send path takes only the client lock, which comes later in the lock order.
  core_.on_message = [this](const proto::Msg& m) {
    server_.SendScreen(msg("screen.observe", [&](proto::Msg& o) { o.id = m.id, o.purpose = "verify"; }));
    server_.SendIME(msg("ime.arm", [&](proto::Msg& a) { a.re = m.id, a.armed = false; }));
  };
  im->send(R"({"t":"ime.reopen","id":41})");
  proto::Msg observe = scr->read_msg();
  EXPECT_EQ(observe.t, "screen.observe");
  EXPECT_EQ(observe.id, 41);
  proto::Msg arm = im->read_msg();
  EXPECT_EQ(arm.t, "ime.arm");
  EXPECT_EQ(arm.re, 41);
  EXPECT_EQ(arm.armed, std::optional<bool>(false));
}

TEST_F(ServerFixture, SendWithoutClientIsDropped) {
  start();
  server_.SendIME(msg("ime.cancel"));
  server_.SendScreen(msg("hint.hide"));
  auto im = ime(kIMEBase);
  // The reason marks this message: had the earlier cancel been kept for a later client, it would
  // be read first and carry no reason.
  server_.SendIME(msg("ime.cancel", [](proto::Msg& m) { m.reason = "after"; }));
  EXPECT_EQ(im->read_msg().reason, "after");
}

// A line with exactly `size` bytes before its line feed.
std::string line_of(size_t size, std::string_view tail = "") {
  // The head has 36 bytes and the plain end 2, so a size of 65535 is filled with 65497 pad
  // characters. The size must be no smaller than head and end together, or the unsigned
  // subtraction wraps.
  std::string head = R"({"t":"ime.dismiss","epoch":9,"pad":")";
  std::string end = "\"}" + std::string(tail);
  return head + std::string(size - head.size() - end.size(), 'x') + end;
}

TEST_F(ServerFixture, LineLimits) {
  start();
  auto im = ime(kIMEBase);
  // Exactly the limit, because send() adds the line feed and that is not counted.
  im->send(line_of(65535));
  EXPECT_TRUE(core_.wait_for("OnIMEDismiss(ime.dismiss)", 1));
  // 65534 bytes plus the carriage return make 65535, so the line just fits.
  im->send_raw(line_of(65534) + "\r\n");  // the carriage return counts and is dropped
  EXPECT_TRUE(core_.wait_for("OnIMEDismiss(ime.dismiss)", 2));
  // One byte over the limit, and enough to end the connection without waiting for a line feed.
  im->send_raw(line_of(65536));  // no line feed within the limit
  EXPECT_TRUE(im->wait_closed());
  EXPECT_TRUE(core_.wait_for("SetOnline(0,0,)"));
}

TEST_F(ServerFixture, ClientThatStopsReadingIsClosedWithoutStallingTheOtherLink) {
  start();
  auto scr = screen(kScreenBase);
  auto im = ime(kIMEBase);  // never reads again
  ASSERT_TRUE(core_.wait_for("SetOnline(1,1,)"));
  proto::Msg big = msg("ime.insert", [](proto::Msg& m) { m.text = std::string(32 * 1024, 'w'); });
  // Twenty lines stay below the queue's 64, so the client must still be connected afterwards,
  // however little the socket takes.
  for (int i = 0; i < 20; ++i) server_.SendIME(big);
  server_.SendScreen(msg("hint.hide", [](proto::Msg& m) { m.epoch = 2; }));
  EXPECT_EQ(scr->read_msg().t, "hint.hide");
  EXPECT_EQ(core_.count("SetOnline(0,1,)"), 0u) << "the stuck client is still connected";

  int sent = 20;
  // How much the socket buffers hold varies, so the loop sends until the server drops the client;
  // the upper bound only keeps a failing test from running forever.
  for (; sent < 100000 && core_.count("SetOnline(0,1,)") == 0; ++sent) server_.SendIME(big);
  ASSERT_TRUE(core_.wait_for("SetOnline(0,1,)"));
  // The client may not be closed before a full queue's worth of lines has been sent.
  EXPECT_GE(sent, static_cast<int>(Client::kQueueLines));
  EXPECT_TRUE(im->wait_closed());
  server_.SendScreen(msg("hint.hide", [](proto::Msg& m) { m.epoch = 3; }));
  EXPECT_EQ(scr->read_msg().epoch, 3u);
}

// Lines sent from several threads at once, some too big for the socket to take at once, arrive whole and
// each thread's in the order it sent them, whether the sending thread or the writer task wrote them.
TEST_F(ServerFixture, LinesFromSeveralThreadsArriveWholeAndInOrder) {
  start();
  auto im = ime(kIMEBase);
  // Twice 24 is 48, below the limit of 64, so a slow reader cannot get the client closed during
  // the test.
  constexpr int kEach = 24;  // both together stay below the queue's limit
  // The epoch carries both sender and position: the small lines use 1000 to 1023, the large ones
  // 2000 to 2023.
  auto sender = [&](uint64_t base, size_t size) {
    for (int i = 0; i < kEach; ++i) {
      server_.SendIME(msg("ime.insert", [&](proto::Msg& m) {
        m.epoch = base + uint64_t(i);
        m.text = std::string(size, 'x');
      }));
    }
  };
  std::thread small(sender, 1000, 8);
  std::thread large(sender, 2000, 48 * 1024);
  // Holds the epoch expected next from each sender. The two streams may interleave freely, but
  // each must count up without a gap.
  std::map<uint64_t, uint64_t> next = {{1000, 1000}, {2000, 2000}};
  for (int got = 0; got < 2 * kEach; ++got) {
    proto::Msg m = im->read_msg();
    ASSERT_EQ(m.t, "ime.insert");
    const uint64_t base = m.epoch >= 2000 ? 2000 : 1000;
    EXPECT_EQ(m.epoch, next[base]++);
    // A line cut short or mixed with another would show up as a wrong length, if it could be
    // parsed at all.
    EXPECT_EQ(m.text.size(), base == 2000 ? 48u * 1024 : 8u);
  }
  small.join();
  large.join();
}

// Lines that arrive together are answered together: every answer arrives, in order, the last one without
// any further line from the peer; and a line that ends the connection still lets the answers to the lines
// before it out.
TEST_F(ServerFixture, AnswersToLinesThatArriveTogetherAllGoOutInOrder) {
  start();
  auto im = ime(kIMEBase);
  core_.on_message = [this](const proto::Msg& m) {
    server_.SendIME(msg("ime.arm", [&](proto::Msg& a) { a.re = m.id; }));
    // Every third id gets a second answer, so lines and answers do not pair off one to one. The 40
    // ids give 40 + 13 = 53 answers, still below the queue's 64.
    if (m.id % 3 == 0) server_.SendIME(msg("ime.cancel", [&](proto::Msg& a) { a.re = m.id; }));
  };
  std::string lines;
  for (int id = 1; id <= 40; ++id) lines += R"({"t":"ime.reopen","id":)" + std::to_string(id) + "}\n";
  // One write for all forty lines, so that the server can find many of them in hand at once.
  im->send_raw(lines);
  for (int id = 1; id <= 40; ++id) {
    proto::Msg arm = im->read_msg();
    EXPECT_EQ(arm.t, "ime.arm");
    EXPECT_EQ(arm.re, id);
    if (id % 3 == 0) { EXPECT_EQ(im->read_msg().t, "ime.cancel") << id; }
  }

  // Id 41 gets one answer and 42, divisible by 3, gets two. The repeated hello then ends the
  // connection, and all three answers must still come out before the close.
  im->send_raw(R"({"t":"ime.reopen","id":41})" "\n" R"({"t":"ime.reopen","id":42})" "\n"
               R"({"t":"hello","caps":["ime.arm","ime.insert"]})" "\n");
  EXPECT_EQ(im->read_msg().re, 41);
  EXPECT_EQ(im->read_msg().re, 42);
  EXPECT_EQ(im->read_msg().re, 42) << "the second answer to 42";
  EXPECT_TRUE(im->wait_closed());
}

// A title match may take a while: an answer held for the lines in hand goes out before it starts.
TEST_F(ServerFixture, AnswerIsNotHeldBehindATitleMatch) {
  start();
  auto scr = screen(kScreenBase);
  std::mutex mu;
  std::condition_variable cv;
  bool answer_read = false;
  core_.on_message = [&](const proto::Msg& m) {
    if (m.t == "hint.page") server_.SendScreen(msg("hint.hide", [&](proto::Msg& h) { h.epoch = m.epoch; }));
    if (m.t != "screen.title") return;
    std::unique_lock lock(mu);
    // Blocks the handler until the test has read the first answer. The time limit lets a server
    // that holds the answer back fail the test instead of hanging it.
    cv.wait_for(lock, kPatience, [&] { return answer_read; });
  };
  // All three lines go in one write, so the title can already be in hand when the first page is
  // answered.
  scr->send_raw(R"({"t":"hint.page","epoch":1})" "\n" R"({"t":"screen.title","title":"x"})" "\n"
                R"({"t":"hint.page","epoch":2})" "\n");
  proto::Msg first = scr->read_msg();  // while the title match waits for it
  {
    // Set under the mutex, so the waiting handler cannot miss the change between its check and its
    // sleep.
    std::lock_guard lock(mu);
    answer_read = true;
  }
  cv.notify_all();
  EXPECT_EQ(first.t, "hint.hide");
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_EQ(scr->read_msg().epoch, 2u);
}

TEST_F(ServerFixture, PeerOfAnotherUserIsRejected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  start();
  // Let the other user reach the socket; the server must still refuse it.
  for (const std::string& d : {dir_, dir_ + "/app", run_}) ::chmod(d.c_str(), 0711);
  ::chmod(path("ime.sock").c_str(), 0666);
  // Built before the fork, so the child need not allocate: in a process with several threads,
  // another one may have held the allocator's lock at that moment.
  const std::string sock = path("ime.sock");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);
    // The raw calls change only this thread, whereas the library's wrappers try to involve all
    // threads, which do not exist in the child. The group goes first, because after giving up root
    // the process may no longer change it.
    if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves the last byte alone; the structure was zeroed, so the path stays terminated.
    sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char hello[] = "{\"t\":\"hello\",\"caps\":[\"ime.arm\",\"ime.insert\"]}\n";
    (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);  // the server closes without an answer
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // False if the child's alarm killed it, which means it was left waiting. Otherwise the exit code
  // names the step that failed: 3 for the identity, 4 for the connect, 5 for an unexpected answer.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(log_.wait_for("reject_peer kind=ime"));
  EXPECT_EQ(core_.count("SetOnline(1,0,)"), 0u);
}

TEST_F(ServerFixture, CloseEndsEveryConnection) {
  start();
  auto im = ime(kIMEBase);
  // Covers a connection that has not completed a hello: Close() must end it as well, or joining
  // its tasks would wait for a silent peer.
  Peer waiting(path("screen.sock"));  // connected, never says hello
  server_.Close();
  EXPECT_TRUE(im->wait_closed());
  EXPECT_TRUE(waiting.wait_closed());
  // The controller must still be told that the input method is gone, even when the server itself
  // ends the link.
  EXPECT_TRUE(core_.wait_for("SetOnline(0,0,)"));
}

}  // namespace
}  // namespace quornell::server::testing
