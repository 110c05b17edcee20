// The admin socket against a plain Unix-socket echo of the same lines.
// Run by hand: <build>/bench/admin_bench
//
// "echo" is one thread that reads a line and writes it back. "admin" is the real admin server on
// admin.sock over a configuration store and a history store in a private folder (no account required):
// each line is decoded, gated, routed and answered in the protocol's envelope.
//
// Status/<path>: one "admin.status" line and its answer, one at a time.
// ConfigSet256K/<path>: one "admin.config.set" line of 256 KiB (an empty patch padded with white space,
// which still commits a revision and saves config.json); the echo sends the whole line back.
// ConfigSetShort: the same empty patch in a short line, to separate the commit from the line size.
// HistoryList/admin: one "admin.history.list" of an empty history, for the strict history path.
// Real time throughout, since the work happens on other threads. After the runs the admin/echo ratios
// are printed.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "assistant/internal/admin/server.h"
#include "assistant/internal/config/store.h"
#include "assistant/internal/history/store.h"
#include "shared/base/context.h"
#include "shared/base/linesock.h"

namespace quornell::admin {
namespace {

constexpr size_t kMaxLine = 262143;      // the admin server's bound without the line feed
constexpr size_t kLongLine = 256 * 1024 - 1;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/admin_bench.XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string path() const = 0;
  virtual bool needs_hello() const = 0;
};

class EchoPeer final : public Peer {
 public:
  EchoPeer() : path_(dir_.path() + "/echo.sock") {
    auto listener = base::UnixListener::listen(path_);
    if (!listener) return;
    thread_ = std::thread([this, l = std::make_shared<base::UnixListener>(std::move(*listener))] { serve(*l); });
  }
  ~EchoPeer() override {
    ctx_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  std::string path() const override { return path_; }
  bool needs_hello() const override { return false; }

 private:
  void serve(base::UnixListener& listener) {
    auto conn = listener.accept(ctx_);
    if (!conn) return;
    base::LineReader reader(conn->get(), kMaxLine);
    for (;;) {
      auto line = reader.read_line(ctx_);
      if (!line || !base::write_line(conn->get(), *line, ctx_)) return;
    }
  }

  TempDir dir_;
  std::string path_;
  base::Context ctx_ = base::Context::background().child();
  std::thread thread_;
};

class AdminPeer final : public Peer {
 public:
  AdminPeer() {
    store_ = std::move(config::Store::Open(dir_.path() + "/config.json").store);
    (void)store_->Update([](config::Config&) { return base::ok(); });
    history_ = std::move(history::Store::open(dir_.path() + "/generation-history", {}).store);
    ServerDeps d;
    d.RequireAccount = false;
    d.Cfg = store_.get();
    d.History = history_.get();
    server_ = NewServer(std::move(d));
    std::filesystem::create_directories(dir_.path() + "/run");
    std::filesystem::permissions(dir_.path() + "/run", std::filesystem::perms::owner_all);
    if (auto st = server_->Listen(dir_.path() + "/run"); !st) std::fprintf(stderr, "%s\n", st.error().message().c_str());
  }
  ~AdminPeer() override {
    server_.reset();
    history_.reset();
  }
  std::string path() const override { return dir_.path() + "/run/admin.sock"; }
  bool needs_hello() const override { return true; }
  std::string instance() { return server_->Instance(); }

 private:
  TempDir dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<history::Store> history_;
  std::unique_ptr<Server> server_;
};

class Client {
 public:
  bool connect(benchmark::State& state, const Peer& peer) {
    auto fd = base::unix_connect(peer.path(), ctx_);
    if (!fd) return fail(state, "connect: " + fd.error().message());
    fd_ = std::move(*fd);
    reader_.emplace(fd_.get(), kMaxLine + 1024 * 1024);
    if (!peer.needs_hello()) return true;
    if (!send(R"({"t":"hello","id":1,"caps":["admin.history"]})")) return fail(state, "hello not sent");
    auto ack = receive();
    if (!ack || ack->find("hello_ack") == std::string::npos) return fail(state, "no hello_ack");
    return true;
  }
  bool send(const std::string& line) { return base::write_line(fd_.get(), line, ctx_).has_value(); }
  std::optional<std::string> receive() {
    auto line = reader_->read_line(ctx_);
    if (!line) return std::nullopt;
    return std::move(*line);
  }
  static bool fail(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
    return false;
  }

 private:
  base::Context ctx_ = base::Context::background();
  base::UniqueFd fd_;
  std::optional<base::LineReader> reader_;
};

std::string padded(std::string head, size_t size) {
  head.append(size - head.size() - 1, ' ');
  head.push_back('}');
  return head;
}

void RoundTrip(benchmark::State& state, Peer& peer, const std::string& line) {
  Client client;
  if (!client.connect(state, peer)) return;
  for (auto _ : state) {
    if (!client.send(line)) return (void)Client::fail(state, "send failed");
    auto got = client.receive();
    if (!got) return (void)Client::fail(state, "no answer");
    if (got->find("\"ok\":false") != std::string::npos) return (void)Client::fail(state, *got);
  }
  state.SetItemsProcessed(state.iterations());
}

std::unique_ptr<Peer> make_peer(bool admin) {
  if (admin) return std::make_unique<AdminPeer>();
  return std::make_unique<EchoPeer>();
}

const std::string kStatus = R"({"t":"admin.status","id":2})";

void Status(benchmark::State& state, bool admin) {
  auto peer = make_peer(admin);
  RoundTrip(state, *peer, kStatus);
}

void ConfigSet256K(benchmark::State& state, bool admin) {
  auto peer = make_peer(admin);
  RoundTrip(state, *peer, padded(R"({"t":"admin.config.set","id":3,"config":{})", kLongLine));
}

// The same empty patch in a short line: what the commit and save cost without the 256 KiB read.
void ConfigSetShort(benchmark::State& state) {
  AdminPeer peer;
  RoundTrip(state, peer, R"({"t":"admin.config.set","id":3,"config":{}})");
}

void HistoryList(benchmark::State& state) {
  AdminPeer peer;
  RoundTrip(state, peer, R"({"t":"admin.history.list","id":4,"instanceId":")" + peer.instance() + "\"}");
}

BENCHMARK_CAPTURE(Status, echo, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Status, admin, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ConfigSet256K, echo, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ConfigSet256K, admin, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ConfigSetShort)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(HistoryList)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console report, keeping each run's real time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      real_time[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> real_time;
};

void print_ratios(const RatioReporter& reporter) {
  for (const char* kind : {"Status", "ConfigSet256K"}) {
    auto echo = reporter.real_time.find(std::string(kind) + "/echo/real_time");
    auto admin = reporter.real_time.find(std::string(kind) + "/admin/real_time");
    if (echo == reporter.real_time.end() || admin == reporter.real_time.end() || echo->second == 0) continue;
    std::printf("%-13s admin/echo: %.2fx the time per round trip\n", kind, admin->second / echo->second);
  }
}

}  // namespace
}  // namespace quornell::admin

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quornell::admin::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  quornell::admin::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
