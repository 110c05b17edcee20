/*
 * Checks the parts beneath the settings store: failure names, schema ids, the YAML line model, the
 * guarded file reader, the preferences and their loader. The YAML tests work on literals, while
 * the file tests share a fixture with one private folder whose quornell.yaml is rewritten between
 * checks. A missing file means defaults but a refused one means a failure or no preferences, and
 * several tests exist to keep the two apart. The last test runs two task inboxes by hand, so it
 * decides when a load reads the file and when its result is applied.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "input-method/settings/preference_loader.h"
#include "input-method/settings/preferences.h"
#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_files.h"
#include "input-method/settings/settings_store.h"
#include "input-method/settings/settings_yaml.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::settings {
namespace {

std::optional<SettingsFailure> failure_of(const base::Error& e) { return settingsFailure(e); }

TEST(SettingsFailure, RawValuesInCaseOrderRoundTrip) {
  // The position in this list is the number of the enum case, as the loop casts the index: 4 must
  // be conflict. Inserting or reordering cases breaks the match.
  const std::vector<std::string> raw{"invalid_request", "unsupported_capability", "not_ready", "busy",
                                     "conflict", "unsafe_path", "unsupported_config", "read_failed",
                                     "save_failed", "deploy_failed", "apply_mismatch", "wait_timeout",
                                     "operation_unknown"};
  for (size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ(rawValue(SettingsFailure(i)), raw[i]);
    EXPECT_EQ(settingsFailure(raw[i]), SettingsFailure(i));
    EXPECT_EQ(settingsError(SettingsFailure(i)).message(), raw[i]);
  }
  EXPECT_EQ(settingsFailure("nope"), std::nullopt);
}

TEST(ValidSchema, LettersDigitsUnderscoreHyphenUpTo128) {
  EXPECT_TRUE(validSchema("luna_pinyin-simp9"));
  EXPECT_TRUE(validSchema(std::string(128, 'a')));
  // The two bytes \xC3\xA9 are one accented letter in UTF-8, which is outside the allowed ASCII
  // set. The trailing newline catches a check that stops at the end of a line. A slash or dot
  // matters because the id becomes part of a file name.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a b"),
                          std::string("a/b"), std::string("\xC3\xA9"), std::string("a\n")}) {
    EXPECT_FALSE(validSchema(bad)) << bad;
  }
}

TEST(SettingsYAML, ModelsKeyLinesWithPathsPrefixAndSuffix) {
  auto yaml = SettingsYAML::parse("# comment\nstyle:\n  font_point: 18   # big\n  \"quoted key\": 'v#1'\nx: a#b\n");
  ASSERT_TRUE(yaml) << yaml.error().message();
  // Five lines give four nodes: the comment has none, while the bare block key "style" counts as
  // one.
  ASSERT_EQ(yaml->nodes().size(), 4u);
  const auto& fp = yaml->nodes()[1];
  EXPECT_EQ(fp.path, (std::vector<std::string>{"style", "font_point"}));
  EXPECT_EQ(fp.line, 2u);
  EXPECT_EQ(fp.indent, 2u);
  EXPECT_EQ(fp.value, "18");
  // Prefix, value and suffix joined give back the source line exactly, so a value can be replaced
  // without disturbing the spacing or the comment.
  EXPECT_EQ(fp.prefix, "  font_point: ");
  EXPECT_EQ(fp.suffix, "   # big");
  EXPECT_EQ(yaml->nodes()[2].path, (std::vector<std::string>{"style", "quoted key"}));
  // The value keeps its quotes, while the key above lost them in its path. A "#" inside quotes, or
  // without a space before it as in a#b, does not start a comment.
  EXPECT_EQ(yaml->nodes()[2].value, "'v#1'");
  EXPECT_EQ(yaml->nodes()[3].value, "a#b");
  EXPECT_TRUE(SettingsYAML::parse("")->nodes().empty());
}

TEST(SettingsYAML, RefusesWhatItCannotModel) {
  // Several of these are valid YAML, such as the flow list, the anchor and the CRLF line; they are
  // refused because the line model does not cover them. Others break its structure: a duplicate
  // key, a child under a key that already has a value, or siblings at indents 4 and 2.
  const std::vector<std::string> refused{
      "a:1\n",          "a: [1, 2]\n",      "a: |\n",          "a: &x 1\n",        "- item\n",
      "a:\n\tb: 1\n",   "a: 1\na: 2\n",     "a: 1\n  b: 2\n",  "a:\n    b: 1\n  c: 2\n",
      " a: 1\n",        "a: 1\r\n",         "<<: 1\n",         "a: \"x\\y\"\n",    "a: -x\n",
      "\xff: 1\n",      "a: 'open\n",       "a: b: c\n",       "? a\n",
  };
  for (const auto& text : refused) {
    auto yaml = SettingsYAML::parse(text);
    ASSERT_FALSE(yaml) << text;
    EXPECT_EQ(failure_of(yaml.error()), SettingsFailure::unsupportedConfig) << text;
  }
}

TEST(SettingsYAML, IntegerLookup) {
  auto yaml = SettingsYAML::parse(
      "a:\n  n: -0\n  big: 9223372036854775808\n  z: 01\n  p: +1\n  q: '1'\n  neg: -12\nblock:\n  inner: 1\n");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(*yaml->integer({"a", "n"}), 0);
  EXPECT_EQ(*yaml->integer({"a", "neg"}), -12);
  // A missing key is a success without a value, so callers can fall back to a default; a malformed
  // number is a failure and must not.
  EXPECT_EQ(*yaml->integer({"a", "missing"}), std::nullopt);
  // In turn: 2^63, one more than int64_t holds; a leading zero; a plus sign; and a quoted number,
  // which is a string.
  for (std::string key : {"big", "z", "p", "q"}) {
    auto v = yaml->integer({"a", key});
    ASSERT_FALSE(v) << key;
    EXPECT_EQ(failure_of(v.error()), SettingsFailure::unsupportedConfig);
  }
  EXPECT_FALSE(yaml->integer({"block"}));  // a block, not a number
}

class FilesTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"im-settings-"};
  std::string root = dir.file("rime");
  void SetUp() override { ASSERT_EQ(::mkdir(root.c_str(), 0700), 0); }
  // The chmod after writing sets the exact mode whatever the umask is; the 0664 cases depend on
  // the group write bit surviving.
  void write(const std::string& text, mode_t mode = 0600) {
    const std::string path = root + "/quornell.yaml";
    ASSERT_TRUE(base::atomic_write(path, text));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Nothing means that the read succeeded.
  std::optional<SettingsFailure> readFailure(const std::string& name = "quornell.yaml") {
    auto snap = SettingsFiles(root).read(name);
    if (snap) return std::nullopt;
    return failure_of(snap.error());
  }
};

TEST_F(FilesTest, ReadsAGuardedFileAndTreatsAMissingOneAsEmpty) {
  auto missing = SettingsFiles(root).read("quornell.yaml");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->identity, "missing");
  // The mode for a file that does not exist yet, and the one a first save gives it.
  EXPECT_EQ(missing->mode, 0600);
  write("a: 1\n", 0644);
  auto snap = SettingsFiles(root).read("quornell.yaml");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->data, "a: 1\n");
  EXPECT_EQ(snap->mode, 0644);
  EXPECT_TRUE(snap->exists);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/quornell.yaml").c_str(), &st), 0);
  EXPECT_TRUE(snap->identity.starts_with(std::to_string(st.st_ino) + ":"));
  // The mode is the full st_mode with the file type, in decimal: a regular file with 0644 is
  // 33188, so the identity ends in ":33188:1", the 1 being the link count.
  EXPECT_TRUE(snap->identity.ends_with(":" + std::to_string(st.st_mode) + ":1"));
}

TEST_F(FilesTest, RefusesUnsafeFilesNamesAndFolders) {
  EXPECT_EQ(readFailure("../x"), SettingsFailure::unsafePath);
  EXPECT_EQ(readFailure(".."), SettingsFailure::unsafePath);
  write("a: 1\n", 0664);
  EXPECT_EQ(readFailure(), SettingsFailure::unsafePath);
  // Restores an accepted mode, so that the second hard link is the only reason for the next
  // refusal.
  write("a: 1\n", 0600);
  ASSERT_EQ(::link((root + "/quornell.yaml").c_str(), (root + "/second").c_str()), 0);
  EXPECT_EQ(readFailure(), SettingsFailure::unsafePath);  // two links
  ASSERT_EQ(::unlink((root + "/second").c_str()), 0);
  // The target is by now an acceptable file in the same folder, so it is the link itself that is
  // refused.
  ASSERT_EQ(::symlink("quornell.yaml", (root + "/link.yaml").c_str()), 0);
  EXPECT_EQ(readFailure("link.yaml"), SettingsFailure::unsafePath);
  // The limit is inclusive: exactly the maximum is read and one byte more is refused, as
  // unsupported content and not as an unsafe path.
  write(std::string(kMaxSettingsFileBytes + 1, '#'));
  EXPECT_EQ(readFailure(), SettingsFailure::unsupportedConfig);
  write(std::string(kMaxSettingsFileBytes, '#'));
  EXPECT_EQ(readFailure(), std::nullopt);

  // The file inside was just read without failure, so only the folder's mode can cause this
  // refusal.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);  // a folder others may write
  EXPECT_EQ(readFailure(), SettingsFailure::unsafePath);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  // The folder's mode is restored first; reaching the same folder through a link is still refused.
  ASSERT_EQ(::symlink(root.c_str(), dir.file("via").c_str()), 0);
  EXPECT_EQ(failure_of(SettingsFiles(dir.file("via")).read("quornell.yaml").error()), SettingsFailure::unsafePath);
}

TEST_F(FilesTest, RefusesAFileOfAnotherOwner) {
  // Changing a file's owner normally needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file away";
  write("a: 1\n");
  ASSERT_EQ(::chown((root + "/quornell.yaml").c_str(), 65534, 65534), 0);
  EXPECT_EQ(readFailure(), SettingsFailure::unsafePath);
}

// An empty optional means that the load refuses the file, which differs from loading defaults.
// Both halves are read from the same text, so a case shows whether a fault in one block spreads to
// the other.
struct PrefCase {
  std::string file;
  std::optional<CandidatePreferences> candidate;
  std::optional<ShortcutPreferences> shortcut;
};

TEST_F(FilesTest, PreferencesFromTheSettingsFile) {
  // A fault confined to one block costs only that half: mode 2 refuses the candidate part while
  // generate 1 still loads. A directive, or text the YAML model refuses, costs both. Keys left out
  // take defaults, so "mode: -0" alone gives 0, 1, 0.
  const std::vector<PrefCase> cases{
      {"", CandidatePreferences::common(), ShortcutPreferences{0}},
      {"candidate:\n  mode: 1\n  tab: 0\n  auto_expand: 1\nshortcut:\n  generate: 1\n",
       CandidatePreferences{1, 0, 1}, ShortcutPreferences{1}},
      {"candidate:\n  mode: 2\nshortcut:\n  generate: 1\n", std::nullopt, ShortcutPreferences{1}},
      {"candidate:\n  mode: -0\n", CandidatePreferences{0, 1, 0}, ShortcutPreferences{0}},
      {"candidate:\n  mode: 01\n", std::nullopt, ShortcutPreferences{0}},
      {"candidate:\n  tab: +1\n", std::nullopt, ShortcutPreferences{0}},
      {"candidate:\n  auto_expand: -1\n", std::nullopt, ShortcutPreferences{0}},
      {"shortcut:\n  generate: 2\n", CandidatePreferences::common(), std::nullopt},
      {"style:\n  __include: other:/\n", std::nullopt, std::nullopt},
      {"__patch:\n  x: 1\n", std::nullopt, std::nullopt},
      {"candidate/mode: 1\n", std::nullopt, ShortcutPreferences{0}},
      {"shortcut/generate: 1\n", CandidatePreferences::common(), std::nullopt},
      {"candidate:\n  mode:\n    deep: 1\n", std::nullopt, ShortcutPreferences{0}},
      {"candidate: [1]\n", std::nullopt, std::nullopt},  // not modelled at all
  };
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(CandidatePreferences::load(root), c.candidate) << c.file;
    EXPECT_EQ(ShortcutPreferences::load(root), c.shortcut) << c.file;
  }
  write("candidate:\n  mode: 1\n", 0664);  // an unsafe file is a failure, not a missing file
  EXPECT_EQ(CandidatePreferences::load(root), std::nullopt);
  EXPECT_EQ(ShortcutPreferences::load(root), std::nullopt);
  // Removing the file brings the defaults back, in contrast to the unsafe file above. It also
  // frees the name for the symlink below, which cannot replace an existing file.
  ASSERT_EQ(::unlink((root + "/quornell.yaml").c_str()), 0);
  EXPECT_EQ(CandidatePreferences::load(root), CandidatePreferences::common());
  // Following the link would load mode 1, so an empty result shows that it was not followed.
  ASSERT_TRUE(base::atomic_write(dir.file("elsewhere.yaml"), "candidate:\n  mode: 1\n"));
  ASSERT_EQ(::symlink(dir.file("elsewhere.yaml").c_str(), (root + "/quornell.yaml").c_str()), 0);
  EXPECT_EQ(CandidatePreferences::load(root), std::nullopt);
  EXPECT_EQ(ShortcutPreferences::load(root), std::nullopt);
}

TEST(Preferences, FieldNamesPathsAndDerivedValues) {
  const CandidatePreferences p{1, 0, 1};
  EXPECT_EQ(p.value("candidateMode"), 1);
  EXPECT_EQ(p.value("candidateTab"), 0);
  EXPECT_EQ(p.value("candidateAutoExpand"), 1);
  // A shortcut field asked of the candidate preferences gives nothing, not 0, which would look
  // like a real setting.
  EXPECT_EQ(p.value("generateShortcut"), std::nullopt);
  EXPECT_EQ(CandidatePreferences::paths().at("candidateAutoExpand"), (KeyPath{"candidate", "auto_expand"}));
  EXPECT_EQ(ShortcutPreferences::paths().at("generateShortcut"), (KeyPath{"shortcut", "generate"}));
  EXPECT_FALSE(p.isCommon());
  EXPECT_FALSE(p.tabExpands());
  EXPECT_TRUE(p.expandsOnForwardPage());
  EXPECT_TRUE(ShortcutPreferences{1}.useControlShiftForGenerate());
  // The preset differs from the defaults 0, 1, 0 in the mode only.
  EXPECT_EQ(CandidatePreferences::rime(), (CandidatePreferences{1, 1, 0}));
}

// Records what the loader last applied. Both members stay empty until then, which lets the test
// see that a stale result never arrived.
struct Target : PreferenceTarget {
  std::optional<CandidatePreferences> candidate;
  std::optional<ShortcutPreferences> shortcut;
  void setCandidatePreferences(const CandidatePreferences& p) override { candidate = p; }
  void setShortcutPreferences(const ShortcutPreferences& p) override { shortcut = p; }
};

TEST_F(FilesTest, OnlyTheNewestLoadIsAppliedAndLoadingStaysSetUntilThen) {
  // Loads read the file on the config inbox and apply their result on main. Neither runs by
  // itself, so the test can place a second load between the reading and the applying of the first.
  support::TaskInbox main, config;
  auto target = std::make_shared<Target>();
  PreferenceLoader loader(root, main, config, [&] { return std::vector<std::shared_ptr<PreferenceTarget>>{target}; });
  // Before any load has finished, the rime preset is in effect, the same one a rejected file falls
  // back to.
  EXPECT_EQ(loader.candidatePreferencesInEffect(), CandidatePreferences::rime());

  write("candidate:\n  mode: 1\n  tab: 0\n");
  loader.loadCandidatePreferences();
  ASSERT_EQ(config.run_pending(), 1u);  // the first load reads (1, 0, 0)
  // The first load has already read the old text, so the two results differ and the test can tell
  // which one was applied.
  write("shortcut:\n  generate: 1\n");
  loader.loadCandidatePreferences();
  EXPECT_TRUE(loader.candidateConfigurationLoading());
  ASSERT_EQ(config.run_pending(), 1u);  // the second reads common and Ctrl+Shift+G

  ASSERT_EQ(main.pending(), 2u);
  // The predicate stops the run once a single task is left, so the second result is still waiting
  // during the checks below.
  main.run_until([&] { return main.pending() < 2; });  // runs just the stale first result
  EXPECT_TRUE(loader.candidateConfigurationLoading());
  EXPECT_EQ(loader.loadedCandidatePreferences(), std::nullopt);
  EXPECT_EQ(target->candidate, std::nullopt);

  main.run_pending();
  EXPECT_FALSE(loader.candidateConfigurationLoading());
  // Each load call adds one, so the result tagged 2 is the newest and the only one applied.
  EXPECT_EQ(loader.candidateLoadGeneration(), 2);
  EXPECT_EQ(target->candidate, CandidatePreferences::common());
  EXPECT_EQ(target->shortcut, ShortcutPreferences{1});

  write("candidate:\n  mode: 7\n");  // a rejected file: the logics fall back to the rime preset
  loader.loadCandidatePreferences();
  config.run_pending();
  main.run_pending();
  // Nothing counts as loaded, yet the target is still updated. The missing shortcut block is no
  // fault, so that half loads its default and 0 replaces the earlier 1.
  EXPECT_EQ(loader.loadedCandidatePreferences(), std::nullopt);
  EXPECT_EQ(target->candidate, CandidatePreferences::rime());
  EXPECT_EQ(target->shortcut, ShortcutPreferences{0});
}

}  // namespace
}  // namespace quornell::im::settings
