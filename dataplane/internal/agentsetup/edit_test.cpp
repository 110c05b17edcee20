/*
 * Tests the editing of agents' configuration files at two levels. The ConfigEdit tests mostly give
 * transformConfig a text and compare the text, the "no change" answer or the error it returns; the
 * first two of them and the ConfigCommit tests run Change on real files, where locks, backups,
 * modes, links and ownership matter. A change is usually followed by a second registration or a
 * removal, which shows that what was written is recognised as the program's own entry. Hooks set
 * for a commit are global state, so each test that sets them puts them back before its first
 * assertion.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "dataplane/internal/agentsetup/test_files.h"
#include "shared/base/clock.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentsetup {
namespace {

namespace tf = testfiles;

// The texts below spell out this command and these arguments, so the "already present" and
// "removed" cases hold only while the values here and there agree.
const Server kServer{"/data/bin/abc/quornell-mcp", {"--root", "/data"}};
// One message covers both a foreign entry under our name and an entry under the other name that
// the rules refuse, in JSON as well as YAML.
const std::string kConflictText = "MCP registration conflicts with an existing record";

// Gives "" for success, so one comparison with an expected error of "" also asserts that the call
// succeeded. The optional inside plays no part here: nullopt, meaning nothing to write, is a
// success too.
std::string err_of(const Result<std::optional<std::string>>& r) { return r ? "" : r.error().message(); }

// One row of a table test. `format` picks the rule set, so the same content can be accepted under
// "json" and refused under "workbuddy". `changes` is looked at only when `error` is empty, which
// is why the rows that expect an error leave it out.
struct EditCase {
  std::string name, format, content;
  bool remove;
  std::string error;  // "" with `changes` telling whether a new content comes back
  bool changes = false;
};

// Uses EXPECT so that one failing row does not hide the rows after it, with the trace naming the
// row. The second argument is true throughout, so a row with empty content is an existing empty
// file; a file that does not exist yet is tried apart from the tables, with false.
void run_cases(const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = transformConfig(c.content, true, c.format, kServer, c.remove);
    EXPECT_EQ(err_of(r), c.error);
    // The inner optional may be asked for only when the outer result holds a value; on an error
    // there is nothing to dereference.
    if (r) {
      EXPECT_EQ(r->has_value(), c.changes);
    }
  }
}

// `extra` is put in front of "command", so it has to end with its own comma: `"type": "stdio", `
// gives a typed entry, while the default gives one with just a command and arguments.
std::string stdio_entry_json(const std::string& extra = "") {
  return R"({"mcpServers": {"quornell": {)" + extra +
         R"("command": "/data/bin/abc/quornell-mcp", "args": ["--root", "/data"]}}})";
}

// Takes one target through its whole life: the folder and file are created, a repeat changes
// nothing, and a removal takes the entry out again.
TEST(ConfigEdit, WorkBuddyRegisterMakesPrivateFolderThenRemoves) {
  testsupport::TempDir home;
  Target t{"workbuddy", "WorkBuddy", home.file(".workbuddy/mcp.json"), "json", ""};
  auto first = Change(t, kServer, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  // There was no file before the first registration, hence nothing to back up; the removal further
  // down does replace a file and must name its backup.
  EXPECT_EQ(first->backup, "");
  EXPECT_EQ(tf::mode_of(home.file(".workbuddy")), 0700u);
  EXPECT_EQ(tf::mode_of(t.Path), 0600u);
  // The exact text fixes the layout of the writer: members in sorted order, two spaces for each
  // level and a newline at the end.
  EXPECT_EQ(tf::read(t.Path), R"({
  "mcpServers": {
    "quornell": {
      "args": [
        "--root",
        "/data"
      ],
      "command": "/data/bin/abc/quornell-mcp",
      "type": "stdio"
    }
  }
}
)");
  // Registering twice must be recognised as done, otherwise each run would rewrite the file and
  // leave another backup behind.
  auto again = Change(t, kServer, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);

  auto removed = Change(t, kServer, true);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_TRUE(removed->changed);
  EXPECT_TRUE(removed->backup.starts_with(home.file(".workbuddy/mcp.json.quornell-mcp-backup-")));
  // Removal takes out the entry alone. The emptied mcpServers object stays, and so does the file.
  EXPECT_EQ(tf::read(t.Path), "{\n  \"mcpServers\": {}\n}\n");
  // Staging files share the folder with the target, so one left over after a finished commit would
  // show up here.
  EXPECT_TRUE(tf::names_with(home.file(".workbuddy"), ".mcp.json.quornell-mcp-stage-").empty());

  // Neither the file nor its folder exists. Removing must report "no change" and must not create
  // the folder on the way, as a registration would.
  Target missing{"claude", "Claude", home.file("none/.claude.json"), "json", ""};
  auto nothing = Change(missing, kServer, true);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->changed);
  EXPECT_FALSE(tf::exists(home.file("none")));
}

// A refusal has to come before anything is written: for each bad input the file keeps its bytes
// and no backup appears.
TEST(ConfigEdit, RefusedJsonLeavesFileUnchanged) {
  // 129 nested arrays inside the outer object make 130 levels. The text is well formed, so it is
  // the depth alone that gets it refused, with the same message as broken JSON.
  std::string deep = "{\"mcpServers\": {}, \"x\": " + std::string(129, '[') + std::string(129, ']') + "}";
  struct Case {
    std::string content, error;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1, "a": 2})", "invalid or ambiguous JSON configuration"},
      {R"({"a": 1} {"b": 2})", "JSON configuration must contain one document"},
      {"", "invalid or ambiguous JSON configuration"},
      {R"({"a": [1,]})", "invalid or ambiguous JSON configuration"},
      {deep, "invalid or ambiguous JSON configuration"},
      {"[]", "JSON configuration must be an object"},
      {R"({"mcpServers": []})", "mcpServers must be an object"},
      {R"({"mcpServers": {"veskaro-assistant": {}}})", kConflictText},
      {R"({"mcpServers": {"quornell": {"command": "/other"}}})", kConflictText},
      {R"({"mcpServers": {"quornell": "text"}})", kConflictText},
  };
  testsupport::TempDir home;
  Target t{"claude", "Claude", home.file(".claude.json"), "json", ""};
  for (const auto& c : cases) {
    // The trace is cut to 40 characters because the deeply nested case runs to more than 258
    // brackets.
    SCOPED_TRACE(c.content.substr(0, 40));
    tf::write(t.Path, c.content);
    auto r = Change(t, kServer, false);
    // ASSERT is needed here, since the next line asks for an error that a successful result does
    // not have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(tf::read(t.Path), c.content);
    EXPECT_TRUE(tf::names_with(home.path(), ".claude.json.quornell-mcp-backup-").empty());
  }
}

// Ownership is decided by the parsed members and not by their order or spacing. Plain "json"
// accepts our entry with or without a type, while "workbuddy" requires the type and tolerates some
// members of its own.
TEST(ConfigEdit, JsonEntriesCompareByValue) {
  // Carries `timeout` and `disabled` beside our members and in another order than we write them.
  // It must still count as ours, both for registering, which changes nothing, and for removing,
  // which drops the extra members along with the entry.
  const std::string wb_owned = R"({"mcpServers": {"quornell": {"timeout": 60, "disabled": true, "type": "stdio",
      "command": "/data/bin/abc/quornell-mcp", "args": ["--root", "/data"]}}})";
  run_cases({
      {"untyped entry counts as present", "json", stdio_entry_json(), false, "", false},
      {"typed entry counts as present", "json", stdio_entry_json(R"("type": "stdio", )"), false, "", false},
      {"untyped entry is removed", "json", stdio_entry_json(), true, "", true},
      {"other arguments conflict", "json", R"({"mcpServers": {"quornell": {"command": "/data/bin/abc/quornell-mcp", "args": []}}})", false, kConflictText},
      {"workbuddy needs no type", "workbuddy", wb_owned, false, "", false},
      {"workbuddy's own members are removed with it", "workbuddy", wb_owned, true, "", true},
      {"workbuddy without a type is a conflict", "workbuddy", stdio_entry_json(), false, kConflictText},
      {"workbuddy timeout must be a positive integer", "workbuddy",
       R"({"mcpServers": {"quornell": {"timeout": "60", "command": "x", "args": []}}})", false, kConflictText},
      {"workbuddy timeout zero", "workbuddy", R"({"mcpServers": {"quornell": {"timeout": 0}}})", false, kConflictText},
      {"unknown format", "toml", "", false, "unsupported MCP configuration format"},
  });
}

// Rewriting the file must not alter values it has no business with. Numbers keep their spelling
// (1.50 does not become 1.5, nor 1e3 become 1000), and a list or object without content stays on
// one line. Members are sorted, so "z" moves from first to last.
TEST(ConfigEdit, JsonWriterKeepsNumberTextsAndEscapes) {
  auto r = transformConfig(R"({"z": 1.50, "a": "<&>\u00e9", "n": [1e3, -0, {}], "mcpServers": {}})", true, "json",
                           Server{"/x", {}}, false);
  ASSERT_TRUE(r && *r) << err_of(r);
  EXPECT_EQ(**r, R"({
  "a": "\u003c\u0026\u003eé",
  "mcpServers": {
    "quornell": {
      "args": [],
      "command": "/x",
      "type": "stdio"
    }
  },
  "n": [
    1e3,
    -0,
    {}
  ],
  "z": 1.50
}
)");
}

// Anchors, aliases and merge keys are refused where the edit would have to touch them, because a
// mapping that borrows from another place does not show its members in one spot. Which message
// appears tells where the trouble lies: at the root or within mcp_servers.
TEST(ConfigEdit, HermesRules) {
  // Ends on a list whose dashes stand in the column of `args`. A line appended with four spaces,
  // such as `    env: {}`, is therefore read as one more key of quornell, and that turns the entry
  // into a conflict.
  const std::string entry = "mcp_servers:\n  quornell:\n    command: /data/bin/abc/quornell-mcp\n    args:\n    - --root\n    - /data\n";
  const std::string hermes_err = "Hermes configuration must be an unambiguous mapping";
  const std::string servers_err = "mcp_servers must be an unambiguous mapping";
  run_cases({
      {"anchor on mcp_servers", "hermes", "mcp_servers: &s\n  a: {command: x}\n", false, servers_err},
      {"merge key in mcp_servers", "hermes", "base: &b {x: 1}\nmcp_servers:\n  <<: *b\n", false, servers_err},
      {"alias inside mcp_servers", "hermes", "base: &b {x: 1}\nmcp_servers:\n  a: *b\n", false, servers_err},
      {"sequence root", "hermes", "- a\n- b\n", false, hermes_err},
      {"merge key at the root", "hermes", "base: &b {x: 1}\n<<: *b\n", false, hermes_err},
      {"mcp_servers not a mapping", "hermes", "mcp_servers: [a]\n", false, servers_err},
      {"older entry present", "hermes", "mcp_servers:\n  veskaro-assistant: {command: x, args: []}\n", false, kConflictText},
      {"entry with another key", "hermes", entry + "    env: {}\n", false, kConflictText},
      {"entry already present", "hermes", entry, false, "", false},
      {"entry removed", "hermes", entry, true, "", true},
      {"remove without mcp_servers", "hermes", "model: x\n", true, "", false},
      {"second document", "hermes", "a: 1\n---\nb: 2\n", false, "YAML configuration must contain one document"},
      {"duplicate keys", "hermes", "a: 1\na: 2\n", false, "ambiguous YAML mapping keys"},
      {"empty file", "hermes", "", false, "invalid YAML configuration"},
  });
}

// YAML is edited in place: everything outside our entry, including comments, blank lines and
// quoting style, must come through byte for byte.
TEST(ConfigEdit, YamlEditsKeepCommentsAndLayout) {
  const std::string before =
      "# Hermes settings\nmodel: gpt-4 # default model\n\nmcp_servers:\n  # tools of the team\n  other:\n"
      "    command: x # keep\n    args: ['a']\n\n# toolsets below\ntoolsets: [a, b]\n";
  // Each argument after the first needs quotes to stay a string: 123 would be read as a number,
  // true as a boolean, `@` cannot begin a plain scalar, and `a: b` would turn into a mapping.
  const Server odd{"/srv/quornell-mcp", {"--root", "123", "true", "@x", "a: b"}};
  auto r = transformConfig(before, true, "hermes", odd, false);
  ASSERT_TRUE(r && *r) << err_of(r);
  // The new entry goes straight after the last server and before the blank line, so "# toolsets
  // below" stays with the section it describes.
  EXPECT_EQ(**r,
            "# Hermes settings\nmodel: gpt-4 # default model\n\nmcp_servers:\n  # tools of the team\n  other:\n"
            "    command: x # keep\n    args: ['a']\n  quornell:\n    command: /srv/quornell-mcp\n    args:\n"
            "    - --root\n    - \"123\"\n    - \"true\"\n    - \"@x\"\n    - \"a: b\"\n\n# toolsets below\n"
            "toolsets: [a, b]\n");
  // What was written reads back as the same entry: registering again changes nothing, removing restores.
  auto again = transformConfig(**r, true, "hermes", odd, false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->has_value());
  auto removed = transformConfig(**r, true, "hermes", odd, true);
  ASSERT_TRUE(removed && *removed) << err_of(removed);
  // Comparing with the very first text shows that insertion and removal are exact opposites, down
  // to the blank lines.
  EXPECT_EQ(**removed, before);

  // Without mcp_servers the section is added at the end; a flow layout is refused rather than written anew.
  auto added = transformConfig("# only a model\nmodel: x\n", true, "hermes", kServer, false);
  ASSERT_TRUE(added && *added) << err_of(added);
  EXPECT_EQ(**added, "# only a model\nmodel: x\nmcp_servers:\n  quornell:\n    command: /data/bin/abc/quornell-mcp\n"
                     "    args:\n    - --root\n    - /data\n");
  auto flow = transformConfig("{model: x, mcp_servers: {}}\n", true, "hermes", kServer, false);
  EXPECT_EQ(err_of(flow), "cannot encode YAML configuration");

  // Under "deepseek" the root is a sequence, so registering appends an item holding an `insert`
  // list rather than adding a key. Just the start of the output is compared, enough to show that
  // the comment and the first item survive.
  auto listed = transformConfig("# patches\n- add: 1  # first\n", true, "deepseek", kServer, false);
  ASSERT_TRUE(listed && *listed) << err_of(listed);
  EXPECT_TRUE((*listed)->starts_with("# patches\n- add: 1  # first\n- insert:\n  - id: quornell-mcp\n")) << **listed;
}

// Builds the row with `indent` before each line. To place it after a dash, callers cut the first
// indent off with substr, as "  - " already fills those four columns; `id` and the following keys
// then line up.
std::string deepseek_row(const std::string& indent) {
  return indent + "id: quornell-mcp\n" + indent + "name: \"@deepseek-ai/dsh-mcp-client\"\n" + indent + "config:\n" +
         indent + "  serverName: quornell\n" + indent + "  transport: stdio\n" + indent +
         "  command: /data/bin/abc/quornell-mcp\n" + indent + "  args: [--root, /data]\n";
}

// A row counts as ours only as a single plain item of an `insert` list. The same row elsewhere,
// twice, or under an anchor is a conflict and is left for the user to settle.
TEST(ConfigEdit, DeepseekRows) {
  const std::string row_item = "- insert:\n  - " + deepseek_row("    ").substr(4);
  const std::string not_in_insert = "- " + deepseek_row("  ").substr(2);
  const std::string in_other_key = "- add:\n  - " + deepseek_row("    ").substr(4);
  run_cases({
      {"row present", "deepseek", row_item, false, "", false},
      {"row outside an insert list", "deepseek", not_in_insert, false, kConflictText},
      {"row under another key", "deepseek", in_other_key, false, kConflictText},
      {"two rows", "deepseek", row_item + row_item, false, kConflictText},
      {"row with an anchor", "deepseek", "- insert:\n  - &r\n" + deepseek_row("    "), false, kConflictText},
      {"older row present", "deepseek", "- insert:\n  - id: va-mcp-veskaro-assistant\n", false, kConflictText},
      {"mapping root", "deepseek", "a: 1\n", false, "DeepSeek configuration must be a YAML sequence"},
      {"remove when absent", "deepseek", "- other: 1\n", true, "", false},
  });

  // Starts from no file at all. The text is not compared literally; it is enough that registering
  // again finds the row it wrote.
  auto fresh = transformConfig("", false, "deepseek", kServer, false);
  ASSERT_TRUE(fresh && *fresh) << err_of(fresh);
  auto again = transformConfig(**fresh, true, "deepseek", kServer, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << **fresh;

  // The emptied insert list goes, and the item with it when nothing else is left in it.
  auto kept = transformConfig("- when: x\n  insert:\n  - " + deepseek_row("    ").substr(4) + "- other: 1\n", true,
                              "deepseek", kServer, true);
  ASSERT_TRUE(kept && *kept) << err_of(kept);
  EXPECT_EQ(**kept, "- when: x\n- other: 1\n");
  auto gone = transformConfig(row_item + "- other: 1\n", true, "deepseek", kServer, true);
  ASSERT_TRUE(gone && *gone) << err_of(gone);
  EXPECT_EQ(**gone, "- other: 1\n");
}

// Each list names the one before it ten times. &a0 holds 10 values, &a1 stands for 100, and so on
// up to &a6 with 10,000,000, all from seven short lines. Walking the aliases out in full would
// take far too long, so an error is expected instead.
TEST(ConfigEdit, DeepseekAliasBombIsStopped) {
  std::string doc = "- &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 7; ++i) {
    doc += "- &a" + std::to_string(i) + " [";
    // The first alias goes without a comma, so i = 1 yields `- &a1 [*a0, *a0, ...]`.
    for (int j = 0; j < 10; ++j) doc += (j ? ", *a" : "*a") + std::to_string(i - 1);
    doc += "]\n";
  }
  auto r = transformConfig(doc, true, "deepseek", kServer, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cyclic or excessively nested YAML configuration");
}

// A child process plays the other editor and holds the lock while the parent tries its change. The
// attempt must fail with its own message and leave the file as it was.
TEST(ConfigCommit, SecondEditorIsRefusedWhileTheLockIsHeld) {
  testsupport::TempDir home;
  Target t{"claude", "Claude", home.file(".claude.json"), "json", ""};
  tf::write(t.Path, "{}");
  // `ready` tells the parent that the lock is taken and `release` keeps the child alive until the
  // attempt is over. Without the first, Change might run before the lock exists; without the
  // second, the child's exit would drop the lock too early.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The lock's name is a dot, the file's name and a suffix. As the file is itself called
    // ".claude.json", two dots stand in front.
    int fd = ::open(home.file("..claude.json.quornell-mcp.lock").c_str(), O_RDWR | O_CREAT, 0600);
    // The outcome travels as a letter, because a gtest assertion failing in the child would not be
    // seen by the parent. The child leaves through _exit, which skips the destructors, among them
    // that of its copy of `home`.
    char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto r = Change(t, kServer, false);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The result is judged only after the child has been released and reaped, so a failed assertion
  // cannot leave it waiting on the pipe.
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "MCP configuration is being changed by another process");
  EXPECT_EQ(tf::read(t.Path), "{}");
}

// Somebody else writes the file between the moment it was read and the moment it would be
// replaced. Their text must win.
TEST(ConfigCommit, ChangeDuringTheCommitIsNotReplaced) {
  testsupport::TempDir home;
  Target t{"claude", "Claude", home.file(".claude.json"), "json", ""};
  tf::write(t.Path, "{}");
  // The second hook is called in the course of the commit and stands in for the other writer.
  set_commit_hooks_for_test({nullptr, [&] { tf::write(t.Path, "{\"theirs\": 1}"); }});
  auto r = Change(t, kServer, false);
  // Must come before the assertions: they return early on failure, and the hook left behind would
  // refer to the local `t` after its end.
  set_commit_hooks_for_test({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration changed concurrently; no replacement was made");
  EXPECT_EQ(tf::read(t.Path), "{\"theirs\": 1}");
  // The backup holds the "{}" that was read at the start, not the text of the other writer, so it
  // was made before the change was noticed.
  auto backups = tf::names_with(home.path(), ".claude.json.quornell-mcp-backup-");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(tf::read(home.file(backups[0])), "{}");
}

// A link may be the folder or the file itself. Both are tried, since an open that declines links
// looks only at the last part of the path, and a linked folder would slip past it.
TEST(ConfigCommit, LinksOnThePathAreRefused) {
  testsupport::TempDir home;
  tf::write(home.file("real/config.yaml"), "a: 1\n");
  ASSERT_EQ(::symlink(home.file("real").c_str(), home.file("linked").c_str()), 0);
  ASSERT_EQ(::symlink(home.file("real/config.yaml").c_str(), home.file("real/link.yaml").c_str()), 0);
  for (const std::string& path : {home.file("linked/config.yaml"), home.file("real/link.yaml")}) {
    SCOPED_TRACE(path);
    auto r = Change(Target{"hermes", "Hermes", path, "hermes", ""}, kServer, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "configuration path is not a regular file under real directories");
  }
  EXPECT_EQ(tf::read(home.file("real/config.yaml")), "a: 1\n");
}

// A file of another account in the user's folder is refused whole: replacing it would give the user a
// private copy and leave its owner unable to read its own configuration.
TEST(ConfigCommit, AnotherAccountsFileIsNeitherReadNorReplaced) {
  if (::geteuid() != 0) {
    // Only the super-user can give a file away; any other account meets one of the super-user's.
    struct stat st {};
    ASSERT_EQ(::lstat("/etc/passwd", &st), 0);
    // The branch proves something only if the file is really foreign to the account running the
    // test.
    ASSERT_NE(st.st_uid, ::geteuid());
    for (bool remove : {false, true}) {
      // The file is no JSON, so a version of Change that read and parsed it first would answer
      // with a JSON error. Getting the ownership message shows that the owner is looked at before
      // the content.
      auto r = Change(Target{"claude", "Claude", "/etc/passwd", "json", ""}, kServer, remove);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "configuration file belongs to another user");
    }
    return;
  }
  testsupport::TempDir home;
  const std::string theirs = R"({"mcpServers": {}})";
  // The first mode lets others read the file and the second does not; ownership must decide in
  // both. Each round starts from a newly created file, as the one before was given away.
  for (mode_t mode : {0644, 0600}) {
    SCOPED_TRACE(mode);
    Target t{"claude", "Claude", home.file("mcp.json"), "json", ""};
    ::unlink(t.Path.c_str());
    tf::write(t.Path, theirs, mode);
    ASSERT_EQ(::chown(t.Path.c_str(), 65534, 65534), 0);
    for (bool remove : {false, true}) {
      auto r = Change(t, kServer, remove);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "configuration file belongs to another user");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(t.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The mask drops the file type bits that st_mode also carries and leaves the permission bits
    // for the comparison.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(tf::read(t.Path), theirs);
    EXPECT_EQ(tf::names_with(home.path(), "mcp.json.quornell-mcp-backup-"), std::vector<std::string>{});
  }
}

// A folder on the path that the user may not enter, or a file of the user's that it may not read, is
// reported as a permission failure, not as a link or a file of another kind.
TEST(ConfigCommit, PermissionFailureIsReportedAsOne) {
  testsupport::TempDir home;
  // The super-user passes every permission check: the attempts run in a child that gives it up and owns the
  // files.
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? 65534 : ::geteuid();
  tf::write(home.file("locked/mcp.json"), "{}");
  // Mode 0200 lets the owner write but not read, so the file can be found and examined, and only
  // reading it fails.
  tf::write(home.file("unreadable/mcp.json"), "{}", 0200);
  for (const char* path : {"locked", "locked/mcp.json", "unreadable", "unreadable/mcp.json"})
    ASSERT_EQ(::chown(home.file(path).c_str(), user, user), 0) << path;
  // Closed last: without search permission on the folder, an ordinary account could no longer
  // create or hand over the file inside it.
  ASSERT_EQ(::chmod(home.file("locked").c_str(), 0000), 0);
  if (root) {
    // Gives the child's new account the right to pass through `home`. Otherwise both attempts
    // would stop there and never reach the two obstacles prepared above.
    ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
  }
  auto attempt = [&] {
    std::string out;
    for (const char* path : {"locked/mcp.json", "unreadable/mcp.json"}) {
      auto r = Change(Target{"claude", "Claude", home.file(path), "json", ""}, kServer, false);
      out += std::string(path) + ": " + (r ? std::string("changed") : r.error().message()) + "\n";
    }
    return out;
  };
  std::string seen;
  if (!root) {
    seen = attempt();
  } else {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      // The order matters: groups first, the user last, because a process that has given up the
      // super-user may no longer change its groups. If a step fails, the text sent back differs
      // from the expected one and the test fails.
      std::string text = ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                                 ::setresuid(user, user, user) == 0
                             ? attempt()
                             : "cannot give up the super-user";
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    char buf[256];
    // Reads until end of file, which arrives once the child has exited. That also requires the
    // parent to have closed its own writing end beforehand, or the loop would wait for ever.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  }
  ::chmod(home.file("locked").c_str(), 0700);
  ::chmod(home.file("unreadable/mcp.json").c_str(), 0600);
  // The modes are put back before this point, so that the reads below are not themselves refused.
  EXPECT_EQ(seen,
            "locked/mcp.json: permission denied on configuration path\n"
            "unreadable/mcp.json: permission denied on configuration path\n");
  EXPECT_EQ(tf::read(home.file("locked/mcp.json")), "{}");
  EXPECT_EQ(tf::read(home.file("unreadable/mcp.json")), "{}");
}

// With a fixed clock the time in the backup's name can be checked to the nanosecond; the 24
// hexadecimal digits after it vary and are matched by shape alone.
TEST(ConfigCommit, BackupIsNamedByTheClock) {
  testsupport::TempDir home;
  Target t{"hermes", "Hermes", home.file("config.yaml"), "hermes", ""};
  tf::write(t.Path, "model: x\n", 0644);
  base::FakeClock clock(base::Time::from_unix(1735787045, 123));  // 2025-01-02T03:04:05.000000123Z
  set_commit_hooks_for_test({&clock, nullptr});
  auto r = Change(t, kServer, false);
  set_commit_hooks_for_test({});
  ASSERT_TRUE(r) << r.error().message();
  // Cuts off the folder and the slash after it, leaving the bare name for the pattern.
  std::string name = r->backup.substr(home.path().size() + 1);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(config\.yaml\.quornell-mcp-backup-20250102T030405\.000000123Z-[0-9a-f]{24})")))
      << name;
  EXPECT_EQ(tf::read(r->backup), "model: x\n");
  EXPECT_EQ(tf::mode_of(r->backup), 0600u);
  // The file began with 0644. After the commit it is private, as are its backup and the lock file.
  EXPECT_EQ(tf::mode_of(t.Path), 0600u);
  EXPECT_EQ(tf::mode_of(home.file(".config.yaml.quornell-mcp.lock")), 0600u);
}

// Cleaning comes before the check for a file name: "/a/.." shrinks to "/" and is refused like "/".
// In the accepted path the double slash and "." vanish and "c/.." cancels out, which leaves
// /a/b/d.json. The length 4 is given for the text with the NUL because the literal alone would end
// at "/a".
TEST(ConfigPath, CleansAndRefuses) {
  const std::string bad = "configuration path must be an absolute file path";
  struct Case {
    std::string in, out, error;
  };
  for (const auto& c : std::vector<Case>{{"", "", bad},
                                         {"rel/x.json", "", bad},
                                         {"/", "", bad},
                                         {"/a/..", "", bad},
                                         {std::string("/a\0b", 4), "", bad},
                                         {"/a//b/./c/../d.json", "/a/b/d.json", ""}}) {
    auto r = configPath(c.in);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.out);
    }
  }
}

}  // namespace
}  // namespace quornell::agentsetup
