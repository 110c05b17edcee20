// Test support: a tiny HTTP/1.1 server on a loopback port, for the HTTP client's tests. Header-only.
//
// One thread serves one connection at a time: it reads the request's head and its Content-Length body,
// records them, and hands the connection to the test's handler, which writes whatever answer the case
// needs (in pieces, cut short, or held open). The connection closes when the handler returns. hold()
// keeps a connection open until the client lets go of it or the server stops.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quornell::base::testing {

struct SeenRequest {
  std::string head;  // request line and headers, as sent
  std::string path;
  std::string body;
};

class LoopbackHttp {
 public:
  class Conn {
   public:
    Conn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
    const SeenRequest& request() const { return request_; }
    void write(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client went away
        bytes.remove_prefix(size_t(n));
      }
    }
    // Waits until the client closes the connection or the server stops.
    void hold() {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      char buf[512];
      while (::poll(p, 2, -1) > 0 && !(p[1].revents & POLLIN)) {
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return;
      }
    }

   private:
    friend class LoopbackHttp;
    int fd_, stop_fd_;
    SeenRequest request_;
  };
  using Handler = std::function<void(Conn&)>;

  explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Conn conn(fd, stop_[0]);
      if (read_request(fd, conn.request_)) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back(conn.request_);
        }
        handler_(conn);
      }
      ::close(fd);
    }
  }

  static bool read_request(int fd, SeenRequest& out) {
    std::string got;
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      if (!recv_some(fd, got)) return false;
    }
    out.head = got.substr(0, end + 2);
    size_t sp1 = out.head.find(' '), sp2 = out.head.find(' ', sp1 + 1);
    out.path = out.head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t want = 0;
    if (auto at = lower(out.head).find("\r\ncontent-length:"); at != std::string::npos)
      want = std::strtoul(out.head.c_str() + at + 17, nullptr, 10);
    out.body = got.substr(end + 4);
    while (out.body.size() < want) {
      if (!recv_some(fd, out.body)) return false;
    }
    return true;
  }
  static bool recv_some(int fd, std::string& into) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
    return true;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return s;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace quornell::base::testing
