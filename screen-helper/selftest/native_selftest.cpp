/*
 * Sends one controller a fixed script of shows, positions, hides and refreshes, and checks its
 * state after each stage. The steps build on one another: epochs and sequence numbers continue
 * from earlier messages, and check() takes its names in order. The controller learns about its
 * window through a callback that returns env_, which the script replaces or empties to imitate a
 * changed or lost window. Outcomes and pictures collect in evidence_, which ends up in the results
 * file.
 */
#include "screen-helper/selftest/native_selftest.h"

#include <optional>

#include "screen-helper/hint/controller.h"
#include "screen-helper/selftest/checks.h"
#include "screen-helper/selftest/snapshot.h"
#include "shared/base/files.h"
#include "shared/render/png.h"

namespace quornell::screen::selftest {

namespace {

using base::Json;
using hint::HintController;
using hint::HintEnvironment;
using localsocket::Rect;

// These names must stay in the order of the check() calls in run(), and there must be one for each
// call, since the index is not tested against the end. The count of 18 is also written out in
// nativeSelfTest().
const char* const kNames[] = {"right edge shifts full panel left",
                              "suspend retains native content",
                              "resume preserves scroll offset",
                              "bottom edge flips above",
                              "missing anchor suspends native panel",
                              "invalid anchor removes old coordinates",
                              "valid latest position restores",
                              "old show cannot reset seq or content",
                              "hide clears memory; late position cannot restore",
                              "new content during composition stays hidden",
                              "epoch change clears suspended content",
                              "window lost during suspension cannot revive",
                              "window identity change clears content",
                              "reconnect resets epoch and seq",
                              "notice ignores movement and keeps expiry task",
                              "expiry clears content and cannot revive",
                              "malformed extension does not enter legacy path",
                              "legacy show still renders without anchor"};

HintEnvironment syntheticEnvironment(uint32_t id) {
  HintEnvironment env;
  env.win = {id, {-1000, 100, 900, 500}, 0, windows::WinName::main};
  // The window spans x from -1000 to -100 and y from -300 to 200, so the script exercises negative
  // coordinates. The visible frame equals the window and adds no limit of its own.
  env.window = {-1000, -300, 900, 500};
  env.visibleFrames = {env.window};
  return env;
}

Json anchorJson(double dx, double dy) { return {{"dx", dx}, {"dy", dy}, {"h", 18}}; }

// The anchor's dx of 895 is 5 short of the window's right edge, so a panel that began at the caret
// would stick out. The repeated sentence makes the drafts long enough to wrap and scroll.
Json draftShow(uint64_t seq, bool visible) {
  const std::string sentence = "这是一段用于检查提示面板换行与滚动的合成草稿正文，";
  std::string repeated;
  for (int i = 0; i < 8; ++i) repeated += sentence;
  Json items = Json::array();
  for (int i = 1; i <= 6; ++i) items.push_back("合成草稿 " + std::to_string(i) + "：" + repeated);
  return {{"t", "hint.show"}, {"kind", "drafts"}, {"seq", seq}, {"visible", visible},
          {"anchor", anchorJson(895, 220)}, {"items", items}};
}

Json position(uint64_t epoch, uint64_t seq, bool visible, std::optional<Json> anchor) {
  Json m{{"t", "hint.position"}, {"epoch", epoch}, {"seq", seq}, {"visible", visible}};
  // A missing anchor leaves the key out altogether instead of sending null.
  if (anchor) m["anchor"] = *anchor;
  return m;
}

class NativeRun {
 public:
  NativeRun(std::string folder, std::FILE* out)
      : folder_(std::move(folder)), checks_(out),
        hc_(loop_, [this](bool) { return env_; }, /*synthetic=*/true) {}

  base::Status run();
  int failures() const { return checks_.failures(); }
  Json evidence() const { return evidence_; }

 private:
  // Records passes as well as failures, so the results file shows every step reached. A failure
  // does not stop the script.
  void check(bool ok) {
    const std::string name = kNames[step_++];
    checks_.check(ok, "FAIL D173 native " + name);
    evidence_.push_back(Json{{"check", name}, {"passed", ok}});
  }
  base::Status snapshot(const std::string& name);
  bool held() const { return hc_.presentation().hasContent; }

  base::Loop loop_;  // never run: the expiry is run by hand
  std::string folder_;
  Checks checks_;
  std::optional<HintEnvironment> env_ = syntheticEnvironment(42);
  // Declared after loop_ and env_, so both exist before the controller is built and are destroyed
  // after it.
  HintController hc_;
  Json evidence_ = Json::array();
  size_t step_ = 0;
};

base::Status NativeRun::snapshot(const std::string& name) {
  auto picture = drawSnapshot(hc_, env_ ? env_->window : Rect{-1000, -300, 900, 500}, name);
  if (!picture) return std::unexpected(picture.error());
  if (auto st = render::writePng(*picture, base::join_path(folder_, "d173-" + name + ".png")); !st) return st;
  const auto f = hc_.panel()->frame();
  // Added only once the picture is written, so the evidence lists no picture that failed.
  evidence_.push_back(Json{{"frame", {f.x, f.y, f.width, f.height}},
                           {"presented", hc_.presented()},
                           {"render", name},
                           {"scrollY", hc_.scroll() != nullptr ? hc_.scroll()->clipOrigin().y : 0.0}});
  return {};
}

base::Status NativeRun::run() {
  const double windowRight = -100, windowBottom = -300;
  hc_.receiveShow(draftShow(1, true), 1);
  check(hc_.presented() && hc_.panel()->frame().max_x() <= windowRight);
  if (auto st = snapshot("right-edge"); !st) return st;

  // The offset and the text are taken before the panel is suspended; the checks that follow show
  // that hiding it loses neither.
  hc_.scrollTo(45);
  const auto text = hc_.draftText();
  hc_.updatePosition(position(1, 2, false, anchorJson(895, 220)));
  check(!hc_.presented() && hc_.draftText() == text);
  if (auto st = snapshot("composing-suspended"); !st) return st;

  hc_.updatePosition(position(1, 3, true, anchorJson(400, 200)));
  check(hc_.presented() && hc_.scroll()->clipOrigin().y == 45);
  if (auto st = snapshot("resumed-scroll"); !st) return st;

  // The caret is only 5 above the window's bottom, which leaves no room below it. Its line ends at
  // 5 + 18 = 23, so a panel above it must start higher than that.
  hc_.updatePosition(position(1, 4, true, anchorJson(400, 5)));
  check(hc_.presented() && hc_.panel()->frame().y > windowBottom + 23);
  if (auto st = snapshot("above"); !st) return st;

  hc_.updatePosition(position(1, 5, true, std::nullopt));
  check(!hc_.presented() && held());
  // A boolean dx makes the anchor invalid. The message still counts, and it must clear the stored
  // anchor instead of leaving old coordinates in use.
  hc_.updatePosition(position(1, 6, true, Json{{"dx", true}, {"dy", 220}, {"h", 18}}));
  check(!hc_.presented() && !hc_.presentation().anchor);
  hc_.updatePosition(position(1, 7, true, anchorJson(895, 220)));
  check(hc_.presented());
  // Sequence number 6 is older than the 7 just accepted, so this show must not wind the number
  // back.
  hc_.receiveShow(draftShow(6, true), 1);
  check(hc_.presentation().seq == 7);

  hc_.hide();
  // Number 8 is newer than 7, so it is the cleared content, not an old number, that keeps the
  // panel hidden.
  hc_.updatePosition(position(1, 8, true, anchorJson(895, 220)));
  check(!hc_.presented() && !hc_.draftText() && hc_.textView()->text().empty());
  hc_.receiveShow(draftShow(9, false), 1);
  check(!hc_.presented() && hc_.draftText().has_value());
  // After the move to epoch 2, a position from epoch 1 must not bring the drafts back, even with
  // the higher number 10.
  hc_.advance(2);
  hc_.updatePosition(position(1, 10, true, anchorJson(895, 220)));
  check(!held() && !hc_.draftText());

  hc_.receiveShow(draftShow(11, true), 2);
  hc_.updatePosition(position(2, 12, false, anchorJson(895, 220)));
  // The refresh has to run while env_ is empty so that the controller sees the loss. The same
  // window id then returns with a newer position, and the content must stay gone.
  env_.reset();
  hc_.refresh();
  env_ = syntheticEnvironment(42);
  hc_.updatePosition(position(2, 13, true, anchorJson(895, 220)));
  check(!held() && !hc_.draftText());

  hc_.receiveShow(draftShow(14, true), 2);
  // Only the id differs from the earlier window; the frame is the same, so the id alone must be
  // enough to clear the content.
  env_ = syntheticEnvironment(43);
  hc_.refresh();
  check(!held());
  env_ = syntheticEnvironment(42);

  hc_.disconnected();
  // Epoch 1 and number 1 are both behind the epoch 2 and number 14 used above, so this check
  // depends on the disconnect having reset them.
  hc_.receiveShow(draftShow(1, true), 1);
  check(hc_.presented());

  hc_.receiveShow(Json{{"t", "hint.show"}, {"kind", "notice"}, {"text", "合成提示"}}, 3);
  const auto frame = hc_.panel()->frame();
  const auto expiry = hc_.pendingExpiry();
  // This position asks for hiding and for another place, yet the notice must keep its frame and
  // the same pending expiry.
  hc_.updatePosition(position(3, 100, false, anchorJson(100, 10)));
  check(hc_.presented() && hc_.panel()->frame() == frame && expiry && hc_.pendingExpiry() == expiry);
  hc_.runExpiryNow();
  hc_.updatePosition(position(3, 101, true, anchorJson(895, 220)));
  check(!held() && hc_.label()->text.empty());

  // Here visible is the number 1, not a boolean. The message must be refused as a whole, not shown
  // like the next one, which has neither seq nor visible and is accepted without following the
  // caret.
  hc_.receiveShow(Json{{"t", "hint.show"}, {"kind", "drafts"}, {"seq", 1}, {"visible", 1}, {"items", {"合成"}}}, 4);
  check(!held());
  hc_.receiveShow(Json{{"t", "hint.show"}, {"kind", "drafts"}, {"items", {"合成"}}}, 4);
  check(hc_.presented() && !hc_.presentation().followsCaret);
  hc_.hide();
  return {};
}

}  // namespace

base::Result<int> nativeSelfTest(const std::string& folder, std::FILE* out) {
  if (auto st = base::make_dirs(folder); !st) return std::unexpected(st.error());
  NativeRun run(folder, out);
  if (auto st = run.run(); !st) return std::unexpected(st.error());
  Json results{{"checks", 18}, {"evidence", run.evidence()}, {"failures", run.failures()},
               {"mode", "synthetic-own-view-only"}};
  if (auto st = base::atomic_write(base::join_path(folder, "d173-native-results.json"),
                                        base::write_indented(results) + "\n");
      !st)
    return std::unexpected(st.error());
  std::fprintf(out, "D173 native: 18 checks, %d failures; own-view renders: %s\n", run.failures(), folder.c_str());
  std::fflush(out);
  return run.failures();
}

}  // namespace quornell::screen::selftest
