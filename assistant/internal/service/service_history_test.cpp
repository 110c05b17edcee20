// The service as run_service builds it, on a fake clock, with a history held by a predecessor at start-up
// or open from it: the history is taken again after every outage for the service's whole life, a history
// opened late gets what start-up gives an open one, the names task starts once, and the status names what
// each outage keeps from working.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/history/errors.h"
#include "assistant/internal/history/ledger.h"
#include "assistant/internal/history/store.h"
#include "assistant/internal/service/service.h"
#include "shared/base/clock.h"
#include "shared/base/json.h"
#include "shared/testsupport/scoped_env.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::service {
namespace {

using namespace std::chrono_literals;

// One request-and-answer connection to the service's admin socket.
class AdminLink {
 public:
  explicit AdminLink(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~AdminLink() { ::close(fd_); }
  bool connected() const { return connected_; }
  base::Json Ask(base::Json request) {
    request["id"] = ++id_;
    if (!instance_.empty() && request["t"] != "hello") request["instanceId"] = instance_;
    const std::string line = request.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    std::string got;
    char c = 0;
    while (::read(fd_, &c, 1) == 1 && c != '\n') got.push_back(c);
    auto answer = base::Json::parse(got, nullptr, false);
    if (answer.is_object() && answer.value("t", "") == "hello_ack") instance_ = answer.value("instanceId", "");
    return answer;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int id_ = 0;
  std::string instance_;
};

class ServiceHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.file("state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.file("data").c_str(), 0700), 0);
    const auto until = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + 1h).count();
    std::ofstream(dir_.file("config.json"))
        << R"({"account":{"userId":"u-1","status":"active","accessToken":"at-1","refreshToken":"rt-1","refreshExpiresAt":)"
        << until << "}}";
    ::chmod(dir_.file("config.json").c_str(), 0600);
  }
  void TearDown() override { Stop(); }
  ~ServiceHistory() override { std::fclose(null_); }

  // A fresh state folder and log for the next start.
  void Fresh() {
    Stop();
    holder_.reset();
    std::filesystem::remove_all(folder());
    std::filesystem::remove_all(dir_.file("log"));
    ended_.store(false);
  }

  std::string folder() const { return dir_.file("state/generation-history"); }

  // A predecessor's history with one draft still shown in its ledger.
  void HoldHistory() {
    auto opened = history::Store::open(folder(), {});
    ASSERT_TRUE(opened.error.empty()) << opened.error.message();
    holder_ = std::move(opened.store);
    history::LedgerDraft row;
    row.ConversationID = "c-1";
    row.ConversationKind = "direct";
    row.Text = "kept from before";
    row.CreatedAt = base::Time::from_unix(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
    row.ExpiresAt = row.CreatedAt.add(24h);
    ASSERT_TRUE(history::RecordLedgerDraft(*holder_, base::Context::background(), row));
  }
  void LetGo() { holder_->Close(); }

  void Start() {
    ASSERT_EQ(::pipe(owner_), 0);
    process_.args = {"--dataplane-root=" + dir_.file("data"), "--dataplane-mcp=/bin/true",
                     "--config=" + dir_.file("config.json"), "--state=" + dir_.file("state"),
                     "--outbound-log=" + dir_.file("outbound.jsonl"), "--run=" + dir_.file("run"),
                     "--log=" + dir_.file("log/assistant.log"), "--owner-stdin"};
    process_.build_channel = "dev";
    process_.home = dir_.path();
    process_.stdin_fd = owner_[0];
    process_.out = process_.err = null_;
    process_.clock = &clock_;
    service_ = std::thread([this] {
      status_ = run_service(process_);
      ended_.store(true);
    });
    ASSERT_TRUE(Until([&] { return Count("started") == 1; })) << Log();
  }
  void Stop() {
    if (!service_.joinable()) return;
    ::close(std::exchange(owner_[1], -1));
    EXPECT_TRUE(Until([&] { return ended_.load(); }));
    service_.join();
    ::close(std::exchange(owner_[0], -1));
    EXPECT_EQ(status_, 0);
  }

  // Moves the clock on a second at a time until `done` holds, for at most ten minutes of it.
  template <class P>
  bool Until(P done) {
    for (auto spent = 0s; spent < 600s; spent += 1s) {
      if (testsupport::wait_until(done, 50ms)) return true;
      clock_.advance(1s);
    }
    return done();
  }

  std::string Log() const {
    std::ifstream in(dir_.file("log/assistant.log"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lines of `event` that carry every one of `fields` ("key=value").
  int Count(const std::string& event, std::vector<std::string> fields = {}) const {
    std::istringstream in(Log());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + event + " ") == std::string::npos && !line.ends_with(" " + event)) continue;
      bool all = true;
      for (const std::string& f : fields) all = all && line.find(f) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  // The history's outage as the status names it: "part/cause", empty without one.
  std::string Issue() {
    AdminLink admin(dir_.file("run/admin.sock"));
    if (!admin.connected()) return "<no admin socket>";
    admin.Ask({{"t", "hello"}, {"caps", {"admin.status"}}});
    base::Json status = admin.Ask({{"t", "admin.status"}});
    const base::Json* s = status.contains("status") ? &status["status"] : &status;
    if (!s->contains("stateIssue")) return "";
    return (*s)["stateIssue"].value("part", "") + "/" + (*s)["stateIssue"].value("cause", "");
  }
  // A health check over the admin socket: the store finds its folder changed.
  std::string Check() {
    AdminLink admin(dir_.file("run/admin.sock"));
    admin.Ask({{"t", "hello"}, {"caps", {"admin.history", "admin.history.health"}}});
    base::Json answer = admin.Ask({{"t", "admin.history.health.check"}});
    return answer.value("ok", false) ? "ok" : answer.value("error", answer.dump());
  }

  testsupport::TempDir dir_{"qsvc-history-"};
  testsupport::ScopedEnv cloud_{"QUORNELL_SERVER_URL", "http://127.0.0.1:9"};
  base::FakeClock clock_;
  std::unique_ptr<history::Store> holder_;
  int owner_[2] = {-1, -1};
  std::FILE* null_ = std::fopen("/dev/null", "w");
  Process process_;
  std::thread service_;
  std::atomic<bool> ended_{false};
  int status_ = -1;
};

TEST_F(ServiceHistory, TheHistoryIsTakenAgainAfterEveryOutageForTheServicesWholeLife) {
  struct Case {
    const char* name;
    bool held;  // a predecessor holds the history past the start-up wait
  };
  for (const Case& c : {Case{"held at start-up", true}, Case{"open from start-up", false}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (c.held) HoldHistory();
    Start();
    int outages = 0;
    if (c.held) {
      EXPECT_EQ(Count("history_unavailable"), 1);
      ASSERT_TRUE(Until([&] { return Count("state_unavailable", {"what=history_closed"}) == 1; })) << Log();
      EXPECT_EQ(Issue(), "history/held");  // drafting goes on without the records
      EXPECT_EQ(Count("drafts_restored"), 0);
      EXPECT_EQ(Count("task_started", {"name=names"}), 0);
      LetGo();
      // What start-up gives a history open from the start: the ledger's draft is shown again.
      ASSERT_TRUE(Until([&] { return Count("drafts_restored", {"count=1"}) == 1; })) << Log();
      EXPECT_EQ(Count("state_ready", {"what=history_opened"}), 1);
      outages = 1;
    } else {
      EXPECT_EQ(Count("drafts_restored", {"count=0"}), 1);
    }
    ASSERT_TRUE(Until([&] { return Count("task_started", {"name=names"}) == 1; })) << Log();
    EXPECT_EQ(Issue(), "");

    // The folder's mode changed while the service runs, twice: each time it is taken again once put back,
    // and meanwhile direct drafting waits for it.
    for (int again = 1; again <= 2; ++again) {
      ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);
      EXPECT_EQ(Check(), "history_unavailable");
      ASSERT_TRUE(Until([&] { return Count("state_unavailable", {"what=history_closed"}) == outages + 1; })) << Log();
      EXPECT_EQ(Issue(), "drafts/unopenable");
      ASSERT_EQ(::chmod(folder().c_str(), 0700), 0);
      ASSERT_TRUE(Until([&] { return Count("state_ready", {"what=history_opened"}) == outages + 1; })) << Log();
      ++outages;
      ASSERT_TRUE(Until([&] { return Issue().empty(); }));
    }
    EXPECT_EQ(Count("task_started", {"name=names"}), 1);  // once, whichever opening came first
    EXPECT_EQ(Count("drafts_restored"), 1);
    Stop();
  }
}

}  // namespace
}  // namespace quornell::service
