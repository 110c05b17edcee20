// The input method's cost per key against librime's own: "InputLogic" sends each key through
// InputLogic::handle (the key decision, the translation for Rime, the Rime session, the commit into the
// field and the refresh of the marked text, the candidate window and the presentation report) with the
// real librime on the test schema and a scripted WeChat field; "RimeOnly" gives librime the same keys
// itself with the reads a bare frontend makes after each key to show them: process_key, then the commit,
// the status (its mode and schema) and the context, each freed, in the order the input method reads
// them. "RimeOnlyNoStatus" leaves the status out, as this benchmark first did (it then also read the
// context before the commit). The keys type "nihao" and drop it with Escape, again and again. After the
// runs the ratio of the per-key times is printed; the goal is at most 1.05.
//
//   taskset -c N <build>/bench/ime_key_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input-method/link/ime_state.h"
#include "input-method/logic/candidate_ui.h"
#include "input-method/logic/input_logic.h"
#include "input-method/platform/scripted_text_client.h"
#include "input-method/rime/engine.h"
#include "input-method/rime/keys.h"
#include "input-method/rime/rime_api.h"
#include "input-method/rime/session.h"
#include "input-method/support/log.h"
#include "input-method/support/poster.h"
#include "input-method/textclient/text_client.h"

namespace {

using namespace quornell;
using namespace quornell::im;

struct QuietLog : support::LogSink {
  void line(std::string_view) override {}
};

struct NoSink : localsocket::MessageSink {
  void send(const base::Json&) override {}
};

struct NoTimers : link::MainTimers {
  void post(std::function<void()>) override {}
  void after(double, std::function<void()>) override {}
};

// WeChat's 877 x 737 window at (100, 50) on a 900 pt tall screen.
struct Env : support::Environment {
  std::optional<platform::Rect> wechatWindowFrame() override { return platform::Rect{100, 50, 877, 737}; }
  std::optional<double> primaryScreenHeight() override { return 900; }
  double nowMs() override { return 1e12; }
};

// "nihao", then Escape on the ABC layout: (key code, characters). Escape rather than a commit, so that
// librime's user dictionary does not learn on every round and the two sides stay comparable.
const std::vector<std::pair<uint16_t, std::string>> kCycle = {
    {45, "n"}, {34, "i"}, {4, "h"}, {0, "a"}, {31, "o"}, {53, "\x1b"}};

// librime, started once on the test schema in a private user folder.
struct Rime {
  QuietLog log;
  support::TaskInbox main;
  std::unique_ptr<rime::RimeEngine> engine;
  std::string dir;

  Rime() {
    char name[] = "/tmp/ime-key-bench-XXXXXX";
    dir = mkdtemp(name) ? name : "/tmp";
    engine = std::make_unique<rime::RimeEngine>(rime::liveRimeApi(), main, log);
    engine->start({QUORNELL_BENCH_RIME_DATA, dir + "/user", dir + "/logs", "bench"}, false);
    main.run_until([&] { return engine->deployGeneration() >= 1; }, std::chrono::minutes(2));
    engine->joinMaintenance();
    main.run_pending();
    if (!engine->isReady()) std::fprintf(stderr, "librime did not start\n");
  }
  ~Rime() { engine->shutdown(); }
};

Rime& rimeOnce() {
  static Rime* r = new Rime();  // lives until exit: librime is set up once per process
  return *r;
}

// get_status / free_status; the input method itself reads no status.
void readStatus(RimeApi* api, rime::SessionId sid) {
  RimeStatus status = rime::rimeStruct<RimeStatus>();
  if (!api->get_status(sid, &status)) return;
  benchmark::DoNotOptimize(status.is_ascii_mode);
  benchmark::DoNotOptimize(status.schema_id);
  api->free_status(&status);
}

void rimeKeys(benchmark::State& st, bool withStatus) {
  Rime& r = rimeOnce();
  RimeApi* api = rime::liveRimeApi();
  const rime::SessionId sid = api->create_session();
  std::vector<rime::RimeKey> keys;
  for (const auto& [code, chars] : kCycle) keys.push_back(*rime::KeyMap::translate(code, 0, chars));
  int64_t n = 0;
  for (auto _ : st) {
    for (const rime::RimeKey& k : keys) {
      benchmark::DoNotOptimize(api->process_key(sid, k.keysym, k.mask));
      {
        rime::CommitRead commit(api, sid);
        benchmark::DoNotOptimize(commit.ok());
      }
      if (withStatus) readStatus(api, sid);
      rime::ContextRead ctx(api, sid);
      benchmark::DoNotOptimize(ctx->composition.length);
    }
    n += static_cast<int64_t>(keys.size());
  }
  api->destroy_session(sid);
  st.SetItemsProcessed(n);
  (void)r;
}

void RimeOnly(benchmark::State& st) { rimeKeys(st, true); }
void RimeOnlyNoStatus(benchmark::State& st) { rimeKeys(st, false); }

void InputLogicKeys(benchmark::State& st) {
  Rime& r = rimeOnce();
  QuietLog log;
  NoSink sink;
  NoTimers timers;
  Env env;
  link::ImeState state(sink, timers, log);
  state.frontmostIsWeChat = [] { return true; };
  state.connectedNow();
  state.handle(base::Json{{"t", "hello_ack"}, {"caps", {"ime.arm", "ime.insert", "ime.pick", "ime.presentation"}}});
  auto field = std::make_shared<platform::ScriptedTextClient>("com.tencent.xinWeChat");
  field->layout.origin_x = 320;  // the caret in WeChat's input band
  field->layout.origin_y = 150;
  textclient::GeometryLog geometry(log);
  std::shared_ptr<textclient::TextClient> client = textclient::IMKClient::make(field, geometry);
  std::shared_ptr<logic::CandidateUI> ui = std::make_shared<logic::NoCandidateUI>();
  auto logic = logic::InputLogic::make(std::make_unique<rime::RimeSession>(*r.engine), state, env, ui, timers, log);
  logic->activate(client);
  std::vector<rime::KeyInput> keys;
  for (const auto& [code, chars] : kCycle) {
    rime::KeyInput k;
    k.keyCode = code;
    k.chars = chars;
    keys.push_back(k);
  }
  int64_t n = 0;
  for (auto _ : st) {
    for (const rime::KeyInput& k : keys) benchmark::DoNotOptimize(logic->handle(k, client));
    n += static_cast<int64_t>(keys.size());
  }
  if (!field->text().empty() || logic->engine().hasComposition()) st.SkipWithError("the keys left text behind");
  logic->close();
  st.SetItemsProcessed(n);
}

BENCHMARK(RimeOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(RimeOnlyNoStatus)->Unit(benchmark::kMicrosecond);
BENCHMARK(InputLogicKeys)->Unit(benchmark::kMicrosecond);

// Keeps the lowest per-key CPU time of each benchmark's repetitions, to print the ratio at the end: on a
// shared machine the fastest repetition is the one least disturbed by other work.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perKey;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double t = run.GetAdjustedCPUTime() / static_cast<double>(kCycle.size());
      auto [it, added] = perKey.emplace(run.run_name.function_name, t);
      if (!added) it->second = std::min(it->second, t);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto logic = reporter.perKey.find("InputLogicKeys");
  const auto rime = reporter.perKey.find("RimeOnly");
  const auto bare = reporter.perKey.find("RimeOnlyNoStatus");
  const auto end = reporter.perKey.end();
  if (rime != end && logic != end && rime->second > 0) {
    std::printf("per key: librime alone %.2f us, InputLogic %.2f us, ratio %.3fx (goal <= 1.05x)\n",
                rime->second, logic->second, logic->second / rime->second);
  }
  if (bare != end && logic != end && bare->second > 0) {
    std::printf("per key without the status read: librime alone %.2f us, ratio %.3fx\n", bare->second,
                logic->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
