// Other products' files as agent setup meets them: long scalars, deep nesting and the constructs of the
// YAML language must end in an answer (a result or a refusal), never in a crash.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "dataplane/internal/agentsetup/internal.h"
#include "dataplane/internal/agentsetup/test_files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentsetup::yamlfiles {
namespace {

namespace tf = testfiles;

// Command and arguments are spelled out again in the fixture texts of the removal tests, so a
// change here has to be made in those strings too.
const Server kServer{"/data/bin/abc/quornell-mcp", {"--root", "/data"}};

// A home folder with Hermes (main configuration and one profile) and DeepSeek Harness present, and the
// JSON products once their files are written.
struct Home {
  // Owns the folder that the path methods below point into. They only build strings: a product's
  // file exists once a test has written it.
  testsupport::TempDir dir;
  std::string hermes() const { return dir.file(".hermes/config.yaml"); }
  std::string profile() const { return dir.file(".hermes/profiles/work/config.yaml"); }
  std::string deepseek() const { return dir.file(".dsh/cordis.patch.yml"); }
  std::string claude() const { return dir.file(".claude.json"); }
  std::string workbuddy() const { return dir.file(".workbuddy/mcp.json"); }
  // Built anew on each call, so a listing works from the current home and carries nothing over
  // from an earlier one.
  Setup setup() const {
    Setup s;
    s.root = dir.file("root");
    s.discover.home = dir.path();
    // Replaces the search for installed programs, so what is found does not depend on the machine:
    // "hermes" gives "/usr/bin/hermes", "dsh" gives "/usr/bin/dsh", and other names give nothing.
    s.discover.look_path = [](const std::string& name) -> std::optional<std::string> {
      if (name == "hermes" || name == "dsh") return "/usr/bin/" + name;
      return std::nullopt;
    };
    return s;
  }
};

// The errors an editor or reader may answer with for a file it will not take.
const std::set<std::string> kRefusals = {
    "invalid YAML configuration",
    "YAML configuration must contain one document",
    "YAML configuration nesting limit exceeded",
    "invalid or ambiguous JSON configuration",
    "JSON configuration must contain one document",
    "JSON configuration must be an object",
    "mcpServers must be an object",
    "ambiguous YAML mapping keys",
    "Hermes configuration must be an unambiguous mapping",
    "mcp_servers must be an unambiguous mapping",
    "DeepSeek configuration must be a YAML sequence",
    "cyclic or excessively nested YAML configuration",
    "invalid YAML alias",
    "MCP registration conflicts with an existing record",
    "cannot encode YAML configuration",
    "configuration exceeds size limit",
    "updated configuration exceeds size limit",
};

// Every reader and editor of one file, and the lists of the page that shows the agents: the answer is a
// result, or a refusal that leaves the file as it was.
void survives(const Home& h, const Target& t, const std::string& content) {
  // The listings at the end look at the home in `h`, not at `t`, so they meet `content` only when
  // `t.Path` is one of that home's product files.
  const std::string& path = t.Path;
  tf::write(path, content);
  // Registration and removal each start from the same bytes. The write at the end of the round
  // undoes whatever a successful change did to the file.
  for (bool remove : {false, true}) {
    auto r = Change(t, kServer, remove);
    if (!r) {
      // The whole message is compared, so a refusal with new wording or an added prefix fails here
      // until it is entered in kRefusals. The file must also still hold `content`, which rules out
      // a partial write before the refusal.
      EXPECT_TRUE(kRefusals.contains(r.error().message())) << r.error().message();
      EXPECT_EQ(tf::read(path), content);
    }
    tf::write(path, content);
  }
  // The server passed here matches the older entries used in some of the texts; for the other
  // texts this checks that looking for an absent entry also ends in an answer.
  auto older = RemoveLegacyRegistration(t, Server{"/va/mcp", {"--x"}});
  if (!older) {
    EXPECT_TRUE(kRefusals.contains(older.error().message())) << older.error().message();
    EXPECT_EQ(tf::read(path), content);
  }
  // The removal above may have succeeded and altered the file, so the original text is put back
  // before the readers run.
  tf::write(path, content);
  auto legacy = LegacyServer(t);
  if (!legacy) {
    EXPECT_TRUE(kRefusals.contains(legacy.error().message())) << legacy.error().message();
  }
  // Unlike the editors, the listings have no permitted refusal: one file that cannot be read must
  // not make the whole list fail.
  auto listed = LegacyClients(h.setup());
  EXPECT_TRUE(listed) << listed.error().message();
  auto agents = Agents(h.setup());
  EXPECT_TRUE(agents) << agents.error().message();
}

// Builds the target for callers that have only a path and a format; any format other than "hermes"
// gets the ID "deepseek".
void survives(const Home& h, const std::string& path, const std::string& format, const std::string& content) {
  survives(h, Target{format == "hermes" ? "hermes" : "deepseek", "x", path, format, ""}, content);
}

// The configuration file of the product that reads `format`, in `home`.
Target product_file(const testsupport::TempDir& home, const std::string& format) {
  // The format string also serves as the target's ID. The path depends on the format alone, so
  // cases that share a home overwrite the same file.
  return {format, "x", home.file(format == "hermes" ? "config.yaml" : "cordis.patch.yml"), format, ""};
}

// The brackets enclose nothing, so the depth is exactly `levels`: 2 gives "[[]]".
std::string nested_flow(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A block mapping `levels` deep below the root key.
std::string nested_block(int levels) {
  // The innermost "k: v" is a mapping as well, so the text holds `levels` + 1 mappings: 2 gives
  // "k:", "  k:" and "    k: v". The indentation makes the text grow with the square of `levels`,
  // which is why the cases far past the limit use flow brackets.
  std::string out;
  for (int i = 0; i < levels; ++i) out += std::string(2 * i, ' ') + "k:\n";
  return out + std::string(2 * levels, ' ') + "k: v\n";
}

// The scanner gives the tags the core schema's expressions give, on every short text over the characters
// that matter to them, and on long texts.
TEST(YamlFiles, PlainScalarTags) {
  // Used with regex_match, so the whole text must fit one alternative. "017" is an integer through
  // the octal branch, while "08" fits none: a decimal may not start with 0 and 8 is no octal
  // digit.
  const std::regex int_form(
      R"([-+]?(0|[1-9][0-9_]*)|[-+]?0[xX][0-9a-fA-F_]+|[-+]?0[oO]?[0-7_]+|[-+]?0[bB][01_]+)");
  // The sign belongs to the infinity branch but not to the NaN one, so "-.Inf" is a float and
  // "-.nan" a string. Underscores may follow the first digit: "1__.__e9" is a float, whereas "._"
  // has no digit and is a string.
  const std::regex float_form(
      R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  // The reference answer, tried from the most specific form to the most general. The integer test
  // must come before the float test because a text such as "19" fits both expressions.
  auto expected = [&](const std::string& s) -> std::string {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return "!!null";
    if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE")
      return "!!bool";
    if (s == "<<") return "!!merge";
    if (std::regex_match(s, int_form)) return "!!int";
    if (std::regex_match(s, float_form)) return "!!float";
    return "!!str";
  };
  // These 15 characters give 15 + 225 + 3,375 + 50,625 = 54,240 texts of one to four characters.
  // Each further character in the alphabet or step in length multiplies the regex work.
  const std::string alphabet = "+-.019_8xobeEfF";
  // Forms the generated texts cannot reach, such as words with letters outside the alphabet, and
  // the edges of the number forms: "0x" and "1e+" lack the digits that must follow.
  std::vector<std::string> texts = {"",     "~",     "null", "True", "<<", ".inf",    "-.Inf", "+.INF",
                                    ".nan", "-.nan", ".NaN", ".nAn", "0o", "0O7",     "0x",    "0xG",
                                    "0b2",  "1e",    "1e+",  "1.e5", "._", "1__.__e9"};
  // Holds all texts of the previous length. Each round appends every character of the alphabet to
  // each of them, starting from the empty text.
  std::vector<std::string> level = {""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const auto& prefix : level)
      for (char c : alphabet) next.push_back(prefix + c);
    // The copy into `texts` has to come before the move below, which leaves `next` without
    // dependable contents.
    texts.insert(texts.end(), next.begin(), next.end());
    level = std::move(next);
  }
  for (const auto& s : texts) EXPECT_EQ(detail::plainTag(s), expected(s)) << "'" << s << "'";

  // For the 1 MiB texts the tags are written out instead of asking `expected`, because common
  // std::regex implementations recurse with the length of the input and could exhaust the stack
  // themselves.
  const std::string many(1 << 20, '5');
  EXPECT_EQ(detail::plainTag(many), "!!int");
  EXPECT_EQ(detail::plainTag("-0x" + many), "!!int");
  // The leading 0 rules out a decimal integer and the final 8 an octal one, so only the float form
  // is left, and that is known only at the last character.
  EXPECT_EQ(detail::plainTag("0" + many + "8"), "!!float");
  EXPECT_EQ(detail::plainTag(many + "." + many + "e-" + many), "!!float");
  // One letter after a million digits turns the number into a string, so the scanner may not
  // settle on a tag before the end.
  EXPECT_EQ(detail::plainTag(many + "a"), "!!str");
}

// Puts the long texts in key, value and item position, since a reader may resolve the tag of a
// scalar in each of these places.
TEST(YamlFiles, LongPlainScalarsAreRead) {
  Home h;
  const std::string digits(50'000, '7');
  const std::string mib(1 << 20, '9');
  const std::string letters(1 << 20, 'a');
  struct Case {
    std::string name, format, content;
    bool ok;  // registering succeeds
  };
  const std::vector<Case> cases = {
      {"hermes key of 50,000 digits", "hermes", digits + ": 1\nmcp_servers:\n  other: {command: x}\n", true},
      {"hermes key of 1 MiB digits", "hermes", mib + ": 1\n", true},
      {"hermes value of 1 MiB digits", "hermes", "model: " + mib + "\n", true},
      {"hermes value of 1 MiB letters", "hermes", "model: " + letters + "\n", true},
      {"hermes float of 1 MiB", "hermes", "ratio: 0." + mib + "e5\n", true},
      {"hermes hexadecimal of 1 MiB", "hermes", "mask: 0x" + std::string(1 << 20, 'f') + "\n", true},
      {"deepseek key of 50,000 digits", "deepseek", "- " + digits + ": 1\n- insert: []\n", true},
      {"deepseek key of 1 MiB digits", "deepseek", "- " + mib + ": 1\n", true},
      {"deepseek value of 1 MiB digits", "deepseek", "- add: " + mib + "\n", true},
      {"deepseek item of 1 MiB digits", "deepseek", "- " + mib + "\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.format == "hermes" ? h.profile() : h.deepseek();
    // For Hermes the main file gets the long text too, so the listings inside `survives` meet it
    // in both the main configuration and the profile. For DeepSeek the main Hermes file stays
    // small.
    tf::write(h.hermes(), c.format == "hermes" ? c.content : "a: 1\n");
    survives(h, path, c.format, c.content);
    // `survives` is content with a refusal, so the registration is repeated on the fresh text and
    // its outcome compared with `ok`.
    tf::write(path, c.content);
    auto r = Change(Target{"x", "x", path, c.format, ""}, kServer, false);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().message());
  }
}

TEST(YamlFiles, OlderEntriesAreListedBesideLongScalars) {
  Home h;
  // The long digits stand before the older Hermes entry as a key, in the profile as a value and in
  // the DeepSeek file as a key, so a reader must get past them to reach the entries.
  const std::string mib(1 << 20, '1');
  tf::write(h.hermes(), mib + ": 2\nmcp_servers:\n  veskaro-assistant: {command: /va/mcp, args: [--x]}\n");
  tf::write(h.profile(), "model: " + mib + "\n");
  tf::write(h.deepseek(),
            "- " + mib +
                ": 1\n- insert:\n  - id: va-mcp-veskaro-assistant\n    config: {command: /va/mcp, args: [" +
                std::string(50'000, '3') + "]}\n");
  auto listed = LegacyClients(h.setup());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& c : *listed) ids.push_back(c.id);
  // Order counts as well as membership. Hermes appears once although both its main file and its
  // profile exist, because only the main file holds the older entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"hermes", "deepseek"}));
}

TEST(YamlFiles, NestingAtAndPastTheLimit) {
  Home h;
  struct Case {
    std::string name, format, content, error;  // error of a registration; "" when it succeeds
  };
  const std::string nesting = "YAML configuration nesting limit exceeded";
  // Flow and block are counted differently. 128 brackets pass and 129 fail, with the root
  // collection around them not counted. nested_block(127) is 128 mappings including the root and
  // passes; nested_block(128) is 129 and fails.
  const std::vector<Case> cases = {
      {"hermes flow at the limit", "hermes", "deep: " + nested_flow(128) + "\n", ""},
      {"hermes flow past the limit", "hermes", "deep: " + nested_flow(129) + "\n", nesting},
      {"hermes block at the limit", "hermes", nested_block(127), ""},
      {"hermes block past the limit", "hermes", nested_block(128), nesting},
      {"deepseek flow at the limit", "deepseek", "- " + nested_flow(128) + "\n", ""},
      {"deepseek flow past the limit", "deepseek", "- " + nested_flow(129) + "\n", nesting},
      {"hermes flow far past the limit", "hermes", "deep: " + nested_flow(500'000) + "\n", nesting},
      {"deepseek flow far past the limit", "deepseek", "- " + nested_flow(500'000) + "\n", nesting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.format == "hermes" ? h.profile() : h.deepseek();
    // The main Hermes file stays flat, so the depth under test comes from the edited file alone.
    tf::write(h.hermes(), "a: 1\n");
    survives(h, path, c.format, c.content);
    tf::write(path, c.content);
    // Compares the exact message, since `survives` would also accept a different refusal, for
    // example a plain syntax error for text that is merely too deep.
    auto r = Change(Target{"x", "x", path, c.format, ""}, kServer, false);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
}

// No outcome is fixed per text: `survives` accepts a result or a known refusal. A construct that
// becomes supported later therefore needs no change here.
TEST(YamlFiles, ConstructsOfTheLanguage) {
  // Covers directives, tags, a byte order mark, CRLF, block scalars, complex keys, merges, missing
  // anchors, a second document and bytes that are not UTF-8. In the "\\x00" text the backslash
  // itself reaches the file, so it is the YAML reader that decodes the escape.
  const std::vector<std::string> hermes = {
      "%YAML 1.2\n---\nmodel: x\n...\n",
      "--- !!map\nmodel: x\n",
      "\xEF\xBB\xBFmodel: x\n",
      "model: x\r\nmcp_servers:\r\n  other: {command: x}\r\n",
      "model: |\n  line one\n  line two\nmcp_servers:\n  other:\n    command: >-\n      folded\n      text\n",
      "? complex\n: value\n",
      "? [a, b]\n: value\n",
      "{a: 1, b: [1, 2], c: {d: e}}\n",
      "a: &x {b: 1}\nc: *x\nd:\n  <<: *x\n",
      "a: &x 1\nmcp_servers:\n  other: *x\n",
      "a: !custom 1\nb: !!binary aGVsbG8=\nc: !<tag:example.com,2000:x> y\n",
      "\"quoted key\": 1\n'single': 2\nmcp_servers: {}\n",
      "mcp_servers:\n",
      "mcp_servers: null\n",
      "mcp_servers: []\n",
      "mcp_servers: !!map {}\n",
      "mcp_servers:\n  quornell: *missing\n",
      "a: *missing\n",
      "a: [unclosed\n",
      "a:\tb\n",
      "\ta: b\n",
      ": no key\n",
      "~: null key\nmcp_servers: {}\n",
      "1: int key\n1.0: float key\ntrue: bool key\n",
      "a: 1\n---\nb: 2\n",
      "# only a comment\n",
      "",
      "---\n",
      "a: \"\\x00\\u2028\"\n",
      "a: \xff\xfe\n",
      "- a\n- b\n",
      "plain text\n",
      "mcp_servers:\n  quornell:\n    command: /data/bin/abc/quornell-mcp\n    args: [--root, /data]\n    "
      "<<: {}\n",
  };
  // The row "- &a {insert: [*a]}" holds an alias to the item that contains it, so a walk that
  // follows aliases without a bound would not end. "*x" and "*nowhere" name anchors that are not
  // defined.
  const std::vector<std::string> deepseek = {
      "[]\n",
      "- insert: []\n",
      "- insert:\n  - id: quornell-mcp\n    name: x\n",
      "- &a {insert: [*a]}\n",
      "- insert:\n  - id: *x\n",
      "- {insert: [{id: quornell-mcp}]}\n",
      "- ? [a]\n  : b\n",
      "- !!seq []\n",
      "--- !!seq\n- a\n",
      "a: 1\n",
      "- - - - deep\n",
      "- |\n  block\n- >\n  folded\n",
      "- insert:\n  - id: va-mcp-veskaro-assistant\n    config: *nowhere\n",
  };
  Home h;
  tf::write(h.hermes(), "a: 1\n");
  for (const auto& c : hermes) {
    // The text itself is the label of a failure, as these cases have no names.
    SCOPED_TRACE(c);
    survives(h, h.profile(), "hermes", c);
  }
  for (const auto& c : deepseek) {
    SCOPED_TRACE(c);
    survives(h, h.deepseek(), "deepseek", c);
  }
}

// Registering and then removing the entry gives back the file byte for byte, or the registration is
// refused whole and the file is left as it was.
TEST(YamlFiles, RegisterThenRemoveKeepsTheRestOfTheFile) {
  // Odd spacing, both quote styles, a merge and an alias that follows mcp_servers are there on
  // purpose: an editor that parsed the file and wrote it out afresh would lose some of these
  // bytes.
  const std::string hermes_full =
      "# Hermes profile\nmodel:   gpt-4    # the default, two spaces\n\ndefaults: &defaults\n  temperature: "
      "0.2\n"
      "agent:\n  <<: *defaults\n  toolsets: [web,  terminal]   # flow, odd spacing\n\nmcp_servers:\n"
      "  # the team's tools\n  github:\n    command: npx\n    args: [\"-y\", '@x/github']    # quoted "
      "styles\n"
      "\nlimits: *defaults\n\n# trailing comment at the end\n";
  // The anchor in the first item is used by the last one, with the insert list in between, and "#
  // keep me" sits directly after the last row of that list, where a new row could disturb it.
  const std::string deepseek_full =
      "# DeepSeek Harness patches\n\n- set: &model {name: deepseek-chat}   # an anchor outside the entry\n"
      "- when: {profile: work}\n  insert:\n  - id: other-mcp\n    name: other\n  # keep me\n- merge: "
      "*model\n\n"
      "# the end\n";
  struct Case {
    std::string name, format, content;
    std::string error;    // a refused registration
    std::string removed;  // what the removal leaves when it is not the original
  };
  // An empty `removed` means the original text must return. Only the file without mcp_servers sets
  // it: registering adds that key, and removal empties it to "mcp_servers: {}" instead of deleting
  // it.
  const std::vector<Case> cases = {
      {"hermes with comments, anchors and flow lists", "hermes", hermes_full, "", ""},
      {"hermes empty flow mcp_servers with a comment", "hermes",
       "model: x\nmcp_servers: {}   # none yet\ntoolsets: [a]\n", "", ""},
      {"hermes empty flow mcp_servers last, no line end", "hermes", "model: x\nmcp_servers: {}", "", ""},
      {"hermes entries followed by indented comments", "hermes",
       "mcp_servers:\n  a:\n    command: x\n    # about a\n\n  b: {command: y}   # flow entry\n    # about "
       "b\n"
       "other: 1\n",
       "", ""},
      {"hermes entries at the end without a line end", "hermes", "mcp_servers:\n  a:\n    command: x", "",
       ""},
      {"hermes with CRLF line ends", "hermes", "# c\r\nmodel: x\r\nmcp_servers:\r\n  a: {command: x}\r\n", "",
       ""},
      {"hermes quoted keys", "hermes", "\"mcp_servers\" :\n  'a': {command: x}\n", "", ""},
      {"hermes without mcp_servers keeps it empty", "hermes", "# only a model\nmodel: x   # m\n", "",
       "# only a model\nmodel: x   # m\nmcp_servers: {}\n"},
      {"hermes flow mcp_servers with entries", "hermes", "mcp_servers: {a: {command: x}}\n",
       "cannot encode YAML configuration", ""},
      {"hermes flow root", "hermes", "{model: x, mcp_servers: {}}\n", "cannot encode YAML configuration", ""},
      {"hermes mcp_servers on the next line", "hermes", "mcp_servers:\n  {}\n",
       "cannot encode YAML configuration", ""},
      // A removal writes back " {}" and "[]": other spellings of the empty collection would not come back.
      {"hermes empty mcp_servers after two spaces", "hermes", "mcp_servers:  {}\n",
       "cannot encode YAML configuration", ""},
      {"hermes empty mcp_servers with spaces inside", "hermes", "mcp_servers: { }\n",
       "cannot encode YAML configuration", ""},
      {"deepseek with comments, anchors and flow items", "deepseek", deepseek_full, "", ""},
      {"deepseek empty root", "deepseek", "# nothing yet\n[]\n", "", ""},
      {"deepseek without a line end", "deepseek", "- set: x", "", ""},
      {"deepseek with CRLF line ends", "deepseek", "- set: x\r\n", "", ""},
      {"deepseek flow root", "deepseek", "[{set: x}]\n", "cannot encode YAML configuration", ""},
      {"deepseek empty root with a comment", "deepseek", "[]   # none\n", "cannot encode YAML configuration",
       ""},
      {"deepseek empty root with trailing spaces", "deepseek", "[]  \n", "cannot encode YAML configuration",
       ""},
  };
  testsupport::TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Target t = product_file(home, c.format);
    tf::write(t.Path, c.content);
    auto added = Change(t, kServer, false);
    // For a refused case, the exact message and the untouched file are all there is to check, so
    // the steps on a registered file are skipped.
    if (!c.error.empty()) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message(), c.error);
      EXPECT_EQ(tf::read(t.Path), c.content);
      continue;
    }
    // ASSERT leaves the whole test, so `added->changed` is never read from an error; the price is
    // that later cases do not run after a failure.
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_TRUE(added->changed);
    const std::string registered = tf::read(t.Path);
    EXPECT_NE(registered.find("/data/bin/abc/quornell-mcp"), std::string::npos) << registered;
    // Registering the same server a second time must succeed and report no change, so repeated
    // setup does not add a second entry.
    auto again = Change(t, kServer, false);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->changed) << registered;
    auto removed = Change(t, kServer, true);
    ASSERT_TRUE(removed) << removed.error().message() << "\n" << registered;
    EXPECT_TRUE(removed->changed);
    // Compares every byte, comments and line ends included. The registered text is printed on
    // failure because the removal started from it.
    EXPECT_EQ(tf::read(t.Path), c.removed.empty() ? c.content : c.removed) << registered;
  }
}

// A removal takes away the entry's lines only, wherever the user moved it; the older integration's entries
// likewise.
TEST(YamlFiles, RemovalsDeleteOnlyTheEntryLines) {
  // Agrees with kServer's command and arguments and is indented for an insert list whose dashes
  // stand two spaces in. The "# ours" comment shares a line with the entry and so goes with it.
  const std::string row =
      "  - id: quornell-mcp\n    name: \"@deepseek-ai/dsh-mcp-client\"\n    config:\n"
      "      serverName: quornell\n      transport: stdio\n      command: /data/bin/abc/quornell-mcp\n"
      "      args: [--root, /data]   # ours\n";
  // The same shape for the older integration, matched to `older_server` below; its command and
  // arguments must stay equal to that server's.
  const std::string older =
      "  - id: va-mcp-veskaro-assistant\n    name: \"@deepseek-ai/dsh-mcp-client\"\n    config:\n"
      "      serverName: veskaro-assistant\n      transport: stdio\n      command: /va/mcp\n"
      "      args: [--x]\n";
  const Server older_server{"/va/mcp", {"--x"}};
  struct Case {
    std::string name, format, content, after;
    bool legacy;
  };
  // A comment on its own line after the entry stays, and so does a blank line. What an emptied
  // list leaves varies: "insert" goes when its item has other keys, the file's only row leaves
  // "[]", a Hermes map becomes "{}", and the lone older DeepSeek row leaves "insert: []" with its
  // comment.
  const std::vector<Case> cases = {
      {"deepseek row among the user's rows", "deepseek",
       "# mine\n- when: x   # w\n  insert:\n  - id: a\n" + row + "  # after\n  - id: b\n- other: 1\n",
       "# mine\n- when: x   # w\n  insert:\n  - id: a\n  # after\n  - id: b\n- other: 1\n", false},
      {"deepseek row alone in an item with other keys", "deepseek",
       "- when: x\n  insert:\n" + row + "  then: y\n# end\n", "- when: x\n  then: y\n# end\n", false},
      {"deepseek insert list indented below its key, flow config", "deepseek",
       "- when: x\n  insert:\n    - id: quornell-mcp\n      name: \"@deepseek-ai/dsh-mcp-client\"\n      "
       "config: {serverName: quornell,"
       " transport: stdio, command: /data/bin/abc/quornell-mcp, args: [--root, /data]}\n- other: 1\n",
       "- when: x\n- other: 1\n", false},
      {"deepseek only row of the file", "deepseek", "# c\n- insert:\n" + row, "# c\n[]\n", false},
      {"hermes entry between others", "hermes",
       "mcp_servers:\n  a: {command: x}   # a\n  quornell:\n    command: /data/bin/abc/quornell-mcp\n"
       "    args: [--root, /data]\n  # b next\n  b: {command: y}\n",
       "mcp_servers:\n  a: {command: x}   # a\n  # b next\n  b: {command: y}\n", false},
      {"hermes only entry with a comment on mcp_servers", "hermes",
       "x: 1\nmcp_servers:   # tools\n  quornell:\n    command: /data/bin/abc/quornell-mcp\n    args: "
       "[--root, /data]\n"
       "y: 2\n",
       "x: 1\nmcp_servers: {}   # tools\ny: 2\n", false},
      {"older hermes entry", "hermes",
       "# c\nmcp_servers:\n  veskaro-assistant:   # old\n    command: /va/mcp\n    args: [--x]\n\n  a: "
       "{command: x}\n",
       "# c\nmcp_servers:\n\n  a: {command: x}\n", true},
      {"older hermes entry alone", "hermes",
       "mcp_servers:\n  veskaro-assistant: {command: /va/mcp, args: [--x]}\n# c\n", "mcp_servers: {}\n# c\n",
       true},
      {"older deepseek row among others", "deepseek", "# c\n- insert:\n" + older + "  - id: a\n# end\n",
       "# c\n- insert:\n  - id: a\n# end\n", true},
      {"older deepseek row alone", "deepseek", "- insert:   # old\n" + older + "- other: 1\n",
       "- insert: []   # old\n- other: 1\n", true},
  };
  testsupport::TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Target t = product_file(home, c.format);
    tf::write(t.Path, c.content);
    // Both calls give the same kind of result, so the older and the current entries share the
    // checks below.
    auto r = c.legacy ? RemoveLegacyRegistration(t, older_server) : Change(t, kServer, true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(tf::read(t.Path), c.after);
  }
}

// The JSON products' files (Claude Code's and WorkBuddy's) meet the same limits: a long number, string or
// key is read in constant stack, and nesting far past the limit is refused before it can exhaust the stack.
TEST(JsonFiles, LongValuesAndDeepNesting) {
  Home h;
  const std::string mib(1 << 20, '9');
  const std::string letters(1 << 20, 'a');
  std::string escapes;
  // 262,144 escapes of six characters make 1.5 MiB of text that decodes to two UTF-8 bytes each,
  // so the decoded string is a third as long as its source.
  for (int i = 0; i < (1 << 18); ++i) escapes += "\\u00e9";
  // The root object counts too: nested(127) is 128 containers and passes, nested(128) is 129 and
  // is refused.
  auto nested = [](int levels) { return "{\"deep\": " + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  const Target claude{"claude", "x", h.claude(), "json", ""};
  const Target workbuddy{"workbuddy", "x", h.workbuddy(), "json", ""};
  // Broken syntax and excessive depth share this message, so the rows for depth rely on their
  // brackets being balanced to show that depth was the cause. The unclosed row would be refused
  // either way.
  const std::string invalid = "invalid or ambiguous JSON configuration";
  struct Case {
    std::string name;
    // A reference, so the two targets above must outlive the list of cases.
    const Target& target;
    std::string content;
    std::string error;  // of a registration; "" when it succeeds
  };
  // The float splits the digits into two halves of 524,288, one as fraction and one as exponent.
  // The value is far outside the range of a double, yet registration must still succeed. The row
  // with an older entry expects the conflict message, so its long argument has to be read without
  // trouble first.
  const std::vector<Case> cases = {
      {"number of 1 MiB digits", claude, "{\"n\": " + mib + "}", ""},
      {"float of 1 MiB", workbuddy, "{\"n\": -0." + mib.substr(1 << 19) + "e-" + mib.substr(1 << 19) + "}", ""},
      {"string of 1 MiB", claude, "{\"s\": \"" + letters + "\"}", ""},
      {"string of escapes", workbuddy, "{\"s\": \"" + escapes + "\"}", ""},
      {"key of 1 MiB", claude, "{\"" + letters + "\": 1, \"mcpServers\": {}}", ""},
      {"older entry with a long argument", workbuddy,
       "{\"mcpServers\": {\"veskaro-assistant\": {\"type\": \"stdio\", \"command\": \"/va/mcp\", \"args\": [\"" +
           letters + "\"]}}}",
       "MCP registration conflicts with an existing record"},
      {"unclosed string of 1 MiB", claude, "{\"s\": \"" + letters, invalid},
      {"nesting at the limit", claude, nested(127), ""},
      {"nesting at the limit", workbuddy, nested(127), ""},
      {"nesting past the limit", claude, nested(128), invalid},
      {"nesting far past the limit", workbuddy, nested(500'000), invalid},
      {"unclosed nesting far past the limit", claude, std::string(500'000, '['), invalid},
  };
  tf::write(h.hermes(), "a: 1\n");
  // Each round deletes its file at the end, so the listings see one of the two JSON products at a
  // time and nothing from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.target.ID);
    survives(h, c.target, c.content);
    tf::write(c.target.Path, c.content);
    auto r = Change(c.target, kServer, false);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    ::unlink(c.target.Path.c_str());
  }
}

}  // namespace
}  // namespace quornell::agentsetup::yamlfiles
