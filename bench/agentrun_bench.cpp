// The agent command launcher's cost per command (run folder, environment, process group, pipes, group
// kill and reaping, clean-up and purge) against a bare spawn and wait of the same program.
#include <benchmark/benchmark.h>

#include "assistant/internal/agentrun/launcher.h"
#include "shared/base/process.h"
#include "shared/testsupport/temp_dir.h"

namespace {

using namespace quornell;

constexpr const char* kProgram = "/bin/true";

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) {
    auto child = base::Child::spawn({.path = kProgram, .in = base::Stdio::kNull, .out = base::Stdio::kPipe});
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize((*child)->wait());
  }
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond);

void BM_LauncherCommand(benchmark::State& state) {
  testsupport::TempDir dir("agentrun-bench-");
  auto layout = agentrun::makeLayout(dir.file("state"));
  if (!layout) {
    state.SkipWithError(layout.error().message().c_str());
    return;
  }
  base::become_child_subreaper();
  agentrun::command cmd;
  cmd.executable = kProgram;
  cmd.args = {"--version"};
  for (auto _ : state) {
    auto out = agentrun::runCommand(base::Context::background(), *layout, cmd);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_LauncherCommand)->Unit(benchmark::kMicrosecond);

}  // namespace
