/*
 * Runs the capturer against a scene-driven desktop and a fake screenshot tool that logs its
 * arguments. A scene file decides whether the framework has an image and how late it comes, while
 * environment variables and a marker file steer the tool. Time is a fake clock, so a time-out
 * happens only when a test advances it. The time-out tests capture on a second thread and wait for
 * the timers to be pending before they move the clock.
 */
#include "screen-helper/capture/capture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "shared/base/files.h"
#include "shared/render/png.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::screen::capture {
namespace {

// The number 77 must match the window in writeScene and the fourth tool argument; 300 by 250 is
// the size of the picture made in SetUp.
const windows::WinInfo kWindow{77, {100, 50, 300, 250}, 0, windows::WinName::main};

class CaptureTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the picture variable is cleared here to keep
  // one test's setting out of the next. The log and the marker lie in this test's own folder.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto tool = testsupport::source_path("testing/peers/fake_screencapture.py");
    ASSERT_TRUE(tool);
    tool_ = *tool;
    png_ = dir_.file("w.png");
    auto image = render::Bitmap::make(300, 250, {255, 255, 255, 255});
    ASSERT_TRUE(image);
    ASSERT_TRUE(render::writePng(*image, png_));
    setenv("FAKE_SCREENCAPTURE_ARGS", dir_.file("args.jsonl").c_str(), 1);
    setenv("FAKE_SCREENCAPTURE_HANG", dir_.file("hang").c_str(), 1);
    unsetenv("FAKE_SCREENCAPTURE_PNG");
  }
  // Without an image the scene still has the window but no "captures" entry, which makes the
  // framework route fail and leads capture to the tool.
  void writeScene(int delayMs, bool withImage = true) {
    std::string captures = withImage ? R"(,"captures":{"77":{"png":")" + png_ + R"(","delay_ms":)" +
                                           std::to_string(delayMs) + "}}"
                                     : "";
    ASSERT_TRUE(testsupport::replace_file(
        dir_.file("scene.json"),
        R"({"apps":[{"bundle":"com.tencent.xinWeChat","pid":7}],"windows":[{"pid":7,"number":77}])" + captures +
            "}"));
  }
  std::unique_ptr<Capturer> capturer(platform::Desktop& desktop, base::Clock& clock, bool useSCK = true) {
    auto c = Capturer::create(desktop, {.useSCK = useSCK, .toolPath = tool_, .tempRoot = dir_.path()}, clock);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  std::vector<base::Json> toolCalls() { return testsupport::read_json_lines(dir_.file("args.jsonl")); }

  testsupport::TempDir dir_;
  std::string tool_, png_;
};

TEST_F(CaptureTest, FrameworkAnswerInTimeIsUsed) {
  writeScene(0);
  base::FakeClock clock;  // never advanced: the image arrives first, however loaded the machine
  platform::SceneDesktop desktop{scene::Scene(dir_.file("scene.json")), clock};
  auto c = capturer(desktop, clock);
  auto got = c->capture(kWindow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tag, "sck");
  EXPECT_EQ(got->image.width(), 300);
  // An empty log proves that the fallback was not run as well.
  EXPECT_TRUE(toolCalls().empty());
}

TEST_F(CaptureTest, FrameworkLateBy500msGivesNone) {
  writeScene(3500);
  base::FakeClock clock;
  platform::SceneDesktop desktop(scene::Scene(dir_.file("scene.json")), clock);
  auto c = capturer(desktop, clock);
  auto result = std::async(std::launch::async, [&] { return c->captureViaSCK(kWindow); });
  // Both timers must be registered before the clock moves; a wait that began after the advance
  // would count its 3 s from the later time and never end.
  ASSERT_TRUE(clock.wait_pending(2));  // the framework's delay and the caller's 3 s wait
  // At 3 s the caller's wait ends while the image is still 0.5 s away.
  clock.advance(std::chrono::seconds(3));
  EXPECT_FALSE(result.get());
  // Now at 4 s, past the image's 3.5 s, so the callback runs after its caller has gone.
  clock.advance(std::chrono::seconds(1));  // the late image is delivered to nobody
}

TEST_F(CaptureTest, ToolGetsFiveArgumentsAndLeavesNoFile) {
  writeScene(0, /*withImage=*/false);
  setenv("FAKE_SCREENCAPTURE_PNG", png_.c_str(), 1);
  base::FakeClock clock;  // never advanced: the tool is never timed out, however slowly it starts
  platform::SceneDesktop desktop{scene::Scene(dir_.file("scene.json")), clock};
  auto c = capturer(desktop, clock);
  auto got = c->capture(kWindow);  // the framework has no image: the tool is used
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tag, "cli");
  // A second run, so that the file names of two captures can be compared below.
  ASSERT_TRUE(c->captureViaCLI(kWindow));
  auto calls = toolCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_EQ(call.size(), 5u);
    EXPECT_EQ(call[0], "-x");
    EXPECT_EQ(call[1], "-o");
    EXPECT_EQ(call[2], "-l");
    EXPECT_EQ(call[3], "77");
    auto path = call[4].get<std::string>();
    EXPECT_EQ(base::dir_name(path), c->folder());
    EXPECT_TRUE(base::base_name(path).starts_with("qn-")) << path;
    EXPECT_TRUE(path.ends_with(".png"));
  }
  EXPECT_NE(calls[0][4], calls[1][4]);
  struct stat st {};
  ASSERT_EQ(stat(c->folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(c->folder()));
}

TEST_F(CaptureTest, BothFailingGiveNone) {
  writeScene(0, /*withImage=*/false);
  base::FakeClock clock;
  platform::SceneDesktop desktop{scene::Scene(dir_.file("scene.json")), clock};
  auto c = capturer(desktop, clock);
  EXPECT_FALSE(c->capture(kWindow));
  // The tool was tried once and, with no picture set, gave none.
  EXPECT_EQ(toolCalls().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(c->folder()));
  // Here the tool path does not exist, and with the framework off there is no other route.
  auto missing = Capturer::create(desktop, {.useSCK = false, .toolPath = dir_.file("no-such-tool")}, clock);
  ASSERT_TRUE(missing);
  EXPECT_FALSE((*missing)->capture(kWindow));
}

TEST_F(CaptureTest, HangingToolIsKilledAfterThreeSeconds) {
  writeScene(0, /*withImage=*/false);
  setenv("FAKE_SCREENCAPTURE_PNG", png_.c_str(), 1);
  // The mere presence of this file makes the fake tool hang.
  ASSERT_TRUE(testsupport::replace_file(dir_.file("hang"), ""));
  base::FakeClock clock;
  platform::SceneDesktop desktop(scene::Scene(dir_.file("scene.json")), clock);
  auto c = capturer(desktop, clock, /*useSCK=*/false);
  auto result = std::async(std::launch::async, [&] { return c->capture(kWindow); });
  // One timer only: with the framework off, just the tool's time-out is pending.
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(std::chrono::seconds(3));
  // The result arrives only after the waiter has joined, so this also shows that the kill ended
  // the tool.
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(std::filesystem::is_empty(c->folder()));
}

}  // namespace
}  // namespace quornell::screen::capture
