/*
 * Checks the reading rules on literal texts through parse_world, then the caching of Scene on a
 * real file that is replaced step by step. The file test depends on its order, since each
 * expectation compares with the world left by the step before. Its environment variable is set
 * only long enough to build the scene.
 */
#include "shared/scene/scene.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "shared/testsupport/temp_dir.h"

namespace quornell::scene {
namespace {

// One good entry per section sits beside faulty ones: an application without a pid, one without a
// bundle, a screen frame without "w" and "h", and a window entry that is a string.
constexpr const char* kFull = R"({
  "frontmost": "com.tencent.xinWeChat",
  "apps": [{"bundle": "com.tencent.xinWeChat", "pid": 4242}, {"bundle": "x"}, {"pid": 1},
           {"bundle": "com.other", "pid": 7}],
  "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}, "visible": {"x": 0, "y": 0, "w": 1440, "h": 875}},
              {"frame": {"x": 1440, "y": 0, "w": 1920, "h": 1080}},
              {"frame": {"x": 1, "y": 2}}],
  "windows": [
    {"pid": 4242, "number": 77, "layer": 0, "bounds": {"x": 100, "y": 50, "w": 877, "h": 737}, "alpha": 1,
     "name": "Weixin"},
    {"pid": 4242, "number": -3, "layer": 1.5, "bounds": {"x": 1, "y": 2, "w": "3", "h": 4}, "alpha": true,
     "name": 5},
    "not a window"
  ],
  "permission": true,
  "hint": {"anything": "kept for its reader"}
})";

TEST(SceneTest, ReadsEverySectionAndKeepsMistypedWindowFieldsAbsent) {
  World w = parse_world(kFull);
  EXPECT_EQ(w.frontmost, "com.tencent.xinWeChat");
  ASSERT_EQ(w.apps.size(), 2u);  // entries without a bundle or a pid are skipped
  EXPECT_EQ(w.apps_with_bundle("com.tencent.xinWeChat").at(0).pid, 4242);
  ASSERT_EQ(w.screens.size(), 2u);
  EXPECT_EQ(w.screens[0].visible, (Rect{0, 0, 1440, 875}));
  EXPECT_EQ(w.screens[1].visible, w.screens[1].frame);  // defaults to the frame
  EXPECT_EQ(w.primary_height(), 900);
  ASSERT_EQ(w.windows.size(), 2u);
  const Window& main = w.windows[0];
  EXPECT_EQ(main.pid, 4242);
  EXPECT_EQ(main.number, 77u);
  EXPECT_EQ(main.layer, 0);
  EXPECT_EQ(main.bounds, (Rect{100, 50, 877, 737}));
  EXPECT_EQ(main.alpha, 1.0);
  EXPECT_EQ(main.name, "Weixin");
  const Window& odd = w.windows[1];
  EXPECT_EQ(odd.pid, 4242);
  // Each field fails for its own reason: -3 is not unsigned, 1.5 is not an integer, "3" as a width
  // voids the whole rectangle, true is not a number and 5 is not a string.
  EXPECT_FALSE(odd.number || odd.layer || odd.bounds || odd.alpha || odd.name);
  EXPECT_TRUE(w.permission);
  EXPECT_EQ(w.document["hint"]["anything"], "kept for its reader");
}

TEST(SceneTest, UnreadableTextIsAnEmptyWorld) {
  // The last two begin like usable objects; trailing text or a repeated key must void the whole
  // document, not just the part after it.
  for (const char* text : {"", "not json", "[1]", "{\"frontmost\": \"a\"} trailing", "{\"a\":1,\"a\":2}"}) {
    World w = parse_world(text);
    EXPECT_TRUE(w.frontmost.empty() && w.apps.empty() && w.screens.empty() && w.windows.empty()) << text;
    EXPECT_FALSE(w.permission) << text;
  }
  EXPECT_FALSE(parse_world(R"({"permission": 1})").permission);  // only a boolean grants
}

TEST(SceneTest, FileIsReadAgainWhenItChanges) {
  testsupport::TempDir dir;
  std::string path = dir.file("scene.json");
  ::setenv("QUORNELL_SCENE", path.c_str(), 1);
  auto scene = Scene::from_env();
  ::unsetenv("QUORNELL_SCENE");
  ASSERT_TRUE(scene);
  EXPECT_FALSE(Scene::from_env());
  EXPECT_TRUE(scene->current()->apps.empty());  // missing file
  ASSERT_TRUE(testsupport::replace_file(path, R"({"frontmost": "a"})"));
  auto first = scene->current();
  EXPECT_EQ(first->frontmost, "a");
  // Compares the shared pointers, so an equal world parsed a second time would fail here.
  EXPECT_EQ(scene->current(), first);  // unchanged: the same world
  ASSERT_TRUE(testsupport::replace_file(path, R"({"frontmost": "b"})"));  // same size, new file
  EXPECT_EQ(scene->current()->frontmost, "b");
  // A text that cannot be parsed replaces the cached world; "b" must not linger from the last good
  // read.
  ASSERT_TRUE(testsupport::replace_file(path, "{broken"));
  EXPECT_EQ(scene->current()->frontmost, "");
}

}  // namespace
}  // namespace quornell::scene
