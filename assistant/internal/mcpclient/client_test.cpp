// The client against testing/fake_mcp.py through real pipes.
#include "assistant/internal/mcpclient/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/internal/mcpclient/fake_mcp_fixture.h"
#include "assistant/internal/mcpclient/proc.h"
#include "shared/testsupport/scoped_thread.h"

namespace quornell::mcpclient {
namespace {

using base::Json;
using testing::FakeMcp;
using testing::Gone;
using testing::WaitUntil;

base::Context Bg() { return base::Context::background(); }

// The actions are merged in beside "method"; a key present in both would take the value from the
// actions.
Json Rule(std::string method, Json actions) {
  Json r = {{"method", std::move(method)}};
  r.update(actions);
  return r;
}
// Like Rule, but narrowed to calls of one tool, so the handshake and calls to other tools keep the
// fake's normal behaviour.
Json ToolRule(std::string tool, Json actions) {
  Json r = {{"method", "tools/call"}, {"tool", std::move(tool)}};
  r.update(actions);
  return r;
}

TEST(Client, StartsTheServerWithExactArgumentsAndAnEmptyEnvironment) {
  FakeMcp fake;
  // The trailing "/./" would vanish if the path were normalised anywhere on its way, which makes
  // the argv check below able to notice it.
  Client client(FakeMcp::Command(), fake.root() + "/./", nullptr);
  EXPECT_EQ(client.Health().State, "unknown");
  EXPECT_EQ(client.Health().Generation, 0u);

  // This first call sets off the whole start, so the fake sees four messages in order: initialize,
  // the initialized notification, tools/list and the tool call itself.
  auto env = client.ToolEnvelope(Bg(), "open_snapshot", Json{{"consistency", "indexed"}, {"sourceIds", {"wechat"}}});
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_FALSE(env->data["snapshotToken"].get<std::string>().empty());
  EXPECT_EQ(env->meta["snapshotToken"], env->data["snapshotToken"]);

  auto starts = fake.Records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["argv"], Json({"--root", fake.root() + "/./"}));  // the data root exactly as given
  EXPECT_EQ(starts[0]["env"], Json::array());

  auto requests = fake.Records("request");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["method"], "initialize");
  EXPECT_EQ(requests[0]["id"], 1);
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(requests[0]["params"].dump(),
            R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"quornell-assistant","version":"0.2"}})");
  EXPECT_EQ(requests[1]["method"], "notifications/initialized");
  // A JSON-RPC notification has no id, so it gets no reply and uses up no number of the id
  // sequence.
  EXPECT_TRUE(requests[1]["id"].is_null());
  EXPECT_TRUE(requests[1]["params"].is_null());
  EXPECT_EQ(requests[2]["method"], "tools/list");
  EXPECT_EQ(requests[2]["params"], Json::object());
  EXPECT_EQ(requests[3]["params"].dump(),
            R"({"name":"open_snapshot","arguments":{"consistency":"indexed","sourceIds":["wechat"]}})");
  ASSERT_EQ(fake.Records("snapshot_open").size(), 1u);

  Health h = client.Health();
  EXPECT_EQ(h.State, "ready");
  EXPECT_FALSE(h.ObservedAt.is_zero());
  EXPECT_EQ(h.Generation, 2u);  // "unknown" while starting, then "ready" for the new process

  auto info = client.Tool(Bg(), "get_server_info", Json::object());  // the same process serves it
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["sourceId"], "wechat");
  EXPECT_EQ(fake.Records("start").size(), 1u);
}

// Each case varies the answer to tools/list. A refusal must come back as the right error, leave
// the health "unavailable" and leave no child running.
TEST(Client, RefusesAServerWhoseToolListIsNotExactlyTheEightDataTools) {
  std::vector<std::string> eight(kDataTools.begin(), kDataTools.end());
  std::vector<std::string> reversed(eight.rbegin(), eight.rend());
  std::vector<std::string> seven(eight.begin(), eight.end() - 1);
  std::vector<std::string> nine = eight;
  nine.push_back("delete_everything");
  // Eight entries again, but with the first tool repeated and the last one missing: comparing only
  // the count would accept this list.
  std::vector<std::string> twice = seven;
  twice.push_back(eight[0]);
  // Nine entries that include all eight tools: checking only that each expected tool is present
  // would accept this list.
  std::vector<std::string> all_and_a_repeat = eight;
  all_and_a_repeat.push_back(eight[3]);
  struct Case {
    const char* name;
    Json config;
    const base::Error* want;  // null: accepted
  } cases[] = {
      {"any order", {{"tools", reversed}}, nullptr},
      {"seven", {{"tools", seven}}, &kErrToolListMismatch},
      {"nine", {{"tools", nine}}, &kErrToolListMismatch},
      {"one twice, one missing", {{"tools", twice}}, &kErrToolListMismatch},
      {"all eight and a repeat", {{"tools", all_and_a_repeat}}, &kErrToolListMismatch},
      {"next cursor", {{"nextCursor", "page-2"}}, &kErrToolListUnavailable},
      {"no result", {{"rules", Json::array({Rule("tools/list", {{"omitResult", true}})})}}, &kErrToolListUnavailable},
      {"rpc error", {{"rules", Json::array({Rule("tools/list", {{"error", {{"code", -1}, {"message", "no"}}}})})}},
       &kErrToolListUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and client for each case, so that StartedPid(1) is the child of this case and no
    // earlier refusal affects it.
    FakeMcp fake(c.config);
    Client client(FakeMcp::Command(), fake.root(), nullptr);
    auto got = client.Tool(Bg(), "get_server_info", Json::object());
    if (!c.want) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), *c.want)) << got.error().message();
    EXPECT_EQ(client.Health().State, "unavailable");
    pid_t pid = fake.StartedPid(1);
    EXPECT_TRUE(WaitUntil([pid] { return Gone(pid); })) << "a refused server must be killed";
  }
}

// Nine calls go through one client, each answered by its own rule. Bad envelopes, tool errors and
// RPC errors must fail only their own call, which the single start record at the end confirms.
TEST(Client, UnwrapsEnvelopesAndSkipsLinesThatAreNoReply) {
  // None of these can match a waiting call: text that doesn't parse, id 0 when ids begin at 1, no
  // id at all, and an id that is a string instead of a number.
  Json bad_lines = {"not json", R"({"jsonrpc":"2.0","id":0,"result":{}})", R"({"jsonrpc":"2.0","result":{}})",
                    R"({"jsonrpc":"2.0","id":"2","result":{}})"};
  // A case expects one of three outcomes: `want` set means that client error, `code` set means a
  // tool error with that code, and neither means success.
  struct Case {
    const char* name;
    Json actions;
    const base::Error* want;  // null: success or the tool error below
    std::string code;
    bool retryable;
  } cases[] = {
      {"lines without a waiter are skipped", {{"before", bad_lines}}, nullptr, "", false},
      {"ok but isError", {{"envelope", {{"ok", true}, {"data", 1}}}, {"isError", true}}, nullptr, "unknown", false},
      {"tool error", {{"envelope", {{"ok", false}, {"error", {{"code", "not_visible"}, {"retryable", true}}}}}},
       nullptr, "not_visible", true},
      {"ok false without error", {{"envelope", {{"ok", false}}}}, nullptr, "unknown", false},
      {"no structured content", {{"noStructuredContent", true}, {"isError", true}}, &kErrBadStructuredContent, "",
       false},
      {"structured content no envelope", {{"envelope", "text"}}, &kErrBadStructuredContent, "", false},
      {"envelope with a bad ok", {{"envelope", {{"ok", "yes"}}}}, &kErrBadStructuredContent, "", false},
      {"no result", {{"omitResult", true}}, &kErrEmptyResult, "", false},
      {"rpc error", {{"error", {{"code", -32000}, {"message", "boom"}}}}, &kErrRPC, "", false},
  };
  Json rules = Json::array();
  int nth = 0;
  for (const auto& c : cases) {
    Json actions = c.actions;
    // Rules are numbered from 1 in table order, so the third case, "tool error", shapes the third
    // get_server_info call. The loop below must therefore make exactly one call per case, in the
    // same order.
    actions["nth"] = ++nth;
    rules.push_back(ToolRule("get_server_info", actions));
  }
  FakeMcp fake(Json{{"rules", rules}});
  Client client(FakeMcp::Command(), fake.root(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client.ToolEnvelope(Bg(), "get_server_info", Json::object());
    if (!c.want && c.code.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->data["sourceId"], "wechat");
      continue;
    }
    ASSERT_FALSE(got);
    if (c.want) {
      EXPECT_TRUE(base::is(got.error(), *c.want)) << got.error().message();
      continue;
    }
    // The message is the fixed prefix and the code, so an envelope with ok false and no error
    // gives "dataplane mcp: unknown".
    EXPECT_EQ(got.error().message(), "dataplane mcp: " + c.code);
    auto tool = ToolErrorOf(got.error());
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->Code, c.code);
    EXPECT_EQ(tool->Retryable, c.retryable);
  }
  EXPECT_EQ(fake.Records("start").size(), 1u);  // none of this costs the process
}

TEST(Client, ConcurrentCallsWithShuffledRepliesEachGetTheirOwnAnswer) {
  constexpr int kCalls = 32;
  Json messages = Json::array();
  for (int i = 0; i < kCalls; ++i) {
    // Identity and text share a number, "m5" with "t5", so a reply handed to the wrong caller
    // shows up as a wrong text.
    messages.push_back({{"ref", {{"messageIdentityId", "m" + std::to_string(i)}}},
                        {"conversationId", "c1"},
                        {"sentAt", "2024-01-01T00:00:00Z"},
                        {"text", "t" + std::to_string(i)}});
  }
  // The fake holds its replies until kCalls of them are due. The number must equal the calls made
  // below: with fewer calls the replies would stay held and every get would block.
  FakeMcp fake(Json{{"rules", Json::array({ToolRule("get_message_versions", {{"hold", kCalls}, {"seed", 7}})})},
                {"store", {{"messages", messages}}}});
  Client client(FakeMcp::Command(), fake.root(), nullptr);
  ASSERT_TRUE(client.Tool(Bg(), "get_server_info", Json::object()));  // started before the burst

  std::vector<std::future<base::Result<Json>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    // launch::async is needed here. A deferred call would run only inside get, one at a time, and
    // the held replies would never be released.
    calls.push_back(std::async(std::launch::async, [&client, i] {
      return client.Tool(Bg(), "get_message_versions", Json{{"messageIdentityId", "m" + std::to_string(i)}});
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["items"][0]["text"], "t" + std::to_string(i));
  }
  // This checks the test itself: one release with all 32 ids shows that the calls overlapped, and
  // an unsorted order shows that replies were matched by id and not by arrival.
  auto released = fake.Records("released");
  ASSERT_EQ(released.size(), 1u);
  std::vector<int64_t> order = released[0]["ids"].get<std::vector<int64_t>>();
  ASSERT_EQ(order.size(), size_t(kCalls));
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "the replies were not shuffled";
}

TEST(Client, ACancelledToolCallSendsTheNotificationAndFreesItsSlot) {
  FakeMcp fake(Json{{"rules", Json::array({ToolRule("search_messages", {{"hang", true}})})}});
  Client client(FakeMcp::Command(), fake.root(), nullptr);
  base::Context ctx = Bg().child();
  auto call = std::async(std::launch::async, [&] { return client.Tool(ctx, "search_messages", Json::object()); });
  // Cancel only once the fake has the request; an earlier cancel could end the call before
  // anything was sent, and there would be no request to send a cancellation for.
  ASSERT_TRUE(fake.WaitRecords("call", 1));
  ctx.cancel();
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::kErrCanceled)) << got.error().message();

  ASSERT_TRUE(fake.WaitRecords("cancelled", 1));
  auto cancelled = fake.Records("cancelled")[0];
  int64_t id = fake.Records("call")[0]["id"].get<int64_t>();
  EXPECT_EQ(cancelled["requestId"], id);
  EXPECT_EQ(cancelled["reason"], "client_cancelled");

  auto next = client.Tool(Bg(), "get_server_info", Json::object());
  ASSERT_TRUE(next) << next.error().message();
  // The cancellation is a notification and takes no id, so the next request follows directly:
  // initialize is 1, tools/list 2, the cancelled call 3 and this one 4.
  EXPECT_EQ(fake.Records("call")[1]["id"], id + 1);
}

TEST(Client, AKilledChildFailsWaitingCallsAndIsReplacedByTheNextCall) {
  FakeMcp fake(Json{{"rules", Json::array({ToolRule("search_messages", {{"hang", true}})})}});
  Client client(FakeMcp::Command(), fake.root(), nullptr);
  std::vector<std::future<base::Result<Json>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return client.Tool(Bg(), "search_messages", Json::object()); }));
  }
  // All three calls must have reached the child before the kill, so that the test covers waiting
  // calls and not calls that would start a new child.
  ASSERT_TRUE(fake.WaitRecords("call", 3));
  Health before = client.Health();
  ASSERT_EQ(before.State, "ready");

  pid_t first = fake.StartedPid(1);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  for (auto& w : waiting) {
    auto got = w.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), kErrProcessExited)) << got.error().message();
  }
  // A failed call records nothing in the client, so this state has to come from Health finding
  // that the recorded process is dead.
  Health dead = client.Health();
  EXPECT_EQ(dead.State, "unavailable");
  EXPECT_NE(dead.Generation, before.Generation);
  EXPECT_EQ(client.Health().Generation, dead.Generation);  // reading again changes nothing

  auto next = client.Tool(Bg(), "get_server_info", Json::object());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(fake.StartedPid(2), first);
  EXPECT_EQ(client.Health().State, "ready");
  // The replacement records "unknown" and then "ready", so the generation moves past the one seen
  // for the dead process.
  EXPECT_GT(client.Health().Generation, dead.Generation);
  EXPECT_TRUE(Gone(first));
}

TEST(Client, AnOverlongLineReplacesTheChildAndLeavesNoOrphan) {
  // The first process's reply line is one byte over the limit; it goes on running after writing it.
  Json first_start = {{"rules", Json::array({ToolRule("get_server_info", {{"overlong", kMaxLine + 1}})})}};
  // "starts" gives the first process its own configuration; the second start falls back to the
  // normal behaviour, so the retry below can succeed.
  FakeMcp fake(Json{{"starts", Json::array({first_start})}});
  Client client(FakeMcp::Command(), fake.root(), nullptr);
  auto got = client.Tool(Bg(), "get_server_info", Json::object());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), kErrProcessExited)) << got.error().message();
  pid_t first = fake.StartedPid(1);
  // The child doesn't exit by itself here, so it disappears only if the client kills it after
  // giving up on its output.
  EXPECT_TRUE(WaitUntil([first] { return Gone(first); })) << "the child behind the over-long line still runs";

  auto next = client.Tool(Bg(), "get_server_info", Json::object());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(fake.Records("start").size(), 2u);
  EXPECT_TRUE(Gone(first));
}

TEST(Client, SuspendWhileAccessIsRefusedStopsTheChildAndCallsFail) {
  FakeMcp fake;
  std::atomic<bool> allowed{true};
  Client client(FakeMcp::Command(), fake.root(), [&allowed] { return allowed.load(); });
  ASSERT_TRUE(client.Tool(Bg(), "get_server_info", Json::object()));
  pid_t first = fake.StartedPid(1);

  // Access is withdrawn before Suspend, as the order matters: a call landing between the two would
  // otherwise still be allowed and could start a new child after the old one was dropped.
  allowed = false;
  client.Suspend();
  EXPECT_TRUE(WaitUntil([first] { return Gone(first); }));
  Health suspended = client.Health();
  EXPECT_EQ(suspended.State, "unavailable");
  auto refused = client.Tool(Bg(), "get_server_info", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dataplane mcp: account required");
  EXPECT_EQ(client.Health().Generation, suspended.Generation);  // refused: nothing recorded
  EXPECT_EQ(fake.Records("start").size(), 1u);

  allowed = true;
  // Nothing has to be resumed when access returns; the next call finds no process and starts the
  // second one.
  ASSERT_TRUE(client.Tool(Bg(), "get_server_info", Json::object()));
  EXPECT_EQ(fake.Records("start").size(), 2u);

  client.Close();
  pid_t second = fake.StartedPid(2);
  EXPECT_TRUE(WaitUntil([second] { return Gone(second); }));
  // Access is still granted here, so the refusal comes from closed_. With access refused as well,
  // the account error would be reported instead.
  auto closed = client.Tool(Bg(), "get_server_info", Json::object());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "dataplane mcp: client closed");
  EXPECT_EQ(client.Health().State, "unavailable");
}

// Time moves only through the fake clock, so the start limit is checked to the millisecond: still
// pending at 9999 ms, failed at 10000 ms.
TEST(Client, AHangInInitialiseIsBoundedByTenSeconds) {
  FakeMcp fake(Json{{"rules", Json::array({Rule("initialize", {{"hang", true}})})}});
  base::FakeClock clock;
  Client client(FakeMcp::Command(), fake.root(), nullptr, clock);
  auto call = std::async(std::launch::async, [&] { return client.Tool(Bg(), "get_server_info", Json::object()); });
  // The limit begins before the spawn, so once initialize has arrived the timer is certainly set
  // and advancing the clock counts in full.
  ASSERT_TRUE(WaitUntil([&] { return fake.Requests("initialize").size() == 1; }));
  // The start holds the client lock at this moment. That this read returns at all shows that
  // Health doesn't wait for that lock.
  EXPECT_EQ(client.Health().State, "unknown");

  clock.advance(std::chrono::milliseconds(9999));
  // A zero wait only polls, so it shows the call as unfinished without spending real time.
  EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  auto got = call.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), base::kErrDeadline)) << got.error().message();
  EXPECT_EQ(client.Health().State, "unavailable");
  pid_t pid = fake.StartedPid(1);
  EXPECT_TRUE(WaitUntil([pid] { return Gone(pid); }));
  EXPECT_TRUE(fake.Requests("tools/list").empty());
}

TEST(Client, AHealthPingThatTimesOutKillsTheChildAndTheNextPassReplacesIt) {
  // Only the first process leaves its ping unanswered.
  Json first_start = {{"rules", Json::array({Rule("ping", {{"hang", true}})})}};
  FakeMcp fake(Json{{"starts", Json::array({first_start})}});
  base::FakeClock clock;
  Client client(FakeMcp::Command(), fake.root(), nullptr, clock);
  base::Context ctx = Bg().child();
  // RunHealth returns only when its context ends, so the thread is given a way to cancel it; a
  // failed ASSERT that leaves the test early depends on that too.
  testsupport::ScopedThread loop([&] { client.RunHealth(ctx); }, [&] { ctx.cancel(); });

  ASSERT_TRUE(WaitUntil([&] { return fake.Requests("ping").size() == 1; }));
  Health ready = client.Health();
  ASSERT_EQ(ready.State, "ready");
  // The ping's limit is created before its request is written, so having seen the request is
  // enough to know that this step reaches the deadline.
  clock.advance(kPingTimeout);
  ASSERT_TRUE(WaitUntil([&] { return client.Health().State == "unavailable"; }));
  pid_t first = fake.StartedPid(1);
  EXPECT_TRUE(WaitUntil([first] { return Gone(first); }));
  EXPECT_TRUE(fake.Records("cancelled").empty()) << "a ping that times out sends no cancellation";

  // The clock may move only once the pause is registered. Advanced too early, the 3 s would be
  // counted before the pause began, and the loop would then sleep on with nobody to wake it.
  ASSERT_TRUE(clock.wait_pending(1));  // the pause between passes
  clock.advance(kHealthInterval);
  ASSERT_TRUE(WaitUntil([&] { return fake.Requests("ping").size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return client.Health().State == "ready"; }));
  EXPECT_EQ(fake.Records("start").size(), 2u);
  EXPECT_GT(client.Health().Generation, ready.Generation);

  ctx.cancel();
  loop.join();
}

TEST(Client, ACancelledCallToAChildThatReadsNoMoreKillsItAndTheNextCallReplacesIt) {
  // The first process stops reading at search_messages and its input pipe is full, so the
  // cancellation line that follows can't be written.
  Json stalls = {{"rules", Json::array({ToolRule("search_messages", {{"stall", true}, {"fillInput", true}})})}};
  FakeMcp fake(Json{{"starts", Json::array({stalls})}});
  base::FakeClock clock;
  Client client(FakeMcp::Command(), fake.root(), nullptr, clock);
  ASSERT_TRUE(client.Tool(Bg(), "get_server_info", Json::object()));  // started: no timer left behind
  base::Context ctx = Bg().child();
  auto call = std::async(std::launch::async, [&] { return client.Tool(ctx, "search_messages", Json::object()); });
  ASSERT_TRUE(fake.WaitRecords("stall", 1));
  ctx.cancel();

  // The cancellation line finds the pipe full: the call lets go after the short write limit.
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(kCancelWriteLimit);
  // A bounded wait in real time: if the call never lets go, the test fails here instead of hanging
  // in get.
  ASSERT_EQ(call.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  auto got = call.get();
  ASSERT_FALSE(got);
  // The caller still sees its own cancellation and not kErrProcessExited, although the child is
  // killed as part of it.
  EXPECT_TRUE(base::is(got.error(), base::kErrCanceled)) << got.error().message();
  pid_t first = fake.StartedPid(1);
  EXPECT_TRUE(WaitUntil([first] { return Gone(first); }));
  EXPECT_EQ(client.Health().State, "unavailable");

  auto next = client.Tool(Bg(), "get_server_info", Json::object());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(fake.Records("start").size(), 2u);
  EXPECT_EQ(client.Health().State, "ready");
}

// Bytes waiting in the standard input pipe of process `pid`, read through a descriptor of our own.
size_t InputQueued(pid_t pid) {
  // Opening the link under /proc gives a second read end of the child's pipe, and FIONREAD reports
  // the queued bytes without consuming them. It is closed again at once, because an open read end
  // would keep writers from noticing that the child is gone. A failed open returns 0, so a polling
  // caller simply tries again.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  // Starts at 0 so that a failed ioctl reads as an empty pipe.
  int n = 0;
  (void)::ioctl(fd, FIONREAD, &n);
  ::close(fd);
  return size_t(n);
}

// Three calls meet a child that has stopped reading: one waits for its reply, one is stuck
// writing, and one waits behind the writer. The last must end at its own deadline without harm to
// the child; the first two have no deadline, and only the failed ping frees them.
TEST(Client, AWriterStuckOnAFullPipeHoldsNoCallPastItsDeadlineAndTheHealthPingKillsTheChild) {
  FakeMcp fake(Json{{"starts", Json::array({Json{{"rules", Json::array({ToolRule("search_messages", {{"stall", true}})})}}})}});
  base::FakeClock clock;
  Client client(FakeMcp::Command(), fake.root(), nullptr, clock);
  auto stalled = std::async(std::launch::async, [&] { return client.Tool(Bg(), "search_messages", Json::object()); });
  ASSERT_TRUE(fake.WaitRecords("stall", 1));
  // A call with more than a pipe's worth of arguments fills the pipe and blocks, holding the process lock.
  Json big = {{"text", std::string(256 * 1024, 'x')}};
  // 256 KiB is four times the usual 64 KiB capacity of a Linux pipe, so this write can't finish
  // while the child reads nothing.
  auto writer = std::async(std::launch::async, [&] { return client.Tool(Bg(), "get_server_info", big); });
  pid_t first = fake.StartedPid(1);
  // 16 KiB is far more than the small requests add up to, so reaching it shows that the large
  // write is under way.
  ASSERT_TRUE(WaitUntil([&] { return InputQueued(first) >= 16 * 1024; }));

  // The deadline is fixed before the thread starts, so the 1 s step expires it even if the waiter
  // hasn't run yet.
  base::Context soon = Bg().with_timeout(clock, std::chrono::seconds(1));
  auto waiter = std::async(std::launch::async, [&] { return client.Tool(soon, "get_server_info", Json::object()); });
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(waiter.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  auto late = waiter.get();
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), base::kErrDeadline)) << late.error().message();
  // A call that runs out of time while waiting its turn must not cost the process; the kill is
  // left to the health ping.
  EXPECT_EQ(client.Health().State, "ready");

  base::Context loop = Bg().child();
  testsupport::ScopedThread health([&] { client.RunHealth(loop); }, [&] { loop.cancel(); });
  ASSERT_TRUE(clock.wait_pending(1));  // the ping's 2 s, spent waiting for the process lock
  clock.advance(kPingTimeout);
  ASSERT_TRUE(WaitUntil([&] { return client.Health().State == "unavailable"; }));
  EXPECT_TRUE(WaitUntil([first] { return Gone(first); }));
  // Both calls were made with a background context, so they can return only because the kill ended
  // the process under them.
  for (auto* f : {&stalled, &writer}) {
    auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::is(got.error(), kErrProcessExited)) << got.error().message();
  }

  ASSERT_TRUE(clock.wait_pending(1));  // the pause between passes
  clock.advance(kHealthInterval);
  // The new child has no stall rule, so the next pass starts it and its ping succeeds.
  ASSERT_TRUE(WaitUntil([&] { return client.Health().State == "ready"; }));
  EXPECT_EQ(fake.Records("start").size(), 2u);
  loop.cancel();
  health.join();
}

}  // namespace
}  // namespace quornell::mcpclient
