/*
 * Checks the title reader in one process and counts the failures. titleSelfTest passes a single
 * Run by reference through the groups; a failed check is printed and the rest still run, so the
 * returned count covers all groups. The layout, geometry, sequence and low-confidence groups
 * compare results for hand-made values, while the slot group drives the worker with a fake clock
 * and threads, so its time-outs take no real waiting. The toolbar and grid groups work on rendered
 * synthetic windows, and the grid sends them through the whole reader.
 */
#include "screen-helper/selftest/title_selftest.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "screen-helper/platform/glyph_recognizer.h"
#include "screen-helper/synthetic/window.h"
#include "screen-helper/title/header.h"
#include "screen-helper/title/layout.h"
#include "screen-helper/title/low_confidence.h"
#include "screen-helper/title/ocr_worker.h"
#include "screen-helper/title/recognition.h"
#include "screen-helper/title/sequence.h"
#include "shared/base/files.h"
#include "shared/base/clock.h"
#include "shared/render/png.h"

namespace quornell::screen::selftest {

namespace {

using title::TitleRead;
using title::TitleWord;

class Run {
 public:
  void check(const std::string& name, bool ok) {
    ++total_;
    if (ok) return;
    ++failed_;
    std::printf("FAIL title %s\n", name.c_str());
  }
  int finish() {
    std::printf("title selftest: %d/%d passed\n", total_ - failed_, total_);
    std::fflush(stdout);
    return failed_;
  }

 private:
  int total_ = 0, failed_ = 0;
};

// The defaults put a word at y 14 to 34, clear of both edges of the 48-high band, with full
// confidence, so a case only states what it is about.
TitleWord word(std::string text, double x, double w, float confidence = 1, double y = 14, double h = 20) {
  return {std::move(text), confidence, {x, y, w, h}};
}

void layoutChecks(Run& run) {
  const title::PointSize band{600, 48};
  auto reason = [&](std::vector<TitleWord> words) { return title::selectTitle(words, band).reason; };
  auto text = [&](std::vector<TitleWord> words) { return title::selectTitle(words, band).text.value_or(""); };
  run.check("single row", text({word("工作群", 10, 60)}) == "工作群");
  run.check("spatial order", title::normalizeForCompare(text({word("Team", 80, 40), word("Alpha", 10, 50)})) ==
                                 "alphateam");
  // Alpha ends at 60 and Team starts at 59, an overlap of 1 that must not count as ambiguous.
  run.check("tiny vision overlap tolerated", reason({word("Alpha", 10, 50), word("Team", 59, 40)}) == "ok");
  // Clipped words touch an edge exactly: x = 0, right end 550 + 50 = 600, top 0, bottom 28 + 20 =
  // 48. The two rows span 6 to 18 and 28 to 40 and share no height. The ambiguous pairs either
  // overlap by 50 (10 to 90 and 40 to 120) or leave a gap of 340 (60 to 400).
  struct Expect {
    std::string reason;
    std::vector<TitleWord> words;
  } cases[] = {
      {"empty", {}},
      {"low_confidence", {word("Alpha", 10, 50, 0.5f)}},
      {"clipped", {word("Alpha", 0, 50)}},
      {"clipped", {word("Alpha", 550, 50)}},
      {"clipped", {word("Alpha", 10, 50, 1, 0, 20)}},
      {"clipped", {word("Alpha", 10, 50, 1, 28, 20)}},
      {"multiple_rows", {word("Alpha", 10, 50, 1, 6, 12), word("Beta", 70, 50, 1, 28, 12)}},
      {"ambiguous", {word("Alpha", 10, 80), word("Beta", 40, 80)}},
      {"ambiguous", {word("Alpha", 10, 50), word("Beta", 400, 50)}},
      {"empty", {word("…", 10, 50)}},
      {"truncated", {word("Alpha…", 10, 80)}},
  };
  // The expected reason is also the check's name, so the four clipped cases print alike.
  for (const auto& c : cases) run.check(c.reason, reason(c.words) == c.reason);
}

// Each block starts a fresh sequence, since what append returns and decideTitle decides depends on
// the reads before. append is expected to return true only once two neighbouring reads agree.
void sequenceChecks(Run& run) {
  auto ok = [](std::string t) { return TitleRead{t, "ok", std::nullopt, 1}; };
  auto low = [](std::string t) { return TitleRead{std::nullopt, "low_confidence", t, 0.5f}; };
  auto fail = [](std::string r) { return TitleRead::failure(r); };
  {
    title::TitleReadSequence s;
    run.check("first read", !s.append(ok("A")) && s.reads.size() == 1);
  }
  {
    title::TitleReadSequence s;
    s.append(ok("A"));
    s.append(fail("capture_failed"));
    run.check("failed read resets", s.reads.empty() && s.failure == "capture_failed");
    s.append(ok("A"));
    run.check("not stable across failure", title::decideTitle(s, false).reason == "unstable");
  }
  {
    title::TitleReadSequence s;
    s.append(ok("工作群 "));
    run.check("consecutive pair", s.append(ok("工作群")));
  }
  {
    title::TitleReadSequence s;
    s.append(ok("A"));
    // The read itself succeeded, but "!!" normalises to nothing and so must wipe the earlier A as
    // a failure would.
    s.append(ok("!!"));
    run.check("empty normalized read resets", s.reads.empty() && title::decideTitle(s, false).reason == "empty");
  }
  {
    title::TitleReadSequence s;
    s.append(low("X"));
    bool agree = s.append(low("X"));
    auto d = title::decideTitle(s, false);
    run.check("low confidence chain kept", agree && d.title == "X" && d.lowConfidence && d.reads == 2);
  }
  {
    title::TitleReadSequence s;
    s.append(low("X"));
    s.append(fail("layout_unknown"));
    run.check("low confidence chain cleared by layout failure",
              s.lowConfidenceReads.empty() && title::decideTitle(s, false).reason == "layout_unknown");
  }
  {
    title::TitleReadSequence s;
    s.append(ok("A"));
    s.append(fail("vision_error"));
    s.append(ok("A"));
    // Taken before the next append: more than one read here would mean the A before the error was
    // joined to the A after it.
    bool bridged = s.reads.size() > 1;
    s.append(ok("A"));
    run.check("failure never bridged, recovery after two agreeing reads",
              !bridged && title::decideTitle(s, false).title == "A");
  }
}

void geometryChecks(Run& run) {
  auto wide = title::titleCropRect(2400, 1600, {1200, 800}, 318, std::nullopt, 40);
  // The image has 2 pixels per point, so 644 is 322 points, 4 to the right of the 318 passed in.
  // The height of 64 is 32 points.
  run.check("wide left boundary", wide && wide->x == 644);
  run.check("retina header height", wide && wide->height == 64);
  auto narrow = title::titleCropRect(600, 500, {600, 500}, 0, std::nullopt, 40);
  run.check("single-column narrow crop", narrow && narrow->x == 76);
}

void toolbarChecks(Run& run) {
  for (int scale : {1, 2}) {
    synthetic::WindowSpec spec{.width = 900, .height = 700, .scale = scale};
    auto image = synthetic::renderWindow(spec);
    auto crop = image ? title::locateTitle(*image, {spec.width, spec.height}) : std::nullopt;
    auto tools = synthetic::layoutOf(spec).tools;
    // The crop is in pixels and tools.x in points, so the right edge is divided by the scale: 1600
    // at scale 2 is 800. A missing image or crop fails the check.
    run.check("all right toolbar buttons excluded scale=" + std::to_string(scale),
              crop && double(crop->x + crop->width) / scale <= tools.x);
  }
}

// The key is given by hand, so a case can make passes agree on the key while their texts differ.
title::KeyedTitleRead keyedOk(const char* text, const char* key, float min = 0.9f) {
  return {{text, "ok", std::nullopt, min}, key};
}
title::KeyedTitleRead keyedLow(std::optional<std::string> text, const char* key, float min) {
  return {{std::nullopt, "low_confidence", std::move(text), min}, key};
}

void lowConfidenceChecks(Run& run) {
  // The 0.69 and 0.70 rows pin the floor of the document pass: the first stays low confidence, the
  // second is accepted. A sure first pass, or two passes with different keys, must settle the
  // result without that pass.
  struct Case {
    std::string name;
    title::KeyedTitleRead first, enlarged;
    std::optional<title::KeyedTitleRead> document;  // none: must not be asked
    std::string reason;
    std::optional<std::string> text, lowText;
  } cases[] = {
      {"document corroborates complete title", keyedLow("Alpha", "alpha", 0.7f), keyedLow("Alpha", "alpha", 0.75f),
       keyedOk("Alpha", "alpha"), "ok", "Alpha", std::nullopt},
      {"confident first pass keeps its path", keyedOk("Alpha", "alpha"), keyedLow("Beta", "beta", 0.1f), std::nullopt,
       "ok", "Alpha", std::nullopt},
      {"different document title rejected", keyedLow("Alpha", "alpha", 0.7f), keyedLow("Alpha", "alpha", 0.75f),
       keyedOk("Beta", "beta"), "unstable_ocr", std::nullopt, std::nullopt},
      {"floor not relaxed", keyedLow("Alpha", "alpha", 0.7f), keyedLow("Alpha", "alpha", 0.75f),
       keyedLow("Alpha", "alpha", 0.69f), "low_confidence", std::nullopt, "Alpha"},
      {"floor 0.70 promotes", keyedLow("Alpha", "alpha", 0.7f), keyedLow("Alpha", "alpha", 0.75f),
       keyedLow("Alpha", "alpha", 0.70f), "ok", "Alpha", std::nullopt},
      {"floor mismatch is unstable", keyedLow("Alpha", "alpha", 0.7f), keyedLow("Alpha", "alpha", 0.75f),
       keyedLow("Beta", "beta", 0.9f), "unstable_ocr", std::nullopt, std::nullopt},
      {"conflicting passes never reach fallback", keyedLow("abc", "abc", 0.7f), keyedLow("abd", "abd", 0.7f),
       std::nullopt, "unstable_ocr", std::nullopt, std::nullopt},
      {"non-finite confidence refused", keyedLow("Alpha", "alpha", 0.7f), keyedLow("Alpha", "alpha", 0.75f),
       keyedLow(std::nullopt, "alpha", NAN), "low_confidence", std::nullopt, "Alpha"},
      {"candidate text preserved", keyedLow("Alpha", "alpha", 0.7f), keyedLow("ALPHA", "alpha", 0.75f),
       keyedLow(std::nullopt, "", 0), "low_confidence", std::nullopt, "ALPHA"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto got = title::resolveLowConfidenceTitle(c.first, c.enlarged, [&] {
      ++calls;
      return c.document.value_or(title::KeyedTitleRead::failure("vision_error"));
    });
    bool asked = calls == (c.document ? 1 : 0);
    run.check(c.name, asked && got.reason == c.reason && got.text == c.text && got.lowConfidenceText == c.lowText);
  }
}

void slotChecks(Run& run) {
  base::FakeClock clock;
  title::TitleOCRWorker worker(clock);
  auto answer = [](const base::Context&) { return title::KeyedTitleRead{{"A", "ok", std::nullopt, 1}, "a"}; };
  run.check("slot delivers result", worker.run(answer).read.text == "A");
  run.check("slot reused after completion", worker.run(answer).read.text == "A");

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto held = [&](const base::Context&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return title::KeyedTitleRead{{"Late", "ok", std::nullopt, 1}, "late"};
  };
  std::optional<title::KeyedTitleRead> timedOut;
  std::thread waiter([&] { timedOut = worker.run(held); });
  (void)clock.wait_pending(1);
  // Time moves only after wait_pending, when the worker's timed wait is in place; moved earlier,
  // the wait could start after the jump and not end.
  clock.advance(title::kDocumentTimeout);
  // timedOut is written by the other thread, so it is read only after the join.
  waiter.join();
  run.check("slot time-out refuses the result", timedOut && timedOut->read.reason == "vision_timeout");
  // The held operation is still blocked, so a new request is refused, not queued behind it.
  run.check("timed-out operation keeps the slot", worker.run(answer).read.reason == "vision_busy");
  {
    // held cannot return until release is set, so this comes before drain; drain in turn comes
    // before the next run, which expects a free slot.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  worker.drain();
  run.check("late result discarded, slot free again", worker.run(answer).read.text == "A");
  title::TitleOCRCompletion completion(clock);
  std::optional<title::KeyedTitleRead> expired;
  std::thread w2([&] { expired = completion.wait(std::chrono::milliseconds(10)); });
  (void)clock.wait_pending(1);
  clock.advance(std::chrono::milliseconds(10));
  w2.join();
  // The result comes after the wait has expired. The later wait must still get nothing, which
  // shows that expiry closes the completion for good.
  completion.finish(title::KeyedTitleRead{{"A", "ok", std::nullopt, 1}, "a"});
  run.check("closed completion after expiry", !expired && !completion.wait(std::chrono::milliseconds(0)));
}

std::string describe(const synthetic::WindowSpec& s) {
  auto n = [](double v) { return std::to_string(int64_t(v)); };
  return n(s.width) + "x" + n(s.height) + " scale=" + std::to_string(s.scale) + " dark=" + (s.dark ? "true" : "false") +
         " toolbar=" + n(s.toolbar);
}

void gridChecks(Run& run, title::TitleReader& reader, const std::optional<std::string>& folder) {
  const std::pair<double, double> sizes[] = {{700, 500}, {877, 737}, {1680, 1050}, {2560, 1440}, {877, 1600}};
  const std::string want = title::normalizeForCompare("合成会话甲");
  // 5 sizes, 2 scales, 2 themes and 2 toolbar heights make 40 windows; two of them get a second
  // check below.
  for (auto [w, h] : sizes) {
    for (int scale : {1, 2}) {
      for (bool dark : {false, true}) {
        for (double toolbar : {0.0, 44.0}) {
          synthetic::WindowSpec spec{.width = w, .height = h, .scale = scale, .dark = dark, .toolbar = toolbar};
          auto image = synthetic::renderWindow(spec);
          if (!image) {
            run.check("fixture image", false);
            continue;
          }
          auto read = reader.recognizeTitle(*image, {w, h});
          bool ok = read.text && title::normalizeForCompare(*read.text) == want;
          run.check("OCR " + describe(spec) + " result=" + read.reason, ok);
          if (scale == 2 && dark && toolbar == 0 && (w == 1680 || (w == 877 && h == 1600))) {
            // The band a fixed-proportion crop would have read must not give the title.
            render::PixelRect old{int(image->width() * 0.33), 0, image->width() / 2, int(image->height() * 0.062)};
            // For an image of 3360 x 2100 the band starts at column 1108 and is 1680 x 130 pixels,
            // passed on as 840 x 65 points at scale 2.
            auto band = image->crop(old);
            bool found = false;
            if (band) {
              auto old_read = reader.recognizeCompleteTitleCrop(*band, {old.width / 2.0, old.height / 2.0});
              found = old_read.text && title::normalizeForCompare(*old_read.text) == want;
            }
            run.check("fixture reproduces old crop failure " + describe(spec), !found);
          }
          // The height test leaves out 877 x 1600, which would write to the same name as 877 x
          // 737. A failed write does not count as a failed check.
          if (folder && scale == 1 && dark && toolbar == 44 && (w == 1680 || (w == 877 && h == 737)))
            (void)render::writePng(*image, base::join_path(*folder, "synthetic-" + std::to_string(int64_t(w)) + ".png"));
        }
      }
    }
  }
}

}  // namespace

int titleSelfTest(const std::optional<std::string>& folder) {
  Run run;
  layoutChecks(run);
  geometryChecks(run);
  sequenceChecks(run);
  toolbarChecks(run);
  lowConfidenceChecks(run);
  slotChecks(run);
  platform::GlyphRecognizer recognizer;
  title::TitleOCRWorker worker;
  // The reader is declared last and so destroyed first, before the recogniser and worker it was
  // built with. All 40 windows go through this one worker, whose slot must be free again after
  // each read.
  title::TitleReader reader(recognizer, worker);
  gridChecks(run, reader, folder);
  return run.finish();
}

}  // namespace quornell::screen::selftest
