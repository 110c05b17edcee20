// The input-method link through the socket server, against a plain Unix-socket echo of the same lines.
// Run by hand: <build>/bench/links_bench
//
// Both paths answer every line with one line of the same bytes. "echo" is one thread that reads a line and
// writes it back. "server" is the real server on ime.sock: the reader task decodes and filters the line
// and routes it under the event lock to a controller double, which answers through SendIME; the answer is
// encoded and written by the reader task itself when nothing waits, held while the reader has further
// lines in hand and then written with their answers in one call, and left to the connection's writer
// task when the socket is full.
//
// RoundTrip/<path>: one message out and its answer back, one at a time; the time column is the round trip.
// Pipelined/<path>: up to kWindow messages in flight (below the server's 64-line send queue);
// items_per_second is messages per second. Real time throughout, since the work happens on other threads.
// After the runs the server/echo ratios are printed.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "assistant/internal/core/controller.h"
#include "assistant/internal/proto/msg.h"
#include "assistant/internal/server/server.h"
#include "shared/base/context.h"
#include "shared/base/linesock.h"

namespace quornell::server {
namespace {

constexpr size_t kWindow = 16;

// A fresh private folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/links_bench.XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The controller double: answers every routed client message with the message itself; the rest is inert.
class AnsweringCore final : public core::Controller {
 public:
  explicit AnsweringCore(std::function<void(const proto::Msg&)> answer) : answer_(std::move(answer)) {}

  void SetDisplayConfig(int, int) override {}
  void OnDraftChanged(std::string_view) override {}
  void CoverageChanged() override {}
  std::string ActiveForegroundConversation() override { return ""; }
  core::ObservedTitle LastObservedTitle() override { return {}; }
  core::Connections ConnectionSnapshot() override { return {}; }
  void SetAssistantAccess(bool) override {}
  void SetScreenCaps(bool, bool, bool) override {}
  void SetScreenResults(bool) override {}
  void SetIMEPick(bool) override {}
  void SetIMEGenerate(bool) override {}
  void SetPresentation(bool) override {}
  void SetIMEWriteStream(bool) override {}
  void SetOnline(bool, bool, std::string_view) override {}
  void ScreenStatus(std::string_view) override {}
  void SetHintAnchor(const std::optional<proto::Anchor>&) override {}
  void SetInputEmpty(std::optional<bool>) override {}
  void OnIMEContext(std::string_view, uint64_t) override {}
  void OnIMETab(const proto::Msg& m) override { answer_(m); }
  void OnPage(const proto::Msg& m) override { answer_(m); }
  void OnIMEReopen(const proto::Msg& m) override { answer_(m); }
  void OnIMEDismiss(const proto::Msg& m) override { answer_(m); }
  void OnDismissDraft(const proto::Msg& m) override { answer_(m); }
  void OnIMEGenerate(const proto::Msg& m) override { answer_(m); }
  void OnIMEInserted(const proto::Msg& m) override { answer_(m); }
  void OnPresentation(const proto::Msg& m) override { answer_(m); }
  void OnScreenTitle(const proto::Msg& m) override { answer_(m); }
  void OnScreenTitleFailed(const proto::Msg& m) override { answer_(m); }
  void DispatchIMEWriteMessage(const proto::Msg& m) override { answer_(m); }

 private:
  std::function<void(const proto::Msg&)> answer_;
};

// Something listening at path() that answers each line with one line.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual const std::string& path() const = 0;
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
  const std::string& path() const override { return path_; }
  bool needs_hello() const override { return false; }

 private:
  void serve(base::UnixListener& listener) {
    auto conn = listener.accept(ctx_);
    if (!conn) return;
    base::LineReader reader(conn->get(), kMaxLineBytes);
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

class ServerPeer final : public Peer {
 public:
  ServerPeer() : path_(dir_.path() + "/run/ime.sock") {
    server_.SetCore(&core_);
    server_.SetAssistantAccess(true);
    if (server_.Listen(dir_.path() + "/run")) server_.Serve(ctx_);
  }
  ~ServerPeer() override { server_.Close(); }
  const std::string& path() const override { return path_; }
  bool needs_hello() const override { return true; }

 private:
  TempDir dir_;
  std::string path_;
  base::Context ctx_ = base::Context::background().child();
  Server server_{nullptr};
  AnsweringCore core_{[this](const proto::Msg& m) { server_.SendIME(m); }};
};

std::unique_ptr<Peer> make_peer(bool server) {
  if (server) return std::make_unique<ServerPeer>();
  return std::make_unique<EchoPeer>();
}

// The line both paths carry: a Tab press as the input method sends it.
std::string tab_line() {
  proto::Msg m;
  m.t = "ime.tab";
  m.id = 41;
  m.epoch = 7;
  m.ime_gen = 3;
  m.index = base::Json(2);
  m.caret = proto::Caret{true, true, true};
  return proto::encode(m).value();
}

// A connected client; after connect() fails the benchmark is skipped with the reason.
class Client {
 public:
  bool connect(benchmark::State& state, const Peer& peer) {
    auto fd = base::unix_connect(peer.path(), ctx_);
    if (!fd) return fail(state, "connect: " + fd.error().message());
    fd_ = std::move(*fd);
    reader_.emplace(fd_.get(), kMaxLineBytes);
    if (!peer.needs_hello()) return true;
    if (!send(R"({"t":"hello","caps":["ime.arm","ime.insert"]})")) return fail(state, "hello not sent");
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

 private:
  static bool fail(benchmark::State& state, const std::string& why) {
    state.SkipWithError(why.c_str());
    return false;
  }

  base::Context ctx_ = base::Context::background();
  base::UniqueFd fd_;
  std::optional<base::LineReader> reader_;
};

void RoundTrip(benchmark::State& state, bool server) {
  auto peer = make_peer(server);
  Client client;
  if (!client.connect(state, *peer)) return;
  const std::string line = tab_line();
  for (auto _ : state) {
    if (!client.send(line) || !client.receive()) {
      state.SkipWithError("the link ended");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Pipelined(benchmark::State& state, bool server) {
  auto peer = make_peer(server);
  Client client;
  if (!client.connect(state, *peer)) return;
  const std::string line = tab_line();
  size_t in_flight = 0;
  bool ok = true;
  for (auto _ : state) {
    if (in_flight == kWindow) {
      ok = ok && client.receive().has_value();
      --in_flight;
    }
    ok = ok && client.send(line);
    ++in_flight;
  }
  for (; ok && in_flight > 0; --in_flight) ok = client.receive().has_value();
  if (!ok) state.SkipWithError("the link ended");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(RoundTrip, echo, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RoundTrip, server, true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pipelined, echo, false)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Pipelined, server, true)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console report, keeping each run's real time and rate for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double real_time = 0;
    double per_second = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto rate = run.counters.find("items_per_second");
      results[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                       rate == run.counters.end() ? 0.0 : rate->second.value};
    }
  }
  std::map<std::string, Result> results;
};

void print_ratios(const RatioReporter& reporter) {
  auto find = [&](const std::string& name) -> const RatioReporter::Result* {
    auto it = reporter.results.find(name);
    return it == reporter.results.end() ? nullptr : &it->second;
  };
  for (const char* kind : {"RoundTrip", "Pipelined"}) {
    const auto* echo = find(std::string(kind) + "/echo/real_time");
    const auto* server = find(std::string(kind) + "/server/real_time");
    if (!echo || !server || echo->per_second == 0 || echo->real_time == 0) continue;
    std::printf("%-9s server/echo: %.2fx the time per message, %.2fx the messages per second\n", kind,
                server->real_time / echo->real_time, server->per_second / echo->per_second);
  }
}

}  // namespace
}  // namespace quornell::server

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quornell::server::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  quornell::server::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
