// The input method's settings service, with the real librime on the test schema behind its observations:
//
//   SettingsGet        "ime.settings.get" through the service: the settings queue, the hop to the main
//                      thread for the observation and the reads of the six fields. main_us_per_observation
//                      is the main thread's time inside one observation (the engine's state and the page
//                      size read from librime, as the input method observes itself).
//   SettingsGetSocket  the same request as a client makes it on ime-settings.sock: connect, hello, request,
//                      answer, close.
//   WaitWithoutSafeMoment  one whole 30 s wait for a safe moment that never comes, in virtual time: 600
//                      retries 50 ms apart. file_reads_per_tick counts the settings files opened per retry,
//                      folder_opens_per_tick the folders walked to reach them, observations_per_tick the
//                      main-thread hops.
//
//   <build>/bench/ime_settings_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "input-method/rime/engine.h"
#include "input-method/rime/rime_api.h"
#include "input-method/settings/settings_service.h"
#include "input-method/settings/settings_socket.h"
#include "input-method/support/log.h"
#include "input-method/support/poster.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"
#include "shared/base/linesock.h"
#include "shared/base/loop.h"

namespace {
std::atomic<bool> countOpens{false};
std::atomic<uint64_t> fileOpens{0};
std::atomic<uint64_t> folderOpens{0};
}  // namespace

// Every file the process opens by a directory handle, counted while countOpens is set. The settings files
// walk their folders and read their files with openat.
extern "C" int openat(int dir, const char* path, int flags, ...) {
  using Real = int (*)(int, const char*, int, ...);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (countOpens.load(std::memory_order_relaxed)) {
    (flags & O_DIRECTORY ? folderOpens : fileOpens).fetch_add(1, std::memory_order_relaxed);
  }
  return real(dir, path, flags, mode);
}

namespace {

using namespace quornell;
using namespace quornell::im;
using base::Json;

constexpr const char* kInstance = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";

struct QuietLog : support::LogSink {
  void line(std::string_view) override {}
};

// librime started once on the test schema in a private user folder, a main loop on its own thread, and the
// facts an observation reports.
struct World {
  QuietLog log;
  support::TaskInbox rimeMain;
  std::unique_ptr<rime::RimeEngine> engine;
  std::string dir;
  base::Loop loop;
  std::thread mainThread;
  std::atomic<bool> safe{true};
  std::atomic<uint64_t> observations{0};
  std::atomic<uint64_t> observeNanos{0};

  World() {
    char name[] = "/tmp/ime-settings-bench-XXXXXX";
    dir = mkdtemp(name) ? name : "/tmp";
    ::mkdir((dir + "/user").c_str(), 0700);
    ::mkdir((dir + "/run").c_str(), 0700);
    engine = std::make_unique<rime::RimeEngine>(rime::liveRimeApi(), rimeMain, log);
    engine->start({QUORNELL_BENCH_RIME_DATA, dir + "/user", dir + "/logs", "bench"}, false);
    rimeMain.run_until([&] { return engine->deployGeneration() >= 1; }, std::chrono::minutes(2));
    engine->joinMaintenance();
    rimeMain.run_pending();
    if (!engine->isReady()) std::fprintf(stderr, "librime did not start\n");
    mainThread = std::thread([this] { loop.run(); });
    while (!loop.running()) std::this_thread::yield();
  }
  ~World() {
    loop.quit();
    mainThread.join();
    engine->shutdown();
  }

  // On the main thread, as the input method observes itself.
  settings::IMESettingsObservation observe(const std::optional<std::string>& schema) {
    const auto start = std::chrono::steady_clock::now();
    settings::IMESettingsObservation o{.engine = engine->isReady() ? "ready" : "starting",
                                       .sourceEnabled = "yes",
                                       .safe = safe.load(),
                                       .schema = "quornell_test",
                                       .generation = engine->deployGeneration()};
    o.font = 16;  // the candidate window holds its font size: nothing to read
    if (auto page = engine->readPageSize(schema.value_or("quornell_test"))) o.page = *page;
    observeNanos += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    ++observations;
    return o;
  }

  settings::IMESettingsService::Environment environment(base::Clock* clock) {
    return {.observe = [this](const std::optional<std::string>& s) { return observe(s); },
            .begin = [](const std::string&) { return false; },
            .onMain = [this](std::function<void()> task, const base::Context& ctx) {
              return loop.run_sync(std::move(task)) && !ctx.done();
            },
            .postMain = [this](std::function<void()> task) { loop.post(std::move(task)); },
            .clock = clock};
  }
};

World& world() {
  static World w;
  return w;
}

std::set<std::string> allCaps() {
  const auto& caps = settings::IMESettingsService::capabilities();
  return {caps.begin(), caps.end()};
}

Json message(Json m, int64_t id) {
  m["id"] = id;
  m["instanceId"] = kInstance;
  return m;
}

void SettingsGet(benchmark::State& state) {
  World& w = world();
  settings::IMESettingsService service(w.dir + "/user", QUORNELL_BENCH_RIME_DATA, kInstance,
                                       w.environment(&base::system_clock()));
  const auto caps = allCaps();
  const Json get = message({{"t", "ime.settings.get"}}, 2);
  const uint64_t observations = w.observations, nanos = w.observeNanos;
  for (auto _ : state) {
    Json answer = service.request(get, caps);
    if (answer["ok"] != true) state.SkipWithError("the get failed");
    benchmark::DoNotOptimize(answer);
  }
  const double seen = double(w.observations - observations);
  state.counters["main_us_per_observation"] = seen > 0 ? double(w.observeNanos - nanos) / seen / 1000.0 : 0;
  state.counters["observations_per_get"] = seen / double(state.iterations());
}
BENCHMARK(SettingsGet)->Unit(benchmark::kMicrosecond);

void SettingsGetSocket(benchmark::State& state) {
  World& w = world();
  settings::IMESettingsService service(w.dir + "/user", QUORNELL_BENCH_RIME_DATA, kInstance,
                                       w.environment(&base::system_clock()));
  QuietLog log;
  const std::string path = w.dir + "/run/ime-settings.sock";
  settings::IMESettingsSocket socket(path, service, log, std::chrono::seconds(2));
  if (!socket.start()) return state.SkipWithError("the socket did not start");
  const std::string hello = base::write_canonical(
      Json{{"t", "hello"}, {"id", 1}, {"instanceId", kInstance}, {"caps", Json::array({"ime.settings"})}});
  const std::string get = base::write_canonical(message({{"t", "ime.settings.get"}}, 2));
  for (auto _ : state) {
    const base::Context ctx = base::Context::detached(std::chrono::seconds(10));
    auto fd = base::unix_connect(path, ctx);
    if (!fd) return state.SkipWithError("no connection");
    base::LineReader reader(fd->get(), 1 << 20);
    if (!base::write_line(fd->get(), hello, ctx) || !reader.read_line(ctx) || !base::write_line(fd->get(), get, ctx))
      return state.SkipWithError("the hello failed");
    auto answer = reader.read_line(ctx);
    if (!answer) return state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
  }
  socket.stop();
}
BENCHMARK(SettingsGetSocket)->Unit(benchmark::kMicrosecond);

void WaitWithoutSafeMoment(benchmark::State& state) {
  World& w = world();
  const auto caps = allCaps();
  uint64_t files = 0, folders = 0, ticks = 0, observations = 0;
  int64_t next = 2;
  for (auto _ : state) {
    state.PauseTiming();
    base::FakeClock clock;
    auto service = std::make_unique<settings::IMESettingsService>(w.dir + "/user", QUORNELL_BENCH_RIME_DATA,
                                                                  kInstance, w.environment(&clock));
    w.safe = false;
    Json font = service->request(message({{"t", "ime.settings.get"}}, next++), caps)["settings"]["fontPoint"];
    Json accepted = service->request(message({{"t", "ime.settings.set"},
                                              {"requestId", settings::newUUIDText().value()},
                                              {"field", "fontPoint"},
                                              {"value", 17 + next % 2},
                                              {"expectedRevision", font["revision"]}},
                                             next++),
                                     caps);
    const Json query = message({{"t", "ime.settings.operation"}, {"operationId", accepted["operationId"]}}, next++);
    (void)service->request(query, caps);  // the first step has run
    state.ResumeTiming();
    const uint64_t seenBefore = w.observations;
    fileOpens = 0;
    folderOpens = 0;
    countOpens = true;
    for (int i = 0; i < 600; ++i) {
      clock.advance(std::chrono::milliseconds(settings::IMESettingsService::retryMillis));
      (void)service->request(query, caps);  // the retry that fell due has run
    }
    countOpens = false;
    files += fileOpens;
    folders += folderOpens;
    ticks += 600;
    observations += w.observations - seenBefore;
    state.PauseTiming();
    if (service->request(query, caps)["operation"]["error"] != "wait_timeout") state.SkipWithError("no wait_timeout");
    service.reset();
    w.safe = true;
    state.ResumeTiming();
  }
  state.counters["file_reads_per_tick"] = double(files) / double(ticks);
  state.counters["folder_opens_per_tick"] = double(folders) / double(ticks);
  state.counters["observations_per_tick"] = double(observations) / double(ticks);
}
BENCHMARK(WaitWithoutSafeMoment)->Unit(benchmark::kMillisecond);

}  // namespace
