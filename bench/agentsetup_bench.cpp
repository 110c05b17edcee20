// Rewriting a large agent configuration file: the strict JSON read, the entry rules and the sorted,
// indented write of a file near the 2 MiB limit, alone and with the whole locked, backed-up commit.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "shared/testsupport/temp_dir.h"

namespace {

using quornell::agentsetup::Server;

// About 1.9 MiB of JSON in the layout the writer produces: many projects with histories of numbers and
// strings, the kind of file a coding agent keeps in its user-level configuration.
std::string large_config() {
  std::string out = "{\n  \"projects\": {\n";
  for (int p = 0; out.size() < 1900 * 1024; ++p) {
    if (p) out += ",\n";
    out += "    \"/home/u/src/project-" + std::to_string(p) + "\": {\n      \"history\": [\n";
    for (int h = 0; h < 20; ++h) {
      out += "        {\n          \"at\": 1.7e12,\n          \"display\": \"fix the build of module " +
             std::to_string(h) + " \\u003cnow\\u003e\"\n        }";
      out += h < 19 ? ",\n" : "\n";
    }
    out += "      ],\n      \"lastCost\": 0.125\n    }";
  }
  return out + "\n  }\n}\n";
}

const Server kServer{"/data/bin/0123/quornell-mcp", {"--root", "/data"}};

void BM_TransformJson2MiB(benchmark::State& state) {
  const std::string content = large_config();
  for (auto _ : state) {
    auto r = quornell::agentsetup::transformConfig(content, true, "json", kServer, false);
    if (!r || !*r) state.SkipWithError("transform failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_TransformJson2MiB)->Unit(benchmark::kMillisecond);

// Register and remove in turn: read, transform, lock, stage, back up, check twice, rename, flush.
void BM_ChangeJson2MiB(benchmark::State& state) {
  quornell::testsupport::TempDir dir("agentsetup-bench-");
  const std::string path = dir.file(".claude.json");
  const std::string content = large_config();
  std::ofstream(path) << content;
  quornell::agentsetup::Target target{"claude", "Claude", path, "json", ""};
  bool remove = false;
  for (auto _ : state) {
    auto r = quornell::agentsetup::Change(target, kServer, remove);
    if (!r || !r->changed) state.SkipWithError(r ? "nothing changed" : r.error().message().c_str());
    remove = !remove;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_ChangeJson2MiB)->Unit(benchmark::kMillisecond);

}  // namespace
