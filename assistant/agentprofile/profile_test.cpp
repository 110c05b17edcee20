/*
 * Compares rendered patches byte for byte with files under testdata, and checks which
 * configurations, endpoints and tool names are accepted. The helpers supply one valid provider and
 * endpoint, and each case replaces part of them. The configuration table goes through both
 * validConfig and Render, so the two cannot drift apart.
 */
#include "assistant/agentprofile/profile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "assistant/agentprofile/texts.h"
#include "shared/testsupport/source_dir.h"

namespace quornell::agentprofile {
namespace {

const std::string kProfileMcp = "/opt/q/bin/quornell-mcp";
const std::string kProfileRoot = "/data/root";
const std::string kProfileNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The port and the non-ASCII model name have to reach the patch unchanged, and the key is a
// recognisable text that must not appear in it.
config::Provider profileProvider(std::string kind = "openai-compatible") {
  return {"p1", std::move(kind), "https://api.example.com:8443/v1", "模型-x", "sk-secret-key"};
}

EvidenceEndpoint endpoint(std::vector<std::string> allowed = {}) {
  return {"/run/q/evidence-1/read.sock", kProfileNonce, std::move(allowed)};
}

// Opened in binary mode so that line ends are compared as stored. A file that cannot be opened
// reads as an empty string, which then fails the comparison.
std::string golden(std::string_view name) {
  auto path = testsupport::source_path(std::string("assistant/agentprofile/testdata/") + std::string(name));
  EXPECT_TRUE(path) << path.error().message();
  std::ifstream in(*path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProfileRender, MatchesTheGoldenPatches) {
  // The three cases cover the possible argument lists: the root alone, the root with socket and
  // nonce, and those with allowed conversations added. A change to Render or to kStaticPatch needs
  // these files updated too.
  struct Case {
    const char* file;
    std::string kind;
    std::vector<EvidenceEndpoint> evidence;
  } cases[] = {
      {"patch_static.yml", "openai-compatible", {}},
      {"patch_evidence.yml", "anthropic-compatible", {endpoint()}},
      {"patch_allowed.yml", "anthropic-compatible", {endpoint({"wxid_a", "room@chat"})}},
  };
  for (const auto& c : cases) {
    auto patch = Render(profileProvider(c.kind), kProfileMcp, kProfileRoot, c.evidence);
    ASSERT_TRUE(patch) << c.file;
    EXPECT_EQ(*patch, golden(c.file)) << c.file;
    // Render writes only the name of the environment variable that holds the key.
    EXPECT_EQ(patch->find("sk-secret-key"), std::string::npos);
  }
}

TEST(ProfileRender, FilesAreTheFiveStoredFiles) {
  auto files = Files(profileProvider(), kProfileMcp, kProfileRoot, {});
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 5u);
  // The default kind and no endpoint are the inputs of the first golden case, so the same file
  // serves here.
  EXPECT_EQ(files->at("cordis.patch.yml"), golden("patch_static.yml"));
  // The byte counts pin the stored texts: any edit to them, even of white space, has to be
  // repeated in these numbers.
  EXPECT_EQ(files->at("cordis.yml").size(), 223u);
  EXPECT_EQ(files->at("package.json").size(), 175u);
  EXPECT_EQ(files->at("pnpm-workspace.yaml").size(), 61u);
  EXPECT_EQ(files->at("native-images.mjs"), kNativeImagesPlugin);
  EXPECT_EQ(kStaticPatch.size(), 2626u);
  EXPECT_TRUE(files->at("cordis.yml").ends_with("\n[]\n"));
}

TEST(ProfileRender, RefusesBadEndpoints) {
  EvidenceEndpoint shortNonce = endpoint();
  // 62 digits still decode, to 31 bytes, so it is the length test that refuses this nonce and not
  // the decoder.
  shortNonce.Nonce.resize(62);
  EvidenceEndpoint relative = endpoint();
  relative.Socket = "run/read.sock";
  // Both endpoints of the first entry are valid by themselves, so their number alone causes the
  // refusal.
  for (const auto& evidence : std::vector<std::vector<EvidenceEndpoint>>{
           {endpoint(), endpoint()}, {shortNonce}, {relative}}) {
    auto patch = Render(profileProvider(), kProfileMcp, kProfileRoot, evidence);
    ASSERT_FALSE(patch);
    EXPECT_TRUE(base::is(patch.error(), ErrConfig));
    // Files hands on the failure of Render and gives no partial set.
    EXPECT_FALSE(Files(profileProvider(), kProfileMcp, kProfileRoot, evidence));
  }
  EvidenceEndpoint upper = endpoint();
  upper.Nonce = std::string(64, 'A');
  EXPECT_TRUE(upper.Valid());  // hexadecimal in either case
}

TEST(ProfileConfig, ValidConfigTable) {
  struct Case {
    const char* what;
    std::string kind, baseURL, model, mcp, root;
    bool ok;
  } cases[] = {
      {"openai", "openai-compatible", "https://h.example:8443/v1/x", "m", kProfileMcp, kProfileRoot, true},
      {"anthropic", "anthropic-compatible", "http://127.0.0.1:8080", "m", kProfileMcp, kProfileRoot, true},
      {"kind case", "OpenAI-Compatible", "https://h.example", "m", kProfileMcp, kProfileRoot, false},
      {"other kind", "ollama", "https://h.example", "m", kProfileMcp, kProfileRoot, false},
      {"query", "openai-compatible", "https://h.example/v1?x=1", "m", kProfileMcp, kProfileRoot, false},
      {"bare ?", "openai-compatible", "https://h.example/v1?", "m", kProfileMcp, kProfileRoot, false},
      {"fragment", "openai-compatible", "https://h.example/v1#f", "m", kProfileMcp, kProfileRoot, false},
      {"user info", "openai-compatible", "https://u:p@h.example/v1", "m", kProfileMcp, kProfileRoot, false},
      {"no host", "openai-compatible", "https:///v1", "m", kProfileMcp, kProfileRoot, false},
      {"scheme", "openai-compatible", "ftp://h.example", "m", kProfileMcp, kProfileRoot, false},
      {"scheme case", "openai-compatible", "HTTPS://h.example", "m", kProfileMcp, kProfileRoot, false},
      {"opaque", "openai-compatible", "https:h.example", "m", kProfileMcp, kProfileRoot, false},
      {"url 8193", "openai-compatible", "https://h.example/" + std::string(8193 - 18, 'a'), "m", kProfileMcp, kProfileRoot, false},
      {"url 8192", "openai-compatible", "https://h.example/" + std::string(8192 - 18, 'a'), "m", kProfileMcp, kProfileRoot, true},
      {"model 513", "openai-compatible", "https://h.example", std::string(513, 'm'), kProfileMcp, kProfileRoot, false},
      {"model 512", "openai-compatible", "https://h.example", std::string(512, 'm'), kProfileMcp, kProfileRoot, true},
      {"model space", "openai-compatible", "https://h.example", " m", kProfileMcp, kProfileRoot, false},
      {"model control", "openai-compatible", "https://h.example", "m\x7f", kProfileMcp, kProfileRoot, false},
      {"model c1 control", "openai-compatible", "https://h.example", "m\u0085x", kProfileMcp, kProfileRoot, false},
      {"model ideographic space", "openai-compatible", "https://h.example", "m\u3000", kProfileMcp, kProfileRoot, false},
      {"root trailing /", "openai-compatible", "https://h.example", "m", kProfileMcp, "/data/root/", false},
      {"root //", "openai-compatible", "https://h.example", "m", kProfileMcp, "/data//root", false},
      {"root ..", "openai-compatible", "https://h.example", "m", kProfileMcp, "/data/../root", false},
      {"root .", "openai-compatible", "https://h.example", "m", kProfileMcp, "/data/./root", false},
      {"mcp relative", "openai-compatible", "https://h.example", "m", "bin/quornell-mcp", kProfileRoot, false},
      {"root /", "openai-compatible", "https://h.example", "m", kProfileMcp, "/", true},
  };
  for (const auto& c : cases) {
    // The id and the empty key play no part in validConfig, so they cannot affect a result.
    config::Provider p{"id", c.kind, c.baseURL, c.model, ""};
    EXPECT_EQ(validConfig(p, c.mcp, c.root), c.ok) << c.what;
    // Without evidence validConfig is Render's only ground for refusal, so both must give the same
    // answer.
    EXPECT_EQ(bool(Render(p, c.mcp, c.root, {})), c.ok) << c.what;
  }
}

TEST(ProfileTools, OnlyTheEightQuornellToolsAreAllowed) {
  EXPECT_TRUE(allowedTool("mcp__quornell__search_messages"));
  EXPECT_TRUE(allowedTool("mcp__quornell__get_server_info"));
  // Names are compared whole and by case: a trailing space or an upper-case prefix is enough to be
  // refused.
  EXPECT_FALSE(allowedTool("mcp__quornell__search_messages "));
  EXPECT_FALSE(allowedTool("MCP__quornell__search_messages"));
  EXPECT_FALSE(allowedTool("bash"));
}

}  // namespace
}  // namespace quornell::agentprofile
