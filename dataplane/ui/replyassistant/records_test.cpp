/*
 * Pins the wire form of the records with fixed JSON examples, one test for each direction and one
 * for the shapes. Records are built in place, turned into JSON by ToJSON and compared as canonical
 * text, while ShapeOf is checked against a table and against a record that was really written.
 * Reading starts from literal JSON, passes through FromJSON and in places goes back through
 * ToJSON, so both directions must agree on the keys. The tests share no state and can run in any
 * order.
 */
#include "dataplane/ui/replyassistant/records.h"

#include <gtest/gtest.h>

namespace quornell::replyassistant {
namespace {

using base::Json;

// Compares whole texts, so an extra key, a lost key or a changed key order fails a row; the
// expected keys stand in the order the members are declared.
TEST(RecordsTest, WrittenKeys) {
  struct Case {
    const char* name;
    Json written;
    // Whether an empty value is written depends on the key, not on its type: an empty Config keeps
    // "conversations" and "providers" as [] but drops "groups" and "plans", and Generation writes
    // "quietMillis" as 0 but drops "backfillHours".
    const char* want;
  } cases[] = {
      {"plain booleans always, opt. agent absent", ToJSON(Status{}),
       R"({"accountLoggedIn":false,"imeOnline":false,"screenOnline":false,"screenPermission":"","dataplaneReady":false,)"
       R"("configUsable":false,"outboundEnabled":false,"agentSupported":false,"anthropicSupported":false,)"
       R"("defaultsSupported":false,"crossStyleSupported":false,"accountSupported":false,"extMcpSupported":false})"},
      {"present whenever set, also 0", ToJSON(DraftDisplay{.maxAgeDays = 0}), R"({"maxAgeDays":0})"},
      {"present whenever set, also false", ToJSON(LoggingOptions{.enabled = false}), R"({"enabled":false})"},
      {"unknown values as null", ToJSON(IMEField{.source = "file", .revision = "r"}),
       R"({"editable":false,"saved":null,"effective":null,"source":"file","revision":"r"})"},
      {"a rule's counters whenever set", ToJSON(GroupRule{.conversationId = "g", .draftTTLHours = 0}),
       R"({"conversationId":"g","enabled":false,"mentionMe":false,"mentionAll":false,"replyToMe":false,)"
       R"("schedule":{"enabled":false},"draftTTLHours":0})"},
      {"schedule template key", ToJSON(PlanSchedule{.id = "s", .template_ = "daily"}),
       R"({"id":"s","enabled":false,"template":"daily"})"},
      {"configuration lists", ToJSON(Config{}),
       R"({"outboundEnabled":false,"conversations":[],"providers":[],"generation":{"providerId":"","quietMillis":0},)"
       R"("context":{"recentMessages":0,"maxChars":0}})"},
      {"no intent is null", ToJSON(LocalReply{.t = "host.settings.pending.result", .re = 2, .ok = true}),
       R"({"t":"host.settings.pending.result","re":2,"ok":true,"instanceId":"","accepted":false,"intent":null,)"
       R"("autoPrompt":false})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::write_canonical(c.written), c.want) << c.name;
}

// A shape knows every key ToJSON can write, also those left out when empty, and marks only those optional.
TEST(RecordsTest, ShapesKnowEveryWrittenKey) {
  struct Case {
    const char* name;
    Json shape;
    const char* key;
    const char* kind;
    // Concerns the key, not the value: "saved" may be null yet is not optional, because its key is
    // always written.
    bool optional;
  } cases[] = {
      {"left out when empty", ShapeOf<HistoryRecord>(), "conversationKind", "text", true},
      {"always written", ShapeOf<HistoryRecord>(), "conversationId", "text", false},
      {"a list left out when empty", ShapeOf<HostStatus>(), "givenUp", "list", true},
      {"an optional record", ShapeOf<HostStatus>(), "restart", "record", true},
      {"null when unknown is still written", ShapeOf<IMEField>(), "saved", "int", false},
      {"present whenever set", ShapeOf<Config>(), "voiceRecognition", "record", true},
      {"a map", ShapeOf<Readiness>(), "ages", "map", false},
      {"a fraction", ShapeOf<HostStatus>(), "dataStartedAgo", "float", true},
  };
  for (const Case& c : cases) {
    const Json& field = c.shape.at("fields").at(c.key);
    EXPECT_EQ(field.at("kind"), c.kind) << c.name;
    // A shape may leave the flag out for a key that is always written, so absence counts as false.
    EXPECT_EQ(field.value("optional", false), c.optional) << c.name;
  }
  // A list describes its elements under "item", hence the extra step before the record's own
  // "fields".
  const Json page = ShapeOf<HistoryPage>();
  const Json& history = page.at("fields").at("records").at("item").at("fields");
  // Sets conversationKind because it is left out when empty; with a default record the loop below
  // would not meet that key.
  const Json written = ToJSON(HistoryRecord{.id = "h", .conversationKind = "group", .name = "n"});
  for (const auto& [key, value] : written.items()) EXPECT_TRUE(history.contains(key)) << key;
  // An optional record is described down to its own fields, although no value is set.
  EXPECT_EQ(ShapeOf<Config>().at("fields").at("voiceRecognition").at("fields").at("baseURL").at("kind"), "text");
}

TEST(RecordsTest, Reading) {
  // Unknown keys are ignored at both levels, the integer 3 is accepted for a fraction, and a null
  // "restart" reads the same as an absent one.
  auto status = FromJSON<HostStatus>(Json::parse(
      R"({"steps":[{"id":"a","title":"t","level":"ok","detail":"","extra":1}],"setupDone":true,"dataService":"running",)"
      R"("dataStartedAgo":3,"restart":null,"unknown":{"x":[1]}})"));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->steps.at(0).id, "a");
  EXPECT_EQ(status->dataStartedAgo, 3.0);
  EXPECT_FALSE(status->restart);
  EXPECT_FALSE(status->givenUpRetryIn);
  // Keys such as "steps" and "setupDone" may be absent without failing the read.
  status = FromJSON<HostStatus>(Json::parse(R"({"givenUp":["assistant"],"givenUpRetryIn":299.5})"));
  ASSERT_TRUE(status) << status.error().message();
  // Searches for a part of the text because other keys are written too; the two keys must still be
  // neighbours in this order.
  EXPECT_EQ(base::write_canonical(ToJSON(*status)).find(R"("givenUp":["assistant"],"givenUpRetryIn":299.5)") !=
                std::string::npos,
            true);

  // The assistant's state issue passes through as it came; a healthy status carries none of its keys.
  const char* paused = R"({"stateUnavailable":true,"stateIssue":{"part":"progress","path":"/s/message-progress.json",)"
                       R"("cause":"refused"}})";
  auto assistant = FromJSON<Status>(Json::parse(paused));
  ASSERT_TRUE(assistant) << assistant.error().message();
  Json written = ToJSON(*assistant);
  EXPECT_EQ(written["stateUnavailable"], true);
  EXPECT_EQ(written["stateIssue"], Json::parse(paused)["stateIssue"]);
  Json healthy = ToJSON(*FromJSON<Status>(Json::parse(R"({"accountLoggedIn":true})")));
  EXPECT_FALSE(healthy.contains("stateUnavailable") || healthy.contains("stateIssue"));

  // Each text breaks one type: a negative and a fractional number for an unsigned one, a number
  // for a boolean, an object for a list, a number inside a list of texts, and a list for the
  // record itself.
  for (const char* bad : {R"({"revision":-1})", R"({"revision":1.5})", R"({"hasMore":1})",
                          R"({"records":{}})", R"({"deleted":[7]})", R"([])"}) {
    EXPECT_FALSE(FromJSON<HistoryPage>(Json::parse(bad))) << bad;
  }
  // This is 2^64 - 1, above the int64_t maximum of 9223372036854775807; it must be refused, since
  // wrapping would turn it into -1.
  EXPECT_FALSE(FromJSON<Generation>(Json::parse(R"({"quietMillis":18446744073709551615})")));
  auto config = FromJSON<Config>(
      Json::parse(R"({"context":{"recentMessages":5,"maxChars":9,"asyncPrewarm":false,)"
                  R"("asyncSummary":{"enabled":true,"dailyLimit":2}},"groups":[{"conversationId":"g",)"
                  R"("displayName":"Team","schedule":{"enabled":true}}]})"));
  ASSERT_TRUE(config) << config.error().message();
  // An unset optional does not equal false, so this also proves that the key was read.
  EXPECT_EQ(config->context.asyncPrewarm, false);
  // Stops the test here if the summary is unset, since the next line dereferences it.
  ASSERT_TRUE(config->context.asyncSummary);
  EXPECT_EQ(config->context.asyncSummary->dailyLimit, 2);
  EXPECT_EQ(config->groups.at(0).displayName, "Team");
  // What was read is written back with the same keys.
  EXPECT_EQ(
      base::write_canonical(ToJSON(config->context)),
      R"({"recentMessages":5,"maxChars":9,"asyncPrewarm":false,"asyncSummary":{"enabled":true,"dailyLimit":2}})");
}

}  // namespace
}  // namespace quornell::replyassistant
