// Merging configuration patches.
#include "assistant/internal/admin/patch.h"

#include <gtest/gtest.h>

#include "assistant/internal/admin/request.h"

namespace quornell::admin {
namespace {

using base::Json;

config::Config Current() {
  config::Config c;
  c.providers = {{"p1", "openai-compatible", "http://h", "m", "sk-abcdefghijklmnop"},
                 {std::string(kOfficialProviderID), "openai-compatible", "http://o", "o", "short"}};
  c.generation.backfill_hours = 24;
  c.draft_display.page_size = 7;
  c.context.cross_style = false;
  c.context.async_summary.enabled = true;
  c.context.async_summary.daily_limit = 9;
  return c;
}

base::Status ApplyText(config::Config& cfg, std::string_view text) {
  auto doc = base::parse_strict(text);
  if (!doc) return base::fail(doc.error());
  auto patch = DecodePatch(*doc);
  if (!patch) return base::fail(patch.error());
  return Apply(cfg, *patch);
}

TEST(Patch, Providers) {
  struct Case {
    const char* patch;
    bool ok;
    std::vector<std::string> ids;
    std::string p1_key;
  };
  const Case cases[] = {
      {R"({"providers":[{"id":"p1","kind":"openai-compatible","apiKey":""}]})", true,
       {"p1", "quornell-official"}, "sk-abcdefghijklmnop"},
      {R"({"providers":[{"id":"quornell-official","model":"x"},{"id":"p1","apiKey":"new"}]})", true,
       {"quornell-official", "p1"}, "new"},
      {R"({"providers":[{"id":"p1","apiKey":"sk-…mnop"}]})", false, {}, ""},
      {R"({"providers":[{"id":"p2","apiKey":""}]})", true, {"p2", "quornell-official"}, ""},
      {R"({"providers":[{"id":"p1","baseURL":"https://u:secretpw@api.example.com/v1","apiKey":"new"}]})", false,
       {}, ""},
      {R"({"providers":[{"id":"p2","baseURL":"https://u:…@api.example.com/v1"}]})", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    config::Config cfg = Current();
    auto st = ApplyText(cfg, c.patch);
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) continue;
    std::vector<std::string> ids;
    for (const auto& p : cfg.providers) ids.push_back(p.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(cfg.FindProvider(kOfficialProviderID)->model, "o");  // the official provider never changes
    const std::string& own = c.ids[0] == "quornell-official" ? c.ids[1] : c.ids[0];
    EXPECT_EQ(cfg.FindProvider(own)->api_key, c.p1_key);
  }
  config::Config none;
  EXPECT_FALSE(ApplyText(none, R"({"providers":[{"id":"quornell-official"}]})").has_value());
}

// An address with user information is never saved anew; one stored before, sent back as it reads masked,
// stays as it is (the page sends every own provider back with each save).
TEST(Patch, AddressesWithUserInfo) {
  const std::string stored = "https://u:secretpw@api.example.com/v1";
  struct Case {
    const char* name;
    std::string provider;
    std::string voice;
    bool ok;
  };
  const Case cases[] = {
      {"the stored ones as they read", "https://u:…@api.example.com/v1", "https://v:…@asr.example", true},
      {"typed anew", "https://me:typed@api.example.com/v1", "https://v:…@asr.example", false},
      {"a voice address typed anew", "https://u:…@api.example.com/v1", "https://v:other@asr.example", false},
      {"a masked one of another address", "https://u:…@other.example.com/v1", "https://v:…@asr.example", false},
      {"without", "https://api.example.com/v1", "https://asr.example", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Current();
    cfg.providers[0].base_url = stored;
    cfg.voice_recognition.base_url = "https://v:voicepw@asr.example";
    const Json patch = {{"providers", Json::array({{{"id", "p1"}, {"baseURL", c.provider}}})},
                        {"voiceRecognition", {{"enabled", false}, {"baseURL", c.voice}}}};
    auto st = ApplyText(cfg, patch.dump());
    ASSERT_EQ(st.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(cfg.FindProvider("p1")->base_url, c.provider.find('@') == std::string::npos ? c.provider : stored);
    EXPECT_EQ(cfg.voice_recognition.base_url,
              c.voice.find('@') == std::string::npos ? c.voice : "https://v:voicepw@asr.example");
  }
}

TEST(Patch, ZeroAndAbsentKeepRules) {
  config::Config cfg = Current();
  ASSERT_TRUE(ApplyText(cfg, R"({"generation":{"providerId":"p1","backfillHours":0},"draftDisplay":{"pageSize":0},)"
                             R"("context":{"asyncSummary":{"enabled":false}}})").has_value());
  EXPECT_EQ(cfg.generation.backfill_hours, 24);
  EXPECT_EQ(cfg.draft_display.page_size, 7);
  EXPECT_FALSE(cfg.context.related_history.has_value());  // normalisation turns it on
  EXPECT_EQ(cfg.context.cross_style, false);
  EXPECT_EQ(cfg.context.async_summary.daily_limit, 9);
}

// A source's address set with a port out of range is refused; one stored before is kept as it is.
TEST(Patch, ExternalSourcePort) {
  auto source = [](const char* id, const char* url) {
    return std::string(R"({"id":")") + id + R"(","enabled":true,"url":")" + url + R"(","allowedTools":["t"]})";
  };
  config::Config cfg = Current();
  cfg.external_mcps = {{.id = "old", .enabled = true, .url = "https://old.example:99999/mcp"}};
  const std::string old = source("old", "https://old.example:99999/mcp");
  const std::pair<std::string, bool> cases[] = {
      {source("cal", "https://cal.example.com:99999/mcp"), false},
      {source("cal", "https://cal.example.com:8443/mcp"), true},
      {source("old", "https://old.example:70000/mcp"), false},
      {old, true},
  };
  for (const auto& [entry, ok] : cases) {
    SCOPED_TRACE(entry);
    config::Config next = cfg;
    auto st = ApplyText(next, R"({"externalMcps":[)" + entry + "]}");
    ASSERT_EQ(st.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(st.error().message(), "externalMcp.url port out of range (1..65535)");
    }
  }
}

TEST(Patch, RefusedKeysAndLines) {
  for (const char* key : {"outboundEnabled", "media", "account", "bogus"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(DecodePatch(Json{{key, Json::object()}}).has_value());
  }
  EXPECT_FALSE(DecodePatch(Json::parse(R"({"logging":{"colour":1}})")).has_value());
  EXPECT_TRUE(StrictPatchLine(R"({"t":"admin.config.set","id":1,"instanceId":"x","config":{}})"));
  EXPECT_FALSE(StrictPatchLine(R"({"t":"admin.config.set","id":1,"caps":[],"config":{}})"));
  EXPECT_FALSE(StrictPatchLine(R"({"t":"admin.config.set","config":{"logging":{"level":"a","level":"b"}}})"));
  EXPECT_FALSE(StrictPatchLine(R"({"t":"admin.config.set","config":{}} {})"));
  // A bad patch makes the whole line undecodable; {t, id} still decodes.
  const char* bad = R"({"t":"admin.config.set","id":4,"config":{"media":{}}})";
  EXPECT_FALSE(DecodeRequest(bad).has_value());
  ASSERT_TRUE(DecodeHead(bad).has_value());
  EXPECT_EQ(DecodeHead(bad)->id, 4);
}

}  // namespace
}  // namespace quornell::admin
