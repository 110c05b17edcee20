// Test support of this folder: a scripted line server on a Unix socket, served on a thread of its own.
//
//   ScriptedServer server(dir.file("admin.sock"), [](const Json& line) -> std::optional<std::string> {...});
//   ... run the client ...
//   EXPECT_EQ(server.lines().size(), 1u);   // what the client sent, in order
//
// Connections are served one after another. Every line received is recorded and handed to the script,
// which returns the answer line (without its newline) or none to stay silent; the connection ends when
// the client closes it. The socket file gets `mode` after binding.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/ui/replyassistant/records.h"
#include "shared/base/json.h"

namespace quornell::replyassistant::testing {

using base::Json;
using Script = std::function<std::optional<std::string>(const Json& line)>;

// A bound (not yet listening) Unix socket at `path` with the given mode; -1 on failure.
inline int bind_socket(const std::string& path, mode_t mode = 0600) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), mode) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

class ScriptedServer {
 public:
  ScriptedServer(std::string path, Script script, mode_t mode = 0600)
      : path_(std::move(path)), script_(std::move(script)) {
    listen_fd_ = bind_socket(path_, mode);
    if (listen_fd_ >= 0) ::listen(listen_fd_, 8);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    char c = 1;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& path() const { return path_; }

  std::vector<Json> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Blocks until `n` lines have arrived (at most 10 s of real time); true when they have.
  bool wait_lines(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
  }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // The types (`t`) of the lines received.
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const Json& l : lines()) out.push_back(l.value("t", std::string()));
    return out;
  }

 private:
  // Waits for `fd` or the stop pipe; false when stopping.
  bool wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (listen_fd_ >= 0 && wait(listen_fd_)) {
      int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      {
        std::lock_guard lock(mu_);
        ++connections_;
      }
      serve_connection(conn);
      ::close(conn);
    }
  }

  void serve_connection(int conn) {
    std::string buf;
    char chunk[65536];
    while (wait(conn)) {
      ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        Json line = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
        }
        cv_.notify_all();
        if (auto answer = script_(line)) {
          std::string out = *answer + "\n";
          for (size_t off = 0; off < out.size();) {
            ssize_t w = ::send(conn, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return;
            off += size_t(w);
          }
        }
      }
    }
  }

  std::string path_;
  Script script_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> lines_;
  int connections_ = 0;
  std::thread thread_;
};

// The answer to a hello or request line: `t` + ".result" (or "hello_ack"), `re` the line's id, then
// `fields`.
inline std::string answer_to(const Json& line, Json fields) {
  Json out = Json::object();
  const std::string t = line.value("t", std::string());
  out["t"] = t == "hello" ? std::string("hello_ack") : t + ".result";
  out["re"] = line.value("id", int64_t(0));
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  return base::write_canonical(out);
}

// A server of the envelope: the hello is granted `caps` under `instance`; every request gets `reply`
// (with "ok": true unless `reply` says otherwise).
inline Script envelope_script(std::vector<std::string> caps, std::string instance, Json reply) {
  return [=](const Json& line) -> std::optional<std::string> {
    if (line.value("t", std::string()) == "hello")
      return answer_to(line, Json{{"ok", true}, {"caps", caps}, {"instanceId", instance}});
    Json r = Json{{"ok", true}};
    for (auto it = reply.begin(); it != reply.end(); ++it) r[it.key()] = it.value();
    return answer_to(line, r);
  };
}

}  // namespace quornell::replyassistant::testing
