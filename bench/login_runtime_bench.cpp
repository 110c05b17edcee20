// Extracting the private Python runtime: a 100 MiB gzip-compressed tar (400 files of 256 KiB with a text-like
// byte mix, plus folders and a few links) unpacked by extractRuntime into a fresh folder, with every
// entry checked as in a real preparation. Reported: archive bytes per second and the time per extraction.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "dataplane/internal/mgmt/login_python.h"

namespace {

// Builds one gzip tar in memory and times its unpacking to disk. runtimeArchive assembles the
// archive on its first call, passing entries through addEntry to libarchive, whose output appendTo
// collects in a string. BM_ExtractRuntime then extracts that same string into a new folder each
// round and deletes the folder off the clock.
constexpr size_t kFiles = 400;
constexpr size_t kFileBytes = 256 * 1024;

// libarchive's write callback: out is the string given to archive_write_open, and returning n
// reports the whole block as consumed.
la_ssize_t appendTo(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// data is the content of a regular file or the target of a symbolic link; a folder ignores it. The
// size must be set before the header is written, because a tar header states it ahead of the
// content.
void addEntry(archive* a, const std::string& name, unsigned type, const std::string& data) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
  if (type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  if (type == AE_IFLNK) archive_entry_set_symlink(e, data.c_str());
  archive_write_header(a, e);
  if (type == AE_IFREG) archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
}

const std::string& runtimeArchive() {
  static const std::string archiveBytes = [] {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(a, &out, nullptr, appendTo, nullptr);
    std::string data(kFileBytes, ' ');
    uint32_t x = 12345;
    for (size_t f = 0; f < kFiles; ++f) {
      // A folder's entry precedes its 20 files: file 45 becomes pkg2/m45.py, after the pkg2 entry
      // written at f = 40.
      if (f % 20 == 0) addEntry(a, "python/lib/pkg" + std::to_string(f / 20), AE_IFDIR, "");
      for (auto& c : data) {
        x = x * 1664525u + 1013904223u;
        c = "abcdefghijklmnopqrstuvwxyz_().:= \n0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[(x >> 24) % 72];
      }
      addEntry(a, "python/lib/pkg" + std::to_string(f / 20) + "/m" + std::to_string(f) + ".py", AE_IFREG, data);
    }
    for (int l = 0; l < 10; ++l) addEntry(a, "python/bin/link" + std::to_string(l), AE_IFLNK, "../lib/pkg0");
    // Closing pushes the last compressed bytes through appendTo, so out is complete only from here
    // on.
    archive_write_close(a);
    archive_write_free(a);
    return out;
  }();
  return archiveBytes;
}

void BM_ExtractRuntime(benchmark::State& state) {
  const std::string& bytes = runtimeArchive();
  char tmpl[] = "/tmp/runtime-bench-XXXXXX";
  const std::string base = ::mkdtemp(tmpl);
  int round = 0;
  for (auto _ : state) {
    const std::string dest = base + "/r" + std::to_string(round++);
    std::filesystem::create_directory(dest);
    auto st = quornell::mgmt::extractRuntime(bytes, dest);
    if (!st) state.SkipWithError(st.error().message().c_str());
    // Deleting the extracted tree is not timed; creating the empty destination is.
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(base);
  // Counts compressed bytes, so the rate is lower than one based on the 400 × 256 KiB = 100 MiB of
  // content.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["archive_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
  state.counters["content_MiB"] = static_cast<double>(kFiles * kFileBytes) / (1 << 20);
}
BENCHMARK(BM_ExtractRuntime)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
