/*
 * Checks the dump reader and the comparison by rewriting the stored dump's synthetic values to one
 * sample configuration and then altering a detail per case. dumpFor builds the matching text and
 * check compares it using the same fixed values, so a refusal comes from the alteration. The edits
 * work on raw text and depend on the stored dump's exact wording and indentation. The reader's
 * limits are tried on small generated documents instead.
 */
#include "assistant/agentprofile/dump.h"

#include <gtest/gtest.h>

#include "assistant/agentprofile/profile.h"
#include "assistant/agentprofile/texts.h"

namespace quornell::agentprofile {
namespace {

const std::string kMcp = "/opt/q/bin/quornell-mcp";
const std::string kRoot = "/data/root";
const std::string kProfileDir = "/state/agent/dsh-home/profiles/quornell-agent";
// 64 hex digits, the 32 bytes that EvidenceEndpoint::Valid asks for.
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The kind differs from the stored dump's "openai-completions", so a pass shows that the api value
// is really filled in.
config::Provider provider() { return {"p1", "anthropic-compatible", "https://api.example.com/v1", "claude-x", "k"}; }

// Changes the first occurrence only, so the searched text must be specific enough. Text that is
// not found fails the test but is returned unchanged, which keeps a stale pattern from passing
// unnoticed.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The dump the command line prints for provider(), kMcp, kRoot and kProfileDir, written in the stored
// dump's own layout.
std::string dumpFor(std::string_view extraArgs = "") {
  std::string d(kGoldenDump);
  d = replaced(d, "api: openai-completions", "api: anthropic-messages");
  // Double quotes here and single quotes on the default model below, where the stored dump has
  // none, show that quoting does not count.
  d = replaced(d, "https://synthetic.invalid/v1", "\"https://api.example.com/v1\"");
  // The synthetic model name occurs twice in the stored dump, so the key in front of it picks out
  // which one is replaced.
  d = replaced(d, "- id: synthetic-model", "- id: claude-x");
  d = replaced(d, "model: synthetic-model", "model: 'claude-x'");
  d = replaced(d, "file:///quornell-test/profiles/quornell-agent/native-images.mjs",
               "file://" + kProfileDir + "/native-images.mjs");
  d = replaced(d, "/quornell-test/bin/quornell-mcp", kMcp);
  // Extra lines need the same six spaces of indentation to join the argument list right after the
  // root.
  d = replaced(d, "      - /quornell-test/data\n", "      - " + kRoot + "\n" + std::string(extraArgs));
  return d;
}

base::Status check(std::string_view dump, const std::vector<EvidenceEndpoint>& evidence = {}) {
  return CheckDumpAgainstProfile(dump, provider(), kMcp, kRoot, kProfileDir, evidence);
}

TEST(ProfileDump, StoredDumpIsWellFormed) {
  auto tree = parseDump(kGoldenDump);
  ASSERT_TRUE(tree) << tree.error().message();
  // Adding or removing a row of the stored dump means changing this number.
  EXPECT_EQ(tree->children.size(), 103u);
  // The heading is a YAML comment and so is checked on the raw text.
  EXPECT_TRUE(kGoldenDump.starts_with("# DeepSeek Harness 0.2.2-rc.5; actual --dump-config, synthetic dynamic values.\n"));
  const YamlNode* last = mappingValue(tree->children.back(), "id");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->value, "mcp-quornell");
}

TEST(ProfileDump, MatchingDumpPassesWhateverItsKeyOrderAndQuoting) {
  EXPECT_TRUE(check(dumpFor())) << check(dumpFor()).error().message();
  // Only the keys within one row change places here; rows changing places is a mismatch, as the
  // next test shows.
  const std::string swapped =
      replaced(dumpFor(), "- id: runtime\n  name: \"@deepseek-ai/dsh-runtime\"\n",
               "- name: '@deepseek-ai/dsh-runtime'\n  id: runtime\n");
  EXPECT_TRUE(check(swapped));
  const std::string flow = replaced(dumpFor(), "- id: approval\n  name: \"@deepseek-ai/dsh-approval\"\n  config:\n    policy: never\n",
                                    "- {config: {policy: \"never\"}, id: approval, name: \"@deepseek-ai/dsh-approval\"}\n");
  EXPECT_TRUE(check(flow));
}

// "plugin elsewhere" keeps the right file ending, so only the comparison with the profile folder
// can refuse it. "bool as text" and "tag changed" keep the same characters and differ in type
// alone. The alias case also needs an anchor for the alias to refer to.
TEST(ProfileDump, MismatchesAndMalformedDumpsFail) {
  const std::string base = dumpFor();
  struct Case {
    const char* what;
    std::string dump;
  } cases[] = {
      {"empty", ""},
      {"swapped rows",
       replaced(base,
                "- id: runtime\n  name: \"@deepseek-ai/dsh-runtime\"\n- id: logger\n  name: \"@deepseek-ai/dsh-logger\"\n"
                "  config:\n    level: warn\n    stream: stderr\n",
                "- id: logger\n  name: \"@deepseek-ai/dsh-logger\"\n  config:\n    level: warn\n    stream: stderr\n"
                "- id: runtime\n  name: \"@deepseek-ai/dsh-runtime\"\n")},
      {"repeated id", base + "- id: runtime\n  name: \"@deepseek-ai/dsh-runtime\"\n"},
      {"anchor", replaced(base, "name: \"@deepseek-ai/dsh-runtime\"", "name: &n \"@deepseek-ai/dsh-runtime\"")},
      {"alias", replaced(replaced(base, "level: warn", "level: &l warn"), "stream: stderr", "stream: *l")},
      {"second document", base + "---\n- id: extra\n"},
      {"repeated key", replaced(base, "    level: warn\n", "    level: warn\n    level: warn\n")},
      {"tag changed", replaced(base, "workspaceRoot: !!js process.cwd()", "workspaceRoot: process.cwd()")},
      {"bool as text", replaced(base, "failOnStartupError: true", "failOnStartupError: \"true\"")},
      {"extra row", replaced(base, "- id: quornell-native-images", "- id: tool-extra\n  name: x\n- id: quornell-native-images")},
      {"row dropped", replaced(base, "- id: i18n\n  name: \"@deepseek-ai/dsh-i18n\"\n  config:\n    locale: en\n", "")},
      {"plugin elsewhere", replaced(base, kProfileDir, "/other/dsh-home/profiles/quornell-agent")},
      {"plugin relative", replaced(base, "file://" + kProfileDir + "/native-images.mjs", "./native-images.mjs")},
      {"other model", replaced(base, "- id: claude-x", "- id: claude-y")},
      {"other root", replaced(base, "      - " + kRoot + "\n", "      - /data/other\n")},
      {"evidence args without endpoint", dumpFor("      - --evidence-socket\n      - /s.sock\n")},
      {"not a list", "id: runtime\n"},
      {"syntax", "- id: [unclosed\n"},
  };
  for (const auto& c : cases) {
    auto st = check(c.dump);
    ASSERT_FALSE(st) << c.what;
    // Syntax errors count too, since parseDump wraps the parser's message in ErrDump.
    EXPECT_TRUE(base::is(st.error(), ErrDump)) << c.what;
  }
}

TEST(ProfileDump, EvidenceArgumentsMustBeTheEndpointsOwn) {
  const std::string args = "      - --evidence-socket\n      - /run/q/evidence-7/read.sock\n      - --evidence-nonce\n      - " +
                           kNonce + "\n      - --allowed-conversations\n      - a,b\n";
  const std::string dump = dumpFor(args);
  EvidenceEndpoint same{"/run/q/evidence-7/read.sock", kNonce, {"a", "b"}};
  EXPECT_TRUE(check(dump, {same})) << check(dump, {same}).error().message();

  EvidenceEndpoint otherNonce = same;
  // The nonce starts with '0', so it stays valid hex of the right length and only the comparison
  // can refuse it.
  otherNonce.Nonce[0] = '1';
  EvidenceEndpoint otherOrder = same;
  // Gives "b,a" against the dump's "a,b": the order of the ids matters.
  otherOrder.AllowedConversations = {"b", "a"};
  EvidenceEndpoint noAllowed = same;
  noAllowed.AllowedConversations.clear();
  EvidenceEndpoint invalid = same;
  // 63 digits are no whole number of bytes, so Valid refuses the endpoint before the trees are
  // compared.
  invalid.Nonce.pop_back();
  // With no endpoint the dump's evidence arguments are left over, and two equal endpoints are
  // refused for their number alone.
  for (const auto& evidence : std::vector<std::vector<EvidenceEndpoint>>{
           {}, {otherNonce}, {otherOrder}, {noAllowed}, {invalid}, {same, same}}) {
    auto st = check(dump, evidence);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::is(st.error(), ErrDump));
  }
}

TEST(ProfileDump, LimitsOfTheReader) {
  // The row is at level 1 and the outermost bracket at level 2, so 62 brackets fill levels 2 to 63
  // and the scalar lands on 64.
  auto nested = [](int levels) {
    return "- id: deep\n  v: " + std::string(levels, '[') + "x" + std::string(levels, ']') + "\n";
  };
  EXPECT_TRUE(parseDump(nested(62)));  // the scalar sits 64 levels below the root list
  EXPECT_FALSE(parseDump(nested(63)));

  // Makes exactly the given number of "x" items: 9994 of them and six other nodes come to 10000,
  // and one more exceeds the limit.
  auto wide = [](int scalars) {
    std::string s = "- id: wide\n  l: [x";
    for (int i = 1; i < scalars; ++i) s += ",x";
    return s + "]\n";
  };
  EXPECT_TRUE(parseDump(wide(10000 - 6)));  // list, row, two keys, id value, inner list: six more nodes
  EXPECT_FALSE(parseDump(wide(10000 - 5)));

  // Pads with a YAML comment, so the size grows while the tree stays the same. The start is 11
  // bytes and the final newline 1, so 1048576 bytes take 1048564 filler characters.
  auto sized = [](size_t bytes) {
    std::string s = "- id: big\n#";
    s.append(bytes - s.size() - 1, 'c');
    return s + "\n";
  };
  EXPECT_TRUE(parseDump(sized(1048576)));
  EXPECT_FALSE(parseDump(sized(1048577)));

  EXPECT_FALSE(parseDump("- id: \"\"\n"));         // empty id
  EXPECT_FALSE(parseDump("- id: 7\n"));            // an id that is no string
  EXPECT_FALSE(parseDump("- name: x\n"));          // no id
  EXPECT_FALSE(parseDump("- id: a\n  1: x\n"));    // a key that is no string
  // The tag belongs to the key, which is then no "!!str" scalar.
  EXPECT_FALSE(parseDump("- id: a\n  !!set s: x\n"));
  // Not empty, so it gets past the size check and is refused for holding no list of rows.
  EXPECT_FALSE(parseDump("# only a comment\n"));
}

}  // namespace
}  // namespace quornell::agentprofile
