/*
 * Runs the control client against a scripted fake data service and compares the requests it sends,
 * the values it decodes and the errors it returns. Scenario and Reply build the script, which
 * gives a command either one reply or a list that successive calls use up in order. The order of
 * calls in a test must therefore follow its list. Tests share no fake or client, so a script
 * position never carries over from one to the next. Many error texts are compared whole, so
 * rewording one in the client breaks tests here.
 */
#include "assistant/internal/dataplanectl/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "assistant/internal/dataplanectl/fake_sync_fixture.h"
#include "shared/base/digest.h"
#include "shared/base/linesock.h"

namespace quornell::dataplanectl {
namespace {

using base::Json;
using testing::FakeSync;

// Wraps the scripts for both sockets in the JSON text the fake takes. The image script defaults to
// an empty list because these tests exercise control commands only.
std::string Scenario(const Json& control, const Json& image = Json::array()) {
  return Json{{"control", control}, {"image", image}}.dump();
}

// Sets `ok` after taking the body, so a body cannot override it. Reply(Json::object()) thus stands
// for a service that accepts the command but sends no payload, the case behind the "missing ..."
// errors. Refusals have to be written out by hand instead.
Json Reply(Json body) {
  body["ok"] = true;
  return Json{{"reply", body}};
}

// Adds no deadline of the test's own, leaving the client's per-command time-outs to bound the
// call.
base::Context Ctx() { return base::Context::background(); }

// Pins the exact request bytes, including member order, omitted members and escaping. The calls
// must stay in the same order as the expected lines, since the recorded requests are compared as
// one list.
TEST(ControlClient, SendsEachCommandsRequestBytes) {
  // One complete match by id, from a ready directory of the store asked for, is what
  // ConversationName needs to succeed. The title lookup is served by the same reply.
  Json matches = {{"storeId", "s1"}, {"ready", true},
                  {"matches", Json::array({{{"conversationId", "c1"}, {"matchKind", "id"}, {"name", "N"}}})}};
  FakeSync fake(Scenario({
      {"message_events", Reply({{"messageEvents", Json::object()}})},
      {"resolve_conversation", Reply({{"conversationMatches", matches}})},
      {"conversation_input", Reply({{"conversationInput", Json::object()}})},
      {"read_audio", Reply({{"audio", {{"wavBase64", "UklGRg=="}}}})},
      {"transcribe_audio", Reply({{"audioTranscript", {{"text", "t"}}}})},
      {"read_voice_transcript", Reply({{"audioTranscript", {{"text", "t"}}}})},
  }));
  Client c(fake.control_socket(), "wechat", nullptr);
  // A position of 0 is a real value and is sent as "afterSeq":0; only an absent position, as in
  // the next call, leaves the member out.
  ASSERT_TRUE(c.MessageEvents(Ctx(), 0, "s1", 100, 1500));
  ASSERT_TRUE(c.MessageEvents(Ctx(), std::nullopt, "", 0, 0));
  ASSERT_TRUE(c.MessageEvents(Ctx(), 42, "s1", 0, 0));
  ASSERT_TRUE(c.ResolveConversation(Ctx(), "Team <A&B>", 8));
  ASSERT_TRUE(c.ConversationName(Ctx(), "s1", "c1"));
  ASSERT_TRUE(c.ConversationInput(Ctx(), "s1", "c1"));
  ASSERT_TRUE(c.ReadAudio(Ctx(), "s1", "c1", "m1"));
  ASSERT_TRUE(c.TranscribeAudio(Ctx(), "s1", "c1", "m1"));
  ASSERT_TRUE(c.ReadVoiceTranscript(Ctx(), "s1", "c1", "m1"));
  (void)c.Readiness(Ctx());
  // One line per call above. Zero limits and waits and empty store ids are left out, which is why
  // the second line holds only the command and the source.
  const std::vector<std::string> want = {
      R"({"command":"message_events","sourceId":"wechat","storeId":"s1","afterSeq":0,"limit":100,"waitMillis":1500})",
      R"({"command":"message_events","sourceId":"wechat"})",
      R"({"command":"message_events","sourceId":"wechat","storeId":"s1","afterSeq":42})",
      R"({"command":"resolve_conversation","sourceId":"wechat","limit":8,"title":"Team \u003cA\u0026B\u003e"})",
      R"({"command":"resolve_conversation","sourceId":"wechat","storeId":"s1","conversationIds":["c1"]})",
      R"({"command":"conversation_input","sourceId":"wechat","storeId":"s1","conversationId":"c1"})",
      R"({"command":"read_audio","sourceId":"wechat","storeId":"s1","conversationId":"c1","messageId":"m1"})",
      R"({"command":"transcribe_audio","sourceId":"wechat","storeId":"s1","conversationId":"c1","messageId":"m1"})",
      R"({"command":"read_voice_transcript","sourceId":"wechat","storeId":"s1","conversationId":"c1","messageId":"m1"})",
      R"({"command":"status","sourceId":"wechat"})",
  };
  EXPECT_EQ(fake.Requests("control"), want);
}

// Covers the gated commands only; ReadImageInput is left out because the access check does not
// apply to it.
TEST(ControlClient, AccessRefusedFailsEveryCommandWithoutDialling) {
  FakeSync fake(Scenario(Json::object()));
  Client c(fake.control_socket(), "wechat", [] { return false; });
  std::vector<base::Error> errors;
  errors.push_back(c.MessageEvents(Ctx(), 0, "s", 1, 1).error());
  errors.push_back(c.ResolveConversation(Ctx(), "t", 8).error());
  errors.push_back(c.ConversationName(Ctx(), "s", "c").error());
  errors.push_back(c.ConversationInput(Ctx(), "s", "c").error());
  errors.push_back(c.ReadAudio(Ctx(), "s", "c", "m").error());
  errors.push_back(c.TranscribeAudio(Ctx(), "s", "c", "m").error());
  errors.push_back(c.ReadVoiceTranscript(Ctx(), "s", "c", "m").error());
  // GenerationCoverage and Readiness both go through "status", yet each must pass on the refusal.
  // For Readiness this must be an error and not an empty optional, which would mean that the
  // service reports no readiness.
  errors.push_back(c.GenerationCoverage(Ctx()).error());
  errors.push_back(c.Readiness(Ctx()).error());
  for (const auto& e : errors) {
    EXPECT_TRUE(IsControlError(e, "not_logged_in")) << e.message();
    EXPECT_EQ(e.message(), "dataplane control: not_logged_in");
  }
  // An empty record shows that the access check runs before the connection is made, not merely
  // before the reply is used.
  EXPECT_TRUE(fake.Records().empty());
}

// Checks both sides of the 8,388,608-byte limit, with and without a closing line feed. The five
// scripted replies are used up in order by the five calls below.
TEST(ControlClient, ReplySizeLimitAndMissingNewline) {
  const Json ok = {{"ok", true}, {"messageEvents", Json::object()}};
  FakeSync fake(Scenario({{"message_events", Json::array({
      {{"reply", ok}, {"padTo", 8388608}},
      {{"reply", ok}, {"padTo", 8388609}},
      {{"reply", ok}, {"noNewline", true}},
      {{"reply", ok}, {"noNewline", true}, {"padTo", 8388608}},
      {{"reply", ok}, {"noNewline", true}, {"padTo", 8388609}},
  })}}));
  // Moving 8 MiB through the fake can take longer than the 5 s events time-out on a loaded machine, and
  // a deadline would end the read half-way (then the part read is judged as the line). The time-outs
  // run on a clock that stands still; a generous real deadline still ends a fake that never answers.
  base::FakeClock still;
  Client c(fake.control_socket(), "wechat", nullptr, still);
  const base::Context ctx = base::Context::detached(std::chrono::minutes(2));
  // 8,388,608 bytes is exactly kMaxReplyBytes and must still be accepted; the next reply is one
  // byte longer and must fail.
  auto first = c.MessageEvents(ctx, std::nullopt, "", 0, 0);
  EXPECT_TRUE(first) << first.error().message();
  auto big = c.MessageEvents(ctx, std::nullopt, "", 0, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "dataplane control: response too large");
  // A reply that ends with the connection instead of a line feed still counts as a full line, and
  // the same size limit holds for it in the two calls that follow.
  auto unterminated = c.MessageEvents(ctx, std::nullopt, "", 0, 0);
  EXPECT_TRUE(unterminated) << unterminated.error().message();
  auto unterminated_full = c.MessageEvents(ctx, std::nullopt, "", 0, 0);
  EXPECT_TRUE(unterminated_full) << unterminated_full.error().message();
  auto unterminated_big = c.MessageEvents(ctx, std::nullopt, "", 0, 0);
  ASSERT_FALSE(unterminated_big);
  EXPECT_EQ(unterminated_big.error().message(), "dataplane control: response too large");
}

// Separates three kinds of failure: a refusal by the service, a reply that cannot be used, and a
// connection that ends without a reply.
TEST(ControlClient, RefusalsAndBadReplies) {
  FakeSync fake(Scenario({{"message_events", Json::array({
      {{"reply", {{"ok", false}}}},
      {{"reply", {{"ok", false}, {"error", "store_changed"}}}},
      {{"raw", "not json\n"}},
      {{"raw", "{\"ok\":true} {}\n"}},
      {{"raw", "{\"ok\":true,\"messageEvents\":{\"headSeq\":1.5}}\n"}},
      {{"reply", {{"ok", true}}}},
      {{"close", true}},
  })}}));
  Client c(fake.control_socket(), "wechat", nullptr);
  // Each call takes the next scripted reply, so adding or removing a call shifts every expectation
  // after it.
  auto next = [&] { return c.MessageEvents(Ctx(), std::nullopt, "", 0, 0).error(); };
  // A refusal without an error text gets the code "unknown", so a control error always carries
  // some code here.
  base::Error unknown = next();
  EXPECT_TRUE(IsControlError(unknown, "unknown"));
  EXPECT_EQ(unknown.message(), "dataplane control: unknown");
  base::Error changed = next();
  EXPECT_EQ(ControlCode(changed), "store_changed");
  EXPECT_EQ(changed.message(), "dataplane control: store_changed");
  // Three replies share one text: a line that is not JSON, a second value after the first, and 1.5
  // where `headSeq` needs an integer. The decoder's own error text is not passed on to the caller.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(next().message(), "dataplane control: bad response");
  // The line decodes well and says `ok`, but lacks the member this command needs. That is reported
  // apart from a line that fails to decode.
  EXPECT_EQ(next().message(), "dataplane control: missing messageEvents");
  base::Error closed = next();
  // A closed connection must not look like an answer from the service: it is no control error, and
  // the end-of-file cause stays visible through the wrapping.
  EXPECT_FALSE(base::is(closed, kErrControl));
  EXPECT_TRUE(base::is(closed, base::kErrEOF)) << closed.message();
}

// Lenient means that unknown members, nulls and absent members are accepted, while a time that
// does not parse still fails the reply.
TEST(ControlClient, DecodesEventsLeniently) {
  // The revision is the largest unsigned 64-bit value, which a signed field or a double could not
  // hold exactly. `future` is a member the decoder does not know, and the null `fromSelf` must
  // come out as absent.
  Json ev = {{"eventSeq", 7}, {"kind", "upsert"}, {"sentAt", "2024-01-02T03:04:05.5+08:00"},
             {"fromSelf", nullptr}, {"evidenceRevision", 18446744073709551615ull}, {"future", {1, 2}}};
  // The second event has a single member, so every other field must be optional on the wire.
  Json events = {{"storeId", "s1"}, {"ready", true}, {"headSeq", 9}, {"events", {ev, {{"fromSelf", false}}}}};
  FakeSync fake(Scenario({{"message_events", Json::array({
      Reply({{"messageEvents", events}}),
      Reply({{"messageEvents", {{"events", {{{"sentAt", "yesterday"}}}}}}}),
  })}}));
  Client c(fake.control_socket(), "wechat", nullptr);
  auto got = c.MessageEvents(Ctx(), 0, "s1", 100, 1500);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->events.size(), 2u);
  EXPECT_EQ(got->events[0].event_seq, 7);
  EXPECT_EQ(got->events[0].evidence_revision, 18446744073709551615ull);
  // 03:04:05.5 at +08:00 is 19:04:05.5 UTC on the day before, 1 January 2024: 1704067200 + 68645 =
  // 1704135845 seconds, with the half second kept as 500,000,000 ns.
  EXPECT_EQ(got->events[0].sent_at, base::Time::from_unix(1704135845, 500000000));
  EXPECT_FALSE(got->events[0].from_self.has_value());
  // An explicit false stays distinct from the absent value of the first event.
  EXPECT_EQ(got->events[1].from_self, std::optional<bool>(false));
  // One bad time in one event fails the whole reply; the event is not dropped silently.
  EXPECT_EQ(c.MessageEvents(Ctx(), 0, "s1", 1, 1).error().message(), "dataplane control: bad response");
}

// Each scripted reply after the first breaks one condition, so that no single check can be removed
// from the client unnoticed.
TEST(ControlClient, ConversationNameNeedsOneIdMatchOfTheAskedStore) {
  auto reply = [](Json m, bool ready = true, std::string store = "s1") {
    return Reply({{"conversationMatches", {{"storeId", store}, {"ready", ready}, {"matches", m}}}});
  };
  Json id = {{"conversationId", "c1"}, {"matchKind", "id"}, {"name", "Family"}};
  Json exact = {{"conversationId", "c1"}, {"matchKind", "exact"}, {"name", "Family"}};
  Json other = {{"conversationId", "c2"}, {"matchKind", "id"}, {"name", "Other"}};
  // In order: a good answer, a match of kind "exact" instead of "id", a directory that is not
  // ready, another store, the same match twice, another conversation, and no match.
  FakeSync fake(Scenario({{"resolve_conversation", Json::array({
      reply({id}), reply({exact}), reply({id}, false), reply({id}, true, "s2"), reply({id, id}),
      reply({other}), reply(Json::array()),
  })}}));
  Client c(fake.control_socket(), "wechat", nullptr);
  auto first = c.ConversationName(Ctx(), "s1", "c1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "Family");
  // All six unfit answers give the same code, so a caller learns only that no name can be had.
  for (int i = 0; i < 6; ++i) {
    auto r = c.ConversationName(Ctx(), "s1", "c1");
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(IsControlError(r.error(), "name_unavailable")) << i << r.error().message();
  }
  EXPECT_TRUE(IsControlError(c.ConversationName(Ctx(), "", "c1").error(), "invalid_request"));
  EXPECT_TRUE(IsControlError(c.ConversationName(Ctx(), "s1", "").error(), "invalid_request"));
  EXPECT_EQ(fake.Requests("control").size(), 7u);  // the invalid requests dialled nothing
}

// Tells a service that lacks the command from one that knows it but answers without a certificate
// or with one that cannot be read.
TEST(ControlClient, ConversationInputUnsupportedAndMissing) {
  {
    FakeSync fake(Scenario(Json::object()));  // a data service that knows no command
    Client c(fake.control_socket(), "wechat", nullptr);
    auto r = c.ConversationInput(Ctx(), "s1", "c1");
    ASSERT_FALSE(r);
    // The refusal of an unknown command is turned into a code of its own, so callers can recognise
    // a service without this feature.
    EXPECT_TRUE(IsControlError(r.error(), "conversation_input_unsupported"));
    EXPECT_EQ(r.error().message(), "dataplane control: conversation_input_unsupported");
  }
  // Used in order: no certificate, a bound that is not a time, then a certificate that decodes.
  FakeSync fake(Scenario({{"conversation_input", Json::array({
      Reply(Json::object()),
      Reply({{"conversationInput", {{"lowerBound", "not a time"}}}}),
      Reply({{"conversationInput", {{"version", 1}, {"lowerBound", "0001-01-01T00:00:00Z"},
                                    {"verifiedThrough", "2024-05-01T00:00:00.000000001Z"}}}}),
  })}}));
  Client c(fake.control_socket(), "wechat", nullptr);
  EXPECT_EQ(c.ConversationInput(Ctx(), "s1", "c1").error().message(),
            "dataplane control: missing conversation input");
  EXPECT_EQ(c.ConversationInput(Ctx(), "s1", "c1").error().message(), "dataplane control: bad response");
  auto good = c.ConversationInput(Ctx(), "s1", "c1");
  ASSERT_TRUE(good) << good.error().message();
  // Year 1 at midnight UTC is the zero time. It is accepted as a value and not treated as a parse
  // failure.
  EXPECT_TRUE(good->lower_bound.is_zero());
  // The last digit of the nine-digit fraction must survive, so times may not be rounded to
  // microseconds.
  EXPECT_EQ(good->verified_through.nsec, 1);
  EXPECT_TRUE(IsControlError(c.ConversationInput(Ctx(), "", "c1").error(), "invalid_request"));
}

// Checks that audio bytes survive the base64 step, and that an `ok` reply with an empty or absent
// payload counts as a failure for all three commands.
TEST(ControlClient, AudioAndTranscripts) {
  // The two control bytes at the end make sure the payload is compared as raw bytes, not as
  // printable text.
  const std::string wav = "RIFF\x01\x02";
  FakeSync fake(Scenario({
      {"read_audio", Json::array({Reply({{"audio", {{"wavBase64", base::base64_encode(wav)},
                                                    {"durationMs", 1200}}}}),
                                  Reply({{"audio", {{"wavBase64", ""}}}}), Reply(Json::object()),
                                  Reply({{"audio", {{"wavBase64", "!!!!"}}}})})},
      {"transcribe_audio", Json::array({Reply({{"audioTranscript", {{"text", ""}}}})})},
      {"read_voice_transcript", Json::array({Reply(Json::object())})},
  }));
  Client c(fake.control_socket(), "wechat", nullptr);
  auto got = c.ReadAudio(Ctx(), "s", "c", "m");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->wav, wav);
  EXPECT_EQ(got->duration_ms, 1200);
  // An empty `wavBase64` and, in the next call, an absent `audio` member give the same error, so a
  // successful read never has empty audio.
  EXPECT_EQ(c.ReadAudio(Ctx(), "s", "c", "m").error().message(), "dataplane control: missing audio payload");
  EXPECT_EQ(c.ReadAudio(Ctx(), "s", "c", "m").error().message(), "dataplane control: missing audio payload");
  // "!" is outside the base64 alphabet, so the JSON decodes but the audio does not, which has its
  // own text.
  EXPECT_EQ(c.ReadAudio(Ctx(), "s", "c", "m").error().message(), "dataplane control: bad audio base64");
  // Here the transcript is present but its text is empty, and it still counts as missing. The
  // stored-transcript call below lacks the member altogether and uses a different wording.
  EXPECT_EQ(c.TranscribeAudio(Ctx(), "s", "c", "m").error().message(),
            "dataplane control: missing audio transcript");
  EXPECT_EQ(c.ReadVoiceTranscript(Ctx(), "s", "c", "m").error().message(),
            "dataplane control: missing voice transcript");
  EXPECT_TRUE(IsControlError(c.ReadAudio(Ctx(), "s", "c", "").error(), "invalid_request"));
}

}  // namespace
}  // namespace quornell::dataplanectl
