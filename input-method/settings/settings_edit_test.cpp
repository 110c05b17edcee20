/*
 * Checks value replacement and page size reading on SettingsYAML with tables of small texts. Each
 * text must parse before the call under test runs, so a refusal seen here comes from that call and
 * not from the parser. The row's name or text is attached to the checks to show which row failed.
 */
#include <gtest/gtest.h>

#include "input-method/settings/settings_failure.h"
#include "input-method/settings/settings_yaml.h"

namespace quornell::im::settings {
namespace {

// The slash belongs to a single key: this is `menu/page_size` directly under `patch`, two levels
// and not three.
const std::vector<std::string> kPage{"patch", "menu/page_size"};
const std::vector<std::string> kFont{"style", "font_point"};

// Each `want` is the whole output, so comments, blank lines and quotes around keys are compared
// too. For an absent key the rows fix the place of the new line: at the end of its block, indented
// like its siblings (four spaces if they have four), or two deeper than an empty parent.
TEST(SettingsYAMLEdit, ReplacingKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> path;
    int64_t value;
    std::string want;
  } cases[] = {
      {"in place, spacing and comment kept", "# top\nstyle:\n  font_point: 18   # c\n", kFont, 20,
       "# top\nstyle:\n  font_point: 20   # c\n"},
      {"empty file", "", kPage, 7, "patch:\n  menu/page_size: 7\n"},
      {"final newline added", "style:\n  font_point: 18", kFont, 12, "style:\n  font_point: 12\n"},
      {"before the next top-level key", "style:\n  other: 1\ncandidate:\n  mode: 1\n", kFont, 30,
       "style:\n  other: 1\n  font_point: 30\ncandidate:\n  mode: 1\n"},
      {"indentation of an existing child", "style:\n    other: 1\n", kFont, 11,
       "style:\n    other: 1\n    font_point: 11\n"},
      {"missing levels at the end", "a: 1\n\n", {"shortcut", "generate"}, 1, "a: 1\n\nshortcut:\n  generate: 1\n"},
      {"an empty block gets children two deeper", "patch:\n", kPage, 3, "patch:\n  menu/page_size: 3\n"},
      {"a quoted key is matched", "patch:\n  \"menu/page_size\": 6  # mine\n", kPage, 4,
       "patch:\n  \"menu/page_size\": 4  # mine\n"},
  };
  for (const auto& c : cases) {
    auto yaml = SettingsYAML::parse(c.text);
    ASSERT_TRUE(yaml) << c.name;
    auto out = yaml->replacing(c.path, c.value);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

// An existing value is replaced only if it is a plain decimal; any other form must give an error
// and no output text.
TEST(SettingsYAMLEdit, ReplacingNeverOverwritesWhatItCannotRead) {
  struct Case {
    std::string text;
    std::vector<std::string> path;
  } cases[] = {
      {"style:\n  font_point: '18'\n", kFont},      // quoted
      {"style:\n  font_point: 018\n", kFont},       // leading zero
      {"style:\n  font_point:\n    x: 1\n", kFont},  // a block
      {"style: big\n", kFont},                      // children under a scalar would not parse
  };
  for (const auto& c : cases) {
    auto yaml = SettingsYAML::parse(c.text);
    ASSERT_TRUE(yaml) << c.text;
    auto out = yaml->replacing(c.path, 20);
    // Must stop the test here, since error() may be read only from a failed result.
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(settingsFailure(out.error()), SettingsFailure::unsupportedConfig) << c.text;
  }
}

// A page size counts only as the flat key under `patch`: the same key under `other` is ignored
// without an error, while the nested `menu:` form under `patch` is refused.
TEST(SettingsYAMLEdit, PagePatch) {
  struct Case {
    std::string text;
    std::optional<int64_t> page;  // none with refused false: no page size set
    bool refused;
  } cases[] = {
      {"", std::nullopt, false},
      {"patch:\n  menu/page_size: 8\n", 8, false},
      {"patch:\n  \"menu/page_size\": 6\n", 6, false},
      {"patch:\n  switcher/caption: x\n  menu/page_size: 9\n", 9, false},
      {"other:\n  menu/page_size: 9\n", std::nullopt, false},
      {"patch:\n  menu:\n    page_size: 6\n", std::nullopt, true},
      {"patch: 1\n", std::nullopt, true},
      {"patch/menu: 1\n", std::nullopt, true},
      {"__include: x\n", std::nullopt, true},
      {"patch:\n  menu/+x: 1\n", std::nullopt, true},
      {"patch:\n  'menu/page_size/a': 1\n", std::nullopt, true},
      {"patch:\n  a__b: 1\n", std::nullopt, true},
      {"patch:\n  'x@y': 1\n", std::nullopt, true},
      {"patch:\n  list+: 1\n", std::nullopt, true},
      {"patch:\n  menu/page_size: '6'\n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto yaml = SettingsYAML::parse(c.text);
    ASSERT_TRUE(yaml) << c.text;
    auto page = yaml->pagePatch();
    // Compares in both directions: a refused row must fail and an accepted row must not.
    EXPECT_EQ(!page, c.refused) << c.text;
    if (page) {
      EXPECT_EQ(*page, c.page) << c.text;
    }
  }
}

}  // namespace
}  // namespace quornell::im::settings
