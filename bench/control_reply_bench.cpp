// Reading a 4 MiB control reply (the largest the settings app accepts): decoding the line into a
// ControlResponse with every nested record checked and rewritten, for a reply of many small records (an
// attachment page) and for one long text; and the whole exchange over a Unix socket, connect to decoded
// reply. Reported: bytes per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "dataplane/internal/mgmt/control.h"
#include "shared/base/json.h"
#include "shared/base/linesock.h"

namespace {

constexpr size_t kReplyBytes = 4194304;  // newline included

// {"ok":true,"attachments":{"total":N,"offset":0,"items":[...]}} just under 4 MiB.
std::string ManyRecords() {
  std::string items;
  size_t n = 0;
  const std::string item =
      R"({"fileName":"report-2024-final-version.pdf","conversation":"项目讨论群","sender":"张三","sentAt":"2024-05-01T10:20:30+08:00",)"
      R"("size":1048576,"assetKind":"file","kind":"document","recommendation":"download","locatorState":"local","extractionState":"indexed","extra":[1,2,3]})";
  while (items.size() + item.size() + 128 < kReplyBytes) {
    if (!items.empty()) items += ',';
    items += item;
    n++;
  }
  return R"({"ok":true,"attachments":{"total":)" + std::to_string(n) + R"(,"offset":0,"items":[)" + items + "]}}";
}

std::string OneText() {
  std::string head = R"({"ok":true,"error":")";
  return head + std::string(kReplyBytes - head.size() - 3, 'x') + "\"}";
}

void BM_DecodeManyRecords(benchmark::State& state) {
  const std::string line = ManyRecords();
  for (auto _ : state) {
    auto r = quornell::mgmt::DecodeControlResponse(line);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size() + 1));
}
BENCHMARK(BM_DecodeManyRecords)->Unit(benchmark::kMillisecond);

// The strict reader alone, for the share of the record rewriting in the figure above.
void BM_ParseManyRecords(benchmark::State& state) {
  const std::string line = ManyRecords();
  for (auto _ : state) {
    auto r = quornell::base::parse_strict(line);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size() + 1));
}
BENCHMARK(BM_ParseManyRecords)->Unit(benchmark::kMillisecond);

void BM_DecodeOneText(benchmark::State& state) {
  const std::string line = OneText();
  for (auto _ : state) {
    auto r = quornell::mgmt::DecodeControlResponse(line);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(line.size() + 1));
}
BENCHMARK(BM_DecodeOneText)->Unit(benchmark::kMillisecond);

// A control.sock in a private folder answering every request with the same reply.
struct ReplyServer {
  ReplyServer(std::string reply) : reply_(std::move(reply)) {
    char tmpl[] = "/tmp/ctl-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    listener.emplace(quornell::base::UnixListener::listen(dir + "/control.sock").value());
    thread = std::thread([this] {
      while (true) {
        auto conn = listener->accept(ctx);
        if (!conn) return;
        quornell::base::LineReader reader(conn->get());
        if (!reader.read_line(ctx)) continue;
        (void)quornell::base::write_line(conn->get(), reply_, ctx);
      }
    });
  }
  ~ReplyServer() {
    ctx.cancel();
    thread.join();
    listener.reset();
    ::rmdir(dir.c_str());
  }
  std::string reply_;
  std::string dir;
  quornell::base::Context ctx = quornell::base::Context::background().child();
  std::optional<quornell::base::UnixListener> listener;
  std::thread thread;
};

void BM_ExchangeManyRecords(benchmark::State& state) {
  ReplyServer server(ManyRecords());
  for (auto _ : state) {
    auto r = quornell::mgmt::SendControl(quornell::base::Context::background(), server.dir,
                                         {.command = "list_attachments"});
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(server.reply_.size() + 1));
}
BENCHMARK(BM_ExchangeManyRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
