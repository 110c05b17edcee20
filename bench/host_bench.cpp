// The host socket against a plain Unix-socket echo of the same lines.
// Run by hand: <build>/bench/host_bench
//
// "echo" is one thread that reads a line and writes it back. "host" is the real host server on host.sock
// in a private run folder, with the status of a host that supervises nothing yet (as the host driver
// answers it): each line is read strictly, gated by the granted capabilities and answered in the
// protocol's envelope.
//
// Status/<path>: one "host.status" line and its answer, one at a time. Real time, since the work happens
// on another thread. After the runs the host/echo ratio is printed.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "host/hostsocket/host_socket.h"
#include "host/snapshot/snapshot.h"
#include "shared/base/context.h"
#include "shared/base/linesock.h"

namespace quornell::hostsocket {
namespace {

constexpr size_t kMaxLine = 65536;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/host_bench.XXXXXX";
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

// The status object of a host that supervises nothing yet, built once and copied for each answer as the
// host driver does.
base::Json idle_status() {
  static const base::Json status = snapshot::statusJson(snapshot::Snapshot{});
  return status;
}

class HostPeer final : public Peer {
 public:
  HostPeer() {
    ::mkdir((dir_.path() + "/run").c_str(), 0700);
    Handlers h;
    h.status = idle_status;
    socket_ = std::make_unique<HostSocket>(dir_.path() + "/run", std::move(h));
    socket_->start();
    if (!socket_->isListening()) std::fprintf(stderr, "host socket not listening\n");
  }
  ~HostPeer() override { socket_.reset(); }
  std::string path() const override { return socket_->path(); }
  bool needs_hello() const override { return true; }

 private:
  TempDir dir_;
  std::unique_ptr<HostSocket> socket_;
};

class Client {
 public:
  bool connect(benchmark::State& state, const Peer& peer) {
    auto fd = base::unix_connect(peer.path(), ctx_);
    if (!fd) return fail(state, "connect: " + fd.error().message());
    fd_ = std::move(*fd);
    reader_.emplace(fd_.get(), kMaxLine);
    if (!peer.needs_hello()) return true;
    if (!send(R"({"t":"hello","id":1,"caps":["host.status"]})")) return fail(state, "hello not sent");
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

const std::string kStatus = R"({"t":"host.status","id":2})";

void Status(benchmark::State& state, bool host) {
  std::unique_ptr<Peer> peer;
  if (host) {
    peer = std::make_unique<HostPeer>();
  } else {
    peer = std::make_unique<EchoPeer>();
  }
  Client client;
  if (!client.connect(state, *peer)) return;
  for (auto _ : state) {
    if (!client.send(kStatus)) return (void)Client::fail(state, "send failed");
    auto got = client.receive();
    if (!got) return (void)Client::fail(state, "no answer");
    if (got->find("\"ok\":false") != std::string::npos) return (void)Client::fail(state, *got);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Status, echo, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Status, host, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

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

}  // namespace
}  // namespace quornell::hostsocket

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quornell::hostsocket::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto echo = reporter.real_time.find("Status/echo/real_time");
  auto host = reporter.real_time.find("Status/host/real_time");
  if (echo != reporter.real_time.end() && host != reporter.real_time.end() && echo->second > 0) {
    std::printf("Status host/echo: %.2fx the time per round trip\n", host->second / echo->second);
  }
  benchmark::Shutdown();
  return 0;
}
