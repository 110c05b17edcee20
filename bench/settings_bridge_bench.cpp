// The settings page bridge: one call's round trip on a kept-alive connection, and calls per second with
// several connections at once (as the page issues them).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "dataplane/ui/bridge.h"

namespace {

using namespace quornell;

// Times HTTP calls to a bridge running in the same process, over loopback TCP. The shared Server
// registers an Echo method that returns its arguments, so the handler itself adds little to the
// cost. A Client connects once, prepares its request once, and then each call sends it and reads
// exactly one answer before the next may start.
const ui::Asset kBenchAssets[] = {{"index.html", "<p></p>"}};

struct Server {
  Server() : bridge(registry, events, ui::AssetTable{kBenchAssets, 1}) {
    registry.add("S", "Echo", std::chrono::seconds(8), [](const base::Context&, const base::Json& args) {
      return base::Result<base::Json>(args);
    });
    if (!bridge.start()) std::abort();
  }
  // registry and events stay declared ahead of bridge: members are built in declaration order, and
  // bridge is constructed from both.
  ui::ServiceRegistry registry;
  ui::EventHub events;
  ui::Bridge bridge;
};

Server& server() {
  // Initialisation of a local static is thread-safe, so concurrent benchmark threads share one
  // server. It is never deleted, so no shutdown runs at exit.
  static Server* s = new Server();
  return *s;
}

class Client {
 public:
  explicit Client(Server& s) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(s.bridge.port()));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string body = R"({"service":"S","method":"Echo","args":["overview",1,true]})";
    request_ = "POST /api/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.bridge.port()) +
               "\r\nX-Quornell-Token: " + s.bridge.token() + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  ~Client() { ::close(fd_); }

  // One call and its whole answer.
  void call() {
    // A partial send counts as failure; MSG_NOSIGNAL turns a closed peer into an error return
    // instead of SIGPIPE.
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
      std::abort();
    }
    size_t need = std::string::npos;
    for (;;) {
      size_t head = buffer_.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        size_t at = buffer_.find("Content-Length: ");
        // Total answer length: with the blank line found at 120 and a Content-Length of 30, need
        // is 120 + 4 + 30 = 154. The 16 skips the header name, colon and space, which must be
        // spelled exactly so.
        need = head + 4 + std::stoul(buffer_.substr(at + 16));
      }
      if (need != std::string::npos && buffer_.size() >= need) {
        // Bytes beyond this answer stay buffered for the next call.
        buffer_.erase(0, need);
        return;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string request_, buffer_;
};

void BM_BridgeCallRoundTrip(benchmark::State& state) {
  Client client(server());
  for (auto _ : state) client.call();
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because the client thread mostly sleeps in recv, which CPU time would not
// show.
BENCHMARK(BM_BridgeCallRoundTrip)->UseRealTime();

// Runs once in each benchmark thread, so every thread has its own connection.
void BM_BridgeCallsConcurrent(benchmark::State& state) {
  Client client(server());
  for (auto _ : state) client.call();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeCallsConcurrent)->Threads(4)->Threads(10)->UseRealTime();

}  // namespace
