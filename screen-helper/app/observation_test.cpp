#include "screen-helper/app/observation.h"

#include <gtest/gtest.h>

#include <deque>

#include "screen-helper/app/log.h"

namespace quornell::screen::app {
namespace {

using title::TitleRead;

TitleRead ok(std::string t) { return {t, "ok", std::nullopt, 1}; }
TitleRead low(std::string t) { return {std::nullopt, "low_confidence", t, 0.5f}; }
TitleRead fail(std::string r) { return TitleRead::failure(r); }

windows::WinInfo mainWindow() { return {77, {100, 50, 877, 737}, 0, windows::WinName::main}; }

struct Harness {
  std::vector<windows::WinInfo> list{mainWindow()};
  std::deque<TitleRead> script;
  int readsMade = 0, pauses = 0;
  int supersedeAfterReads = -1;  // superseded once this many reads were made
  std::vector<std::string> logs;
  std::vector<base::Json> sent;

  ObservationDeps deps() {
    ObservationDeps d;
    d.superseded = [this] { return supersedeAfterReads >= 0 && readsMade >= supersedeAfterReads; };
    d.windows = [this] { return list; };
    d.readTitle = [this](const windows::WinInfo& w) {
      EXPECT_EQ(w, list.front());
      ++readsMade;
      auto r = script.front();
      script.pop_front();
      return r;
    };
    d.pause = [this] { ++pauses; };
    d.nowMs = [] { return 1250.7; };
    d.log = [this](std::string_view l) { logs.emplace_back(l); };
    d.send = [this](const base::Json& m) { sent.push_back(m); };
    return d;
  }
};

TEST(Observation, ReadPolicy) {
  struct Case {
    const char* what;
    std::string purpose;
    std::vector<TitleRead> reads;
    int readsMade;
    std::string title;  // "" for a failure
    std::string reason;
    int answerReads = 0;
    bool lowConfidence = false;
  } cases[] = {
      {"verify one read", "verify", {ok("A")}, 1, "A", "", 1},
      {"switch agreeing pair", "switch", {ok("A"), ok("A"), ok("Z")}, 2, "A", "", 2},
      {"switch A B B", "switch", {ok("A"), ok("B"), ok("B")}, 3, "B", "", 3},
      {"switch A B C", "switch", {ok("A"), ok("B"), ok("C")}, 3, "", "unstable"},
      {"failure breaks the chain", "switch", {ok("A"), fail("capture_failed"), ok("A")}, 3, "", "unstable"},
      {"last failure's reason", "switch", {fail("capture_failed"), fail("capture_failed"), fail("layout_unknown")}, 3,
       "", "layout_unknown"},
      {"low-confidence pair", "switch", {low("X"), low("X"), ok("Z")}, 2, "X", "", 2, true},
      {"low-confidence last two of three", "switch", {low("Y"), low("X"), low("X")}, 3, "X", "", 3, true},
      {"kind changes reset", "switch", {low("X"), ok("X"), low("X")}, 3, "", "low_confidence"},
      {"verify low-confidence", "verify", {low("X")}, 1, "X", "", 1, true},
      {"trailing space agrees", "switch", {ok("工作群 "), ok("工作群"), ok("Z")}, 2, "工作群", "", 2},
      {"punctuation last", "switch", {ok("A"), ok("B"), ok("!! ")}, 3, "", "empty"},
      {"other purposes read three times", "prefetch", {ok("A"), ok("A"), ok("A")}, 3, "A", "", 3},
  };
  for (const auto& c : cases) {
    Harness h;
    h.script.assign(c.reads.begin(), c.reads.end());
    runObservation({9, c.purpose, 42, 1000.0}, h.deps());
    EXPECT_EQ(h.readsMade, c.readsMade) << c.what;
    EXPECT_EQ(h.pauses, c.readsMade - 1) << c.what;
    ASSERT_EQ(h.sent.size(), 1u) << c.what;
    const auto& m = h.sent[0];
    EXPECT_EQ(m["re"], 42) << c.what;
    EXPECT_EQ(m["epoch"], 9) << c.what;
    EXPECT_EQ(m["purpose"], c.purpose) << c.what;
    if (c.title.empty()) {
      EXPECT_EQ(m["t"], "screen.title_failed") << c.what;
      EXPECT_EQ(m["reason"], c.reason) << c.what;
      EXPECT_EQ(h.logs.back(), "title_failed epoch=9 purpose=" + c.purpose + " reason=" + c.reason);
      continue;
    }
    EXPECT_EQ(m["t"], "screen.title") << c.what;
    EXPECT_EQ(m["title"], c.title) << c.what;
    EXPECT_EQ(m["reads"], c.answerReads) << c.what;
    EXPECT_EQ(m["stable"], true);
    EXPECT_EQ(m["window"], base::Json({{"kind", "main"}}));
    EXPECT_EQ(m["ocr_ms"], 250) << c.what;
    EXPECT_EQ(m.contains("low_confidence"), c.lowConfidence) << c.what;
    std::string line = "title epoch=9 purpose=" + c.purpose + " " + tag(c.title) + " reads=" +
                       std::to_string(c.answerReads) + " ms=250" + (c.lowConfidence ? " low_confidence=true" : "");
    EXPECT_EQ(h.logs.back(), line) << c.what;
  }
}

TEST(Observation, SupersededRequestsSendNothing) {
  for (int after : {0, 1, 2}) {
    Harness h;
    h.script = {ok("A"), ok("B"), ok("B")};
    h.supersedeAfterReads = after;
    runObservation({9, "switch", 1, 0}, h.deps());
    EXPECT_TRUE(h.sent.empty()) << after;
    EXPECT_EQ(h.readsMade, after) << after;
  }
}

TEST(Observation, FrontWindowKinds) {
  struct Case {
    std::vector<windows::WinInfo> list;
    std::string reason;
    std::string log;
  } cases[] = {
      {{}, "no_window", ""},
      {{{5, {0, 0, 600, 500}, 0, windows::WinName::other}, mainWindow()},
       "unsupported_window",
       "window_reject epoch=9 kind=standalone wins=L0:600x500:other,L0:877x737:main"},
      {{{6, {0, 0, 1074.5, 764}, 0, windows::WinName::dialog}}, "window_unknown",
       "window_reject epoch=9 kind=unknown wins=L0:1074x764:dialog"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.list = c.list;
    runObservation({9, "switch", 3, 0}, h.deps());
    EXPECT_EQ(h.readsMade, 0);
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0]["reason"], c.reason);
    if (!c.log.empty()) { EXPECT_EQ(h.logs.front(), c.log); }
  }
}

TEST(Tag, Table) {
  EXPECT_EQ(tag("WeChat"), "len=6 h=2a82e5");
  EXPECT_EQ(tag("ＷｅＣｈａｔ!"), "len=7 h=2a82e5");  // same key, own length
  EXPECT_EQ(tag("e\u0301🇨🇳"), "len=2 h=" + tag("é").substr(tag("é").find("h=") + 2));
}

}  // namespace
}  // namespace quornell::screen::app
