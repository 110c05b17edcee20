// The drafting road's own cost: a message event handed to the reply trigger engine, until its draft is in
// the draft store. Quiet time 0; the model answers in the process at once (no model time); the context is a
// 20-message window read through a data caller that answers at once. Real engine, draft module, context
// assembler, coverage gate, outbound gate and stores (assistant/internal/trigger/road_rig.h).
//
// Reported per draft: the latency's median and 95th percentile (ms), and the data MCP tool calls it took.
// Each draft is for the next of 20 direct chats, one at a time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/trigger/road_rig.h"

namespace quornell::trigger::road {
namespace {

using Clock = std::chrono::steady_clock;

std::string tempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quornell-bench-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  return p != nullptr ? p : "";
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void BM_EventToDraft(benchmark::State& state) {
  const std::string dir = tempFolder();
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    Road road(dir);
    road.drafts->SetUnlimited(true);
    std::mutex mu;
    std::condition_variable cv;
    uint64_t puts = 0;
    Clock::time_point put_at;
    road.drafts->OnPut([&](const drafts::Draft&) {
      std::lock_guard l(mu);
      ++puts;
      put_at = Clock::now();
      cv.notify_all();
    });
    road.Poll();  // the store becomes known

    std::map<std::string, int64_t> next;
    std::vector<double> ms;
    int64_t calls = 0;
    int i = 0;
    for (auto _ : state) {
      const std::string conv = "c" + std::to_string(100 + i++ % 20);
      int64_t& n = next.try_emplace(conv, kWindow + 1).first->second;
      if (n % 4 == 0) ++n;  // message n % 4 == 0 is the user's own
      road.data.SetHead(conv, n);
      road.events.Incoming(conv, n++);
      const int64_t before = road.data.Calls();
      uint64_t want;
      {
        std::lock_guard l(mu);
        want = puts + 1;
      }
      const Clock::time_point t0 = Clock::now();
      road.Poll();
      Clock::time_point t1;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return puts >= want; });
        t1 = put_at;
      }
      // The run ends after its publication; its last calls count too.
      while (road.engine->HasActiveGeneration()) std::this_thread::yield();
      calls += road.data.Calls() - before;
      const double d = std::chrono::duration<double>(t1 - t0).count();
      state.SetIterationTime(d);
      ms.push_back(d * 1000);
    }
    state.counters["median_ms"] = percentile(ms, 0.50);
    state.counters["p95_ms"] = percentile(ms, 0.95);
    state.counters["mcp_calls_per_draft"] = ms.empty() ? 0 : static_cast<double>(calls) / static_cast<double>(ms.size());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EventToDraft)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quornell::trigger::road
