// Reading config.json (key matching, unknown keys, nulls, the strict media block) and writing it back.
#include "assistant/internal/config/codec.h"

#include <gtest/gtest.h>

#include "assistant/internal/config/test_util.h"

namespace quornell::config {
namespace {

using testing::LoadError;
using testing::MustLoad;

// Neither "QuietMillis" nor "quietmillis" is the exact key quietMillis, so both match without
// regard to case and the later 7 replaces the 5. The conversation entry shows that this also holds
// inside list items and the records nested in them.
TEST(Read, KeysMatchWithoutLetterCaseAndTheLaterDuplicateWins) {
  Config c = MustLoad(R"({"OUTBOUNDENABLED":true,"Generation":{"QuietMillis":5,"quietmillis":7},
      "conversations":[{"conversationid":"a","TIER":"cloud","Profile":{"Tone":"warm"}}]})");
  EXPECT_TRUE(c.outbound_enabled);
  EXPECT_EQ(c.generation.quiet_millis, 7);
  ASSERT_EQ(c.conversations.size(), 1u);
  EXPECT_EQ(c.conversations[0].tier, "cloud");
  EXPECT_EQ(c.conversations[0].profile.tone, "warm");
}

// The 7 is a filled-in default: reading alone would leave max_age_days empty, so MustLoad must
// normalise the record too. A null for a whole block or list is accepted like a null for one
// field.
TEST(Read, NullLeavesAFieldAbsent) {
  Config c = MustLoad(R"({"generation":null,"conversations":null,"providers":null,
      "draftDisplay":{"maxAgeDays":null},"logging":{"enabled":null}})");
  EXPECT_EQ(c.draft_display.max_age_days, 7);
  // An absent switch counts as on, yet it stays absent after loading, so a default is not mistaken
  // for a choice.
  EXPECT_TRUE(c.logging.IsEnabled());
  EXPECT_FALSE(c.logging.enabled.has_value());
}

// Errors are compared whole, so their wording and the path to the bad key must stay stable. Text
// after the object gives an error without the "parse config: " prefix.
TEST(Read, Refusals) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"nope":1})", R"(parse config: unknown field "nope")"},
      {R"({"generation":{"quietMillis":1,"extra":2}})", R"(parse config: unknown field "generation.extra")"},
      {R"({"groups":[{"conversationId":"g","schedule":{"colour":"red"}}]})",
       R"(parse config: unknown field "groups[0].schedule.colour")"},
      {R"({"generation":{"quietMillis":"5"}})", "parse config: generation.quietMillis: expected integer"},
      {R"({"generation":{"quietMillis":1.5}})", "parse config: generation.quietMillis: expected integer"},
      {R"({"outboundEnabled":"yes"})", "parse config: outboundEnabled: expected boolean"},
      {R"({"conversations":{}})", "parse config: conversations: expected list"},
      {R"([])", "parse config: expected object"},
      {R"({} {})", "config trailing data"},
      {R"({}x)", "config trailing data"},
      {R"({"generation":{"quietMillis":1}} {"x":1})", "config trailing data"},
      // The object is read before anything after it is looked at.
      {R"({"nope":1} {})", R"(parse config: unknown field "nope")"},
      {R"({"nope":"}"}x)", R"(parse config: unknown field "nope")"},
      {R"([1] {})", "parse config: expected object"},
      {R"({"a":)", nullptr},  // a syntax error: the reader's own text after the prefix
  };
  for (const Case& c : cases) {
    std::string err = LoadError(c.json);
    // A null error marks input whose message comes from the JSON reader; only the prefix is
    // checked there, so the parser's wording may change.
    if (c.error) {
      EXPECT_EQ(err, c.error) << c.json;
    } else {
      EXPECT_TRUE(err.starts_with("parse config: ")) << err;
    }
  }
}

TEST(Read, ScopeKeysOfTheRecoveryTableAreFree) {
  // 64 repeated hex digits have the shape of a SHA-256 in hex, which RecoveryMetadata::Validate
  // demands of both scope and token.
  const std::string scope(64, 'a'), token(64, 'b');
  Config c =
      MustLoad(R"({"activeRecovery":{"version":1,"byScope":{")" + scope + R"(":")" + token + R"("}}})");
  ASSERT_TRUE(c.active_recovery);
  EXPECT_EQ(c.active_recovery->by_scope->at(scope), token);
}

// Inside the block, keys must match exactly and appear once. An empty error marks a block that
// loads. The order of the checks shows too: a block with "Audio" is refused for the unknown key,
// not for the missing audio.
TEST(Media, StrictBlock) {
  struct Case {
    const char* media;
    const char* error;
  } cases[] = {
      {R"({"version":1,"audio":{"enabled":true}})", ""},
      {R"({"version":1})", "parse config: missing field"},
      {R"({"version":1,"audio":null})", "parse config: null field"},
      {R"({"version":1,"Audio":{"enabled":true}})", "parse config: unknown or duplicate field"},
      {R"({"version":1,"audio":{"Enabled":true}})", "parse config: unknown or duplicate field"},
      {R"({"version":1,"audio":{"enabled":true},"video":{"enabled":true}})",
       "parse config: unknown or duplicate field"},
      {R"({"version":2,"audio":{"enabled":true}})", "parse config: unknown media version"},
      {R"({"version":0,"audio":{"enabled":true}})", "parse config: unknown media version"},
      {R"({"version":1,"audio":{}})", "parse config: missing field"},
      {R"({"version":1,"audio":{"enabled":true},"imageOCR":null})", "parse config: null field"},
      // Keys are not repeated in the block, although the rest of the file keeps the last of repeats.
      {R"({"version":1,"audio":{"enabled":true},"audio":{"enabled":true}})",
       "parse config: unknown or duplicate field"},
      {R"({"version":1,"version":1,"audio":{"enabled":true}})", "parse config: unknown or duplicate field"},
      {R"({"version":1,"audio":{"enabled":true,"enabled":false}})", "parse config: unknown or duplicate field"},
      {R"({"version":1,"audio":{"enabled":true},"imageInput":{"enabled":true,"enabled":true}})",
       "parse config: unknown or duplicate field"},
      {R"(null)", "parse config: expected object"},
      {R"([])", "parse config: expected object"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoadError(std::string(R"({"media":)") + c.media + "}"), c.error) << c.media;
  }
  // Repeats elsewhere, even of the same names, are not the block's business.
  MustLoad(R"({"media":{"version":1,"audio":{"enabled":true}},"groups":[{"conversationId":"g",
      "conversationId":"g","schedule":{"enabled":false,"enabled":false}}]})");
  // The strict rules start inside the braces: the outer key "Media" belongs to the rest of the
  // file and still matches without regard to case.
  Config c = MustLoad(R"({"Media":{"version":1,"audio":{"enabled":true},"imageOCR":{"enabled":true}}})");
  EXPECT_TRUE(c.media.audio);
  EXPECT_TRUE(c.media.image_ocr);
  EXPECT_FALSE(c.media.image_input);
  EXPECT_TRUE(c.media.ImageEnabled());
}

// The audio switch is written even when off, because the strict reader refuses a block without it.
// An image switch that is off is left out.
TEST(Media, WrittenWithTheSwitchesThatAreOn) {
  Media m{1, false, false, true};
  EXPECT_EQ(base::write_canonical(WriteMedia(m)),
            R"({"version":1,"audio":{"enabled":false},"imageInput":{"enabled":true}})");
  EXPECT_EQ(base::write_canonical(WriteMedia(Media{1, true, false, false})),
            R"({"version":1,"audio":{"enabled":true}})");
}

// The whole text is compared, so key order, indentation, defaults and the final line feed are all
// fixed here, and a changed default must be changed in this text too. Empty conversations and
// providers are written as empty lists, while empty groups and plans are left out.
TEST(Write, TheBuiltInRecordAsSaved) {
  EXPECT_EQ(EncodeConfig(BuiltinConfig()), R"({
  "outboundEnabled": true,
  "account": {},
  "conversations": [],
  "defaults": {
    "directTier": "agent"
  },
  "providers": [],
  "generation": {
    "providerId": "",
    "quietMillis": 0,
    "backfillHours": 48
  },
  "draftDisplay": {
    "pageSize": 5,
    "maxAgeDays": 7
  },
  "logging": {},
  "context": {
    "recentMessages": 20,
    "maxChars": 6000,
    "relatedHistory": true,
    "crossStyle": true,
    "asyncPrewarm": true,
    "asyncSummary": {
      "enabled": false,
      "quietSeconds": 15,
      "minNewMessages": 6,
      "cooldownSeconds": 300,
      "dailyLimit": 50
    }
  },
  "agent": {
    "nodePath": "",
    "dshPath": "",
    "timeoutSeconds": 90,
    "maxToolCalls": 12
  },
  "media": {
    "version": 1,
    "audio": {
      "enabled": true
    }
  },
  "voiceRecognition": {
    "enabled": false
  },
  "groupDefaults": {
    "draftTTLHours": 48,
    "maxDrafts": 6,
    "aggregateWaitSeconds": 10,
    "keywordCooldownSeconds": 60,
    "keywordMaxPerHour": 10,
    "replyMaxToolCalls": 12,
    "replyTimeoutSeconds": 90,
    "replyMaxMessages": 200,
    "summaryMaxToolCalls": 20,
    "summaryTimeoutSeconds": 180,
    "summaryMaxMessages": 500,
    "maxConcurrentTasks": 1
  }
}
)");
}

TEST(Write, HtmlSafeEscapesAndKeptFalseOptionals) {
  Config c =
      MustLoad(R"({"logging":{"enabled":false},"conversations":[{"conversationId":"a<b>&c","tier":"off"}]})");
  std::string text = EncodeConfig(c);
  EXPECT_NE(text.find(R"("conversationId": "a\u003cb\u003e\u0026c")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("enabled": false)"), std::string::npos) << text;
  // Equality covers the kept false as well: had logging.enabled been left out, it would come back
  // empty, and an empty optional does not equal one that holds false.
  EXPECT_EQ(MustLoad(text), c);
}

}  // namespace
}  // namespace quornell::config
