// Core behind the real socket server, with plain line clients on ime.sock and screen.sock.
#include "assistant/internal/server/server.h"
#include "shared/base/linesock.h"
#include "shared/testsupport/temp_dir.h"
#include "assistant/internal/core/doubles_test.h"

namespace quornell::core::testing {
namespace {

using namespace std::chrono_literals;

// One client of a link: sends lines, reads messages with a bounded wait.
class LinkPeer {
 public:
  // A failed connect is recorded but does not stop the test, as a constructor cannot use ASSERT.
  // The reader is built even then, so next() never meets a null pointer.
  explicit LinkPeer(const std::string& path) {
    auto fd = base::unix_connect(path, base::Context::background().with_timeout(kPatience));
    EXPECT_TRUE(fd.has_value());
    if (fd) fd_ = std::move(*fd);
    reader_ = std::make_unique<base::LineReader>(fd_.get(), 1 << 20);
  }
  // ASSERT returns only from this method; the test goes on after a failed send.
  void send(const proto::Msg& m) {
    auto line = proto::encode(m);
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(base::write_line(fd_.get(), *line, base::Context::background().with_timeout(kPatience)).has_value());
  }
  proto::Msg next() {
    auto line = reader_->read_line(base::Context::background().with_timeout(kPatience));
    if (!line) {
      ADD_FAILURE() << "no message: " << line.error().message();
      // The empty type of this message marks a failed read, and next(t) stops on it.
      return {};
    }
    auto m = proto::decode(*line);
    EXPECT_TRUE(m.has_value()) << *line;
    return m.value_or(proto::Msg{});
  }
  // The next message of type `t`, skipping others.
  proto::Msg next(std::string_view t) {
    for (;;) {
      proto::Msg m = next();
      // May return a message of empty type after a failure, so callers still check what they got.
      // kPatience applies to each message read, not to the whole search.
      if (m.t == t || m.t.empty()) return m;
    }
  }

 private:
  base::UniqueFd fd_;
  std::unique_ptr<base::LineReader> reader_;
};

const std::vector<std::string> kIMECaps = {"ime.arm", "ime.insert", "ime.pick", "ime.generate"};
const std::vector<std::string> kScreenCaps = {"screen.observe",      "screen.hint",        "screen.hint.advice",
                                              "screen.hint.drafts",  "screen.hint.progress", "screen.hint.result"};

// Replaces the base SetUp without calling it, so make() does not run: messages go to the sockets
// and not to ime_ or screen_, and the engine callbacks, MatchCandidates and the consume and
// dismiss functions are not set.
class LinksTest : public CoreTest {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    Options o;
    o.matcher.Match = [this](std::string_view t) { return matcher_.Match(t); };
    o.drafts.List = [this](const std::string& c) { return drafts_.List(c); };
    o.log = log_.fn();
    o.clock = &clock_;  // nothing here waits on a timer
    o.send_ime = [this](const proto::Msg& m) { server_.SendIME(m); };
    o.send_screen = [this](const proto::Msg& m) { server_.SendScreen(m); };
    core_ = std::make_unique<Core>(std::move(o));
    core_->SetCoverage(&coverage_);
    // The server gets its Core before it listens, so the first client already finds one.
    server_.SetCore(core_.get());
    server_.SetAssistantAccess(true);
    ASSERT_TRUE(server_.Listen(dir_.file("run")).has_value());
    server_.Serve(ctx_);
  }
  void TearDown() override {
    // Closing comes first, while Core is still there for the server to call. Core then goes before
    // server_, which its senders use; left to the destructors, server_ would go first, being a
    // member of the derived class.
    server_.Close();
    core_.reset();
  }
  std::unique_ptr<LinkPeer> hello(const char* sock, const std::vector<std::string>& caps, std::string permission = "") {
    auto p = std::make_unique<LinkPeer>(dir_.file("run") + "/" + sock);
    proto::Msg h;
    h.t = "hello";
    h.caps = caps;
    h.permission = std::move(permission);
    p->send(h);
    // Waiting for the acknowledgement makes sure that the server has handled this hello before the
    // test goes on. Messages that arrive ahead of it are dropped.
    EXPECT_EQ(p->next("hello_ack").t, "hello_ack");
    return p;
  }
  proto::Msg context_changed(uint64_t gen) {
    proto::Msg m;
    m.t = "ime.context_changed";
    m.reason = "activate";
    m.ime_gen = gen;
    m.empty = true;
    m.anchor = proto::Anchor{300, 40, 18};
    return m;
  }

  testsupport::TempDir dir_{"core-links-"};
  base::Context ctx_ = base::Context::background().child();
  server::Server server_{servicelog::discard_log()};
};

// One draft lives 30 minutes and the other 2 hours, so the test can tell that the armed list
// expires with the earliest draft, not with the newest or the last.
TEST_F(LinksTest, ChatSwitchOffersTheDraftsOverBothLinks) {
  const auto early = drafts_.add("c1", "first", 30min);
  drafts_.add("c1", "second", 2h);
  matcher_.set("Alice", "c1");
  auto screen = hello("screen.sock", kScreenCaps, "granted");
  auto ime = hello("ime.sock", kIMECaps);

  ime->send(context_changed(1));
  proto::Msg hide = screen->next();
  proto::Msg observe = screen->next();
  // Keeps the last message before the observe request in `hide`, whatever came earlier while the
  // clients connected. An empty type ends the loop after a failed read.
  while (observe.t != "screen.observe" && !observe.t.empty()) {
    hide = observe;
    observe = screen->next();
  }
  EXPECT_EQ(hide.t, "hint.hide");
  EXPECT_EQ(observe.purpose, "switch");
  EXPECT_EQ(observe.debounce_ms, 350);
  EXPECT_EQ(observe.epoch, hide.epoch);
  // Arms from earlier epochs may still be queued from connecting; the loop below skips them.
  proto::Msg disarm = ime->next("ime.arm");
  while (disarm.epoch < observe.epoch) disarm = ime->next("ime.arm");
  EXPECT_EQ(disarm.armed, std::optional<bool>(false));

  proto::Msg t;
  t.t = "screen.title";
  // The read answers the observe request by repeating its epoch.
  t.epoch = observe.epoch;
  t.purpose = "switch";
  t.title = "Alice";
  t.stable = true;
  t.reads = 2;
  t.window = proto::Window{"main"};
  screen->send(t);
  const proto::Msg shown = screen->next("hint.show");
  EXPECT_EQ(shown.kind, "drafts");
  EXPECT_EQ(shown.page, 1);
  EXPECT_EQ(shown.draft_items.size(), 2u);
  const proto::Msg arm = ime->next("ime.arm");
  EXPECT_EQ(arm.armed, std::optional<bool>(true));
  EXPECT_EQ(arm.ime_gen, 1u);
  EXPECT_EQ(arm.expires_at, early.Expires.unix_ms());
  EXPECT_EQ(arm.count, std::optional<int64_t>(2));
  EXPECT_EQ(arm.tab, std::optional<bool>(true));
}

// Serves the verify read as well, through `purpose`; the epoch must come from the observe request
// being answered.
proto::Msg switch_title(uint64_t epoch, std::string purpose, std::string title) {
  proto::Msg t;
  t.t = "screen.title";
  t.epoch = epoch;
  t.purpose = std::move(purpose);
  t.title = std::move(title);
  t.stable = true;
  t.reads = 2;
  t.window = proto::Window{"main"};
  return t;
}

// Follows one insertion: Tab leads to a second title read, only its match releases the text, and
// the client's report takes down hint and arm.
TEST_F(LinksTest, TheInsertSequenceRunsOverBothLinks) {
  drafts_.add("c1", "好的，明天见");
  matcher_.set("Alice", "c1");
  auto screen = hello("screen.sock", kScreenCaps, "granted");
  auto ime = hello("ime.sock", kIMECaps);
  ime->send(context_changed(1));
  proto::Msg observe = screen->next("screen.observe");
  screen->send(switch_title(observe.epoch, "switch", "Alice"));
  screen->next("hint.show");
  // Skips the disarming messages sent before the list was offered.
  proto::Msg arm = ime->next("ime.arm");
  while (arm.armed != std::optional<bool>(true)) arm = ime->next("ime.arm");

  proto::Msg tab;
  tab.t = "ime.tab";
  tab.epoch = arm.epoch;
  tab.caret = proto::Caret{true, true, true};
  ime->send(tab);
  const proto::Msg verify = screen->next("screen.observe");
  EXPECT_EQ(verify.purpose, "verify");
  // Tab starts no new epoch: the verify request keeps that of the armed list.
  EXPECT_EQ(verify.epoch, arm.epoch);
  screen->send(switch_title(verify.epoch, "verify", "Alice"));
  const proto::Msg insert = ime->next("ime.insert");
  EXPECT_EQ(insert.text, "好的，明天见");
  EXPECT_EQ(insert.token, "1");
  EXPECT_EQ(insert.ime_gen, 1u);

  proto::Msg done;
  done.t = "ime.inserted";
  // The report names the insertion by the token that came with it.
  done.token = insert.token;
  done.ok = true;
  ime->send(done);
  const proto::Msg hide = screen->next("hint.hide");
  EXPECT_EQ(hide.epoch, insert.epoch);
  const proto::Msg disarm = ime->next("ime.arm");
  EXPECT_EQ(disarm.armed, std::optional<bool>(false));
}

// The request carries the current generation, 4, but a box with text in it.
TEST_F(LinksTest, ARefusedManualRequestIsAnsweredAtOnce) {
  auto screen = hello("screen.sock", kScreenCaps, "granted");
  auto ime = hello("ime.sock", kIMECaps);
  ime->send(context_changed(4));
  // Seeing this request shows that Core has taken in the new context before the manual request
  // goes out.
  screen->next("screen.observe");
  proto::Msg gen;
  gen.t = "ime.generate";
  gen.id = 9;
  gen.ime_gen = 4;
  gen.caret = proto::Caret{true, true, true};
  gen.empty = false;  // the box is not empty
  ime->send(gen);
  const proto::Msg ack = ime->next("ime.generate_ack");
  // The answer repeats the request's id and generation, so the client can tell which request was
  // refused.
  EXPECT_EQ(ack.re, 9);
  EXPECT_EQ(ack.ok, std::optional<bool>(false));
  EXPECT_EQ(ack.ime_gen, 4u);
}

// No title is sent here: the context change alone must bring the notice. The snapshot must also
// hold the permission given in the screen client's hello.
TEST_F(LinksTest, DeniedPermissionShowsTheNotice) {
  auto screen = hello("screen.sock", kScreenCaps, "denied");
  auto ime = hello("ime.sock", kIMECaps);
  ime->send(context_changed(1));
  const proto::Msg notice = screen->next("hint.show");
  EXPECT_EQ(notice.kind, "notice");
  EXPECT_EQ(notice.text, kTextNoPermission);
  EXPECT_EQ(core_->ConnectionSnapshot().screen_permission, "denied");
}

}  // namespace
}  // namespace quornell::core::testing
