// The group-chat engine's hot paths:
// - HandleEvent of a plain group message with 200 group rules in the configuration (a deep copy of the
//   configuration and a rule lookup per event; the keyword timer is armed once and never fires);
// - the same while another task runs schedule passes that each write the watermarks file (200 entries)
//   under the engine lock: the median, 99th percentile and maximum of one HandleEvent (µs);
// - one schedule pass with its watermarks write alone;
// - a keyword scan of 50 messages against 100 keywords (50 plain, 50 patterns), none matching;
// - BuildPrompt of a reply with 80 messages of 300 bytes (the message block cut at 14000 bytes).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/config/store.h"
#include "assistant/internal/groupchat/engine_impl.h"
#include "assistant/internal/groupchat/keywords.h"
#include "assistant/internal/groupchat/prompt.h"
#include "shared/base/clock.h"

namespace quornell::groupchat {
namespace {

using Steady = std::chrono::steady_clock;

std::string tempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quornell-bench-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  return p != nullptr ? p : "";
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

// 200 enabled group rules with keywords; the last one, "g199@chatroom", gets the events. "sched@chatroom"
// has an interval schedule that every pass finds due with nothing new, so every pass writes the file.
std::string config200() {
  std::string groups;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) groups += ",";
    groups += R"({"conversationId":"g)" + std::to_string(i) +
              R"(@chatroom","enabled":true,"mentionMe":true,"keywords":["上线","发布","/v\\d+\\.\\d+/"]})";
  }
  groups += R"(,{"conversationId":"sched@chatroom","enabled":true,"schedules":[)"
            R"({"id":"every","enabled":true,"mode":"interval","intervalMinutes":15}]})";
  return R"({"outboundEnabled":true,"groups":[)" + groups + "]}";
}

std::string watermarks200() {
  std::string groups;
  for (int i = 0; i < 200; ++i) {
    if (i > 0) groups += ",";
    groups += R"("g)" + std::to_string(i) + R"(@chatroom#evening":{"lastSummarizedSortSeq":)" +
              std::to_string(1000 + i) + R"(,"lastSummarizedAt":"2026-03-02T18:00:05.123+08:00",)" +
              R"("lastTriggeredSlot":"2026-03-02 18:00"})";
  }
  return R"({"version":1,"groups":{)" + groups + "}}";
}

struct Rig {
  explicit Rig(const std::string& dir) {
    const std::string cfg = dir + "/config.json";
    std::ofstream(cfg) << config200();
    ::chmod(cfg.c_str(), 0600);
    std::filesystem::create_directories(dir + "/state");
    std::ofstream(dir + "/state/group-watermarks.json") << watermarks200();
    store = std::move(config::Store::Open(cfg).store);
    auto e = New(store.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {},
                 dir + "/state/group-watermarks.json", dir + "/state/group-drafts.json", {}, {}, &clock);
    engine.reset(static_cast<GroupEngine*>(e.release()));
  }
  base::FakeClock clock;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<GroupEngine> engine;
};

dataplanectl::Event plainEvent(int64_t seq) {
  dataplanectl::Event e;
  e.kind = "new";
  e.conversation_id = "g199@chatroom";
  e.conversation_kind = "group";
  e.sort_seq = seq;
  e.from_self = false;
  return e;
}

void BM_HandleEvent200Rules(benchmark::State& state) {
  const std::string dir = tempFolder();
  Rig rig(dir);
  int64_t seq = 0;
  for (auto _ : state) rig.engine->HandleEvent(plainEvent(++seq));
  rig.engine.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleEvent200Rules);

void BM_HandleEventBesideWatermarkWrites(benchmark::State& state) {
  const std::string dir = tempFolder();
  Rig rig(dir);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> passes{0};
  std::thread writer([&] {
    while (!stop.load()) {
      rig.engine->CheckSchedules(base::Context::background());
      passes.fetch_add(1);
    }
  });
  std::vector<double> us;
  int64_t seq = 0;
  for (auto _ : state) {
    const auto start = Steady::now();
    rig.engine->HandleEvent(plainEvent(++seq));
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - start).count());
  }
  stop = true;
  writer.join();
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  state.counters["writes"] = static_cast<double>(passes.load());
  rig.engine.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HandleEventBesideWatermarkWrites)->Iterations(20000);

void BM_SchedulePassWithWrite(benchmark::State& state) {
  const std::string dir = tempFolder();
  Rig rig(dir);
  for (auto _ : state) rig.engine->CheckSchedules(base::Context::background());
  rig.engine.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SchedulePassWithWrite);

void BM_KeywordScan50x100(benchmark::State& state) {
  std::vector<std::string> keywords;
  for (int i = 0; i < 50; ++i) keywords.push_back("关键词" + std::to_string(i));
  for (int i = 0; i < 50; ++i) keywords.push_back("/订单\\d{" + std::to_string(i + 6) + "}号/");
  const std::vector<keywordMatcher> matchers = compileKeywords(keywords);
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    texts.push_back("大家好，今天下午三点在三楼会议室开会，讨论第 " + std::to_string(i) +
                    " 期项目的进度和 Release Notes，请准时参加。");
  }
  for (auto _ : state) {
    for (const std::string& t : texts) benchmark::DoNotOptimize(matchKeywords(matchers, t));
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_KeywordScan50x100);

void BM_BuildPrompt80x300(benchmark::State& state) {
  config::EffectiveGroupRule rule;
  rule.rule.conversation_id = "12345@chatroom";
  rule.rule.style_preset = "bullet";
  PromptInput in;
  in.rule = &rule;
  in.message_limit = 200;
  const base::Time t0 = base::Time::from_unix(1772413200);
  for (int i = 80; i >= 1; --i) {
    std::string text = "第" + std::to_string(i) + "条:";
    text += std::string(300 - text.size(), 'x');
    in.messages.push_back({i, i % 5 == 0, "成员" + std::to_string(i % 7), text, t0.add(std::chrono::minutes(i))});
  }
  const std::vector<std::string> allowed{"12345@chatroom"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildPrompt(nullptr, allowed, {}, "reply", "keyword", "关键词:上线", {}, in));
  }
}
BENCHMARK(BM_BuildPrompt80x300);

}  // namespace
}  // namespace quornell::groupchat
