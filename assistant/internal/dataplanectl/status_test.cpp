// The "status" operations and the per-command time-outs of the control client.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "assistant/internal/dataplanectl/client.h"
#include "assistant/internal/dataplanectl/fake_sync_fixture.h"

namespace quornell::dataplanectl {
namespace {

using base::Json;
using testing::FakeSync;

// Valid as it stands when the entry's store id is also "s1". The four parts use the four accepted
// states, one each.
Json ReadinessJson(std::string store = "s1") {
  return {{"storeId", store}, {"messageHead", 10}, {"ageMillis", 250}, {"read", "ready"},
          {"directory", "preparing"}, {"fts", "unavailable"}, {"hybrid", "unknown"},
          {"reasonCodes", {"vector_catching_up", "store_changed"}}};
}

// The empty "reason" has to be there: a record without that key is turned down as a bad response.
Json Coverage() {
  return {{"version", 1}, {"instanceId", "i1"}, {"revision", 3}, {"state", "ready"},
          {"verifiedThrough", "2024-05-01T10:00:00Z"}, {"messageCommit", 9}, {"indexedThrough", 9},
          {"blockedConversationIds", Json::array()}, {"reason", ""}};
}

// Files the entry under "wechat", the source id the clients here are built with. A refusal adds
// the error "busy", which the tests look for afterwards.
Json Status(bool ok, Json entry) {
  Json reply = {{"ok", ok}, {"sources", {{"wechat", entry}}}};
  if (!ok) reply["error"] = "busy";
  return {{"reply", reply}};
}

// With an array, the status requests consume the steps in order, so the calls in a test must
// follow the order of its replies.
std::string StatusScenario(Json steps) { return Json{{"control", {{"status", steps}}}}.dump(); }

base::Context StatusCtx() { return base::Context::background(); }

// One scripted reply is used up per call: two accepted, five invalid, one without readiness and
// one refused.
TEST(Readiness, ValidatesAndKeepsReadinessAfterRefusal) {
  Json bad_fts = ReadinessJson();
  // "done" is none of the four accepted states.
  bad_fts["fts"] = "done";
  Json bad_code = ReadinessJson();
  // A known code next to an unknown one, to show that a single bad code is enough.
  bad_code["reasonCodes"] = {"check_failed", "disk_full"};
  Json no_age = ReadinessJson();
  // Null is read as no age, and readiness without an age is invalid.
  no_age["ageMillis"] = nullptr;
  Json negative_head = ReadinessJson();
  negative_head["messageHead"] = -1;
  FakeSync fake(StatusScenario(Json::array({
      Status(true, {{"storeId", "s1"}, {"readiness", ReadinessJson()}}),
      Status(false, {{"storeId", "s1"}, {"readiness", ReadinessJson()}}),
      Status(true, {{"storeId", "s1"}, {"readiness", bad_fts}}),
      Status(true, {{"storeId", "s1"}, {"readiness", bad_code}}),
      Status(true, {{"storeId", "s1"}, {"readiness", no_age}}),
      Status(true, {{"storeId", "s1"}, {"readiness", negative_head}}),
      Status(true, {{"storeId", "s2"}, {"readiness", ReadinessJson()}}),
      Status(true, {{"storeId", "s1"}, {"readiness", nullptr}}),
      Status(false, {{"storeId", "s1"}}),
  })));
  // This clock is never advanced, so no elapsed time is added and the age stays exactly 250.
  base::FakeClock clock;
  Client c(fake.control_socket(), "wechat", nullptr, clock);
  // The second of these replies is refused, yet its readiness comes back just like the first.
  for (int i = 0; i < 2; ++i) {
    auto r = c.Readiness(StatusCtx());
    ASSERT_TRUE(r && r->has_value()) << i;
    EXPECT_EQ((*r)->age_millis, std::optional<int64_t>(250));
    EXPECT_EQ((*r)->directory, "preparing");
  }
  // In order: bad state, bad code, no age, negative head, and an entry for "s2" whose readiness
  // names "s1".
  for (int i = 0; i < 5; ++i) {
    auto r = c.Readiness(StatusCtx());
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), "dataplane control: invalid readiness") << i;
  }
  // Null readiness in an accepted reply is a success without a value, not an error.
  auto none = c.Readiness(StatusCtx());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Without readiness to return, the refusal itself becomes the result.
  auto refused = c.Readiness(StatusCtx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsControlError(refused.error(), "busy"));
}

TEST(GenerationCoverage, ReadsTheSourcesRecord) {
  Json incomplete = Coverage();
  // A missing key and a null one are tested separately; neither is filled in with a default for
  // this record.
  incomplete.erase("reason");
  Json null_key = Coverage();
  null_key["revision"] = nullptr;
  Json invalid = Coverage();
  invalid["version"] = 2;
  Json failed = Coverage();
  failed["state"] = "failed";
  auto entry = [](Json cov, std::string store = "s1") {
    return Json{{"storeId", store}, {"status", {{"generationCoverage", cov}}}};
  };
  FakeSync fake(StatusScenario(Json::array({
      Status(true, entry(Coverage())),
      Status(true, entry(incomplete)),
      Status(true, entry(null_key)),
      Status(true, entry(invalid)),
      Status(true, entry(Coverage(), "")),
      Status(true, {{"storeId", "s1"}, {"status", {{"generationCoverage", nullptr}}}}),
      Status(false, entry(failed)),
      Status(false, entry(Coverage())),
  })));
  Client c(fake.control_socket(), "wechat", nullptr);
  auto good = c.GenerationCoverage(StatusCtx());
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->store_id, "s1");
  EXPECT_EQ(good->revision, 3);
  // These two replies fail while the response is read, before ValidCoverage is reached, hence the
  // different message.
  EXPECT_EQ(c.GenerationCoverage(StatusCtx()).error().message(), "dataplane control: bad response");
  EXPECT_EQ(c.GenerationCoverage(StatusCtx()).error().message(), "dataplane control: bad response");
  // Version 2 is refused here, and the empty store id on the next call.
  EXPECT_EQ(c.GenerationCoverage(StatusCtx()).error().message(), "dataplane control: invalid generation coverage");
  EXPECT_EQ(c.GenerationCoverage(StatusCtx()).error().message(), "dataplane control: invalid generation coverage");
  EXPECT_EQ(c.GenerationCoverage(StatusCtx()).error().message(), "dataplane control: missing generation coverage");
  // Refused, but the record's state is "failed", so the record is returned; the last reply,
  // refused with state "ready", yields the refusal.
  auto failed_ok = c.GenerationCoverage(StatusCtx());
  ASSERT_TRUE(failed_ok);
  EXPECT_EQ(failed_ok->state, "failed");
  EXPECT_TRUE(IsControlError(c.GenerationCoverage(StatusCtx()).error(), "busy"));
}

// Waits (bounded) until the fake has recorded `n` control requests.
void WaitRequests(const FakeSync& fake, size_t n) {
  // At most 2000 waits of 5 ms, about 10 seconds in real time, independent of a test's fake clock.
  for (int i = 0; i < 2000 && fake.Requests("control").size() < n; ++i) {
    base::Context::background().wait_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(fake.Requests("control").size(), n);
}

// One client command with the exact time-out expected of it; `call` returns just the error, so
// commands with different result types fit one table.
struct TimeoutCase {
  const char* name;
  std::chrono::seconds timeout;
  std::function<base::Error(const Client&)> call;
};

// Checks each time-out from both sides: the call must still be waiting one millisecond before it
// and must end with the deadline error once it is reached.
TEST(ControlClient, EachCommandTimesOutAtItsValue) {
  const TimeoutCase cases[] = {
      {"events", std::chrono::seconds(5),
       [](const Client& c) { return c.MessageEvents(StatusCtx(), 0, "s", 1, 1).error(); }},
      {"resolve", std::chrono::seconds(5),
       [](const Client& c) { return c.ResolveConversation(StatusCtx(), "t", 8).error(); }},
      {"name", std::chrono::seconds(5),
       [](const Client& c) { return c.ConversationName(StatusCtx(), "s", "c").error(); }},
      {"input", std::chrono::seconds(5),
       [](const Client& c) { return c.ConversationInput(StatusCtx(), "s", "c").error(); }},
      {"audio", std::chrono::seconds(30),
       [](const Client& c) { return c.ReadAudio(StatusCtx(), "s", "c", "m").error(); }},
      {"transcribe", std::chrono::seconds(30),
       [](const Client& c) { return c.TranscribeAudio(StatusCtx(), "s", "c", "m").error(); }},
      {"voice", std::chrono::seconds(10),
       [](const Client& c) { return c.ReadVoiceTranscript(StatusCtx(), "s", "c", "m").error(); }},
      {"coverage", std::chrono::seconds(2), [](const Client& c) { return c.GenerationCoverage(StatusCtx()).error(); }},
      {"readiness", std::chrono::seconds(2), [](const Client& c) { return c.Readiness(StatusCtx()).error(); }},
  };
  // The request is recorded but gets no answer, so only a time-out can end the call.
  Json hang = {{"hang", true}};
  FakeSync fake(Json{{"control", {{"message_events", hang}, {"resolve_conversation", hang},
                                  {"conversation_input", hang}, {"read_audio", hang},
                                  {"transcribe_audio", hang}, {"read_voice_transcript", hang},
                                  {"status", hang}}}}.dump());
  // The fake is shared by all cases and its record keeps growing, so the expected count rises by
  // one per case.
  size_t sent = 0;
  for (const TimeoutCase& tc : cases) {
    // A fresh clock per case, so that pending() counts only this call's wait.
    base::FakeClock clock;
    Client c(fake.control_socket(), "wechat", nullptr, clock);
    // The call blocks until its deadline, so it runs on another thread while this one moves the
    // clock.
    auto result = std::async(std::launch::async, [&] { return tc.call(c); });
    // Moving the clock before the call has started would set its deadline from the later time, and
    // get() would then wait forever.
    WaitRequests(fake, ++sent);
    // For "events" this stops at 4999 ms; the last millisecond below brings it to 5000.
    clock.advance(tc.timeout - std::chrono::milliseconds(1));
    EXPECT_EQ(clock.pending(), 1u) << tc.name << ": ended before its time-out";
    clock.advance(std::chrono::milliseconds(1));
    base::Error err = result.get();
    EXPECT_TRUE(base::is(err, base::kErrDeadline)) << tc.name << ": " << err.message();
  }
}

TEST(ControlClient, CallersEarlierDeadlineWins) {
  FakeSync fake(Json{{"control", {{"status", {{"hang", true}}}}}}.dump());
  base::FakeClock clock;
  Client c(fake.control_socket(), "wechat", nullptr, clock);
  // Uses the client's own clock, so one advance drives both deadlines: 500 ms here against 2
  // seconds for "status".
  base::Context parent = StatusCtx().with_timeout(clock, std::chrono::milliseconds(500));
  auto result = std::async(std::launch::async, [&] { return c.Readiness(parent).error(); });
  WaitRequests(fake, 1);
  // Only the caller's deadline has passed at this point, so the error must come from it.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(base::is(result.get(), base::kErrDeadline));
}

}  // namespace
}  // namespace quornell::dataplanectl
