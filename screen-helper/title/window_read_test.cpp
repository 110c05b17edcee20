#include "screen-helper/title/window_read.h"

#include <gtest/gtest.h>

#include "screen-helper/platform/glyph_recognizer.h"
#include "screen-helper/synthetic/window.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::screen::title {
namespace {

std::string sceneText(double x) {
  return R"({"frontmost":"com.tencent.xinWeChat","apps":[{"bundle":"com.tencent.xinWeChat","pid":7}],
    "windows":[{"pid":7,"number":77,"layer":0,"name":"Weixin","bounds":{"x":)" +
         std::to_string(x) + R"(,"y":50,"w":877,"h":737}}],"permission":true})";
}

TEST(WindowTitleReader, ChecksTheWindowBeforeAndAfterAndLogsTheRead) {
  testsupport::TempDir dir;
  auto path = dir.file("scene.json");
  ASSERT_TRUE(testsupport::replace_file(path, sceneText(100)));
  platform::SceneDesktop desktop{scene::Scene(path)};
  auto window = windows::classify(windows::wechatWindows(desktop)).front;
  ASSERT_TRUE(window);

  auto image = synthetic::renderWindow({.width = 877, .height = 737, .scale = 2, .title = "工作群"});
  ASSERT_TRUE(image);
  platform::GlyphRecognizer recognizer;
  TitleOCRWorker worker;
  TitleReader reader(recognizer, worker);
  std::vector<std::string> logs;
  double moveTo = 0;  // when non-zero, the capture moves the window
  int captures = 0;
  WindowTitleReader wtr(
      desktop,
      [&](const windows::WinInfo&) -> std::optional<capture::Captured> {
        ++captures;
        if (moveTo != 0) { EXPECT_TRUE(testsupport::replace_file(path, sceneText(moveTo))); }
        return capture::Captured{*image, "cli"};
      },
      reader, [&](std::string_view l) { logs.emplace_back(l); });

  auto read = wtr.readTitle(*window);
  EXPECT_EQ(read.text, "工作群");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("ocr capture=cli win=877x737 capture_ms=")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with(" result=ok")) << logs[0];

  moveTo = 101;  // moved while being read: discarded, nothing logged
  EXPECT_EQ(wtr.readTitle(*window).reason, "window_changed");
  EXPECT_EQ(logs.size(), 1u);
  moveTo = 0;  // stays moved: refused before any capture
  EXPECT_EQ(wtr.readTitle(*window).reason, "window_changed");
  EXPECT_EQ(captures, 2);
}

TEST(WindowTitleReader, NoImageIsCaptureFailed) {
  testsupport::TempDir dir;
  auto path = dir.file("scene.json");
  ASSERT_TRUE(testsupport::replace_file(path, sceneText(100)));
  platform::SceneDesktop desktop{scene::Scene(path)};
  platform::GlyphRecognizer recognizer;
  TitleOCRWorker worker;
  TitleReader reader(recognizer, worker);
  WindowTitleReader wtr(
      desktop, [](const windows::WinInfo&) { return std::optional<capture::Captured>(); }, reader,
      [](std::string_view) {});
  auto window = windows::classify(windows::wechatWindows(desktop)).front;
  ASSERT_TRUE(window);
  EXPECT_EQ(wtr.readTitle(*window).reason, "capture_failed");
}

}  // namespace
}  // namespace quornell::screen::title
