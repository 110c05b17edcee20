/*
 * Runs the presentation checks on a counter of their own, then feeds fixed inputs to the title,
 * window, draft and geometry functions and compares the answers with literal values. The helpers
 * share one Checks object, and its failures are added to the presentation failures for the summary
 * and the return value. Window lists run from front to back, and their frames all start at the
 * origin, so order, size, layer and name class are what set the windows apart.
 */
#include "screen-helper/selftest/layout_selftest.h"

#include <fmt/format.h>

#include <cmath>

#include "screen-helper/hint/draft_text.h"
#include "screen-helper/hint/geometry.h"

namespace quornell::screen::selftest {

namespace {

using hint::HintAnchor;
using localsocket::Rect;
using windows::WinInfo;
using windows::WinKind;
using windows::WinName;

// The static counter gives each made-up window its own id, starting at 100.
WinInfo window(double w, double h, WinName name, int64_t layer = 0) {
  static uint32_t next = 100;
  return WinInfo{next++, Rect{0, 0, w, h}, layer, name};
}

std::string rectText(const Rect& r) { return fmt::format("({}, {}, {} × {})", r.x, r.y, r.width, r.height); }

std::string linesText(const std::vector<std::string>& lines) {
  std::string out = "[";
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? " | " : "") + lines[i];
  return out + "]";
}

// The tolerance absorbs floating-point rounding in computed positions such as 0.34 * 877, which an
// exact comparison could trip over.
bool near(double a, double b) { return std::fabs(a - b) < 1e-6; }

void titleClasses(Checks& c) {
  const std::pair<const char*, WinName> cases[] = {
      {"Weixin", WinName::main},      {"", WinName::empty},         {"Save as…", WinName::dialog},
      {"Save As...", WinName::dialog}, {"另存为…", WinName::dialog}, {"合成会话名", WinName::other},
      {"Save the date", WinName::other}};
  for (const auto& [title, want] : cases) {
    auto got = windows::winName(title);
    c.check(got == want, fmt::format("FAIL winName({}): got {}", title, windows::winNameText(got)));
  }
}

void windowChoice(Checks& c, const std::vector<WinInfo>& list, std::optional<double> wantWidth,
                  const std::string& line) {
  auto got = hint::hintAnchor(list);
  // The chosen window is recognised by its width alone, so the windows of one list need different
  // widths. Without a wanted width, the check passes only when no window is chosen.
  bool ok = wantWidth ? got && got->frame.width == *wantWidth : !got;
  c.check(ok, line);
}

void draftLines(Checks& c) {
  // Seven drafts under a heading give seven lines: the heading and six numbered drafts, with "g"
  // dropped. The break inside the first draft becomes a space, so each draft stays on one line.
  auto seven = hint::draftPanelLines(std::string("建议"), {"合成\n两行", "b", "c", "d", "e", "f", "g"});
  c.check(seven.size() == 7 && seven[0] == "建议" && seven[1] == "1. 合成 两行" && seven[6] == "6. f",
          "FAIL 草稿面板编号 " + linesText(seven));
  c.check(hint::draftPanelLines(std::nullopt, {"合成\n一条"}) == std::vector<std::string>{"合成 一条"},
          "FAIL 单条草稿不编号");
  c.check(hint::draftPanelLines(std::string("建议"), {"x"}) == std::vector<std::string>{"建议", "x"},
          "FAIL 提示加单条不编号");
}

void draftSize(Checks& c) {
  auto sizeText = [](const hint::DraftPanelSize& s) {
    return fmt::format("{} × {} scroll={}", s.size.width, s.size.height, s.scroll ? "true" : "false");
  };
  // The callback answers a fixed height whatever width it is given. A height of 40 is kept as it
  // is, while 200 is cut to 120 and turns scrolling on.
  auto small = hint::draftPanelSize(101, [](double) { return 40.0; }, 20, 560);
  c.check(small.size.width == 101 && small.size.height == 40 && !small.scroll, "FAIL 草稿面板小尺寸 " + sizeText(small));
  auto capped = hint::draftPanelSize(300, [](double) { return 200.0; }, 20, 560);
  c.check(capped.size.width == 300 && capped.size.height == 120 && capped.scroll,
          "FAIL 草稿面板封顶 " + sizeText(capped));
}

void placements(Checks& c) {
  // y grows upwards here: the caret is at 100 + 150 = 250, and a gap of 4 and the height of 120
  // put the panel's lower edge at 126.
  auto atCaret = hint::hintFrame({0, 0, 900, 700}, 100, false, HintAnchor{300, 150, 18}, 120, 580);
  c.check(atCaret == Rect{300, 126, 580, 120}, "FAIL 草稿面板贴光标下方 " + rectText(atCaret));
}

void hintPlacements(Checks& c) {
  const Rect win{100, 0, 877, 737};
  const double bottom = 50;
  auto below = hint::hintFrame(win, bottom, false, HintAnchor{320, 150, 18});
  c.check(below == Rect{420, 166, 420, 30}, "FAIL 有光标位置时应贴在光标行下方：" + rectText(below));
  // Below the caret the strip would start at 50 + 20 - 4 - 30 = 36, under the window's bottom of
  // 50. It goes above instead, at 50 + 20 + 18 + 4 = 92.
  auto above = hint::hintFrame(win, bottom, false, HintAnchor{320, 20, 18});
  c.check(above.y == 92, "FAIL 下方放不下时应放在光标行上方：" + rectText(above));
  // Starting at the caret, 700, the 420-wide strip would end at 1120. The window ends at 977, and
  // the limit of 969 leaves a margin of 8.
  auto right = hint::hintFrame(win, bottom, false, HintAnchor{600, 150, 18});
  c.check(right.x + right.width <= 969, "FAIL 提示条不应超出窗口右边：" + rectText(right));
  const Rect estimate{100 + 0.34 * 877 + 8, 50 + 0.22 * 737 + 6, std::min(0.64 * 877, 420.0), 30};
  // Each anchor has one unusable value: above the window, 17 short of its right edge, no height,
  // or left of it. The result must then equal the estimate made from the window's size.
  for (const HintAnchor& a : {HintAnchor{320, 900, 18}, HintAnchor{860, 150, 18}, HintAnchor{320, 150, 0},
                              HintAnchor{-1, 150, 18}}) {
    auto r = hint::hintFrame(win, bottom, false, a);
    c.check(near(r.x, estimate.x) && near(r.y, estimate.y) && r.width == estimate.width && r.height == 30,
            fmt::format("FAIL 对不上窗口的位置应退回估算：({}, {}, {})", a.dx, a.dy, a.h));
  }
  // Following the caret would give x = 100 + 320 = 420; 116 is a fixed 16 from the window's left
  // edge.
  auto standalone = hint::hintFrame(win, bottom, true, HintAnchor{320, 150, 18});
  c.check(standalone.x == 116, "FAIL 独立窗口不用光标位置");
}

}  // namespace

void classificationCase(Checks& c, const std::string& name, const std::vector<WinInfo>& list, WinKind expected) {
  auto got = windows::classify(list).kind;
  c.check(got == expected, fmt::format("FAIL {}: got {} want {}", name, windows::winKindValue(got),
                                       windows::winKindValue(expected)));
}

int layoutSelfTest(std::FILE* out) {
  Checks c(out);
  const int presentationFailures = presentationSelfTest(out);
  titleClasses(c);
  windowChoice(c, {window(598, 640, WinName::other), window(877, 737, WinName::main)}, 598,
               "FAIL 提示条应贴在最前面的独立窗口上");
  windowChoice(c, {window(210, 483, WinName::empty, 21), window(877, 737, WinName::main)}, 877,
               "FAIL 菜单在前时提示条应留在主窗口");
  draftLines(c);
  draftSize(c);
  placements(c);
  windowChoice(c, {window(1074, 764, WinName::empty), window(877, 737, WinName::empty)}, 1074,
               "FAIL 无权限（全无名）时应有兜底锚点");
  windowChoice(c, {window(1074, 764, WinName::dialog)}, std::nullopt, "FAIL 没有主窗口时不应有锚点");
  hintPlacements(c);
  const WinInfo main = window(877, 737, WinName::main);
  // Order decides: a main window before a 600-wide other one is main, the reverse is standalone. A
  // main title is not enough by itself, as the 280- and 360-wide windows show.
  const std::tuple<const char*, std::vector<WinInfo>, WinKind> classes[] = {
      {"没有窗口", {}, WinKind::unknown},
      {"只有主窗口", {main}, WinKind::main},
      {"主窗口在前，后面压着无名窗口", {main, window(700, 640, WinName::empty)}, WinKind::main},
      {"主窗口在前，后面有独立窗口", {main, window(600, 500, WinName::other)}, WinKind::main},
      {"独立窗口在前", {window(600, 500, WinName::other), main}, WinKind::standalone},
      {"保存对话框在前", {window(1074, 764, WinName::dialog), main}, WinKind::unknown},
      {"模态层窗口在前", {window(1000, 711, WinName::other, 8), main}, WinKind::unknown},
      {"右键菜单在前", {window(210, 483, WinName::empty, 21), main}, WinKind::unknown},
      {"无名窗口在前", {window(700, 640, WinName::empty), main}, WinKind::unknown},
      {"登录小窗", {window(280, 380, WinName::main)}, WinKind::unknown},
      {"窄主窗口", {window(600, 700, WinName::main)}, WinKind::main},
      {"主窗口太窄", {window(360, 700, WinName::main)}, WinKind::unknown},
  };
  for (const auto& [name, list, kind] : classes) classificationCase(c, name, list, kind);
  const int failures = presentationFailures + c.failures();
  // The 12 is a literal that matches the rows of the classification table, so adding or removing a
  // row means changing it by hand.
  c.print(failures == 0 ? "selftest ok (12 cases)" : "selftest failed: " + std::to_string(failures));
  return failures;
}

}  // namespace quornell::screen::selftest
