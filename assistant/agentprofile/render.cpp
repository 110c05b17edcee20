/*
 * Turns a model provider, two paths and an optional evidence endpoint into the profile's files,
 * and holds the validity checks that the dump comparison shares. Values are checked first, then
 * written as JSON rows behind the static patch, and Files adds the stored texts. The api choice,
 * the argument order and the fixed settings written here have to agree with checkAgainst and the
 * stored dump, or a dump of a correctly rendered profile no longer matches.
 */
#include "assistant/agentprofile/profile.h"
#include "assistant/agentprofile/texts.h"
#include "assistant/agentprofile/url.h"
#include "shared/base/digest.h"
#include "shared/base/json.h"
#include "shared/base/text.h"

#include <algorithm>

namespace quornell::agentprofile {

// Callers recognise these with base::is, also when a more detailed error wraps them.
const base::Error ErrConfig = base::Error::sentinel("agent profile configuration invalid");
const base::Error ErrDump = base::Error::sentinel("agent profile dump mismatch");

const std::array<std::string_view, 8> AllowedTools = {
    "mcp__quornell__get_server_info",      "mcp__quornell__open_snapshot",
    "mcp__quornell__close_snapshot",       "mcp__quornell__list_conversations",
    "mcp__quornell__search_messages",      "mcp__quornell__hybrid_search",
    "mcp__quornell__get_message_versions", "mcp__quornell__get_message_context",
};

bool allowedTool(std::string_view name) {
  return std::find(AllowedTools.begin(), AllowedTools.end(), name) != AllowedTools.end();
}

namespace {

constexpr size_t kMaxPath = 8192;
constexpr size_t kMaxModel = 512;
constexpr size_t kMaxBaseURL = 8192;

// Covers U+0000 to U+001F, and U+007F to U+009F.
bool controlChar(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

bool validBaseURL(std::string_view text) {
  auto u = parseUrl(text);
  return u && (u->scheme == "https" || u->scheme == "http") && u->opaque.empty() && u->hasAuthority &&
         !u->host.empty() && !u->hasUserinfo && !u->hasQuery && !u->hasFragment;
}

// The second value stands for "openai-compatible", the only other kind that validConfig lets
// through.
std::string api(const config::Provider& p) {
  return p.kind == "anthropic-compatible" ? "anthropic-messages" : "openai-completions";
}

// `v` with the keys of every object in byte order.
base::Json byteOrder(const base::Json& v) {
  // Lists keep their order, since it carries meaning in the arguments, but objects inside them are
  // sorted too.
  if (v.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& e : v) out.push_back(byteOrder(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // std::string compares by unsigned byte whatever the locale, giving for instance "api",
  // "apiKeyEnv", "baseURL".
  std::sort(keys.begin(), keys.end());
  base::Json out = base::Json::object();
  for (const auto& k : keys) out[k] = byteOrder(v.at(k));
  return out;
}

// JSON is also a YAML flow value, so each row can follow the static patch as a list item on one
// line.
std::string rowLine(const base::Json& row) { return "- " + base::write_canonical(byteOrder(row)) + "\n"; }

}  // namespace

bool plainString(std::string_view s, size_t maxBytes) {
  // Validity comes first because the decoding below assumes well-formed UTF-8.
  if (s.empty() || s.size() > maxBytes || !base::valid_utf8(s)) return false;
  if (base::is_space(base::decode_rune(s, 0).cp)) return false;
  for (size_t i = 0; i < s.size();) {
    base::Rune r = base::decode_rune(s, i);
    if (controlChar(r.cp)) return false;
    // The character that ends the text is the last one, so "a b" passes while "a " does not.
    if (i + r.len == s.size() && base::is_space(r.cp)) return false;
    i += r.len;
  }
  return true;
}

bool absolutePath(std::string_view s) {
  // plainString has ruled out the empty string before front() is read. "/data/../root" fails
  // because cleaning changes it.
  return plainString(s, kMaxPath) && s.front() == '/' && cleanPath(s) == s;
}

bool EvidenceEndpoint::Valid() const {
  auto nonce = base::hex_decode(Nonce);
  // 64 hex digits of either case give the 32 bytes. The allowed conversations are not checked
  // here.
  return nonce && nonce->size() == 32 && absolutePath(Socket);
}

bool validConfig(const config::Provider& p, std::string_view mcpPath, std::string_view dataRoot) {
  // The URL is parsed last, once its length and characters have passed. The provider's id and key
  // are not looked at.
  return (p.kind == "openai-compatible" || p.kind == "anthropic-compatible") && plainString(p.model, kMaxModel) &&
         plainString(p.base_url, kMaxBaseURL) && absolutePath(mcpPath) && absolutePath(dataRoot) &&
         validBaseURL(p.base_url);
}

base::Result<std::string> Render(const config::Provider& provider, std::string_view mcpPath,
                                 std::string_view dataRoot, const std::vector<EvidenceEndpoint>& evidence) {
  if (!validConfig(provider, mcpPath, dataRoot) || evidence.size() > 1 ||
      (!evidence.empty() && !evidence.front().Valid())) {
    return base::fail(ErrConfig);
  }
  // The root has to stay second: checkAgainst writes the expected root at index 1 and wants
  // exactly two arguments before the evidence ones.
  base::Json args = {"--root", std::string(dataRoot)};
  if (!evidence.empty()) {
    const EvidenceEndpoint& e = evidence.front();
    for (const std::string& a : {std::string("--evidence-socket"), e.Socket, std::string("--evidence-nonce"), e.Nonce}) {
      args.push_back(a);
    }
    // An empty list adds no flag; otherwise the ids become one argument, such as
    // "wxid_a,room@chat".
    if (!e.AllowedConversations.empty()) {
      std::string joined;
      for (const auto& id : e.AllowedConversations) joined += (joined.empty() ? "" : ",") + id;
      args.push_back("--allowed-conversations");
      args.push_back(joined);
    }
  }
  // Apart from the api, the base URL and the model, these values also stand in kGoldenDump and
  // must be changed in both places.
  base::Json route = {
      {"id", "llm-pi-ai"},
      {"disabled", false},
      {"config",
       {{"providers",
         {{"quornell",
           {{"displayName", "quornell"},
            {"apiKeyEnv", "QUORNELL_MODEL_KEY"},
            {"api", api(provider)},
            {"baseURL", provider.base_url},
            {"models", base::Json::array({{{"id", provider.model},
                                           {"contextWindow", 128000},
                                           {"input", base::Json::array({"text", "image"})}}})},
            {"maxRequestImageBytes", 20971520},
            {"maxRequestImages", 50},
            {"requestImagePixelBudget", 20000000},
            {"requestImageMaxBytes", 20971520},
            {"retryPolicy", {{"mode", "normal"}, {"maxRetries", 0}}}}}}}}}};
  // Names the same model as the route's list, so the default is one that the route offers.
  base::Json model = {{"id", "agent-default-model"},
                      {"config", {{"provider", "quornell"}, {"model", provider.model}}}};
  base::Json server = {{"id", "mcp-quornell"},
                       {"name", "@deepseek-ai/dsh-mcp-client"},
                       {"config",
                        {{"serverName", "quornell"},
                         {"transport", "stdio"},
                         {"env", base::Json::object()},
                         {"command", std::string(mcpPath)},
                         {"args", args},
                         {"failOnStartupError", true},
                         {"startupTimeoutMs", 30000},
                         {"toolCallTimeoutMs", 20000}}}};
  // Wrapped in "insert" as the static patch does for its image plug-in row, unlike the two rows
  // above.
  base::Json insert = {{"insert", base::Json::array({server})}};
  // The static patch ends with a newline, so the first rendered row starts on its own line.
  return std::string(kStaticPatch) + rowLine(route) + rowLine(model) + rowLine(insert);
}

base::Result<FileSet> Files(const config::Provider& provider, std::string_view mcpPath, std::string_view dataRoot,
                            const std::vector<EvidenceEndpoint>& evidence) {
  auto patch = Render(provider, mcpPath, dataRoot, evidence);
  // Failing before the set is created means callers get all five files or only Render's error.
  if (!patch) return base::fail(patch.error());
  FileSet files;
  files.emplace("cordis.patch.yml", std::move(*patch));
  files.emplace("native-images.mjs", std::string(kNativeImagesPlugin));
  files.emplace("cordis.yml", std::string(kCordisYml));
  files.emplace("package.json", std::string(kPackageJson));
  files.emplace("pnpm-workspace.yaml", std::string(kPnpmWorkspace));
  return files;
}

}  // namespace quornell::agentprofile
