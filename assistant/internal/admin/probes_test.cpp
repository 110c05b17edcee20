#include "assistant/internal/admin/probes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "assistant/internal/config/store.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::admin {
namespace {

using base::Json;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = R"({"providers":[{"id":"p1","kind":"openai-compatible","baseURL":"https://a.example",
      "model":"m","apiKey":"sk-stored-p1-000"},{"id":"p2","kind":"openai-compatible","baseURL":"https://b.example",
      "model":"m","apiKey":"sk-stored-p2-000"}],"generation":{"providerId":"p2"},
      "externalMcps":[{"id":"docs","name":"Docs","enabled":true,"transport":"streamable-http",
      "url":"https://mcp.example/x","authType":"bearer","authSecret":"sec-stored-0123","allowedTools":["read"]}]})";
    const std::string path = dir_.path() + "/config.json";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
    auto opened = config::Store::Open(path);
    ASSERT_TRUE(opened.status.has_value()) << opened.status.error().message();
    store_ = std::move(opened.store);
  }

  testsupport::TempDir dir_{"qprobe-"};
  std::unique_ptr<config::Store> store_;
};

TEST(ProbeURL, Rule) {
  const std::pair<const char*, bool> cases[] = {
      {"https://x.example/v1", true}, {" HTTPS://x ", false}, {"http://127.0.0.1:8080/v1", true},
      {"http://localhost", true},     {"http://[::1]:9", false}, {"http://10.0.0.1", false},
      {"ftp://x", false},             {"", false},
      {"https://u:secretpw@api.example.com/v1", false}, {"http://u@127.0.0.1:9", false}};
  for (const auto& [url, want] : cases) EXPECT_EQ(probeURLAllowed(url), want) << url;
}

TEST_F(ResolveTest, ProviderKeyAndChecks) {
  struct Case {
    const char* record;
    const char* key;  // nullptr: "invalid_request"
    const char* kind;
  };
  const Case cases[] = {
      {R"({"id":"p1","kind":"","baseURL":" https://x/v1/ ","model":" m "})", "sk-stored-p1-000", "openai-compatible"},
      {R"({"id":"","baseURL":"https://x","model":"m"})", "sk-stored-p2-000", "openai-compatible"},
      {R"({"id":"zz","baseURL":"https://x","model":"m"})", "", "openai-compatible"},
      {R"({"id":"p1","kind":"anthropic-compatible","baseURL":"https://x","apiKey":" given "})", "given",
       "anthropic-compatible"},
      {R"({"kind":"other","baseURL":"https://x"})", nullptr, ""},
      {R"({"baseURL":"http://10.0.0.1"})", nullptr, ""},
      {R"({"baseURL":"https://x","bogus":1})", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const Json rec = Json::parse(c.record);
    auto p = resolveProviderForProbe(store_.get(), &rec);
    if (c.key == nullptr) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), "invalid_request");
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->api_key, c.key);
    EXPECT_EQ(p->kind, c.kind);
  }
  const Json rec = Json::parse(R"({"id":"p1","baseURL":" https://x/v1/ ","model":" m "})");
  auto p = resolveProviderForProbe(store_.get(), &rec);
  ASSERT_TRUE(p);
  EXPECT_EQ((std::pair{p->base_url, p->model}), (std::pair{std::string("https://x/v1/"), std::string("m")}));
  EXPECT_FALSE(resolveProviderForProbe(store_.get(), nullptr));
}

TEST_F(ResolveTest, RemoteServerSecret) {
  Json rec = {{"id", " docs "}, {"name", "Docs"}, {"enabled", true}, {"url", "https://mcp.example/y"},
              {"authType", "bearer"}, {"authSecret", ""}, {"allowedTools", {"read"}}};
  auto stored = resolveExtMCPForProbe(store_.get(), rec);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->auth_secret, "sec-stored-0123");
  EXPECT_EQ(stored->url, "https://mcp.example/y");  // the request's record, not the stored one
  rec["authSecret"] = config::MaskKey("sec-stored-0123");
  EXPECT_EQ(resolveExtMCPForProbe(store_.get(), rec).error().message(), "masked secret must not be written back");
  rec["id"] = "other";
  auto unsaved = resolveExtMCPForProbe(store_.get(), rec);
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(unsaved->auth_secret, config::MaskKey("sec-stored-0123"));  // sent as is
  rec["url"] = "http://10.0.0.1/mcp";
  EXPECT_EQ(resolveExtMCPForProbe(store_.get(), rec).error().message(),
            "externalMcp.url must use https:// for non-loopback hosts");
  rec["url"] = "https://mcp.example:99999/y";  // tested as it would be set: a port no connection can use
  auto port = resolveExtMCPForProbe(store_.get(), rec);
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().message(), "externalMcp.url port out of range (1..65535)");
}

TEST(VoiceProbe, ReasonsByStatus) {
  const std::pair<int, const char*> cases[] = {{401, "auth_failed"},  {403, "auth_failed"},  {404, "not_found"},
                                               {402, "rate_limited"}, {429, "rate_limited"}, {0, "network_error"},
                                               {200, "network_error"}, {500, "http_error"}, {302, "network_error"}};
  for (const auto& [code, reason] : cases) {
    auto fail = [code](const config::VoiceRecognition&, std::string_view, const std::string&, int64_t) {
      return TranscribeOutcome{code, base::fail("x")};
    };
    ProviderProbe p = runVoiceProbe({}, "wav", fail);
    EXPECT_EQ(p.reason, reason) << code;
    EXPECT_EQ(p.httpStatus, code);
    EXPECT_FALSE(p.ok);
  }
  std::string seen;
  auto ok = [&](const config::VoiceRecognition&, std::string_view id, const std::string& wav, int64_t ms) {
    seen = std::string(id) + "/" + wav + "/" + std::to_string(ms);
    return TranscribeOutcome{200, {}};
  };
  ProviderProbe p = runVoiceProbe({}, "wav", ok);
  EXPECT_EQ(seen, "probe/wav/400");
  Json j = p.ToJson();
  j.erase("latencyMs");
  EXPECT_EQ(j.dump(), R"({"ok":true,"httpStatus":200})");
}

}  // namespace
}  // namespace quornell::admin
