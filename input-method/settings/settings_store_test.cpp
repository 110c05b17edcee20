/*
 * Runs the settings store against real files: the fixture makes a user folder and a shipped folder
 * in a temporary directory, and tests write YAML into them and compare the record or failure that
 * comes back. The model tests at the start need no folders. The observation plays the engine's
 * part, so changing its schema, generation or page size between calls stands for a switch or
 * redeploy. A revision flows from a read into a save, so touching a file between the two must end
 * in a conflict. Files pile up within one test, which makes the order of its steps matter.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_store.h"
#include "shared/base/files.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::im::settings {
namespace {

// The list is compared as a whole vector, so the order of the fields is part of the check.
TEST(SettingsModel, RangesAndFieldOrder) {
  EXPECT_EQ(IMESettingsStore::fields(), (std::vector<std::string>{"fontPoint", "pageSize", "candidateMode", "candidateTab",
                                                                  "candidateAutoExpand", "generateShortcut"}));
  // The values straddle the bounds: 1 to 10 for the page size, 10 to 40 for the font, 0 and 1 for
  // the switches. An unknown or empty name is refused even with a number some real field would
  // take.
  struct Case {
    const char* field;
    int64_t value;
    bool valid;
  } cases[] = {
      {"pageSize", 0, false},    {"pageSize", 1, true},         {"pageSize", 10, true},  {"pageSize", 11, false},
      {"fontPoint", 10, true},   {"fontPoint", 40, true},       {"fontPoint", 9, false}, {"fontPoint", 41, false},
      {"candidateTab", -1, false}, {"candidateTab", 2, false},  {"candidateTab", 0, true}, {"generateShortcut", 1, true},
      {"other", 1, false},       {"", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IMESettingsStore::validValue(c.field, c.value), c.valid) << c.field << c.value;
}

TEST(SettingsModel, JsonForm) {
  // Unset saved and effective values are written as null, while an unset target token or reason is
  // left out altogether.
  EXPECT_EQ(base::write_canonical(SettingsValue{}.json()),
            R"({"editable":true,"saved":null,"effective":null,"source":"default","revision":""})");
  // With both optional strings set, they follow the revision, token first; the text is compared
  // whole, so key order counts.
  SettingsValue v{.editable = false, .saved = 6, .effective = 5, .source = "schema", .revision = "r",
                  .targetToken = "t", .reason = "custom_value"};
  EXPECT_EQ(base::write_canonical(v.json()),
            R"({"editable":false,"saved":6,"effective":5,"source":"schema","revision":"r","targetToken":"t",)"
            R"("reason":"custom_value"})");
}

TEST(SettingsModel, TokensAreKeyedToTheStoreSchemaAndGeneration) {
  // Both stores get the same arguments and a folder that need not exist, so a token must not
  // depend on reading files, and a difference between the two can come only from what each store
  // makes for itself.
  IMESettingsStore a("/nowhere", "/nowhere", "instance"), b("/nowhere", "/nowhere", "instance");
  IMESettingsObservation o{.schema = "luna_pinyin", .generation = 3};
  ASSERT_TRUE(a.token(o));
  EXPECT_EQ(a.token(o), a.token(o));
  EXPECT_EQ(a.token(o)->size(), 64u);
  EXPECT_NE(a.token(o), b.token(o));  // each store has its own secret
  // Only the generation differs, so a redeploy of the same schema is enough to retire a token.
  IMESettingsObservation later = o;
  later.generation = 4;
  EXPECT_NE(a.token(o), a.token(later));
  // Without a schema, or with one that validSchema refuses because of its dot, there is nothing to
  // bind a token to.
  EXPECT_EQ(a.token(IMESettingsObservation{}), std::nullopt);
  EXPECT_EQ(a.token(IMESettingsObservation{.schema = "a.b"}), std::nullopt);
}

// A Rime user folder and a shipped Rime folder.
class StoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir{"im-store-"};
  // Members are initialised in declaration order, so the temporary directory must stay above these
  // paths, which are built from it.
  std::string user = dir.file("user"), shared = dir.file("shared");
  IMESettingsObservation obs{.engine = "ready", .schema = "luna_pinyin", .generation = 1};
  std::unique_ptr<IMESettingsStore> store;

  // Neither mode lets group or others write, because the file reader refuses a folder that others
  // may write.
  void SetUp() override {
    ASSERT_EQ(::mkdir(user.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    store = std::make_unique<IMESettingsStore>(user, shared, "instance");
  }
  // Each call replaces the file instead of editing it, which the revision test relies on. The
  // chmod then fixes the mode whatever the umask is. A failed ASSERT leaves this helper only, not
  // the test that called it.
  void put(const std::string& folder, const std::string& name, const std::string& text) {
    ASSERT_TRUE(base::atomic_write(folder + "/" + name, text));
    ASSERT_EQ(::chmod((folder + "/" + name).c_str(), 0644), 0);
  }
  // A failed read gives "(none)", which lets a test assert that a refused save created no file.
  std::string content(const std::string& name) { return base::read_file(user + "/" + name, 1 << 20).value_or("(none)"); }
  SettingsValue read(const std::string& field) { return store->read(field, obs); }
  // Folding the record into one string lets a table hold the expectation: 8 from the global layer
  // becomes "8 global". A missing saved value shows as -1 and a missing reason as "?", so neither
  // passes unnoticed.
  std::string page() {  // "<saved> <source>" or the reason
    SettingsValue v = read("pageSize");
    if (!v.editable) return v.reason.value_or("?");
    return std::to_string(v.saved.value_or(-1)) + " " + v.source;
  }
};

TEST_F(StoreTest, DefaultsFromEmptyFolders) {
  struct Case {
    const char* field;
    int64_t saved;
  } cases[] = {{"fontPoint", 16},           {"pageSize", 5},         {"candidateMode", 0},
               {"candidateTab", 1},         {"candidateAutoExpand", 0}, {"generateShortcut", 0}};
  // Gives the font record an effective value to report. The candidate fields are read without the
  // observation, so candidateTab has no effective value below.
  obs.font = 16;
  for (const auto& c : cases) {
    SettingsValue v = read(c.field);
    EXPECT_TRUE(v.editable) << c.field;
    EXPECT_EQ(v.saved, c.saved) << c.field;
    EXPECT_EQ(v.source, "default") << c.field;
    EXPECT_EQ(v.revision.size(), 64u) << c.field;
    // The page size alone carries a target token, since it alone is saved for one particular
    // schema.
    EXPECT_EQ(v.targetToken.has_value(), std::string(c.field) == "pageSize") << c.field;
  }
  EXPECT_EQ(read("fontPoint").effective, 16);
  EXPECT_EQ(read("candidateTab").effective, std::nullopt);
  // An unknown field still gives a record and not an error; its empty revision marks that nothing
  // was read for it.
  SettingsValue unknown = read("colour");
  EXPECT_FALSE(unknown.editable);
  EXPECT_EQ(unknown.reason, "invalid_request");
  EXPECT_EQ(unknown.revision, "");
}

TEST_F(StoreTest, PreferenceFieldsThroughTheCoreReaders) {
  // 50 lies above the font limit of 40: the value and its source are still shown, with a revision,
  // but the field cannot be edited.
  put(user, "quornell.yaml", "style:\n  font_point: 50\ncandidate:\n  tab: 0\nshortcut:\n  generate: 1\n");
  SettingsValue font = read("fontPoint");
  EXPECT_FALSE(font.editable);
  EXPECT_EQ(font.saved, 50);
  EXPECT_EQ(font.source, "explicit");
  EXPECT_EQ(font.reason, "unsupported_config");
  EXPECT_FALSE(font.revision.empty());
  EXPECT_EQ(read("candidateTab").saved, 0);
  // The source is decided key by key: tab is in the file and explicit, while mode in the same
  // block is absent and stays default.
  EXPECT_EQ(read("candidateTab").source, "explicit");
  EXPECT_EQ(read("candidateMode").source, "default");
  EXPECT_EQ(read("generateShortcut").source, "explicit");

  put(user, "quornell.yaml", "candidate:\n  mode: 3\n");  // one bad candidate key refuses all three
  for (const char* field : {"candidateMode", "candidateTab", "candidateAutoExpand"}) {
    EXPECT_EQ(read(field).reason, "unsupported_config") << field;
    EXPECT_EQ(read(field).revision, "") << field;
  }
  // The shortcut block is outside the refused group, so the same file still serves it.
  EXPECT_TRUE(read("generateShortcut").editable);
  // The slash key spells the same path as the nested form, yet it is refused and not read as 20.
  put(user, "quornell.yaml", "style/font_point: 20\n");
  EXPECT_EQ(read("fontPoint").reason, "unsupported_config");
  // The bytes are still the ones refused just above, so the new reason shows that the file's mode
  // is judged before its content.
  ASSERT_EQ(::chmod((user + "/quornell.yaml").c_str(), 0666), 0);
  EXPECT_EQ(read("fontPoint").reason, "unsafe_path");
}

TEST_F(StoreTest, PageSizeLayers) {
  const std::string luna = "luna_pinyin.schema.yaml";
  // The steps build on each other and must keep their order. The global patch with 8, for example,
  // stays in place from the second step on, so later steps also show that the schema layers beat
  // it.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string want;
  } steps[] = {
      {"default.yaml shipped", [&] { put(shared, "default.yaml", "config_version: 1\nmenu:\n  page_size: 9\n"); },
       "9 global"},
      {"global patch", [&] { put(user, "default.custom.yaml", "patch:\n  menu/page_size: 8\n"); }, "8 global"},
      {"schema menu", [&] { put(shared, luna, "schema:\n  schema_id: luna_pinyin\nmenu:\n  page_size: 6\n"); },
       "6 schema"},
      {"schema patch", [&] { put(user, "luna_pinyin.custom.yaml", "patch:\n  menu/page_size: 4\n"); },
       "4 schema_patch"},
      {"patch removed, include of another schema",
       [&] {
         ::unlink((user + "/luna_pinyin.custom.yaml").c_str());
         // The schema now has no menu of its own, so 7 can come only through the include; it
         // counts as "schema" and still beats the global 8.
         put(shared, luna, "__include: base.schema:/\n");
         put(shared, "base.schema.yaml", "menu:\n  page_size: 7\n");
       },
       "7 schema"},
      {"own menu over the include",
       [&] { put(shared, luna, "__include: base.schema:/\nmenu:\n  page_size: 3\n"); }, "3 schema"},
      {"a patch file named by the schema",
       [&] {
         // The include alone would give 7. The patch file that the schema names brings 2 and turns
         // the source into "schema_patch".
         put(shared, luna, "__include: base.schema:/\n__patch:\n  - luna_pinyin.custom:/patch?\n");
         put(user, "luna_pinyin.custom.yaml", "patch:\n  menu/page_size: 2\n");
       },
       "2 schema_patch"},
      {"include cycle",
       [&] {
         ::unlink((user + "/luna_pinyin.custom.yaml").c_str());
         // The schema from the step before still includes base.schema, which now points back to
         // it, so a walk without a record of visited files would never end.
         put(shared, "base.schema.yaml", "__include: luna_pinyin.schema:/\n");
       },
       "unsupported_config"},
      {"another directive", [&] { put(shared, luna, "__merge: x\n"); }, "unsupported_config"},
      {"a plain schema again", [&] { put(shared, luna, "menu:\n  page_size: 6\n"); }, "6 schema"},
      {"a user copy in the settings subset wins", [&] { put(user, luna, "menu:\n  page_size: 2\n"); }, "2 schema"},
      {"a user copy outside it", [&] { put(user, luna, "menu:\n  page_size: 2\nswitches:\n  - name: x\n"); },
       "unsupported_config"},
      {"a shipped copy with a tab",
       [&] {
         ::unlink((user + "/" + luna).c_str());
         // The user copy has to go first, as it would win and hide the tab in the shipped file.
         put(shared, luna, "menu:\n\tpage_size: 6\n");
       },
       "unsupported_config"},
      {"grammar.yaml shipped", [&] {
         // The schema refers to the grammar file as optional. While that file exists the page size
         // is refused; the next step removes it and the unchanged schema gives 6.
         put(shared, luna, "menu:\n  page_size: 6\n__patch:\n  - grammar:/hant?\n");
         put(shared, "grammar.yaml", "a: 1\n");
       },
       "unsupported_config"},
      {"grammar.yaml gone", [&] { ::unlink((shared + "/grammar.yaml").c_str()); }, "6 schema"},
      {"a shipped global patch", [&] { put(shared, "default.custom.yaml", "patch: {}\n"); }, "unsupported_config"},
  };
  // Building the table runs none of the changes, so this still sees two empty folders.
  EXPECT_EQ(page(), "5 default");
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(page(), s.want) << s.what;
  }
}

TEST_F(StoreTest, IncludeChainOfEightFilesAtMost) {
  // Each file includes the next and the last holds the menu. With 8 files the size sits in s7;
  // with 9, s7 is rewritten to include s8, one file past the limit.
  auto chain = [&](int files) {
    for (int i = 0; i < files; ++i) {
      const std::string name = i == 0 ? "luna_pinyin" : "s" + std::to_string(i);
      const std::string text = i + 1 < files ? "__include: s" + std::to_string(i + 1) + ".schema:/\n" : "menu:\n  page_size: 4\n";
      put(shared, name + ".schema.yaml", text);
    }
  };
  chain(8);
  EXPECT_EQ(page(), "4 schema");
  chain(9);
  EXPECT_EQ(page(), "unsupported_config");
}

TEST_F(StoreTest, TheShippedSimplifiedSchemaResetLineOnlyInTheBundle) {
  // The same text is tried in three places. Its patch line does not touch the page size and is let
  // through only when the file is shipped and belongs to this schema.
  obs.schema = "luna_pinyin_simp";
  const std::string text = "menu:\n  page_size: 6\n__patch:\n  - switches/@2/reset: 1\n";
  put(shared, "luna_pinyin_simp.schema.yaml", text);
  EXPECT_EQ(page(), "6 schema");
  put(user, "luna_pinyin_simp.schema.yaml", text);  // byte-identical user copy
  EXPECT_EQ(page(), "unsupported_config");
  ::unlink((user + "/luna_pinyin_simp.schema.yaml").c_str());
  // The bytes are unchanged and the file is shipped again, so the schema id alone accounts for
  // this refusal.
  obs.schema = "other";
  put(shared, "other.schema.yaml", text);
  EXPECT_EQ(page(), "unsupported_config");
}

TEST_F(StoreTest, PageSizeFailures) {
  // 12 is outside 1 to 10, so an engine reporting it blocks editing although the files still give
  // the default 5. The token remains, since it depends on schema and generation only.
  obs.page = 12;
  SettingsValue engine = read("pageSize");
  EXPECT_FALSE(engine.editable);
  EXPECT_EQ(engine.reason, "custom_value");
  EXPECT_EQ(engine.saved, 5);
  EXPECT_TRUE(engine.targetToken);
  // Puts the engine back in range, so that the next custom_value comes from the patch file alone.
  obs.page = 5;
  put(user, "luna_pinyin.custom.yaml", "patch:\n  menu/page_size: 12\n");
  EXPECT_EQ(read("pageSize").reason, "custom_value");
  EXPECT_EQ(read("pageSize").saved, 12);

  // With no schema there is no target, so the token goes too, unlike in the refusals around this
  // one.
  obs.schema.reset();
  SettingsValue none = read("pageSize");
  EXPECT_EQ(none.reason, "not_ready");
  EXPECT_EQ(none.targetToken, std::nullopt);

  obs.schema = "luna_pinyin";
  ::unlink((user + "/luna_pinyin.custom.yaml").c_str());
  // rmdir needs an empty folder, which holds because this test ships nothing. A missing shipped
  // folder is reported as unsafe, whereas a missing file in it merely reads as empty.
  ASSERT_EQ(::rmdir(shared.c_str()), 0);
  SettingsValue unsafe = read("pageSize");
  EXPECT_EQ(unsafe.reason, "unsafe_path");
  EXPECT_TRUE(unsafe.targetToken);
  EXPECT_TRUE(read("fontPoint").editable);  // the user folder alone
}

TEST_F(StoreTest, RevisionsFollowTheFilesAndTheStore) {
  put(user, "default.custom.yaml", "patch:\n  menu/page_size: 8\n");
  put(user, "quornell.yaml", "style:\n  font_point: 18\n");
  const std::string page = read("pageSize").revision, font = read("fontPoint").revision;
  EXPECT_EQ(read("pageSize").revision, page);
  EXPECT_EQ(read("fontPoint").revision, font);
  put(user, "default.custom.yaml", "patch:\n  menu/page_size: 8\n");  // re-created, same bytes
  EXPECT_NE(read("pageSize").revision, page);
  // The font depends on quornell.yaml only, so a change to a page size file must not make a
  // pending font edit stale.
  EXPECT_EQ(read("fontPoint").revision, font);
  {
    // The re-created file has already moved the revision, so a new baseline is needed. The user's
    // patch keeps the size at 8 throughout; only the set of files behind it changes.
    const std::string again = read("pageSize").revision;
    put(shared, "default.yaml", "menu:\n  page_size: 9\n");  // a dependency in the bundle
    EXPECT_NE(read("pageSize").revision, again);
  }
  std::string path = user + "/quornell.yaml";
  // Appending through a plain open keeps the inode that put would have replaced. The added line is
  // a comment, so the value stays 18 and only the file itself has changed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(::write(fd, "#\n", 2), 2);  // touched in place
  ::close(fd);
  EXPECT_NE(read("fontPoint").revision, font);
  const std::string touched = read("fontPoint").revision;
  // Nothing on disk changes between the two reads, so the difference comes from the new store's
  // secret: after a restart a caller has to read again before saving.
  IMESettingsStore restarted(user, shared, "instance");
  EXPECT_NE(restarted.read("fontPoint", obs).revision, touched);
}

TEST_F(StoreTest, SaveWritesOneKeyAndGivesTheNewRevision) {
  // No quornell.yaml exists yet, so this revision stands for the missing file and the save has to
  // create it.
  SettingsValue before = read("fontPoint");
  auto saved = store->save("fontPoint", 18, before.revision, std::nullopt, obs);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_NE(*saved, before.revision);
  EXPECT_EQ(content("quornell.yaml"), "style:\n  font_point: 18\n");
  struct stat st {};
  ASSERT_EQ(::stat((user + "/quornell.yaml").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. 0600 is also the mode a snapshot of a missing
  // file carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const ino_t inode = st.st_ino;  // the same value again still replaces the file
  // The revision given by the first save is used directly, so consecutive saves need no read in
  // between.
  auto same = store->save("fontPoint", 18, *saved, std::nullopt, obs);
  ASSERT_TRUE(same);
  EXPECT_NE(*same, *saved);
  ASSERT_EQ(::stat((user + "/quornell.yaml").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, inode);

  // The tab shares its file with the font, so its revision must be read after the font saves. The
  // new block is appended and the font lines stay as they were.
  auto tab = store->save("candidateTab", 0, read("candidateTab").revision, std::nullopt, obs);
  ASSERT_TRUE(tab);
  EXPECT_EQ(content("quornell.yaml"), "style:\n  font_point: 18\ncandidate:\n  tab: 0\n");
  EXPECT_EQ(read("candidateTab").revision, *tab);

  put(user, "quornell.yaml", "style:\n  font_point: 20  # by hand\ncandidate:\n  tab: 0\n");  // a hand edit
  // The last revision was current until the hand edit. Refusing keeps both the 20 and the comment
  // beside it.
  EXPECT_EQ(settingsFailure(store->save("fontPoint", 22, *same, std::nullopt, obs).error()), SettingsFailure::conflict);
  EXPECT_EQ(content("quornell.yaml"), "style:\n  font_point: 20  # by hand\ncandidate:\n  tab: 0\n");
}

TEST_F(StoreTest, PageSizeSaveNeedsTheTokenItWasReadUnder) {
  SettingsValue before = read("pageSize");
  IMESettingsObservation redeployed = obs;
  redeployed.generation = 2;
  // The first two cases pass a current revision, so the token alone decides: absent, then wrong.
  // The third offers the token of generation 1 while the engine reports generation 2.
  struct Case {
    std::optional<std::string> target;
    const IMESettingsObservation* o;
  } refused[] = {{std::nullopt, &obs}, {std::string("x"), &obs}, {before.targetToken, &redeployed}};
  for (const auto& c : refused) {
    auto r = store->save("pageSize", 7, before.revision, c.target, *c.o);
    ASSERT_FALSE(r);
    EXPECT_EQ(settingsFailure(r.error()), SettingsFailure::conflict);
  }
  // The refused saves must not even have created the patch file.
  EXPECT_EQ(content("luna_pinyin.custom.yaml"), "(none)");
  auto saved = store->save("pageSize", 7, before.revision, before.targetToken, obs);
  ASSERT_TRUE(saved) << saved.error().message();
  // The value goes to the user's patch for this schema, not to the schema file, which is why the
  // source then reads "schema_patch".
  EXPECT_EQ(content("luna_pinyin.custom.yaml"), "patch:\n  menu/page_size: 7\n");
  EXPECT_EQ(page(), "7 schema_patch");
}

TEST_F(StoreTest, SaveRefusals) {
  struct Case {
    const char* field;
    int64_t value;
    SettingsFailure failure;
  } ranges[] = {{"pageSize", 0, SettingsFailure::invalidRequest},
                {"candidateMode", 2, SettingsFailure::invalidRequest},
                {"colour", 1, SettingsFailure::invalidRequest}};
  // The revision is empty, yet the answer is invalid_request and not conflict: field and range are
  // checked before the revision.
  for (const auto& c : ranges) {
    EXPECT_EQ(settingsFailure(store->save(c.field, c.value, "", std::nullopt, obs).error()), c.failure) << c.field;
  }
  // A quoted '18' is a string and not a plain integer, so the save must leave it alone instead of
  // replacing it.
  put(user, "quornell.yaml", "style:\n  font_point: '18'\n");
  EXPECT_EQ(settingsFailure(store->save("fontPoint", 20, read("fontPoint").revision, std::nullopt, obs).error()),
            SettingsFailure::unsupportedConfig);
  EXPECT_EQ(content("quornell.yaml"), "style:\n  font_point: '18'\n");

  // Taken while the field is editable, so the refusals below cannot be blamed on a bad token. With
  // the engine at 12 a read gives custom_value, which save reports as unsupported_config.
  SettingsValue page = read("pageSize");
  obs.page = 12;
  EXPECT_EQ(settingsFailure(store->save("pageSize", 6, page.revision, page.targetToken, obs).error()),
            SettingsFailure::unsupportedConfig);
  // Clears the first obstacle, leaving the shipped global patch as the only one. It appeared after
  // the read, yet the answer is not conflict: whether the field is editable is settled first.
  obs.page.reset();
  put(shared, "default.custom.yaml", "patch:\n  menu/page_size: 6\n");
  EXPECT_EQ(settingsFailure(store->save("pageSize", 6, page.revision, page.targetToken, obs).error()),
            SettingsFailure::unsupportedConfig);
  EXPECT_EQ(content("luna_pinyin.custom.yaml"), "(none)");
}

TEST_F(StoreTest, AFailedSaveLeavesTheFileAndNoTemporary) {
  put(user, "quornell.yaml", "style:\n  font_point: 18\n");
  // Returning true makes the save fail at the rename, the step where the new text would take the
  // old file's place.
  IMESettingsStore failing(user, shared, "instance", [](SettingsFiles::SaveStep s) {
    return s == SettingsFiles::SaveStep::rename;
  });
  // The revision must come from this same store, since one read through the fixture's store is
  // keyed with another secret and would end in a conflict.
  auto r = failing.save("fontPoint", 20, failing.read("fontPoint", obs).revision, std::nullopt, obs);
  ASSERT_FALSE(r);
  EXPECT_EQ(settingsFailure(r.error()), SettingsFailure::saveFailed);
  EXPECT_EQ(content("quornell.yaml"), "style:\n  font_point: 18\n");
  std::vector<std::string> left;
  // Listing the whole folder catches a leftover temporary under whatever name it was given.
  for (const auto& e : std::filesystem::directory_iterator(user)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"quornell.yaml"});
}

}  // namespace
}  // namespace quornell::im::settings
