// The comparison of the command line's dump with the expected configuration.
#include <set>

#include "assistant/agentprofile/dump.h"
#include "assistant/agentprofile/profile.h"
#include "assistant/agentprofile/texts.h"
#include "assistant/agentprofile/url.h"
#include "assistant/agentprofile/yaml_tree.h"

namespace quornell::agentprofile {

namespace {

constexpr size_t kMaxDump = 1048576;
constexpr int kMaxDepth = 64;
constexpr int kMaxNodes = 10000;
constexpr std::string_view kPluginRow = "quornell-native-images";
// The full path of the plug-in varies with the profile folder, so only this ending is fixed; the
// exact folder is compared in CheckDumpAgainstProfile.
constexpr std::string_view kPluginTail = "/profiles/quornell-agent/native-images.mjs";

using Kind = YamlNode::Kind;

// Wrapping ErrDump lets callers test the kind with base::is while the text still names the detail.
base::Error mismatch(std::string detail) { return base::Error::wrapping(ErrDump.message() + ": " + detail, ErrDump); }

// The budget is shared by reference through the whole recursion, so it counts nodes of the entire
// tree: from 10000, the last allowed node leaves 0 and the next gives -1. Scalars may carry other
// tags, since the expected dump itself holds "!!js" values.
bool validNode(const YamlNode& n, int depth, int& budget) {
  if (--budget < 0 || depth > kMaxDepth || n.anchored || n.kind == Kind::kAlias) return false;
  if (n.kind == Kind::kSequence && n.tag != "!!seq") return false;
  if (n.kind == Kind::kMapping) {
    // Children alternate key and value, so an odd count would break the stepping by two below.
    if (n.tag != "!!map" || n.children.size() % 2 != 0) return false;
    std::set<std::string_view> keys;
    for (size_t i = 0; i < n.children.size(); i += 2) {
      if (!n.children[i].isStr() || !keys.insert(n.children[i].value).second) return false;
    }
  }
  // Keys are visited as well as values, so both use up the budget and both are refused when
  // anchored.
  for (const YamlNode& child : n.children) {
    if (!validNode(child, depth + 1, budget)) return false;
  }
  return true;
}

}  // namespace

// The size is checked before parsing, and the tree rules before the ids, so each step can rely on
// the one before it.
base::Result<YamlNode> parseDump(std::string_view text) {
  if (text.empty() || text.size() > kMaxDump) return base::fail(mismatch("dump size out of range"));
  auto docs = parseYaml(text);
  if (!docs) return base::fail(mismatch(docs.error().message()));
  if (docs->size() != 1) return base::fail(mismatch("not exactly one document"));
  YamlNode root = std::move(docs->front());
  int budget = kMaxNodes;
  if (root.kind != Kind::kSequence || !validNode(root, 0, budget)) return base::fail(mismatch("malformed tree"));
  std::set<std::string_view> ids;
  for (const YamlNode& row : root.children) {
    const YamlNode* id = mappingValue(row, "id");
    if (id == nullptr || !id->isStr() || id->value.empty() || !ids.insert(id->value).second) {
      return base::fail(mismatch("row without a unique id"));
    }
  }
  return root;
}

namespace {

// Returns the first match, which is the only one because parseDump refuses repeated ids. The
// pointer leads into the given tree.
YamlNode* row(YamlNode& root, std::string_view id) {
  for (YamlNode& r : root.children) {
    const YamlNode* v = mappingValue(r, "id");
    if (v != nullptr && v->isStr() && v->value == id) return &r;
  }
  return nullptr;
}

// Passes null through, so lookups can be chained and a missing step shows up as null at the end.
YamlNode* at(YamlNode* n, std::string_view key) { return n == nullptr ? nullptr : mappingValue(*n, key); }

YamlNode str(std::string value) { return YamlNode{Kind::kScalar, "!!str", std::move(value), false, {}}; }

// Accepts only a local "file" URL with a clean absolute path and the fixed ending; ".." or a
// doubled slash makes cleanPath differ.
bool pluginName(const std::string& name) {
  auto u = parseUrl(name);
  return u && u->scheme == "file" && u->opaque.empty() && u->host.empty() && u->port.empty() && !u->hasUserinfo &&
         !u->hasQuery && !u->hasFragment && !u->path.empty() && u->path.front() == '/' &&
         cleanPath(u->path) == u->path && u->path.ends_with(kPluginTail);
}

// Fills the stored dump's dynamic values with the given ones and then compares whole trees, so a
// setting that nobody listed here still has to match.
base::Status checkAgainst(YamlNode& dump, const config::Provider& provider, std::string_view mcpPath,
                          std::string_view dataRoot, const std::vector<EvidenceEndpoint>& evidence) {
  if (!validConfig(provider, mcpPath, dataRoot)) return base::fail(mismatch("configuration invalid"));
  auto expected = parseDump(kGoldenDump);
  if (!expected) return base::fail(expected.error());
  YamlNode* dumpName = at(row(dump, kPluginRow), "name");
  if (dumpName == nullptr || !dumpName->isStr() || !pluginName(dumpName->value)) {
    return base::fail(mismatch("image plug-in name"));
  }
  // The dump's own name is copied into the expected tree, so the final comparison cannot catch a
  // wrong one; the check above must come first.
  YamlNode* wantName = at(row(*expected, kPluginRow), "name");
  if (wantName == nullptr) return base::fail(mismatch("expected dump has no image plug-in row"));
  *wantName = *dumpName;

  YamlNode* route = at(at(at(row(*expected, "llm-pi-ai"), "config"), "providers"), "quornell");
  YamlNode* models = at(route, "models");
  YamlNode* firstModel = models != nullptr && models->kind == Kind::kSequence && !models->children.empty() &&
                                 models->children.front().kind == Kind::kMapping
                             ? &models->children.front()
                             : nullptr;
  YamlNode* server = at(row(*expected, "mcp-quornell"), "config");
  YamlNode* args = at(server, "args");
  // Index 1 is the value after "--root" in the stored arguments.
  YamlNode* rootArg = args != nullptr && args->kind == Kind::kSequence && args->children.size() > 1
                          ? &args->children[1]
                          : nullptr;
  // Must choose as api() in render.cpp does. validConfig has left only two kinds, so the other
  // branch means "openai-compatible".
  const std::string apiValue = provider.kind == "anthropic-compatible" ? "anthropic-messages" : "openai-completions";
  // The model goes to two places, the route's model list and the default model row.
  std::pair<YamlNode*, std::string> slots[] = {
      {at(route, "api"), apiValue},
      {at(route, "baseURL"), provider.base_url},
      {at(firstModel, "id"), provider.model},
      {at(at(row(*expected, "agent-default-model"), "config"), "model"), provider.model},
      {at(server, "command"), std::string(mcpPath)},
      {rootArg, std::string(dataRoot)},
  };
  for (auto& [node, value] : slots) {
    // Any lookup that failed above ends here, before a null node is written to.
    if (node == nullptr || !node->isStr()) return base::fail(mismatch("expected dump lacks a dynamic value"));
    node->value = value;
  }

  if (evidence.size() > 1) return base::fail(mismatch("more than one evidence endpoint"));
  // args is not null here: the loop above passed rootArg, which exists only when args is a list of
  // more than one item.
  if (!evidence.empty()) {
    const EvidenceEndpoint& e = evidence.front();
    if (!e.Valid() || args->children.size() != 2) return base::fail(mismatch("evidence endpoint"));
    // Same order as in Render. Appending may move the list's items, so the root value has to be
    // written before this point.
    for (const std::string& a : {std::string("--evidence-socket"), e.Socket, std::string("--evidence-nonce"), e.Nonce}) {
      args->children.push_back(str(a));
    }
    // No ids means no flag at all; "a" and "b" give the single argument "a,b".
    if (!e.AllowedConversations.empty()) {
      std::string joined;
      for (const auto& id : e.AllowedConversations) joined += (joined.empty() ? "" : ",") + id;
      args->children.push_back(str("--allowed-conversations"));
      args->children.push_back(str(joined));
    }
  }
  if (!sameNode(&dump, &*expected)) return base::fail(mismatch("effective configuration differs"));
  return base::ok();
}

}  // namespace

base::Status CheckDumpAgainstProfile(std::string_view dump, const config::Provider& provider,
                                     std::string_view mcpPath, std::string_view dataRoot,
                                     std::string_view profileDir, const std::vector<EvidenceEndpoint>& evidence) {
  auto tree = parseDump(dump);
  if (!tree) return base::fail(tree.error());
  if (profileDir.empty() || profileDir.front() != '/') return base::fail(mismatch("profile folder not absolute"));
  const std::string want = "file://" + escapePath(std::string(profileDir) + "/native-images.mjs");
  const YamlNode* name = at(row(*tree, kPluginRow), "name");
  if (name == nullptr || !name->isStr() || name->value != want) {
    return base::fail(mismatch("image plug-in loaded from another folder"));
  }
  return checkAgainst(*tree, provider, mcpPath, dataRoot, evidence);
}

}  // namespace quornell::agentprofile
