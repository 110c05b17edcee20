#include <gtest/gtest.h>

#include <future>

#include "screen-helper/platform/glyph_recognizer.h"
#include "screen-helper/platform/scripted_recognizer.h"
#include "screen-helper/synthetic/window.h"
#include "screen-helper/title/header.h"
#include "screen-helper/title/recognition.h"
#include "shared/render/png.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::screen::title {
namespace {

using namespace std::chrono_literals;
using platform::GlyphRecognizer;
using platform::ScriptedAnswer;
using platform::ScriptedRecognizer;
using platform::wordAt;
using synthetic::WindowSpec;

const std::string kTitle = "合成会话甲";

render::Bitmap render(const WindowSpec& spec) {
  auto b = synthetic::renderWindow(spec);
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : render::Bitmap();
}

std::string describe(const WindowSpec& s) {
  return std::to_string(static_cast<int>(s.width)) + "x" + std::to_string(static_cast<int>(s.height)) +
         " scale=" + std::to_string(s.scale) + " dark=" + (s.dark ? "true" : "false") +
         " toolbar=" + std::to_string(static_cast<int>(s.toolbar)) + " panes=" + std::to_string(s.panes);
}

// Glyph-code reads of whole synthetic windows give the title, never the message line, the sidebar's
// label or the tool labels.
TEST(RecognizeTitle, SyntheticWindowsReadTheTitle) {
  GlyphRecognizer glyphs;
  TitleOCRWorker worker;
  TitleReader reader(glyphs, worker);
  std::vector<WindowSpec> specs;
  for (auto [w, h] : {std::pair{700.0, 500.0}, std::pair{877.0, 737.0}, std::pair{1680.0, 1050.0},
                      std::pair{2560.0, 1440.0}, std::pair{877.0, 1600.0}}) {
    for (int scale : {1, 2}) {
      for (bool dark : {false, true}) {
        for (double toolbar : {0.0, 44.0}) {
          specs.push_back({.width = w, .height = h, .scale = scale, .dark = dark, .toolbar = toolbar});
          if (w > 2000) specs.push_back({.width = w, .height = h, .scale = scale, .dark = dark, .toolbar = toolbar, .panes = 3});
        }
      }
    }
  }
  specs.push_back({.width = 700, .height = 500, .scale = 2});
  specs.push_back({.width = 600, .height = 500, .scale = 2, .panes = 1});
  specs.push_back({.width = 1680, .height = 1050, .scale = 2, .dark = true, .panes = 3,
                   .title = "Project 合成 Group"});
  for (const WindowSpec& s : specs) {
    const render::Bitmap image = render(s);
    auto crop = locateTitle(image, {s.width, s.height});
    ASSERT_TRUE(crop) << describe(s);
    EXPECT_LT(crop->x + crop->width, synthetic::layoutOf(s).tools.x * s.scale) << "reaches the tools: " << describe(s);
    TitleRead r = reader.recognizeTitle(image, {s.width, s.height});
    EXPECT_EQ(r.reason, "ok") << describe(s);
    EXPECT_EQ(normalizeForCompare(r.text.value_or("")), normalizeForCompare(s.title)) << describe(s);
    EXPECT_EQ(r.minConfidence, 1.0f) << describe(s);
  }
}

// The fixtures are not easy by accident: a fixed-proportion crop (from 33 % of the width, half the width
// wide, the top 6.2 % of the height) misses the title.
TEST(RecognizeTitle, FixedProportionCropMissesTheTitle) {
  GlyphRecognizer glyphs;
  TitleOCRWorker worker;
  TitleReader reader(glyphs, worker);
  for (auto [w, h] : {std::pair{1680.0, 1050.0}, std::pair{877.0, 1600.0}}) {
    WindowSpec s{.width = w, .height = h, .scale = 2, .dark = true};
    const render::Bitmap image = render(s);
    const render::PixelRect old{static_cast<int>(0.33 * image.width()), 0, image.width() / 2,
                                static_cast<int>(0.062 * image.height())};
    auto band = image.crop(old);
    ASSERT_TRUE(band);
    TitleRead r = reader.recognizeCompleteTitleCrop(*band, {w / 2, 0.062 * h});
    EXPECT_NE(normalizeForCompare(r.text.value_or("")), normalizeForCompare(kTitle)) << describe(s);
  }
}

TEST(RecognizeTitle, LayoutsAndTitlesThatAreRefused) {
  GlyphRecognizer glyphs;
  TitleOCRWorker worker;
  TitleReader reader(glyphs, worker);
  struct Case {
    WindowSpec spec;
    std::string reason;
  };
  const Case cases[] = {
      {{.width = 2560, .height = 1440, .panes = 4}, "layout_unknown"},
      {{.width = 900, .height = 700, .panes = 1}, "layout_unknown"},
      {{.width = 877, .height = 737, .title = "一个非常非常长的群聊名字用来测试标题被微信缩短的情况"}, "truncated"},
      {{.width = 877, .height = 737, .title = "--"}, "empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reader.recognizeTitle(render(c.spec), {c.spec.width, c.spec.height}).reason, c.reason)
        << describe(c.spec);
  }
}

// A faint title reads with low confidence in both passes; the document reader settles it by the floor.
TEST(RecognizeTitle, FaintTitlesGoThroughTheDocumentReader) {
  TitleOCRWorker worker;
  GlyphRecognizer glyphs;
  TitleReader reader(glyphs, worker);
  WindowSpec s{.width = 877, .height = 737, .titleConfidence = 0.75f};
  EXPECT_EQ(reader.recognizeTitle(render(s), {877, 737}), (TitleRead{kTitle, "ok", std::nullopt, 0.75f}));
  s.titleConfidence = 0.6f;
  EXPECT_EQ(reader.recognizeTitle(render(s), {877, 737}), (TitleRead{std::nullopt, "low_confidence", kTitle, 0.6f}));

  GlyphRecognizer older(false);  // no document reader: the candidate stays low confidence
  TitleReader oldReader(older, worker);
  s.titleConfidence = 0.75f;
  EXPECT_EQ(oldReader.recognizeTitle(render(s), {877, 737}),
            (TitleRead{std::nullopt, "low_confidence", kTitle, 0}));
}

// The reader decodes only what lies inside the band it is given.
TEST(RecognizeCompleteTitleCrop, WrongBandsChangeTheKeyOrClip) {
  GlyphRecognizer glyphs;
  TitleOCRWorker worker;
  TitleReader reader(glyphs, worker);
  WindowSpec s{.width = 877, .height = 737, .scale = 2};
  const render::Bitmap image = render(s);
  const synthetic::WindowLayout l = synthetic::layoutOf(s);
  auto band = [&](double x0, double x1) {
    auto b = image.crop({static_cast<int>(x0 * 2), static_cast<int>((l.rowCenter - 16) * 2),
                         static_cast<int>((x1 - x0) * 2), 64});
    EXPECT_TRUE(b);
    return reader.recognizeCompleteTitleCrop(*b, {x1 - x0, 32});
  };
  EXPECT_EQ(band(l.chatLeft + 4, l.chatRight - 144).text, kTitle);
  TitleRead withSidebar = band(4, l.chatRight - 144);  // takes in the search label
  EXPECT_NE(withSidebar.text, kTitle);
  TitleRead withTools = band(l.chatLeft + 4, l.chatRight - 4);  // takes in the tool labels (ending in "…")
  EXPECT_EQ(withTools.reason, "ambiguous");
  TitleRead cut = band(l.title.x + 30, l.chatRight - 144);  // starts inside the title
  EXPECT_EQ(cut.reason, "clipped");
}

TEST(RecognizeTitle, PngFixtureReadsLikeTheBitmap) {
  testsupport::TempDir dir("title-fixture-");
  ASSERT_TRUE(dir.ok()) << dir.error();
  WindowSpec s{.width = 877, .height = 737, .scale = 1, .dark = true, .toolbar = 44};
  ASSERT_TRUE(render::writePng(render(s), dir.file("synthetic-877.png")));
  auto back = render::readPng(dir.file("synthetic-877.png"));
  ASSERT_TRUE(back) << back.error().message();
  GlyphRecognizer glyphs;
  TitleOCRWorker worker;
  EXPECT_EQ(TitleReader(glyphs, worker).recognizeTitle(*back, {877, 737}).text, kTitle);
}

// ---- The passes, with prepared recogniser answers -----------------------------------------------

struct Scripted : ::testing::Test {
  ScriptedRecognizer recognizer;
  base::FakeClock clock;
  TitleOCRWorker worker{clock};
  TitleReader reader{recognizer, worker};
  WindowSpec spec{.width = 877, .height = 737};

  // A word over the title in a band of `bandWidth` points (its size does not matter to the script).
  static platform::Observation title(float confidence, std::string text = "合成会话甲") {
    return wordAt(std::move(text), confidence, 20, 8, 90, 16, 300, 32);
  }
  static ScriptedAnswer words(std::vector<platform::Observation> o) { return {.observations = std::move(o)}; }
  static ScriptedAnswer document(std::vector<platform::Observation> lines) { return {.documents = {{std::move(lines)}}}; }
  TitleRead read(int scale = 2) {
    spec.scale = scale;
    return reader.recognizeTitle(render(spec), {spec.width, spec.height});
  }
};

TEST_F(Scripted, ConfidentFirstPassIsTheAnswer) {
  recognizer.script("accurate@2", words({title(0.9f)}));
  EXPECT_EQ(read().text, kTitle);
  EXPECT_EQ(recognizer.calls("accurate@2"), 1);
  EXPECT_EQ(recognizer.calls("accurate@3"), 0);
  EXPECT_EQ(recognizer.calls("document"), 0);
}

TEST_F(Scripted, BothDensitiesOnOneXCaptures) {
  recognizer.script("accurate@2", words({title(0.5f)}));
  recognizer.script("accurate@3", words({title(0.6f)}));
  recognizer.script("document", document({title(0.72f)}));
  EXPECT_EQ(read(1), (TitleRead{kTitle, "ok", std::nullopt, 0.72f}));
  EXPECT_EQ(recognizer.calls("accurate@2"), 1);
  EXPECT_EQ(recognizer.calls("accurate@3"), 1);
  EXPECT_EQ(recognizer.calls("document"), 1);
}

TEST_F(Scripted, FailedRequestIsRetriedOnTheProcessorOnce) {
  recognizer.script("accurate@2", {.error = base::Error("gpu")});
  recognizer.script("cpuOnly", words({title(0.95f)}));
  EXPECT_EQ(read().text, kTitle);
  recognizer.script("cpuOnly", {.error = base::Error("cpu")});
  EXPECT_EQ(read().reason, "vision_error");
  EXPECT_EQ(recognizer.calls("cpuOnly"), 2);
}

TEST_F(Scripted, NaNConfidenceAndDisagreeingPasses) {
  // NaN is low confidence without a candidate text: all three passes run, and none gives a text.
  recognizer.script("accurate@2", words({title(NAN)}));
  recognizer.script("accurate@3", words({title(NAN)}));
  recognizer.script("document", document({title(NAN)}));
  EXPECT_EQ(read(), (TitleRead{std::nullopt, "low_confidence", std::nullopt, 0}));
  EXPECT_EQ(recognizer.calls("accurate@3"), 1);
  EXPECT_EQ(recognizer.calls("document"), 1);
  ScriptedRecognizer r2;
  TitleReader reader2(r2, worker);
  r2.script("accurate@2", words({title(0.5f)}));
  r2.script("accurate@3", words({title(0.5f, "合成会话乙")}));
  EXPECT_EQ(reader2.recognizeTitle(render(spec), {877, 737}).reason, "unstable_ocr");
  EXPECT_EQ(r2.calls("document"), 0);
}

TEST_F(Scripted, DocumentReaderTimeOut) {
  recognizer.script("accurate@2", words({title(0.5f)}));
  recognizer.script("accurate@3", words({title(0.5f)}));
  auto gate = std::make_shared<platform::Gate>();
  recognizer.script("document", {.documents = {{{title(0.99f)}}}, .gate = gate});
  auto pending = std::async(std::launch::async, [&] { return read(); });
  ASSERT_TRUE(gate->waitEntered());
  ASSERT_TRUE(clock.wait_pending(1));
  clock.advance(800ms);
  EXPECT_EQ(pending.get(), TitleRead::failure("vision_timeout"));
  EXPECT_EQ(read(), TitleRead::failure("vision_busy"));  // the timed-out read still holds the slot
  gate->open();
  worker.drain();
  recognizer.script("document", document({title(0.99f)}));
  EXPECT_EQ(read().text, kTitle);
}

}  // namespace
}  // namespace quornell::screen::title
