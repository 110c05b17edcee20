// The record's normalisation (defaults, ranges, first-error texts) and its read operations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assistant/internal/config/config.h"
#include "assistant/internal/config/test_util.h"
#include "shared/base/digest.h"

namespace quornell::config {
namespace {

using testing::LoadError;
using testing::MustLoad;

struct ErrorCase {
  const char* json;
  const char* error;  // "" for a file that loads
};

class NormalizeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(NormalizeErrors, FirstBrokenRule) {
  EXPECT_EQ(LoadError(GetParam().json), GetParam().error) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, NormalizeErrors,
    ::testing::Values(
        ErrorCase{R"({})", ""},
        ErrorCase{R"({"account":{"serverURL":"ftp://host"}})", "account.serverURL is invalid"},
        ErrorCase{R"({"account":{"serverURL":"https://"}})", "account.serverURL is invalid"},
        ErrorCase{R"({"account":{"serverURL":"http://192.168.1.2"}})",
                  "account.serverURL must use https except for localhost/127.0.0.1"},
        ErrorCase{R"({"account":{"serverURL":"http://localhost:8080/"}})", ""},
        ErrorCase{R"({"draftDisplay":{"pageSize":9}})", ""},
        ErrorCase{R"({"draftDisplay":{"pageSize":10}})", "draftDisplay.pageSize must be between 1 and 9"},
        ErrorCase{R"({"draftDisplay":{"pageSize":-1}})", "draftDisplay.pageSize must be between 1 and 9"},
        ErrorCase{R"({"draftDisplay":{"maxAgeDays":365}})", ""},
        ErrorCase{R"({"draftDisplay":{"maxAgeDays":366}})",
                  "draftDisplay.maxAgeDays must be between 0 and 365"},
        ErrorCase{R"({"draftDisplay":{"maxAgeDays":-1}})",
                  "draftDisplay.maxAgeDays must be between 0 and 365"},
        ErrorCase{R"({"logging":{"level":"verbose"}})",
                  R"(logging.level must be one of error, warn, info, debug (got "verbose"))"},
        ErrorCase{R"({"externalMcps":[{"id":"a","url":"https://h"},{"id":"a","url":"https://h"}]})",
                  R"(duplicate externalMcp id "a")"},
        ErrorCase{R"({"groupDefaults":{"maxDrafts":25}})", "groupDefaults.maxDrafts out of range (1..20)"},
        ErrorCase{R"({"groups":[{"conversationId":"g1"},{"conversationId":" g1 "}]})",
                  "duplicate group rule for g1"},
        ErrorCase{R"({"plans":[{"id":"p","displayName":"Ann"},{"id":"p","displayName":"Bob"}]})",
                  R"(duplicate plan id "p")"},
        ErrorCase{R"({"activeRecovery":{"version":2,"byScope":{}}})", "invalid active recovery metadata"},
        ErrorCase{R"({"activeRecovery":{"version":1}})", "invalid active recovery metadata"},
        ErrorCase{R"({"activeRecovery":{"version":1,"byScope":{"ABC":"x"}}})",
                  "invalid active recovery metadata"},
        ErrorCase{R"({"activeRecovery":{"version":1,"byScope":{},"pendingUnboundSave":"00"}})",
                  "invalid active recovery metadata"},
        ErrorCase{R"({"agent":{"timeoutSeconds":30,"maxToolCalls":30}})", ""},
        ErrorCase{R"({"agent":{"timeoutSeconds":300,"maxToolCalls":1}})", ""},
        ErrorCase{R"({"agent":{"timeoutSeconds":29}})", "agent.timeoutSeconds out of range"},
        ErrorCase{R"({"agent":{"timeoutSeconds":301}})", "agent.timeoutSeconds out of range"},
        ErrorCase{R"({"agent":{"maxToolCalls":31}})", "agent.maxToolCalls out of range"},
        ErrorCase{R"({"agent":{"maxToolCalls":-1}})", "agent.maxToolCalls out of range"},
        ErrorCase{R"({"agent":{"nodePath":"bin/node"}})", "agent paths must be absolute and contain no NUL"},
        ErrorCase{R"({"agent":{"dshPath":"/a\u0000b"}})", "agent paths must be absolute and contain no NUL"},
        ErrorCase{R"({"context":{"asyncSummary":{"quietSeconds":4}}})",
                  "context.asyncSummary.quietSeconds out of range"},
        ErrorCase{R"({"context":{"asyncSummary":{"quietSeconds":301}}})",
                  "context.asyncSummary.quietSeconds out of range"},
        ErrorCase{R"({"context":{"asyncSummary":{"minNewMessages":1}}})",
                  "context.asyncSummary.minNewMessages out of range"},
        ErrorCase{R"({"context":{"asyncSummary":{"minNewMessages":51}}})",
                  "context.asyncSummary.minNewMessages out of range"},
        ErrorCase{R"({"context":{"asyncSummary":{"cooldownSeconds":3601}}})",
                  "context.asyncSummary.cooldownSeconds out of range"},
        ErrorCase{R"({"context":{"asyncSummary":{"dailyLimit":501}}})",
                  "context.asyncSummary.dailyLimit out of range"},
        ErrorCase{R"({"context":{"asyncSummary":{"enabled":false,"dailyLimit":-5}}})",
                  "context.asyncSummary.dailyLimit out of range"},
        ErrorCase{R"({"generation":{"quietMillis":60000}})", ""},
        ErrorCase{R"({"generation":{"quietMillis":-1}})", "generation.quietMillis out of range"},
        ErrorCase{R"({"generation":{"quietMillis":60001}})", "generation.quietMillis out of range"},
        ErrorCase{R"({"generation":{"backfillHours":168}})", ""},
        ErrorCase{R"({"generation":{"backfillHours":169}})", "generation.backfillHours out of range"},
        ErrorCase{R"({"context":{"recentMessages":50,"maxChars":20000}})", ""},
        ErrorCase{R"({"context":{"recentMessages":51}})", "context.recentMessages out of range"},
        ErrorCase{R"({"context":{"recentMessages":-1}})", "context.recentMessages out of range"},
        ErrorCase{R"({"context":{"maxChars":999}})", "context.maxChars out of range"},
        ErrorCase{R"({"context":{"maxChars":20001}})", "context.maxChars out of range"},
        ErrorCase{R"({"defaults":{"directTier":"Agent"}})", "unknown default tier"},
        ErrorCase{R"({"defaults":{"directTier":"local"}})", ""},
        ErrorCase{R"({"conversations":[{"conversationId":"","tier":"off"}]})",
                  "conversation id empty or duplicated"},
        ErrorCase{
            R"({"conversations":[{"conversationId":"a","tier":"off"},{"conversationId":"a","tier":"off"}]})",
            "conversation id empty or duplicated"},
        ErrorCase{R"({"conversations":[{"conversationId":"a","tier":""}]})", "unknown tier"},
        ErrorCase{R"({"conversations":[{"conversationId":"a","tier":"Cloud"}]})", "unknown tier"},
        ErrorCase{R"({"providers":[{"id":"","kind":"openai-compatible"}]})",
                  "provider id empty or duplicated"},
        ErrorCase{
            R"({"providers":[{"id":"a","kind":"openai-compatible"},{"id":"a","kind":"openai-compatible"}]})",
            "provider id empty or duplicated"},
        ErrorCase{R"({"providers":[{"id":"a","kind":"openai"}]})", "unknown provider kind"},
        ErrorCase{R"({"voiceRecognition":{"protocol":"whisper"}})", "unknown voiceRecognition.protocol"},
        // The steps run in a fixed order: the logging step comes before the agent, the agent before the
        // context and the context limits before the generation timing.
        ErrorCase{R"({"agent":{"timeoutSeconds":1},"logging":{"level":"x"}})",
                  R"(logging.level must be one of error, warn, info, debug (got "x"))"},
        ErrorCase{R"({"generation":{"quietMillis":-1},"context":{"asyncSummary":{"quietSeconds":1}},
                     "agent":{"maxToolCalls":99}})",
                  "agent.maxToolCalls out of range"},
        ErrorCase{R"({"generation":{"quietMillis":-1},"context":{"recentMessages":99}})",
                  "generation.quietMillis out of range"}));

TEST(Normalize, TooManyExternalServers) {
  std::string servers;
  for (int i = 0; i < 21; ++i)
    servers += (i ? "," : "") + fmt::format(R"({{"id":"s{}","url":"https://h"}})", i);
  EXPECT_EQ(LoadError(R"({"externalMcps":[)" + servers + "]}"),
            "externalMcps exceeds maximum allowed servers");
}

TEST(Normalize, DefaultsOfAnEmptyFile) {
  Config c = MustLoad("{}");
  EXPECT_FALSE(c.outbound_enabled);
  EXPECT_EQ(c.defaults.direct_tier, "off");
  EXPECT_EQ(c.draft_display.page_size, 5);
  EXPECT_EQ(c.draft_display.max_age_days, 7);
  EXPECT_EQ(c.generation.quiet_millis, 0);
  EXPECT_EQ(c.generation.backfill_hours, 48);
  EXPECT_EQ(c.context.recent_messages, 20);
  EXPECT_EQ(c.context.max_chars, 6000);
  EXPECT_TRUE(c.context.PrewarmEnabled());
  EXPECT_EQ(c.context.async_summary.quiet_seconds, 15);
  EXPECT_EQ(c.context.async_summary.min_new_messages, 6);
  EXPECT_EQ(c.context.async_summary.cooldown_seconds, 300);
  EXPECT_EQ(c.context.async_summary.daily_limit, 50);
  EXPECT_EQ(c.agent.timeout_seconds, 90);
  EXPECT_EQ(c.agent.max_tool_calls, 12);
  EXPECT_EQ(c.media.version, 1);
  EXPECT_FALSE(c.media.audio);
  EXPECT_EQ(c.group_defaults.draft_ttl_hours, 48);
  EXPECT_EQ(c.group_defaults.max_concurrent_tasks, 1);
  EXPECT_FALSE(c.active_recovery.has_value());
}

TEST(Normalize, ZeroValuesThatAreKeptOrDefaulted) {
  Config c = MustLoad(
      R"({"draftDisplay":{"maxAgeDays":0},"generation":{"quietMillis":0,"backfillHours":0},
          "context":{"recentMessages":0},"logging":{"level":"  DeBug "}})");
  EXPECT_EQ(c.draft_display.max_age_days, 0);
  EXPECT_EQ(c.draft_display.EffectiveMaxAgeDays(), 0);
  EXPECT_EQ(c.generation.quiet_millis, 0);
  EXPECT_EQ(c.generation.backfill_hours, 48);
  EXPECT_EQ(c.context.recent_messages, 20);
  EXPECT_EQ(c.logging.level, "debug");
  EXPECT_EQ(DraftDisplay{}.EffectiveMaxAgeDays(), 7);
  EXPECT_EQ(DraftDisplay{}.EffectivePageSize(), 5);
  EXPECT_EQ(Generation{}.BackfillWindow(), std::chrono::hours(48));
}

TEST(Normalize, VoiceProtocolDefault) {
  EXPECT_EQ(MustLoad(R"({"voiceRecognition":{"apiKey":" k "}})").voice_recognition.protocol, "");
  Config c = MustLoad(R"({"voiceRecognition":{"model":" m ","apiKey":" k "}})");
  EXPECT_EQ(c.voice_recognition.protocol, "audio-transcriptions");
  EXPECT_EQ(c.voice_recognition.model, "m");
  EXPECT_EQ(c.voice_recognition.api_key, "k");
  EXPECT_EQ(MustLoad(R"({"voiceRecognition":{"enabled":true}})").voice_recognition.protocol,
            "audio-transcriptions");
}

TEST(Normalize, DirectSchedulesGetIdsOfTheirOwn) {
  Config c = MustLoad(R"({"conversations":[{"conversationId":"c","tier":"cloud",
      "externalMcpIds":[" a ","","a","b"],
      "schedules":[{"times":["09:00"]},{"id":"x"},{"id":"x"},{}]}]})");
  const Conversation& conv = c.conversations[0];
  EXPECT_EQ(conv.external_mcp_ids, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> ids;
  for (const auto& s : conv.schedules) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"direct_sched_1", "x", "x_3", "direct_sched_4"}));
  EXPECT_EQ(
      LoadError(R"({"conversations":[{"conversationId":"c","tier":"off","schedules":[{"mode":"hourly"}]}]})"),
      R"(group c: invalid schedule mode "hourly")");
}

TEST(Normalize, MediaVersion) {
  Config c;
  c.media.version = 2;
  EXPECT_EQ(c.Normalize().error().message(), "unknown media version");
}

// ---- Tiers -----------------------------------------------------------------------------------------

TEST(Tier, EffectiveTierOfEachKind) {
  Config c = MustLoad(R"({"defaults":{"directTier":"agent"},"conversations":[
      {"conversationId":"local1","tier":"local"},{"conversationId":"g1","tier":"cloud"}]})");
  const std::string file_transfer = "Msg_" + base::md5_hex("filehelper");
  EXPECT_EQ(wechatConversationID("filehelper"), file_transfer);
  EXPECT_TRUE(ExemptFromDefault(file_transfer));
  EXPECT_FALSE(ExemptFromDefault("Msg_other"));

  EXPECT_EQ(c.Tier("someone", kKindDirect), "agent");
  EXPECT_EQ(c.Tier(file_transfer, kKindDirect), "off");
  EXPECT_EQ(c.Tier("some-group", kKindGroup), "off");
  EXPECT_EQ(c.Tier("g1", kKindGroup), "cloud");
  EXPECT_EQ(c.Tier("local1", kKindDirect), "local");
  EXPECT_FALSE(c.OutboundTier("local1", kKindDirect));
  EXPECT_TRUE(c.OutboundTier("someone", kKindDirect));

  Config with_entry = MustLoad(R"({"conversations":[{"conversationId":")" + file_transfer +
                               R"(","tier":"cloud"}],"defaults":{"directTier":"agent"}})");
  EXPECT_EQ(with_entry.Tier(file_transfer, kKindDirect), "cloud");

  c.assistant_locked = true;
  EXPECT_EQ(c.Tier("g1", kKindGroup), "off");
  EXPECT_FALSE(c.clone().assistant_locked);
}

TEST(Tier, MediaOutboundRules) {
  Config c = MustLoad(R"({"outboundEnabled":true,"defaults":{"directTier":"cloud"},
      "media":{"version":1,"audio":{"enabled":true},"imageOCR":{"enabled":true},"imageInput":{"enabled":false}},
      "conversations":[{"conversationId":"l","tier":"local"},{"conversationId":"o","tier":"off"}]})");
  EXPECT_TRUE(c.ImageInputOutbound("d", kKindDirect));
  EXPECT_TRUE(c.ImageOCROutbound("d", kKindDirect));
  EXPECT_TRUE(c.AudioOutbound("d", kKindDirect));
  for (const char* id : {"l", "o"}) {
    EXPECT_FALSE(c.AudioOutbound(id, kKindDirect));
    EXPECT_FALSE(c.ImageOCROutbound(id, kKindDirect));
  }
  c.outbound_enabled = false;
  EXPECT_FALSE(c.AudioOutbound("d", kKindDirect));
}

// ---- Masking, voice, images, logging ---------------------------------------------------------------

TEST(Mask, Keys) {
  EXPECT_EQ(MaskKey(""), "");
  EXPECT_EQ(MaskKey("a"), "…");
  EXPECT_EQ(MaskKey("abcdefghijk"), "…");
  EXPECT_EQ(MaskKey("abcdefghijkl"), "abc…ijkl");
  EXPECT_EQ(MaskKey("密钥一二三四五六七八九十"), "密钥一…七八九十");  // counted in characters, not bytes
}

TEST(Mask, MaskedCopyHidesEverySecret) {
  Config c = MustLoad(R"({"account":{"userId":"u","accessToken":"at","refreshToken":"rt"},
      "providers":[{"id":"p","kind":"openai-compatible","baseURL":"https://u:secretpw@api.example/v1","apiKey":"sk-1234567890abcd"}],
      "voiceRecognition":{"baseURL":"https://v:voicepw@asr.example","apiKey":"voicekey-123456"},
      "externalMcps":[{"id":"m","url":"https://h","authType":"bearer","authSecret":"secret-value-99"}]})");
  Config m = c.Masked();
  EXPECT_EQ(m.account.access_token, "");
  EXPECT_EQ(m.account.refresh_token, "");
  EXPECT_EQ(m.account.user_id, "u");
  EXPECT_EQ(m.providers[0].api_key, "sk-…abcd");
  EXPECT_EQ(m.voice_recognition.api_key, "voi…3456");
  EXPECT_EQ(m.external_mcps[0].auth_secret, "sec…e-99");
  EXPECT_EQ(m.providers[0].base_url, "https://u:…@api.example/v1");
  EXPECT_EQ(m.voice_recognition.base_url, "https://v:…@asr.example");
  EXPECT_EQ(c.providers[0].api_key, "sk-1234567890abcd");  // the source is untouched
}

// User information in an address: found as the address's own check splits it, and only its password masked.
TEST(Mask, UserInfoInAddresses) {
  struct Case {
    const char* url;
    bool has;
    const char* masked;
  };
  const Case cases[] = {
      {"https://u:secretpw@api.example.com/v1", true, "https://u:…@api.example.com/v1"},
      {" https://u:p@h/v1 ", true, " https://u:…@h/v1 "},
      {"https://u@api.example.com/v1", true, "https://u@api.example.com/v1"},
      {"https://a:b@c@h.example/x?y=z@w", true, "https://a:…@h.example/x?y=z@w"},
      {"https://api.example.com/v1?to=me@h", false, "https://api.example.com/v1?to=me@h"},
      {"https://api.example.com/a@b", false, "https://api.example.com/a@b"},
      {"mailto:me@h", false, "mailto:me@h"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasUserInfo(c.url), c.has) << c.url;
    EXPECT_EQ(MaskUserInfo(c.url), c.masked) << c.url;
  }
}

TEST(Voice, OfficialProviderFallback) {
  Config c = MustLoad(R"({"providers":[{"id":"quornell-official","kind":"openai-compatible",
      "baseURL":"https://api","apiKey":"k"}],"voiceRecognition":{"enabled":false,"model":"m"}})");
  EffectiveVoice v = c.EffectiveVoiceRecognition();
  EXPECT_TRUE(v.official);
  EXPECT_TRUE(v.settings.enabled);
  EXPECT_EQ(v.settings.protocol, "chat-input-audio");
  EXPECT_EQ(v.settings.model, "qwen3.8-omni-flash");
  EXPECT_EQ(v.settings.base_url, "https://api");

  c.voice_recognition = {true, "audio-transcriptions", "https://mine", "whisper", "mykey"};
  v = c.EffectiveVoiceRecognition();
  EXPECT_FALSE(v.official);
  EXPECT_EQ(v.settings.base_url, "https://mine");

  c.voice_recognition = {};
  c.providers[0].api_key = " ";
  EXPECT_FALSE(c.EffectiveVoiceRecognition().settings.enabled);
}

TEST(Images, OfficialProviderUsesTheAccountImageModel) {
  Config c;
  Provider official{"quornell-official", "openai-compatible", "u", "chat-model", "k"};
  EXPECT_EQ(c.ResolveImageProvider(official).model, "deepseek-flash");
  c.account.image_model = " vision ";
  EXPECT_EQ(c.ResolveImageProvider(official).model, "vision");
  Provider other{"mine", "openai-compatible", "u", "chat-model", "k"};
  EXPECT_EQ(c.ResolveImageProvider(other).model, "chat-model");
}

TEST(Logging, Levels) {
  Logging defaults;
  EXPECT_TRUE(defaults.ShouldLog("info", true));
  EXPECT_FALSE(defaults.ShouldLog("debug", true));
  EXPECT_TRUE(defaults.ShouldLog("debug", false));
  Logging debug{std::nullopt, "debug"};
  EXPECT_TRUE(debug.ShouldLog("debug", true));
  Logging errors{std::nullopt, "error"};
  EXPECT_FALSE(errors.ShouldLog("warn", true));
  EXPECT_TRUE(errors.ShouldLog("error", true));
  Logging off{false, "debug"};
  EXPECT_FALSE(off.ShouldLog("error", false));
  Logging bogus{std::nullopt, "bogus"};
  EXPECT_EQ(bogus.EffectiveLevel(true), "info");
  EXPECT_EQ(LevelRank("whatever"), 3);
}

// ---- Account and remote MCP servers ---------------------------------------------------------------

TEST(Account, LoginAndActivity) {
  Config c = MustLoad(R"({"account":{"serverURL":" https://acc.example/// ","userId":" u ",
      "accessToken":"a","refreshToken":"r","status":"Active","refreshExpiresAt":1000}})");
  EXPECT_EQ(c.account.server_url, "https://acc.example");
  EXPECT_TRUE(c.account.LoggedIn());
  EXPECT_FALSE(c.account.Active(10));  // status must be exactly "active"
  c.account.status = "active";
  EXPECT_TRUE(c.account.Active(999));
  EXPECT_FALSE(c.account.Active(1000));
  EXPECT_EQ(c.account.EffectiveVoiceProtocol(), "chat-input-audio");
}

std::string McpError(const std::string& fields) {
  return LoadError(R"({"externalMcps":[{)" + fields + "}]}");
}

TEST(ExternalMcp, PortRange) {
  const std::pair<const char*, bool> cases[] = {
      {"https://cal.example.com:99999/mcp", false}, {"https://cal.example.com:65536/mcp", false},
      {"https://cal.example.com:0/mcp", false},     {"http://[::1]:123456/mcp", false},
      {"https://cal.example.com:1/mcp", true},      {"https://cal.example.com:65535/mcp", true},
      {"https://cal.example.com:/mcp", true},       {"https://cal.example.com/mcp", true},
      {" http://127.0.0.1:8080 ", true},
  };
  for (const auto& [url, ok] : cases) {
    auto st = ValidateExternalMCPPort(url);
    EXPECT_EQ(st.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(st.error().message(), "externalMcp.url port out of range (1..65535)") << url;
    }
  }
}

TEST(ExternalMcp, Rules) {
  const std::string ok_url = R"("url":"https://mcp.example/x")";
  const std::string id64(64, 'a');
  EXPECT_EQ(McpError(R"("id":")" + id64 + R"(",)" + ok_url), "");
  EXPECT_EQ(McpError(R"("id":")" + id64 + R"(a",)" + ok_url),
            R"(externalMcp.id invalid: ")" + id64 + R"(a")");
  EXPECT_EQ(McpError(R"("id":"-a",)" + ok_url), R"(externalMcp.id invalid: "-a")");
  EXPECT_EQ(McpError(R"("id":"a","transport":"ws",)" + ok_url), R"(externalMcp.transport unsupported: "ws")");
  EXPECT_EQ(McpError(R"("id":"a")"), "externalMcp.url is required");
  EXPECT_EQ(McpError(R"("id":"a","url":"http://[::1]:8080/mcp")"), "");
  EXPECT_EQ(McpError(R"("id":"a","url":"http://LOCALHOST/mcp")"), "");
  EXPECT_EQ(McpError(R"("id":"a","url":"https://user:pw@mcp.example/")"),
            "externalMcp.url must not contain userinfo");
  EXPECT_EQ(McpError(R"("id":"a","url":"http://mcp.example/")"),
            "externalMcp.url must use https:// for non-loopback hosts");
  EXPECT_EQ(McpError(R"("id":"a","url":"ftp://mcp.example/")"),
            "externalMcp.url scheme must be https or loopback http");
  EXPECT_EQ(McpError(R"("id":"a","url":"https:///path")"), "externalMcp.url host is required");
  EXPECT_EQ(McpError(R"("id":"a","url":"https://h:x/")"),
            R"(externalMcp.url invalid: invalid port ":x" after host)");
  // A file with a port no connection can use still loads; setting such an address is refused.
  EXPECT_EQ(McpError(R"("id":"a","url":"https://cal.example.com:99999/mcp")"), "");
  EXPECT_EQ(McpError(R"("id":"a","authType":"Bearer",)" + ok_url),
            R"(externalMcp.authType unsupported: "Bearer")");
  EXPECT_EQ(McpError(R"("id":"a","authType":"bearer","authSecret":"ab\ncd",)" + ok_url),
            "externalMcp.authSecret contains invalid control characters");
  EXPECT_EQ(McpError(R"("id":"a","authType":"header","authHeader":"X Key",)" + ok_url),
            "externalMcp.authHeader invalid");
  EXPECT_EQ(McpError(R"("id":"a","authType":"header","authHeader":"X-Key","authSecret":"a\rb",)" + ok_url),
            "externalMcp.authSecret contains invalid control characters");
  EXPECT_EQ(McpError(R"("id":"a","allowedTools":["ok","bad\u0000name"],)" + ok_url),
            "externalMcp.allowedTools contains invalid tool name");
  EXPECT_EQ(McpError(R"("id":"a","timeoutSeconds":31,)" + ok_url), "externalMcp.timeoutSeconds out of range");
  EXPECT_EQ(McpError(R"("id":"a","maxRetries":-1,)" + ok_url), "externalMcp.maxRetries out of range");
  EXPECT_EQ(McpError(R"("id":"a","maxRetries":3,)" + ok_url), "externalMcp.maxRetries out of range");
  EXPECT_EQ(McpError(R"("id":"a","maxCallsPerRun":9,)" + ok_url), "externalMcp.maxCallsPerRun out of range");
  EXPECT_EQ(McpError(R"("id":"a","maxResponseBytes":1023,)" + ok_url),
            "externalMcp.maxResponseBytes out of range");
}

TEST(ExternalMcp, DefaultsAndUsableServers) {
  Config c = MustLoad(R"({"externalMcps":[
      {"id":"a","enabled":true,"url":" https://h ","authType":"none","authHeader":"X","authSecret":"s",
       "allowedTools":[" t1 ","","t1","t2"]},
      {"id":"b","enabled":false,"url":"https://h","allowedTools":["t"]},
      {"id":"c","enabled":true,"url":"https://h"}]})");
  const ExternalMCPServer& a = c.external_mcps[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.transport, "streamable-http");
  EXPECT_EQ(a.url, "https://h");
  EXPECT_EQ(a.auth_header, "");
  EXPECT_EQ(a.auth_secret, "");
  EXPECT_EQ(a.allowed_tools, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(a.timeout_seconds, 10);
  EXPECT_EQ(a.max_calls_per_run, 3);
  EXPECT_EQ(a.max_response_bytes, 16384);
  auto usable = c.EnabledExternalMCPs({" c ", "b", "a", ""});
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(usable[0].id, "a");
  EXPECT_TRUE(c.EnabledExternalMCPs({}).empty());
  ASSERT_NE(c.ExternalMCP("b"), nullptr);
  EXPECT_EQ(c.ExternalMCP("B"), nullptr);
}

}  // namespace
}  // namespace quornell::config
