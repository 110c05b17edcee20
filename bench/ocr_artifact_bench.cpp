// Verifying a 50 MB text-recognition artifact: its streamed SHA-256 in 1 MiB reads (what Load does for
// every artifact), against the one-shot digest of the same bytes already in memory.
// Reported: bytes per second of each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dataplane/internal/contracts/stream.h"
#include "shared/base/digest.h"

namespace {

constexpr size_t kArtifactBytes = 50'000'000;

struct ArtifactFile {
  ArtifactFile() {
    char tmpl[] = "/tmp/ocr-bench-XXXXXX";
    fd = ::mkstemp(tmpl);
    path = tmpl;
    data.resize(kArtifactBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  }
  ~ArtifactFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
  std::string data;
};

ArtifactFile& artifact() {
  static ArtifactFile f;
  return f;
}

void BM_StreamedArtifactHash(benchmark::State& state) {
  auto& f = artifact();
  for (auto _ : state) {
    ::lseek(f.fd, 0, SEEK_SET);
    auto h = quornell::contracts::HashFd(f.fd, 536870912);
    if (!h) state.SkipWithError(h.error().message().c_str());
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArtifactBytes));
}
BENCHMARK(BM_StreamedArtifactHash)->Unit(benchmark::kMillisecond);

void BM_InMemoryHash(benchmark::State& state) {
  auto& f = artifact();
  for (auto _ : state) benchmark::DoNotOptimize(quornell::base::sha256(f.data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArtifactBytes));
}
BENCHMARK(BM_InMemoryHash)->Unit(benchmark::kMillisecond);

}  // namespace
