// Test doubles of the socket server's tests: a recording controller, a recording log and a plain client.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/internal/core/controller.h"
#include "assistant/internal/proto/msg.h"
#include "assistant/internal/server/server.h"
#include "assistant/internal/servicelog/log.h"
#include "shared/base/context.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::server::testing {

// Upper bound for waiting on something that is expected to happen; reaching it fails the test.
inline constexpr auto kPatience = std::chrono::seconds(20);

// A list of text entries that tests wait on.
class Recorder {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t count(const std::string& entry) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry));
  }
  // Waits until `entry` has been recorded `n` times; false after kPatience.
  bool wait_for(const std::string& entry, size_t n = 1) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return static_cast<size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= n;
    });
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// A message of type `t`, with `set` filling in fields.
inline proto::Msg msg(std::string t, const std::function<void(proto::Msg&)>& set = nullptr) {
  proto::Msg m;
  m.t = std::move(t);
  if (set) set(m);
  return m;
}

inline std::string b(bool v) { return v ? "1" : "0"; }

// Records every call as "Name(args)"; message handlers as "Name(<type>)".
class RecordingCore : public core::Controller, public Recorder {
 public:
  void SetDisplayConfig(int, int) override { add("SetDisplayConfig"); }
  void OnDraftChanged(std::string_view) override { add("OnDraftChanged"); }
  void CoverageChanged() override { add("CoverageChanged"); }
  std::string ActiveForegroundConversation() override { return ""; }
  core::ObservedTitle LastObservedTitle() override { return {}; }
  core::Connections ConnectionSnapshot() override { return {}; }

  void SetAssistantAccess(bool allowed) override { add("SetAssistantAccess(" + b(allowed) + ")"); }
  void SetScreenCaps(bool a, bool d, bool p) override { add("SetScreenCaps(" + b(a) + b(d) + b(p) + ")"); }
  void SetScreenResults(bool r) override { add("SetScreenResults(" + b(r) + ")"); }
  void SetIMEPick(bool g) override { add("SetIMEPick(" + b(g) + ")"); }
  void SetIMEGenerate(bool g) override { add("SetIMEGenerate(" + b(g) + ")"); }
  void SetPresentation(bool g) override { add("SetPresentation(" + b(g) + ")"); }
  void SetIMEWriteStream(bool g) override { add("SetIMEWriteStream(" + b(g) + ")"); }
  void SetOnline(bool ime, bool screen, std::string_view permission) override {
    add("SetOnline(" + b(ime) + "," + b(screen) + "," + std::string(permission) + ")");
  }

  void ScreenStatus(std::string_view permission) override { add("ScreenStatus(" + std::string(permission) + ")"); }
  void SetHintAnchor(const std::optional<proto::Anchor>& a) override {
    add(std::string("SetHintAnchor(") + (!a ? "none" : a->valid() ? "valid" : "invalid") + ")");
  }
  void SetInputEmpty(std::optional<bool> e) override {
    add(std::string("SetInputEmpty(") + (!e ? "none" : *e ? "true" : "false") + ")");
  }
  void OnIMEContext(std::string_view reason, uint64_t gen) override {
    add("OnIMEContext(" + std::string(reason) + "," + std::to_string(gen) + ")");
  }
  void OnIMETab(const proto::Msg& m) override { msg("OnIMETab", m); }
  void OnPage(const proto::Msg& m) override { msg("OnPage", m); }
  void OnIMEReopen(const proto::Msg& m) override { msg("OnIMEReopen", m); }
  void OnIMEDismiss(const proto::Msg& m) override { msg("OnIMEDismiss", m); }
  void OnDismissDraft(const proto::Msg& m) override { msg("OnDismissDraft", m); }
  void OnIMEGenerate(const proto::Msg& m) override { msg("OnIMEGenerate", m); }
  void OnIMEInserted(const proto::Msg& m) override { msg("OnIMEInserted", m); }
  void OnPresentation(const proto::Msg& m) override { msg("OnPresentation", m); }
  void OnScreenTitle(const proto::Msg& m) override { msg("OnScreenTitle", m); }
  void OnScreenTitleFailed(const proto::Msg& m) override { msg("OnScreenTitleFailed", m); }
  void DispatchIMEWriteMessage(const proto::Msg& m) override { msg("DispatchIMEWriteMessage", m); }

  // Called from the handlers, after recording; tests use it to answer through the server.
  std::function<void(const proto::Msg&)> on_message;

 private:
  void msg(const char* name, const proto::Msg& m) {
    add(std::string(name) + "(" + m.t + ")");
    if (on_message) on_message(m);
  }
};

// Records log lines as "event key=value ...".
class RecordingLog : public Recorder {
 public:
  servicelog::LogFn fn() {
    return [this](std::string_view event, std::initializer_list<servicelog::Value> kv) {
      std::string line(event);
      size_t i = 0;
      for (const auto& v : kv) line += (i++ % 2 == 0 ? " " : "=") + v.render();
      add(line);
    };
  }
};

// A plain Unix-socket client of one link.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }

  // Sends raw bytes (a closed server gives an error, never SIGPIPE).
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send(std::string_view line) { send_raw(std::string(line) + "\n"); }

  // The next line; nullopt at end of input (or after kPatience, which fails the test).
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // The next line decoded; a message with type "<eof>" at end of input.
  proto::Msg read_msg() {
    auto line = read_line();
    if (!line) return msg("<eof>");
    auto m = proto::decode(*line);
    EXPECT_TRUE(m.has_value()) << *line;
    return m.value_or(msg("<bad>"));
  }
  // True when the server ends the connection (lines still arriving are skipped).
  bool wait_closed() {
    while (read_line()) {
    }
    return eof_;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    if (ready <= 0) {
      ADD_FAILURE() << "no data from the server in time";
      return false;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

inline std::string caps_text(const std::vector<std::string>& caps) {
  std::string out;
  for (const auto& c : caps) out += (out.empty() ? "" : " ") + c;
  return out;
}

// A server over a fresh run folder with a recording controller and log.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok()) << tmp_.error();
    dir_ = tmp_.path();
    run_ = dir_ + "/app/run";
    server_.SetCore(&core_);
  }
  void TearDown() override { server_.Close(); }

  void start(bool access = true) {
    server_.SetAssistantAccess(access);
    auto st = server_.Listen(run_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    server_.Serve(ctx_);
  }
  std::string path(const char* name) const { return run_ + "/" + name; }

  // Connects and says hello; returns the peer after its hello_ack arrived.
  std::unique_ptr<Peer> hello(const char* sock, const std::vector<std::string>& caps,
                              const std::string& permission = "") {
    auto peer = std::make_unique<Peer>(path(sock));
    EXPECT_TRUE(peer->connected());
    peer->send(proto::encode(msg("hello", [&](proto::Msg& m) {
                 m.caps = caps;
                 m.build = "test";
                 m.permission = permission;
               })).value());
    last_ack_ = peer->read_msg();
    EXPECT_EQ(last_ack_.t, "hello_ack");
    return peer;
  }
  std::unique_ptr<Peer> ime(const std::vector<std::string>& caps) { return hello("ime.sock", caps); }
  std::unique_ptr<Peer> screen(const std::vector<std::string>& caps, const std::string& permission = "granted") {
    return hello("screen.sock", caps, permission);
  }

  // Sends a line that cannot be read and waits for its "drop_message": everything the peer sent before
  // it has then been handled.
  void barrier(Peer& peer, const char* kind) {
    const std::string entry = std::string("drop_message kind=") + kind;
    size_t before = log_.count(entry);
    peer.send("not json");
    ASSERT_TRUE(log_.wait_for(entry, before + 1));
  }

  testsupport::TempDir tmp_{"server_test."};  // removed after everything below is gone
  std::string dir_, run_;
  RecordingCore core_;
  RecordingLog log_;
  base::Context ctx_ = base::Context::background().child();
  Server server_{log_.fn()};
  proto::Msg last_ack_;
};

inline const std::vector<std::string> kIMEAll = {"ime.arm", "ime.insert", "ime.pick", "ime.generate",
                                                 "ime.presentation", "ime.write.stream.v1"};
inline const std::vector<std::string> kIMEBase = {"ime.arm", "ime.insert"};
inline const std::vector<std::string> kScreenAll = {
    "screen.observe", "screen.hint", "screen.hint.advice", "screen.hint.drafts", "screen.hint.progress",
    "screen.hint.result", "screen.hint.position"};
inline const std::vector<std::string> kScreenBase = {"screen.observe", "screen.hint"};

}  // namespace quornell::server::testing
