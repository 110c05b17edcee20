// Auto-write over the real history store: the coordinator, the controller's write session and the
// live-write opener, with a recording input method and a fake clock.
#include "assistant/internal/service/live_write.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "assistant/internal/history/owner.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/server/fakes_test.h"
#include "assistant/internal/server/server.h"
#include "assistant/internal/service/adapters.h"
#include "assistant/internal/service/history_adapters.h"
#include "assistant/internal/service/wiring_test_util.h"
#include "shared/base/clock.h"

namespace quornell::service {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const base::Context kCtx = base::Context::background();

// Records the messages Core sends to the input method, in order and without ever removing one.
// Core may send from another thread than the one that reads, so each access takes the lock, and
// of() returns copies that stay valid while more messages arrive.
class Ime {
 public:
  void add(const proto::Msg& m) {
    std::lock_guard lock(mu_);
    msgs_.push_back(m);
    cv_.notify_all();
  }
  std::vector<proto::Msg> of(std::string_view t) {
    std::lock_guard lock(mu_);
    std::vector<proto::Msg> out;
    for (const auto& m : msgs_) {
      if (m.t == t) out.push_back(m);
    }
    return out;
  }
  // Blocks until the n-th message of type t since the start of the recording is there; a second
  // append is asked for with n = 2, even if the first was read before. The count starts again at
  // each wake-up. The 20 s are real time, not the fake clock's, and when they run out a default
  // Msg is returned.
  proto::Msg wait_for(std::string_view t, size_t n = 1) {
    std::unique_lock lock(mu_);
    proto::Msg found;
    cv_.wait_for(lock, 20s, [&] {
      size_t seen = 0;
      for (const auto& m : msgs_) {
        if (m.t == t && ++seen == n) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<proto::Msg> msgs_;
};

// One call of Core's insertion callback. The attempt and state arrive as views, so they are copied
// into strings.
struct Insertion {
  std::string history, candidate, attempt, state;
};

// Joins Core, the coordinator and a real history store on disk, while the test itself plays the
// input method: Core's messages end up in ime, and answer() hands the replies straight to Core
// without a socket. The clock moves only when a test advances it, so timeouts can be checked to
// the millisecond.
struct AutoWrite : ::testing::Test {
  TempDir dir;
  base::FakeClock clock{wall_now()};
  Ime ime;
  std::mutex ins_mu;
  std::vector<Insertion> insertions;
  std::unique_ptr<history::Store> store;
  std::unique_ptr<HistoryWriteLedger> ledger;
  std::unique_ptr<core::Core> core;
  std::unique_ptr<core::AutoWriteCoordinator> coord;

  void SetUp() override {
    // Core does not exist yet, so this opens just the store and the ledger. The coordinator needs
    // Core as well and is built further down.
    open();
    core::Options o;
    o.clock = &clock;
    o.send_ime = [this](const proto::Msg& m) { ime.add(m); };
    o.send_screen = [](const proto::Msg&) {};
    core = std::make_unique<core::Core>(std::move(o));
    core->SetOnInsertion([this](const drafts::Draft& d, std::string_view attempt, std::string_view state) {
      std::lock_guard lock(ins_mu);
      insertions.push_back({d.HistoryID, d.CandidateID, std::string(attempt), std::string(state)});
    });
    // No server runs in this fixture, so the test tells Core directly what connected clients would
    // otherwise bring about.
    core->SetOnline(true, true, "granted");
    core->SetIMEWriteStream(true);
    coord = std::make_unique<core::AutoWriteCoordinator>(*core, ledger.get(), nullptr, &clock);
    core->SetAutoWrite(coord.get(), [] { return std::string("root"); });
  }
  void TearDown() override {
    // Core has to let go of the coordinator's raw pointer before it is taken down.
    core->SetAutoWrite(nullptr, {});
    core.reset();
  }
  // Opens the store in the fixture's directory. A second call closes it and opens the same files
  // again, which lets a test check what was kept on disk. Users go before what they use: Core
  // drops the coordinator, then the coordinator, the ledger and the store are destroyed in turn.
  // If Core exists, a new coordinator is built over the new ledger and attached.
  void open() {
    if (core) core->SetAutoWrite(nullptr, {});
    coord.reset();
    ledger.reset();
    store.reset();
    auto opened = history::Store::open(dir.file("generation-history"), history::Store::Options{});
    ASSERT_TRUE(opened.error.empty()) << opened.error.message();
    ledger.reset();
    store = std::move(opened.store);
    ledger = std::make_unique<HistoryWriteLedger>(*store);
    if (core) {
      coord = std::make_unique<core::AutoWriteCoordinator>(*core, ledger.get(), nullptr, &clock);
      core->SetAutoWrite(coord.get(), [] { return std::string("root"); });
    }
  }
  // Asks whether a write to c1 would be held back because of its candidate or its text digest; an
  // argument left empty leaves the question to the other one. A ledger error fails the test and
  // then reads as false.
  bool suppressed(std::string_view candidate, std::string_view digest = "") {
    auto r = ledger->IsAutoWriteSuppressed(kCtx, "root", "c1", candidate, digest);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(false);
  }
  static drafts::Draft draft(std::string candidate, std::string text) {
    drafts::Draft d;
    d.ConversationID = "c1";
    d.Kind = "draft";
    d.Text = std::move(text);
    d.CandidateID = std::move(candidate);
    return d;
  }
  // Requests a playback the way Core's caller would. The digest covers scope, conversation and
  // text but not the candidate, so a known text is recognised under a new candidate too.
  base::Result<bool> playback(const drafts::Draft& d) {
    return coord->RequestAutoWrite(kCtx, "root", "c1", core::auto_write_digest("root", "c1", d.Text), "playback", d);
  }
  // An answer that lets a write begin: ok, an empty field, nothing being composed and a context
  // id. The refusal test spoils one of these at a time.
  static proto::Msg ready(std::string attempt, bool composing = false) {
    proto::Msg m;
    m.t = "ime.write.ready";
    m.attempt_id = std::move(attempt);
    m.ok = true;
    m.empty = true;
    m.composing = composing;
    m.context_id = "ctx-1";
    m.edit_revision = 3;
    return m;
  }
  void answer(const proto::Msg& m) { core->DispatchIMEWriteMessage(m); }
  // Echoes both ids of the begin, since the reply has to name the write and the grant it answers.
  void begun(const proto::Msg& begin, bool ok) {
    proto::Msg m;
    m.t = "ime.write.begun";
    m.write_id = begin.write_id;
    m.grant_id = begin.grant_id;
    m.ok = ok;
    answer(m);
  }
  // The total is the count of UTF-16 units applied since the write began, not the length of this
  // piece: after "Hel" and "lo" it is 3 and then 5.
  void applied(const proto::Msg& append, int64_t total) {
    proto::Msg m;
    m.t = "ime.write.applied";
    m.write_id = append.write_id;
    m.seq = append.seq;
    m.applied_utf16 = total;
    answer(m);
  }
};

// A whole playback: prepare, ready, begin, begun, append, applied, finish; a second request while the
// first is pending starts nothing; the written draft is adopted, the hint hides, and the same candidate
// or text stays suppressed after the store is reopened.
TEST_F(AutoWrite, PlaybackRunsToTheEndAndStaysSuppressedAcrossReopening) {
  // Two characters of one UTF-16 unit each and an emoji that takes a surrogate pair make 4 units,
  // though the string has 10 bytes. This is the 4 acknowledged and expected below.
  drafts::Draft d = draft("h-7:1", "你好\xF0\x9F\x98\x80");
  auto started = playback(d);
  ASSERT_TRUE(started.has_value() && *started);
  EXPECT_FALSE(*playback(draft("other", "x")));  // pending
  const auto prep = ime.of("ime.write.prepare");
  ASSERT_EQ(prep.size(), 1u);
  EXPECT_TRUE(prep[0].attempt_id.starts_with("att-"));
  EXPECT_EQ(prep[0].attempt_id.size(), 4u + 24u);

  answer(ready(prep[0].attempt_id));
  const proto::Msg begin = ime.wait_for("ime.write.begin");
  EXPECT_TRUE(begin.write_id.starts_with("w-"));
  EXPECT_TRUE(begin.grant_id.starts_with("g-"));
  EXPECT_EQ(begin.context_id, "ctx-1");
  EXPECT_EQ(begin.draft_id, "h-7:1");
  EXPECT_EQ(begin.mode, "playback");
  // The test never advances the clock, so now() still gives the time at which the begin was built.
  EXPECT_EQ(begin.expires_at, clock.now().unix_ms() + 86'400'000);  // expiry 0: 24 h
  EXPECT_TRUE(suppressed("h-7:1"));                                   // reserved

  begun(begin, true);
  const proto::Msg append = ime.wait_for("ime.write.append");
  EXPECT_EQ(append.text, d.Text);
  applied(append, 4);
  const proto::Msg fin = ime.wait_for("ime.write.finish");
  EXPECT_EQ(fin.applied_utf16, 4);
  EXPECT_EQ(fin.source_final, "complete");
  EXPECT_EQ(core->StateName(), "dismissed");
  EXPECT_EQ(core->ActiveStreamWrite(), nullptr);
  {
    std::lock_guard lock(ins_mu);
    ASSERT_EQ(insertions.size(), 2u);
    // The draft was made without a HistoryID; "h-7" is the part of its candidate "h-7:1" before
    // the colon.
    EXPECT_EQ(insertions[0].history, "h-7");
    // The insertion is reported under the write id of the begin, not under the "att-" id of the
    // prepare.
    EXPECT_EQ(insertions[0].attempt, begin.write_id);
    EXPECT_EQ(insertions[0].state, "pending");
    EXPECT_EQ(insertions[1].state, "accepted");
  }

  // From here on a new coordinator with no memory of the write answers from what the store kept on
  // disk.
  open();
  EXPECT_TRUE(suppressed("h-7:1"));
  EXPECT_TRUE(suppressed("", core::auto_write_digest("root", "c1", d.Text)));
  // First a known candidate with new text, then a new candidate with known text: one match is
  // enough to refuse. The prepare count stays at 1, so the refusal comes before anything is sent.
  EXPECT_FALSE(*playback(draft("h-7:1", "another text")));
  EXPECT_FALSE(*playback(draft("new", d.Text)));
  EXPECT_EQ(ime.of("ime.write.prepare").size(), 1u);
}

// Ready answers that do not accept a write start nothing and leave no row.
TEST_F(AutoWrite, ReadyAnswersThatRefuseStartNothing) {
  // Each edit breaks one condition of an answer that would otherwise be accepted, so a failure
  // points at that condition.
  struct Case {
    const char* name;
    std::function<void(proto::Msg&)> edit;
  };
  const std::vector<Case> cases = {
      {"composing", [](proto::Msg& m) { m.composing = true; }},
      {"not ok", [](proto::Msg& m) { m.ok = false; }},
      {"not empty", [](proto::Msg& m) { m.empty = false; }},
      {"no context", [](proto::Msg& m) { m.context_id.clear(); }},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    // All cases share one candidate and text. A playback can therefore start only if the refused
    // one before it left neither a pending attempt nor a row behind.
    ASSERT_TRUE(*playback(draft("cand", "text"))) << c.name;
    const auto prep = ime.of("ime.write.prepare");
    // The recording keeps the prepares of earlier cases, so the count grows by one per case and
    // the last one belongs to this case.
    ASSERT_EQ(prep.size(), ++n) << c.name;
    proto::Msg m = ready(prep.back().attempt_id);
    c.edit(m);
    answer(m);
    EXPECT_TRUE(ime.of("ime.write.begin").empty()) << c.name;
    EXPECT_FALSE(suppressed("cand")) << c.name;
  }
}

// Compares two ways a write can end before any text. When the input method refuses the begin,
// nothing was written, so the row goes and the candidate is free again. When the context changes
// while the begin is still unanswered, the outcome is not confirmed, so the row stays and the
// candidate remains blocked.
TEST_F(AutoWrite, ARefusedBeginLeavesNoRowAndAnInvalidationBeforeTextLeavesUnknown) {
  ASSERT_TRUE(*playback(draft("refused", "text")));
  answer(ready(ime.of("ime.write.prepare").back().attempt_id));
  begun(ime.wait_for("ime.write.begin"), false);
  EXPECT_FALSE(suppressed("refused"));
  EXPECT_EQ(core->ActiveStreamWrite(), nullptr);

  ASSERT_TRUE(*playback(draft("lost", "text")));
  answer(ready(ime.of("ime.write.prepare").back().attempt_id));
  // The begin of the refused write is still in the recording, so this one is the second.
  const proto::Msg begin = ime.wait_for("ime.write.begin", 2);
  core->OnIMEContext("switch", 2);  // the context changed before any text arrived
  EXPECT_EQ(core->ActiveStreamWrite(), nullptr);
  // Releasing only deletes a row still "reserved": the row is "unknown" and keeps suppressing.
  ASSERT_TRUE(ledger->ReleaseConfirmedUnwritten(kCtx, "root", "c1", begin.write_id));
  EXPECT_TRUE(suppressed("lost"));
  EXPECT_TRUE(ime.of("ime.write.stop").empty());  // nothing is sent for a local stop
}

TEST_F(AutoWrite, ALiveRequestWithoutAnAnswerGivesUpAfterHalfASecond) {
  // The empty answer also exercises the fallback to the scope "default".
  LiveWriteOpenerAdapter opener(*coord, [] { return std::string(); });
  // The call blocks until an answer or the timeout comes, so it runs on a second thread while this
  // one moves the clock.
  auto fut = std::async(std::launch::async, [&] { return opener.OpenLiveWrite(kCtx, "c1", "cand", 0); });
  // Waits until the opener has its timer on the clock. Time advanced before that would not count
  // towards the timeout, and the 499 ms and 1 ms below would not be enough to end the call.
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(499ms);
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  clock.advance(1ms);
  auto got = fut.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, nullptr);
  // The attempt is gone: a late ready starts nothing, and a new request may go out.
  answer(ready(ime.of("ime.write.prepare").back().attempt_id));
  EXPECT_TRUE(ime.of("ime.write.begin").empty());
  EXPECT_TRUE(*playback(draft("next", "text")));
}

// A live write: the ready answer hands a session to the opener; pieces stream; the finish waits for the
// last acknowledgement; the final digest suppresses the text; the hint hides. Its attempt is left to the
// run that streamed it, so the coordinator reports none, even for a record's own candidate.
TEST_F(AutoWrite, ALiveWriteStreamsAndFinishesAfterTheLastAcknowledgement) {
  LiveWriteOpenerAdapter opener(*coord, [] { return std::string("root"); });
  auto fut = std::async(std::launch::async, [&] { return opener.OpenLiveWrite(kCtx, "c1", "h-9:1", 0); });
  const proto::Msg prep = ime.wait_for("ime.write.prepare");
  answer(ready(prep.attempt_id));
  auto got = fut.get();
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  auto& live = **got;
  const proto::Msg begin = ime.wait_for("ime.write.begin");
  EXPECT_EQ(begin.mode, "live");
  // Text may be queued before the begin is answered. It is held back and goes out as the first
  // append once the begun arrives.
  live.EnqueueText("Hel");
  begun(begin, true);
  const proto::Msg first = ime.wait_for("ime.write.append");
  // Queued while the first append is still unacknowledged, so it becomes an append of its own. Its
  // offset is 3, the number of units the input method has confirmed by then.
  live.EnqueueText("lo");
  applied(first, 3);
  const proto::Msg second = ime.wait_for("ime.write.append", 2);
  EXPECT_EQ(second.offset_utf16, 3);
  // Finish takes the whole text, not the last piece. Two of the five units are still
  // unacknowledged here, so the finish message has to wait.
  ASSERT_TRUE(live.Finish(kCtx, "Hello", true));
  EXPECT_TRUE(ime.of("ime.write.finish").empty());
  applied(second, 5);
  EXPECT_EQ(ime.wait_for("ime.write.finish").applied_utf16, 5);
  EXPECT_EQ(core->StateName(), "dismissed");
  EXPECT_TRUE(suppressed("", core::auto_write_digest("root", "c1", "Hello")));
  std::lock_guard lock(ins_mu);
  EXPECT_TRUE(insertions.empty());
}

// The begin is never answered and no text is queued, so the abort can state 0 applied units and
// the reservation is dropped. A context change at the same point, as tested above, sends no stop
// and keeps the row.
TEST_F(AutoWrite, AnAbortBeforeAnyTextReleasesTheRowAndTellsTheInputMethod) {
  LiveWriteOpenerAdapter opener(*coord, [] { return std::string("root"); });
  auto fut = std::async(std::launch::async, [&] { return opener.OpenLiveWrite(kCtx, "c1", "gone", 0); });
  answer(ready(ime.wait_for("ime.write.prepare").attempt_id));
  auto got = fut.get();
  ASSERT_TRUE(got.has_value() && *got);
  EXPECT_TRUE(suppressed("gone"));
  ASSERT_TRUE((*got)->Abort(kCtx, "no_output"));
  const proto::Msg stop = ime.wait_for("ime.write.stop");
  EXPECT_EQ(stop.reason, "no_output");
  EXPECT_EQ(stop.applied_utf16, 0);
  EXPECT_FALSE(suppressed("gone"));
  EXPECT_EQ(core->ActiveStreamWrite(), nullptr);
}

// Live writes, context changes and acknowledgements from several threads: no race, no deadlock.
TEST_F(AutoWrite, StressLiveWritesContextChangesAndAcks) {
  // There are no expectations in this test: it passes when every call returns and all threads can
  // be joined. The main thread opens and ends writes while the others play the input method,
  // switch contexts and move the clock.
  LiveWriteOpenerAdapter opener(*coord, [] { return std::string("root"); });
  std::atomic<bool> stop{false};
  // Plays the input method. Each prepare is answered once, tracked by seen, but every pass answers
  // all recorded begins and appends again, so Core also gets late and repeated replies to writes
  // that are over.
  std::thread answers([&] {
    size_t seen = 0;
    while (!stop.load()) {
      auto preps = ime.of("ime.write.prepare");
      for (; seen < preps.size(); ++seen) answer(ready(preps[seen].attempt_id));
      for (const auto& b : ime.of("ime.write.begin")) begun(b, true);
      // The byte count serves as the UTF-16 count because the text is plain ASCII: "abc" gives 3
      // either way.
      for (const auto& a : ime.of("ime.write.append")) applied(a, static_cast<int64_t>(a.text.size()));
      std::this_thread::yield();
    }
  });
  std::thread contexts([&] {
    for (uint64_t i = 0; i < 200 && !stop.load(); ++i) {
      core->OnIMEContext("switch", i);
      std::this_thread::yield();
    }
  });
  // Time has to move by itself here. An open that gets no usable answer returns only after its
  // half second on the fake clock, which is five of these steps.
  std::thread ticks([&] {
    while (!stop.load()) {
      clock.advance(100ms);
      std::this_thread::yield();
    }
  });
  // The candidate is empty and the final texts differ (abc0, abc1 and so on), so no two rounds
  // share a final digest. An open may still come back with nothing, and that round is then
  // skipped.
  for (int i = 0; i < 40; ++i) {
    auto got = opener.OpenLiveWrite(kCtx, "c1", "", 0);
    if (got.has_value() && *got) {
      (*got)->EnqueueText("abc");
      (void)(*got)->Finish(kCtx, "abc" + std::to_string(i), i % 2 == 0);
      // Every third round aborts a session that has already been told to finish, so both endings
      // meet.
      if (i % 3 == 0) (void)(*got)->Abort(kCtx, "no_output");
    }
  }
  // Has to be set before the joins, as two of the threads loop until they see it.
  stop = true;
  answers.join();
  contexts.join();
  ticks.join();
}


// A log and a ledger that tests wait on: Core's log lines as "event key=value ...", and the ledger's
// calls as "<call> <write id>" over the real history ledger.
class Waitable {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  // Waits until an entry after the first `skip` contains every part; returns its index + 1.
  size_t wait_for(std::initializer_list<std::string_view> parts, size_t skip = 0) {
    std::unique_lock lock(mu_);
    // A result of 0 is left for the timeout, which is why hits are index + 1. The result can be
    // passed back as skip: a hit at index 3 returns 4, and the next search starts at entry 4.
    size_t found = 0;
    cv_.wait_for(lock, 20s, [&] {
      for (size_t i = skip; i < entries_.size(); ++i) {
        bool all = true;
        // The parts may stand anywhere in the entry and in any order.
        for (auto p : parts) all = all && entries_[i].find(p) != std::string::npos;
        if (all) {
          found = i + 1;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// Passes every call on to the real ledger and logs the three that settle a row: confirm, unknown
// and release. The entry is added after the real call has returned, whatever its status, so a test
// that has seen the entry can read the settled row from the database. Reservations and suppression
// queries are not logged.
class WatchedLedger final : public core::WriteLedger, public Waitable {
 public:
  explicit WatchedLedger(history::Store& store) : real_(store) {}
  base::Status ConfirmWriteApplied(const base::Context& ctx, std::string_view scope, std::string_view conversation,
                                   std::string_view write_id, int64_t written, std::string_view digest) override {
    auto st = real_.ConfirmWriteApplied(ctx, scope, conversation, write_id, written, digest);
    add("confirm " + std::string(write_id));
    return st;
  }
  base::Result<bool> IsAutoWriteSuppressed(const base::Context& ctx, std::string_view scope,
                                           std::string_view conversation, std::string_view candidate,
                                           std::string_view digest) override {
    return real_.IsAutoWriteSuppressed(ctx, scope, conversation, candidate, digest);
  }
  base::Status MarkWriteUnknown(const base::Context& ctx, std::string_view scope, std::string_view conversation,
                                std::string_view write_id) override {
    auto st = real_.MarkWriteUnknown(ctx, scope, conversation, write_id);
    add("unknown " + std::string(write_id));
    return st;
  }
  base::Status ReleaseConfirmedUnwritten(const base::Context& ctx, std::string_view scope,
                                         std::string_view conversation, std::string_view write_id) override {
    auto st = real_.ReleaseConfirmedUnwritten(ctx, scope, conversation, write_id);
    add("release " + std::string(write_id));
    return st;
  }
  base::Status ReserveWrite(const base::Context& ctx, std::string_view scope, std::string_view conversation,
                            std::string_view write_id, std::string_view candidate, std::string_view digest,
                            std::string_view source, int64_t expiry) override {
    return real_.ReserveWrite(ctx, scope, conversation, write_id, candidate, digest, source, expiry);
  }

 private:
  HistoryWriteLedger real_;
};

// The real socket server between Core and a scripted input method granted the write stream (a screen
// helper with every hint capability makes the grant possible).
class OverSockets : public ::testing::Test {
 protected:
  // Builds from the store upwards and gives the server its Core before it listens, so no client
  // can connect while Core is missing. The send callbacks refer to the server member, which was
  // constructed with the fixture.
  void SetUp() override {
    auto opened = history::Store::open(dir.file("generation-history"), history::Store::Options{});
    ASSERT_TRUE(opened.error.empty()) << opened.error.message();
    store = std::move(opened.store);
    ledger = std::make_unique<WatchedLedger>(*store);
    core::Options o;
    o.clock = &clock;
    o.log = [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      std::string line(event);
      size_t i = 0;
      // The list alternates keys and values. Even positions get a space in front and odd ones an
      // equals sign, so a, 1, b, 2 becomes " a=1 b=2" after the event.
      for (const auto& v : kv) line += (i++ % 2 == 0 ? " " : "=") + v.render();
      core_log.add(line);
    };
    o.send_ime = [this](const proto::Msg& m) { server.SendIME(m); };
    o.send_screen = [this](const proto::Msg& m) { server.SendScreen(m); };
    core = std::make_unique<core::Core>(std::move(o));
    coord = std::make_unique<core::AutoWriteCoordinator>(*core, ledger.get(), nullptr, &clock);
    core->SetAutoWrite(coord.get(), [] { return std::string("root"); });
    opener = std::make_unique<LiveWriteOpenerAdapter>(*coord, [] { return std::string("root"); });
    server.SetCore(core.get());
    ASSERT_TRUE(server.Listen(dir.file("run")).has_value());
    server.Serve(ctx);
    // Connected before writer() is called, since the input method gets its grant only with this
    // helper present.
    screen = hello("screen.sock", server::testing::kScreenAll, "granted");
  }
  // The server closes first because its connections call into Core. Core then drops the
  // coordinator before it is destroyed itself.
  void TearDown() override {
    server.Close();
    core->SetAutoWrite(nullptr, {});
    core.reset();
  }

  // Connects to the named socket and completes the greeting. The hello_ack is read here, so the
  // next message on the connection is one the test is waiting for.
  std::unique_ptr<server::testing::Peer> hello(const char* sock, const std::vector<std::string>& caps,
                                               const std::string& permission = "") {
    auto peer = std::make_unique<server::testing::Peer>(dir.file("run") + "/" + sock);
    EXPECT_TRUE(peer->connected());
    proto::Msg m;
    m.t = "hello";
    m.caps = caps;
    m.build = "test";
    m.permission = permission;
    peer->send(proto::encode(m).value());
    EXPECT_EQ(peer->read_msg().t, "hello_ack");
    return peer;
  }
  // An input method whose hello_ack grants the write stream, once Core has been told so.
  std::unique_ptr<server::testing::Peer> writer() {
    // The hello_ack can be read before Core has been told of the connection, so the wait is on
    // Core's own log line. Starting from log_seen keeps the "ime=true" of an earlier connection
    // from being taken for this one.
    auto peer = hello("ime.sock", server::testing::kIMEAll);
    log_seen = core_log.wait_for({"online ", " ime=true"}, log_seen);
    EXPECT_GT(log_seen, 0u);
    EXPECT_TRUE(core->IMEWriteStreamEnabled());
    return peer;
  }
  // The next message of type `t` from the assistant (others are skipped).
  static proto::Msg next(server::testing::Peer& peer, std::string_view t) {
    // A closed or unreadable connection also ends the loop, so the caller's checks fail on the
    // returned message and the test does not hang.
    for (;;) {
      proto::Msg m = peer.read_msg();
      if (m.t == t || m.t == "<eof>" || m.t == "<bad>") return m;
    }
  }
  static void reply(server::testing::Peer& peer, proto::Msg m) { peer.send(proto::encode(m).value()); }
  // Reads a row from the table as state and written units, for example "applied/2". A missing row
  // gives "gone" and an error gives its message, so either shows up in the comparison. The query
  // runs through the store's call() and captures the id by value.
  std::string row(const std::string& write_id) {
    auto r = store->call<std::string>(kCtx, "custom", [write_id](history::Owner& o) -> base::Result<std::string> {
      auto stmt = o.db().prepare("SELECT state||'/'||written_utf16 FROM write_ledger WHERE write_id=?", {write_id});
      if (!stmt) return base::fail(stmt.error());
      auto step = stmt->step();
      if (!step) return base::fail(step.error());
      return *step ? stmt->text(0) : std::string("gone");
    });
    return r ? *r : r.error().message();
  }
  // Starts a playback (or, with `live` set, a live write holding `text`) and answers the ready and the
  // begin; returns the begin.
  proto::Msg write_until_append(server::testing::Peer& ime, const std::string& candidate, const std::string& text,
                                std::unique_ptr<trigger::LiveWriteSession>* live = nullptr) {
    // A live open blocks until its ready is answered, and that answer is sent further down in this
    // function, so the open needs its own thread. A playback request returns once it has started.
    std::future<base::Result<std::unique_ptr<trigger::LiveWriteSession>>> opened;
    if (live) {
      opened = std::async(std::launch::async, [this, candidate] { return opener->OpenLiveWrite(kCtx, "c1", candidate, 0); });
    } else {
      drafts::Draft d;
      d.ConversationID = "c1";
      d.Kind = "draft";
      d.Text = text;
      d.CandidateID = candidate;
      auto started = coord->RequestAutoWrite(kCtx, "root", "c1", core::auto_write_digest("root", "c1", text),
                                             "playback", d);
      EXPECT_TRUE(started.has_value() && *started);
    }
    const proto::Msg prep = next(ime, "ime.write.prepare");
    EXPECT_TRUE(prep.attempt_id.starts_with("att-"));
    proto::Msg ready;
    ready.t = "ime.write.ready";
    ready.attempt_id = prep.attempt_id;
    ready.ok = true;
    ready.empty = true;
    ready.composing = false;
    ready.context_id = "ctx-1";
    reply(ime, ready);
    if (live) {
      // Collected only after the ready was sent. Waiting earlier would not end, because the fake
      // clock stands still here and the opener would not time out.
      auto got = opened.get();
      EXPECT_TRUE(got.has_value() && *got);
      if (got.has_value()) *live = std::move(*got);
    }
    const proto::Msg begin = next(ime, "ime.write.begin");
    EXPECT_EQ(begin.mode, live ? "live" : "playback");
    EXPECT_EQ(begin.context_id, "ctx-1");
    proto::Msg begun;
    begun.t = "ime.write.begun";
    begun.write_id = begin.write_id;
    begun.grant_id = begin.grant_id;
    begun.ok = true;
    reply(ime, begun);
    // A playback takes its text from the draft. A live write has none until it is queued, and
    // without this no append would follow.
    if (live && *live) (*live)->EnqueueText(text);
    return begin;
  }
  static proto::Msg applied(const proto::Msg& append, int64_t total) {
    proto::Msg m;
    m.t = "ime.write.applied";
    m.write_id = append.write_id;
    m.seq = append.seq;
    m.applied_utf16 = total;
    return m;
  }

  TempDir dir;
  base::FakeClock clock{wall_now()};
  Waitable core_log;
  base::Context ctx = base::Context::background().child();
  std::unique_ptr<history::Store> store;
  std::unique_ptr<WatchedLedger> ledger;
  std::unique_ptr<core::Core> core;
  std::unique_ptr<core::AutoWriteCoordinator> coord;
  // The server's own log lines are dropped; the tests wait on Core's lines in core_log.
  server::Server server{[](std::string_view, std::initializer_list<servicelog::Value>) {}};
  std::unique_ptr<server::testing::Peer> screen;
  std::unique_ptr<LiveWriteOpenerAdapter> opener;
  // The position after the last log entry that was waited for, passed on as skip to the next wait.
  size_t log_seen = 0;
};

TEST_F(OverSockets, APlaybackRunsFromPrepareToFinish) {
  auto ime = writer();
  const proto::Msg begin = write_until_append(*ime, "h-3:1", "你好");
  const proto::Msg append = next(*ime, "ime.write.append");
  EXPECT_EQ(append.text, "你好");
  EXPECT_EQ(append.offset_utf16, 0);
  // The text is two UTF-16 units long, though six bytes in UTF-8.
  reply(*ime, applied(append, 2));
  const proto::Msg fin = next(*ime, "ime.write.finish");
  EXPECT_EQ(fin.write_id, begin.write_id);
  EXPECT_EQ(fin.applied_utf16, 2);
  EXPECT_EQ(fin.source_final, "complete");
  ASSERT_GT(ledger->wait_for({"confirm " + begin.write_id}), 0u);  // may land just after the finish went out
  EXPECT_EQ(row(begin.write_id), "applied/2");
}

// The input method going away mid-write ends the write as "disconnected"; its row is never left
// "reserved": "unknown" before any acknowledgement, "applied" after one (a live write, still streaming).
TEST_F(OverSockets, TheInputMethodLeavingMidWriteEndsItAsDisconnected) {
  struct Case {
    const char* name;
    bool ack_first;
    const char* row;
  };
  // The flag also picks the kind of write. A playback sends its whole text in one append, so an
  // acknowledgement would let it finish; a live write stays open until Finish is called and can
  // still be cut off after one.
  const Case cases[] = {{"before any ack", false, "unknown/0"}, {"after an ack", true, "applied/3"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ime = writer();
    ++n;  // a new candidate and text: the first case's row suppresses both
    std::unique_ptr<trigger::LiveWriteSession> live;
    const proto::Msg begin =
        write_until_append(*ime, "cand-" + std::to_string(n), "ab" + std::to_string(n), c.ack_first ? &live : nullptr);
    const proto::Msg append = next(*ime, "ime.write.append");
    ASSERT_EQ(append.write_id, begin.write_id);
    // Held here so that its end state can be checked after Core has dropped the session.
    auto session = core->ActiveStreamWrite();
    ASSERT_NE(session, nullptr);
    if (c.ack_first) {
      // This case's text is "ab2", so all 3 units are acknowledged, which gives the 3 in
      // "applied/3".
      reply(*ime, applied(append, 3));
      ASSERT_GT(ledger->wait_for({"confirm " + begin.write_id}), 0u);
    }
    ime.reset();  // the input method leaves
    // Core handles the lost connection on its own side, so the test waits for its log line before
    // it looks at the session. The new log_seen then lets the next case's writer() search after
    // this line.
    log_seen = core_log.wait_for({"online ", " ime=false"}, log_seen);
    ASSERT_GT(log_seen, 0u);
    EXPECT_EQ(core->ActiveStreamWrite(), nullptr);
    EXPECT_TRUE(session->Ended());
    EXPECT_EQ(session->Snapshot().stop_reason, "disconnected");
    // Without an acknowledgement the coordinator marks the row on Core's own task.
    if (!c.ack_first) {
      ASSERT_GT(ledger->wait_for({"unknown " + begin.write_id}), 0u);
    }
    EXPECT_EQ(row(begin.write_id), c.row);
  }
}

}  // namespace
}  // namespace quornell::service
