// One 0.25 s refresh of the hint panel with a six-line draft list: the window list read from the scene
// (WeChat in front, its windows, the screens) and the panel's layout. "Steady" keeps the caret still, so
// the frame is unchanged and the list is not laid out again; "Moving" alternates the caret between two
// lines, so every refresh places a new frame (same size). "Fresh" shows a new list before each refresh,
// the cost of a "hint.show".
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "screen-helper/hint/controller.h"
#include "screen-helper/hint/geometry.h"
#include "shared/base/clock.h"
#include "shared/base/loop.h"

namespace {

using namespace quornell;
using base::Json;

std::string sceneFile() {
  static const std::string path = [] {
    char name[] = "/tmp/hint-bench-XXXXXX";
    int fd = mkstemp(name);
    const std::string scene = R"({"frontmost": "com.tencent.xinWeChat",
      "apps": [{"bundle": "com.tencent.xinWeChat", "pid": 4242}],
      "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}, "visible": {"x": 0, "y": 0, "w": 1440, "h": 875}}],
      "windows": [{"pid": 4242, "number": 42, "layer": 0, "alpha": 1, "name": "Weixin",
                   "bounds": {"x": 100, "y": 50, "w": 877, "h": 737}},
                  {"pid": 4242, "number": 43, "layer": 0, "alpha": 1, "name": "合成会话",
                   "bounds": {"x": 300, "y": 80, "w": 598, "h": 640}}],
      "permission": true})";
    (void)!write(fd, scene.data(), scene.size());
    close(fd);
    return std::string(name);
  }();
  return path;
}

Json sixDrafts(uint64_t seq) {
  Json items = Json::array(), meta = Json::array();
  for (int i = 1; i <= 6; ++i) {
    std::string text = "第" + std::to_string(i) + "条草稿：明天下午三点在会议室见，记得带上资料。";
    items.push_back(text);
    meta.push_back({{"id", i}, {"text", text}, {"source_label", "模型"}, {"conversation_name", "张三"},
                    {"created_at", 1718337600000}});
  }
  return {{"kind", "drafts"}, {"seq", seq}, {"visible", true}, {"anchor", {{"dx", 200}, {"dy", 300}, {"h", 18}}},
          {"items", items}, {"draft_items", meta}, {"has_next", true}};
}

struct Setup {
  base::FakeClock clock;
  base::Loop loop{clock};
  screen::platform::SceneDesktop desktop{scene::Scene(sceneFile())};
  screen::hint::HintController hc{loop, [this](bool f) { return screen::hint::current(desktop, f); }};
  Setup() { hc.receiveShow(sixDrafts(1), 1); }
};

void BM_RefreshSteady(benchmark::State& state) {
  Setup s;
  for (auto _ : state) s.hc.refresh();
  if (!s.hc.presented()) state.SkipWithError("not presented");
}

void BM_RefreshMoving(benchmark::State& state) {
  Setup s;
  uint64_t seq = 2;
  for (auto _ : state) {
    double dy = seq % 2 == 0 ? 300 : 320;
    s.hc.updatePosition(Json{{"epoch", 1}, {"seq", seq++}, {"visible", true},
                             {"anchor", {{"dx", 200}, {"dy", dy}, {"h", 18}}}});
  }
  if (!s.hc.presented()) state.SkipWithError("not presented");
}

void BM_ShowFresh(benchmark::State& state) {
  Setup s;
  uint64_t seq = 2;
  for (auto _ : state) s.hc.receiveShow(sixDrafts(seq++), 1);
  if (!s.hc.presented()) state.SkipWithError("not presented");
}

BENCHMARK(BM_RefreshSteady);
BENCHMARK(BM_RefreshMoving);
BENCHMARK(BM_ShowFresh);

}  // namespace
