#include "host/supervisor/supervisor.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/safedir/safedir.h"
#include "shared/base/files.h"
#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/scoped_thread.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"
#include "shared/testsupport/wait_until.h"

namespace quornell::supervisor {
namespace {

using base::Json;
using namespace std::chrono_literals;

std::string readText(const std::string& path) {
  auto data = base::read_file(path, 1 << 20);
  return data ? *data : "";
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.ok());
    auto sync = testsupport::source_path("testing/fake_sync.py");
    ASSERT_TRUE(sync) << sync.error().message();
    fakeSync = *sync;
    ::setenv("QUORNELL_FAKE_SYNC_SCENARIO", home.file("scenario.json").c_str(), 1);
    scenario(Json::object());
    script(bundled.assistant, "printf '%s\\n' \"$@\" > " + home.file("assistant.args") + "\nexec cat > /dev/null\n");
    script(bundled.screen, "printf '%s\\n' \"$@\" > " + home.file("screen.args") + "\nexec cat > /dev/null\n");
    script(bundled.sync, "printf '%s\\n' \"$@\" > " + home.file("sync.args") + "\nexec python3 " + fakeSync +
                             " \"$@\"\n");
  }
  void TearDown() override {
    sup.reset();
    foreign.reset();
    ::unsetenv("QUORNELL_FAKE_SYNC_SCENARIO");
  }

  void script(const std::string& path, const std::string& body) {
    ASSERT_TRUE(base::make_dirs(base::dir_name(path)));
    ASSERT_TRUE(base::atomic_write(path, "#!/bin/sh\n" + body, {.mode = 0755}));
  }
  void scenario(const Json& s) { ASSERT_TRUE(base::atomic_write(home.file("scenario.json"), s.dump())); }
  void initRoot(const std::string& root) {
    ASSERT_TRUE(base::make_dirs(root + "/stores/wechat/state"));
    ASSERT_TRUE(base::atomic_write(root + "/stores/wechat/state/application.sqlite", ""));
  }
  void setStatus(std::optional<Json> s) {
    std::lock_guard guard(mu);
    status = std::move(s);
  }
  Supervisor& make(bool noScreen = false, bool noUi = false) {
    Options o;
    o.noUi = noUi;
    o.activate = [this](pid_t pid) {
      std::lock_guard guard(mu);
      activated.push_back(pid);
    };
    o.folders = f;
    o.bundled = bundled;
    o.noScreen = noScreen;
    o.clock = &clock;
    o.log = [this](std::string_view line) {
      std::lock_guard guard(mu);
      lines.emplace_back(line);
    };
    o.assistantState = [this](pid_t) {
      std::lock_guard guard(mu);
      return exchange::AssistantState{.status = status, .config = std::nullopt};
    };
    o.hooks = hooks;
    sup = std::make_unique<Supervisor>(std::move(o));
    return *sup;
  }
  snapshot::Snapshot pass() {
    sup->passNow();
    return sup->latest();
  }
  int count(std::string_view prefix) {
    std::lock_guard guard(mu);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  Json stateFile() { return *base::parse_strict(readText(f.runDir + "/host-state.json")); }
  std::string root() const { return f.supportDir + "/data"; }
  std::string control() const { return root() + "/control.sock"; }
  void startForeign() {
    auto peer = testsupport::PythonPeer::start({.script = fakeSync, .args = {"run", "--root", root()}, .socket = control()});
    ASSERT_TRUE(peer) << peer.error().message();
    foreign = std::move(*peer);
    ASSERT_TRUE(testsupport::wait_until([&] { return accepts(control()); }));
  }
  int stopRequests() {
    int n = 0;
    for (const auto& line : readLines(root() + "/requests.jsonl"))
      if (line.find(R"(\"command\": \"stop\")") != std::string::npos ||
          line.find(R"(\"command\":\"stop\")") != std::string::npos)
        ++n;
    return n;
  }

  testsupport::TempDir home{"qsup-"};
  folders::Folders f = folders::Folders::under(home.path());
  folders::Bundled bundled = folders::Bundled::of_bundle(home.path() + "/Q.app");
  std::string fakeSync;
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  std::optional<Json> status;
  std::vector<pid_t> activated;
  std::unique_ptr<testsupport::PythonPeer> foreign;
  Hooks hooks;
  std::unique_ptr<Supervisor> sup;
};

const Json kLoggedIn{{"accountLoggedIn", true}};
const Json kLoggedOut{{"accountLoggedIn", false}};

TEST_F(SupervisorTest, OwnedAndStartingInOnePassThenReachable) {
  initRoot(root());
  setStatus(kLoggedIn);
  make();
  auto s = pass();
  EXPECT_EQ(s.dataService, "owned");
  EXPECT_EQ(s.dataPhase, "starting");
  EXPECT_EQ(s.dataRoot, root());
  EXPECT_TRUE(s.dataInitialized);
  EXPECT_EQ(sup->ownedRoots(), std::set<std::string>{root()});
  EXPECT_EQ(count("data_phase phase=starting elapsed_ms=0"), 1);
  ASSERT_TRUE(testsupport::wait_until([&] { return accepts(control()); }));
  s = pass();
  EXPECT_EQ(s.dataPhase, "reachable");
  EXPECT_EQ(count("data_phase phase=reachable"), 1);
  pass();
  EXPECT_EQ(count("data_phase"), 2);  // only on a change
  Json state = stateFile();
  EXPECT_EQ(state["dataService"], "owned");
  EXPECT_GT(state["data"].get<int>(), 0);
  EXPECT_EQ(state["assistantReachable"], true);

  // The children's command lines, each value its own argument.
  ASSERT_TRUE(testsupport::wait_until([&] { return readLines(home.file("assistant.args")).size() == 9; }));
  EXPECT_EQ(readLines(home.file("sync.args")), (std::vector<std::string>{"run", "--root", root()}));
  EXPECT_EQ(readLines(home.file("assistant.args")),
            (std::vector<std::string>{"--dataplane-root", root(), "--dataplane-mcp", bundled.mcp, "--agent-node",
                                      bundled.node, "--agent-dsh", bundled.dsh, "--owner-stdin"}));
}

TEST_F(SupervisorTest, UninitialisedRootStartsNothing) {
  setStatus(kLoggedIn);
  make();
  for (int i = 0; i < 2; ++i) {
    auto s = pass();
    EXPECT_EQ(s.dataService, "stopped");
    EXPECT_EQ(s.dataPhase, "stopped");
    EXPECT_FALSE(s.dataInitialized);
  }
  EXPECT_FALSE(exists(home.file("sync.args")));
  EXPECT_TRUE(sup->ownedRoots().empty());
}

TEST_F(SupervisorTest, ForeignServiceIsBorrowedAndNeverStopped) {
  initRoot(root());
  startForeign();
  setStatus(kLoggedIn);
  make();
  for (int i = 0; i < 2; ++i) {
    auto s = pass();
    EXPECT_EQ(s.dataService, "borrowed");
    EXPECT_EQ(s.dataPhase, "reachable");
  }
  Json state = stateFile();
  EXPECT_EQ(state["data"], 0);
  EXPECT_EQ(state["dataService"], "borrowed");
  EXPECT_EQ(stopRequests(), 0);
  EXPECT_FALSE(exists(home.file("sync.args")));
  // Not wanted: neither borrowed nor stopped.
  setStatus(kLoggedOut);
  EXPECT_EQ(pass().dataService, "stopped");
  EXPECT_EQ(stopRequests(), 0);
}

TEST_F(SupervisorTest, ForeignServiceOnOwnedRootIsAskedToStopEachPass) {
  scenario(Json{{"host", {{"refuseStop", true}}}});
  initRoot(root());
  setStatus(kLoggedIn);
  make();
  EXPECT_EQ(pass().dataService, "owned");
  setStatus(kLoggedOut);  // stops the own one at once
  EXPECT_EQ(pass().dataService, "stopped");
  ASSERT_FALSE(sup->sync().running());
  startForeign();
  setStatus(kLoggedIn);
  for (int i = 1; i <= 2; ++i) {
    auto s = pass();
    EXPECT_EQ(s.dataService, "stopped");
    EXPECT_EQ(count("data_reclaim"), i);
    EXPECT_EQ(stopRequests(), i);
  }
  ASSERT_TRUE(foreign->stop());
  foreign.reset();
  EXPECT_EQ(pass().dataService, "owned");
  EXPECT_TRUE(sup->sync().running());
}

TEST_F(SupervisorTest, AccountStateAndGrace) {
  initRoot(root());
  setStatus(Json{{"accountLoggedIn", 1}});  // not a boolean: absent
  make();
  EXPECT_EQ(pass().dataService, "stopped");
  setStatus(kLoggedIn);
  EXPECT_EQ(pass().dataService, "owned");
  pid_t pid = sup->sync().pid();

  // Absent values keep the grace: the own service runs on while the status cannot be read.
  setStatus(Json{{"accountLoggedIn", 1}});
  auto s = pass();
  EXPECT_FALSE(s.accountLoggedIn());
  EXPECT_EQ(s.dataService, "owned");
  setStatus(std::nullopt);
  clock.advance(19s);
  EXPECT_EQ(pass().dataService, "owned");
  setStatus(kLoggedIn);  // back within the grace: extended
  pass();
  setStatus(std::nullopt);
  clock.advance(19s);
  EXPECT_EQ(pass().dataService, "owned");
  EXPECT_EQ(sup->sync().pid(), pid);
  clock.advance(2s);
  EXPECT_EQ(pass().dataService, "stopped");
  EXPECT_FALSE(sup->sync().running());
  EXPECT_FALSE(pass().assistant);

  // Logged out ends the grace at once.
  setStatus(kLoggedIn);
  EXPECT_EQ(pass().dataService, "owned");
  setStatus(kLoggedOut);
  EXPECT_EQ(pass().dataService, "stopped");
  EXPECT_FALSE(sup->sync().running());
}

TEST_F(SupervisorTest, SilenceLimit) {
  scenario(Json{{"host", {{"silent", true}}}});
  initRoot(root());
  setStatus(kLoggedIn);
  make();
  auto s = pass();
  EXPECT_EQ(s.dataPhase, "starting");
  pid_t pid = sup->sync().pid();
  clock.advance(1s);
  EXPECT_EQ(pass().dataPhase, "starting");  // the silence starts here
  clock.advance(600s);
  s = pass();
  EXPECT_EQ(s.dataService, "owned");
  EXPECT_EQ(s.dataPhase, "unavailable");  // silent for its first 600 s
  EXPECT_EQ(count("data_stuck"), 0);
  clock.advance(500ms);
  s = pass();
  EXPECT_EQ(count("data_stuck"), 1);
  EXPECT_EQ(s.dataService, "stopped");
  EXPECT_EQ(s.dataPhase, "stopped");
  // The stop is no failure: the next pass starts a new one at once.
  s = pass();
  EXPECT_EQ(s.dataService, "owned");
  EXPECT_NE(sup->sync().pid(), pid);
  EXPECT_EQ(sup->sync().failures(), 0);
}

TEST_F(SupervisorTest, RootChangeRestartsAssistantWithNewRoot) {
  initRoot(root());
  setStatus(kLoggedIn);
  make();
  EXPECT_EQ(pass().dataService, "owned");
  pid_t before = sup->assistant().pid();
  std::string other = home.file("other");
  ASSERT_TRUE(base::make_dirs(f.uiDir));
  ASSERT_TRUE(base::atomic_write(f.uiDir + "/preferences.json", Json{{"root", other}}.dump()));
  auto s = pass();
  EXPECT_EQ(count("root_changed"), 1);
  EXPECT_EQ(s.dataRoot, other);
  EXPECT_EQ(s.dataService, "stopped");  // the new root is not initialised
  EXPECT_NE(sup->assistant().pid(), before);
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto args = readLines(home.file("assistant.args"));
    return args.size() > 1 && args[1] == other;
  }));
  pass();
  EXPECT_EQ(count("root_changed"), 1);
  EXPECT_EQ(sup->ownedRoots(), std::set<std::string>{root()});
}

// An assistant whose status says its own state cannot be used keeps running and serving, however long that
// lasts: it is neither ended nor given up, and the data service it wants runs on.
TEST_F(SupervisorTest, AnAssistantWithoutItsStateKeepsRunningWithItsDataService) {
  initRoot(root());
  // The stand-in notes a SIGTERM before it ends; it says when its handler is in place.
  const std::string terms = home.file("assistant.terms"), ready = home.file("assistant.ready");
  script(bundled.assistant, "exec python3 -c \"import signal, sys\n"
                            "signal.signal(signal.SIGTERM, lambda *a: (open('" + terms + "', 'a').write('term\\n'), sys.exit(0)))\n"
                            "open('" + ready + "', 'w').close()\n"
                            "sys.stdin.read()\"\n");
  make();
  pass();
  const pid_t first = sup->assistant().pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return exists(ready); }));
  setStatus(Json{{"accountLoggedIn", true}, {"stateUnavailable", true}});
  snapshot::Snapshot s;
  for (int i = 0; i < 40; ++i) {  // two minutes of passes
    s = pass();
    clock.advance(kTickInterval);
  }
  EXPECT_EQ(sup->assistant().pid(), first);
  EXPECT_TRUE(s.givenUp.empty());
  EXPECT_EQ(s.dataService, "owned");
  EXPECT_TRUE(sup->sync().running());
  EXPECT_EQ(count("child_exit name=assistant"), 0);
  EXPECT_TRUE(sup->assistant().stop(std::nullopt, 10s));
  EXPECT_FALSE(exists(terms)) << "the assistant was sent SIGTERM";
}

// A given-up assistant is tried again after its long back-off, and at once on a restart; once it reports
// the account logged in again, the data service that was stopped after its grace comes back.
TEST_F(SupervisorTest, GivenUpAssistantIsTriedAgainAndGetsItsDataServiceBack) {
  initRoot(root());
  setStatus(kLoggedIn);
  make(/*noScreen=*/true);  // a restart is then complete with the assistant and the data service
  EXPECT_EQ(pass().dataService, "owned");
  auto give_up = [&] {
    script(bundled.assistant, "exit 1\n");
    if (pid_t pid = sup->assistant().pid(); pid > 0) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    for (;;) {
      ASSERT_TRUE(testsupport::wait_until([&] { return !sup->assistant().running(); }));
      pass();
      if (sup->assistant().givenUp()) break;
      clock.advance(8s);
      pass();
    }
  };
  give_up();
  auto s = pass();
  EXPECT_EQ(s.givenUp, std::vector<std::string>{"assistant"});
  EXPECT_EQ(s.givenUpRetryIn, 300.0);
  EXPECT_EQ(sup->hostStatus()["givenUpRetryIn"], 300.0);
  clock.advance(kAccountGrace + 1s);
  s = pass();
  EXPECT_EQ(s.dataService, "stopped");  // the grace ran out while nothing reported the account
  EXPECT_FALSE(sup->sync().running());
  EXPECT_EQ(s.givenUpRetryIn, 279.0);

  script(bundled.assistant, "exec cat > /dev/null\n");
  clock.advance(278s);
  EXPECT_EQ(pass().givenUpRetryIn, 1.0);
  EXPECT_EQ(sup->assistant().pid(), 0);
  clock.advance(1s);
  s = pass();
  EXPECT_GT(sup->assistant().pid(), 0);
  EXPECT_TRUE(s.givenUp.empty());
  EXPECT_FALSE(s.givenUpRetryIn);
  EXPECT_EQ(s.dataService, "owned");
  EXPECT_TRUE(sup->sync().running());

  // Given up again, a restart tries it at once, whatever is left of the back-off.
  give_up();
  ASSERT_EQ(pass().givenUp, std::vector<std::string>{"assistant"});
  script(bundled.assistant, "exec cat > /dev/null\n");
  ASSERT_EQ(sup->requestRestart(), std::nullopt);
  ASSERT_TRUE(testsupport::wait_until([&] {
    return pass().restart.state != "restarting";  // complete once the data service answers
  }));
  s = sup->latest();
  EXPECT_EQ(s.restart.state, "succeeded");
  EXPECT_TRUE(s.givenUp.empty());
  EXPECT_GT(sup->assistant().pid(), 0);
  EXPECT_EQ(s.dataService, "owned");
}

TEST_F(SupervisorTest, ScreenHelperWantsAccountAndScreenSocket) {
  setStatus(kLoggedIn);
  make();
  pass();
  EXPECT_FALSE(sup->screen().running());  // no screen.sock yet
  ASSERT_TRUE(base::atomic_write(f.runDir + "/screen.sock", ""));
  pass();
  EXPECT_TRUE(sup->screen().running());
  ASSERT_TRUE(testsupport::wait_until([&] { return !readLines(home.file("screen.args")).empty(); }));
  EXPECT_EQ(readLines(home.file("screen.args")), std::vector<std::string>{"--hosted"});
  EXPECT_GT(stateFile()["screen"].get<int>(), 0);
}

// The wait that host.status promises for given-up children counts only the children a pass tries: a
// given-up screen helper is tried only while the account is logged in, so while the given-up assistant
// reports nothing its due wait hides neither the assistant's wait nor reads as a try under way.
TEST_F(SupervisorTest, GivenUpWaitCountsOnlyChildrenThatAreTried) {
  setStatus(kLoggedIn);
  script(bundled.screen, "exit 1\n");
  make(/*noScreen=*/false);
  ASSERT_TRUE(base::make_dirs(f.runDir));
  ASSERT_TRUE(base::atomic_write(f.runDir + "/screen.sock", ""));
  // Ends the child's runs until it is given up, one pass per noticed end.
  auto give_up = [&](child::Child& c) {
    if (pid_t pid = c.pid(); pid > 0) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    for (;;) {
      ASSERT_TRUE(testsupport::wait_until([&] { return !c.running(); }));
      pass();
      if (c.givenUp()) break;
      clock.advance(8s);
      pass();
    }
  };
  give_up(sup->screen());
  auto s = pass();
  ASSERT_EQ(s.givenUp, std::vector<std::string>{"screen"});
  EXPECT_EQ(s.givenUpRetryIn, 300.0);  // logged in: the screen helper's wait is real

  // The assistant is given up too, so no status says the account is logged in.
  script(bundled.assistant, "exit 1\n");
  give_up(sup->assistant());
  s = pass();
  ASSERT_EQ(s.givenUp, (std::vector<std::string>{"assistant", "screen"}));
  clock.advance(*sup->screen().retryIn() + 1s);  // the screen helper's wait is over, the assistant's is not
  s = pass();
  ASSERT_EQ(s.givenUp, (std::vector<std::string>{"assistant", "screen"}));
  ASSERT_TRUE(sup->assistant().retryIn());
  const double assistantWait = double(sup->assistant().retryIn()->count()) / 1e9;
  ASSERT_GT(assistantWait, 0.0);
  EXPECT_EQ(s.givenUpRetryIn, assistantWait) << "a wait that no pass will end hid the assistant's";
  EXPECT_EQ(count("child_retry name=screen"), 0);
  EXPECT_EQ(sup->hostStatus()["givenUpRetryIn"], assistantWait);

  // With only the screen helper given up and the account logged out, no wait is promised at all.
  script(bundled.assistant, "exec cat > /dev/null\n");
  clock.advance(*sup->assistant().retryIn());
  setStatus(kLoggedOut);
  s = pass();
  EXPECT_GT(sup->assistant().pid(), 0);
  ASSERT_EQ(s.givenUp, std::vector<std::string>{"screen"});
  EXPECT_FALSE(s.givenUpRetryIn);
  EXPECT_FALSE(sup->hostStatus().contains("givenUpRetryIn"));
  // Logged in again, the pass tries it at once.
  setStatus(kLoggedIn);
  script(bundled.screen, "exec cat > /dev/null\n");
  s = pass();
  EXPECT_TRUE(sup->screen().running());
  EXPECT_TRUE(s.givenUp.empty());
  EXPECT_EQ(count("child_retry name=screen"), 1);
}

TEST_F(SupervisorTest, NoScreenNeverStartsTheHelper) {
  setStatus(kLoggedIn);
  make(/*noScreen=*/true);
  ASSERT_TRUE(base::make_dirs(f.runDir));
  ASSERT_TRUE(base::atomic_write(f.runDir + "/screen.sock", ""));
  pass();
  pass();
  EXPECT_FALSE(sup->screen().running());
  EXPECT_FALSE(exists(home.file("screen.args")));
}

TEST_F(SupervisorTest, ShutdownStopsInOrderAndRemovesState) {
  std::string order = home.file("order");
  // Each stand-in marks itself ready once its trap is set; a signal before that would end it unheard.
  auto standIn = [&](const std::string& name) {
    return "trap 'echo " + name + "-term >> " + order + "' TERM\ntouch " + home.file(name + ".ready") +
           "\ncat > /dev/null\necho " + name + "-eof >> " + order + "\n";
  };
  script(bundled.assistant, standIn("assistant"));
  script(bundled.screen, standIn("screen"));
  script(bundled.sync, standIn("data"));
  initRoot(root());
  setStatus(kLoggedIn);
  make();
  ASSERT_TRUE(sup->start());
  ASSERT_TRUE(base::atomic_write(f.runDir + "/screen.sock", ""));
  pass();
  ASSERT_TRUE(sup->assistant().running() && sup->screen().running() && sup->sync().running());
  ASSERT_TRUE(exists(f.runDir + "/host-state.json"));
  for (const char* name : {"assistant", "screen", "data"})
    ASSERT_TRUE(testsupport::wait_until([&] { return exists(home.file(std::string(name) + ".ready")); })) << name;
  sup->shutdown();
  // A shell runs its trap once the command in front ends, which the closed input brings about.
  // The data service gets no signal, only the end of its input.
  EXPECT_EQ(readLines(order), (std::vector<std::string>{"assistant-term", "assistant-eof", "screen-term",
                                                         "screen-eof", "data-eof"}));
  EXPECT_FALSE(exists(f.runDir + "/host-state.json"));
  EXPECT_FALSE(exists(f.runDir + "/host.sock"));
  std::lock_guard guard(mu);
  EXPECT_EQ(lines.back(), "shutdown_done");
}

TEST_F(SupervisorTest, ChildIgnoringTermIsKilledAfterItsWait) {
  // Deaf to the signal and to the end of its input.
  script(bundled.assistant, "trap '' TERM\ntouch " + home.file("deaf") + "\nexec sleep 600\n");
  make();
  pass();
  ASSERT_TRUE(sup->assistant().running());
  ASSERT_TRUE(testsupport::wait_until([&] { return exists(home.file("deaf")); }));
  auto started = std::chrono::steady_clock::now();
  sup->shutdown();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(count("child_killed name=assistant"), 1);
  EXPECT_EQ(count("shutdown_done"), 1);
}

TEST_F(SupervisorTest, SecondSupervisorFailsToStartAndLeavesChildrenAlone) {
  setStatus(kLoggedIn);
  make();
  ASSERT_TRUE(sup->start());
  pass();
  pid_t pid = sup->assistant().pid();
  ASSERT_GT(pid, 0);
  Options o;
  o.folders = f;
  o.bundled = bundled;
  o.clock = &clock;
  o.log = [](std::string_view) {};
  {
    Supervisor second(std::move(o));
    EXPECT_FALSE(second.start());
    second.shutdown();
  }
  EXPECT_EQ(sup->assistant().pid(), pid);
  EXPECT_TRUE(accepts(f.runDir + "/host.sock"));
}

// Requests on host.sock, after a hello that grants everything.
std::vector<Json> ask(const std::string& sock, std::vector<Json> requests) {
  requests.insert(requests.begin(), Json{{"t", "hello"}, {"id", 1}});
  auto replies = exchange::socketExchange(sock, requests, {.timeout = 10s});
  if (!replies) return {};
  replies->erase(replies->begin());
  return *replies;
}

Json openRequest(int id, const std::string& requestId, int64_t issued) {
  return Json{{"t", "host.settings.open"}, {"id", id}, {"requestId", requestId}, {"page", "input-method"},
              {"issuedAtMillis", issued}};
}

TEST_F(SupervisorTest, SettingsWindowOverHostSocket) {
  ::setenv("QUORNELL_UI_MANAGED_BY", "someone-else", 1);
  script(bundled.settings, "printf '%s\\n' \"$QUORNELL_UI_MANAGED_BY\" >> " + home.file("settings.env") +
                               "\nexec sleep 600\n");
  make();
  ASSERT_TRUE(sup->start());
  std::string sock = f.runDir + "/host.sock";
  int64_t now = clock.raw_mono_ms();
  auto replies = ask(sock, {openRequest(2, safedir::newUuid(), now), openRequest(3, safedir::newUuid(), now),
                            Json{{"t", "host.settings.pending"}, {"id", 4}}});
  ::unsetenv("QUORNELL_UI_MANAGED_BY");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0]["intentSeq"], 1);
  EXPECT_EQ(replies[1]["intentSeq"], 2);
  EXPECT_EQ(replies[2]["intent"]["seq"], 2);
  EXPECT_EQ(count("settings_open pid="), 1);  // one process for both
  ASSERT_TRUE(testsupport::wait_until([&] { return !readLines(home.file("settings.env")).empty(); }));
  EXPECT_EQ(readLines(home.file("settings.env")), std::vector<std::string>{"quornell"});
  auto window = sup->openSettingsWindow();
  ASSERT_TRUE(window);
  EXPECT_TRUE(sup->settingsAlive(window->token));
  sup->passNow();
  EXPECT_TRUE(sup->latest().settingsOpen);

  // Fronted 0.5 s after an open, while still the current window.
  clock.advance(500ms);
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard guard(mu);
    return !activated.empty();
  }));
  EXPECT_EQ(activated.front(), window->pid);

  // The user quits: the token and the pending intent go, the next open makes a new process.
  ::kill(window->pid, SIGTERM);
  ASSERT_TRUE(testsupport::wait_until([&] { return !sup->settingsAlive(window->token); }));
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto r = ask(sock, {Json{{"t", "host.settings.pending"}, {"id", 5}}});
    return r.size() == 1 && r[0]["intent"].is_null();
  }));
  auto again = sup->openSettingsWindow();
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, window->token);
  EXPECT_EQ(count("settings_open pid="), 2);
  sup->shutdown();
  EXPECT_FALSE(sup->openSettingsWindow());
}

// Whether a thread of this process has the system name the queue `queueName` gives its thread.
bool queueThreadRuns(std::string queueName) {
  if (queueName.size() > 15) queueName = queueName.substr(queueName.size() - 15);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name == queueName) return true;
  }
  return false;
}

TEST_F(SupervisorTest, InstallationEndingWhileTheHostQuitsIsAnsweredAndTouchesNothingFreed) {
  std::promise<void> entered;
  hooks.installInputMethod = [&]() -> std::optional<std::string> {
    entered.set_value();
    // Ends once the teardown has gone past the supervisor's own queues, or, where the teardown waits for
    // this installation first, after a bounded wait.
    (void)testsupport::wait_until([] { return !queueThreadRuns("quornell.host.activate"); }, 2s);
    return std::nullopt;
  };
  make();
  ASSERT_TRUE(sup->start());
  // The connection ends with the host, unanswered; what counts is that the installation's end (which
  // calls refresh()) finds the supervisor whole, as AddressSanitizer checks.
  std::thread client([&] { (void)ask(f.runDir + "/host.sock", {Json{{"t", "host.ime.install"}, {"id", 2}}}); });
  entered.get_future().wait();
  sup.reset();
  client.join();
  EXPECT_EQ(count("shutdown_done"), 1);
}

TEST_F(SupervisorTest, SettingsStartFailureAndNoUi) {
  make();  // no settings program in the bundle
  ASSERT_TRUE(sup->start());
  std::string sock = f.runDir + "/host.sock";
  std::string id = safedir::newUuid();
  int64_t now = clock.raw_mono_ms();
  auto replies = ask(sock, {openRequest(2, id, now), openRequest(3, id, now)});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["error"], "ui_start_failed");
  EXPECT_EQ(replies[1], (Json{{"t", "host.settings.open.result"}, {"re", 3}, {"ok", false}, {"error", "ui_start_failed"}}));
  EXPECT_EQ(count("settings_spawn_failed"), 1);
  EXPECT_EQ(sup->openSettings(), 0);
  sup.reset();

  make(false, /*noUi=*/true);
  ASSERT_TRUE(sup->start());
  replies = ask(sock, {openRequest(2, safedir::newUuid(), now)});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["error"], "ui_disabled");
}

TEST(DataServiceStateTest, Observe) {
  struct Step {
    pid_t pid;
    bool reachable;
    std::optional<double> age;
    std::string phase;
  };
  std::vector<std::vector<Step>> sequences = {
      {{0, false, {}, "stopped"}, {0, true, {}, "reachable"}},
      {{5, false, 0.0, "starting"}, {5, false, 599.9, "starting"}, {5, false, 600.0, "unavailable"}},
      {{5, false, 1.0, "starting"}, {5, true, 2.0, "reachable"}, {5, false, 3.0, "unavailable"}},
      {{5, true, 1.0, "reachable"}, {6, false, 1.0, "starting"}, {6, false, {}, "unavailable"}},
  };
  for (const auto& seq : sequences) {
    DataServiceState state;
    for (const auto& step : seq) EXPECT_EQ(state.observe(step.pid, step.reachable, step.age), step.phase);
  }
}

TEST(ImeUpdateTest, AttemptsAndLogLines) {
  struct Case {
    const char* name;
    bool outdated;
    int succeedAt;  // 0: never
    std::vector<std::string> lines;
    int refreshes;
  } cases[] = {
      {"current", false, 0, {}, 0},
      {"second", true, 2, {"ime_auto_update_retry attempt=1 err=e1", "ime_auto_updated attempt=2"}, 1},
      {"never", true, 0,
       {"ime_auto_update_retry attempt=1 err=e1", "ime_auto_update_retry attempt=2 err=e2",
        "ime_auto_update_retry attempt=3 err=e3", "ime_auto_update_retry attempt=4 err=e4",
        "ime_auto_update_failed err=e4"},
       0},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    auto start = clock.mono();
    std::vector<std::string> lines;
    std::vector<std::chrono::nanoseconds> at;
    int refreshes = 0;
    ImeUpdate update{.outdated = [&] { return c.outdated; },
                     .install =
                         [&]() -> std::optional<std::string> {
                           at.push_back(clock.mono() - start);
                           if (int(at.size()) == c.succeedAt) return std::nullopt;
                           return "e" + std::to_string(at.size());
                         },
                     .stopRequested = [] { return false; },
                     .log = [&](const std::string& l) { lines.push_back(l); },
                     .refresh = [&] { ++refreshes; }};
    std::atomic<bool> done{false};
    const base::Context ctx = base::Context::background().child();
    testsupport::ScopedThread worker(
        [&] {
          runImeUpdate(clock, ctx, update);
          done = true;
        },
        [&] { ctx.cancel(); });
    for (auto wait : {5s, 15s, 25s}) {
      ASSERT_TRUE(testsupport::wait_until([&] { return done || clock.pending() > 0; }));
      if (done) break;
      clock.advance(wait);
    }
    worker.join();
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(refreshes, c.refreshes) << c.name;
    if (std::string(c.name) == "never") {
      EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{0s, 5s, 20s, 45s}));
    }
  }
}

TEST(ImeUpdateTest, ShutdownDuringWaitStopsBeforeNextAttempt) {
  base::FakeClock clock;
  bool stop = false;
  int installs = 0;
  auto ctx = base::Context::background().child();
  ImeUpdate update{.outdated = [] { return true; },
                   .install =
                       [&]() -> std::optional<std::string> {
                         ++installs;
                         return "e";
                       },
                   .stopRequested = [&] { return stop; },
                   .log = [](const std::string&) {},
                   .refresh = [] {}};
  testsupport::ScopedThread worker([&] { runImeUpdate(clock, ctx, update); }, [&] { ctx.cancel(); });
  ASSERT_TRUE(clock.wait_pending(1));
  stop = true;
  ctx.cancel();
  worker.join();
  EXPECT_EQ(installs, 1);
}

TEST(HasFlagTest, ExactArgumentsAnywhere) {
  const char* args[] = {"QuornellHost", "-psn_0_1", "--no-screen", "--no-ui=1", nullptr};
  char** argv = const_cast<char**>(args);
  EXPECT_TRUE(hasFlag(4, argv, "--no-screen"));
  EXPECT_FALSE(hasFlag(4, argv, "--no-ui"));
  EXPECT_FALSE(hasFlag(1, argv, "QuornellHost"));
}

}  // namespace
}  // namespace quornell::supervisor

namespace quornell::supervisor {
namespace {

// A logged-out account: the restart is back as soon as the assistant runs again and answered.
TEST_F(SupervisorTest, RestartSucceedsOnceTheAssistantIsBack) {
  setStatus(kLoggedOut);
  make();
  pass();
  pid_t before = sup->assistant().pid();
  ASSERT_GT(before, 0);
  EXPECT_EQ(sup->requestRestart(), std::nullopt);
  EXPECT_EQ(sup->requestRestart(), "restart_in_progress");
  ASSERT_TRUE(testsupport::wait_until([&] { return sup->latest().restart.state != "restarting"; }));
  EXPECT_EQ(sup->latest().restart.state, "succeeded");
  EXPECT_NE(sup->assistant().pid(), before);
  EXPECT_EQ(count("restart_begin"), 1);
  // The outcome is logged just after it is published.
  EXPECT_TRUE(testsupport::wait_until([&] { return count("restart_end result=succeeded") == 1; }));
  EXPECT_EQ(sup->requestRestart(), std::nullopt);  // a finished restart does not block the next
  ASSERT_TRUE(testsupport::wait_until([&] { return sup->latest().restart.state != "restarting"; }));
}

// Logged in, with a screen helper that never connects: "restarting" until 600 s have passed.
TEST_F(SupervisorTest, RestartTimesOutAndRefusesOthersMeanwhile) {
  setStatus(kLoggedIn);
  make();
  ASSERT_TRUE(base::make_dirs(f.runDir));
  ASSERT_TRUE(base::atomic_write(f.runDir + "/screen.sock", ""));
  pass();
  EXPECT_EQ(sup->requestRestart(), std::nullopt);
  ASSERT_TRUE(testsupport::wait_until([&] { return count("restart_begin") == 1; }));
  pass();  // after the restart's own pass
  EXPECT_EQ(sup->latest().restart.state, "restarting");
  EXPECT_EQ(stateFile()["restart"], (Json{{"includesInputMethod", true}, {"state", "restarting"}}));
  EXPECT_EQ(sup->installInputMethod(), "restart_in_progress");
  EXPECT_EQ(sup->requestScreenRecheck(), "restart_in_progress");
  clock.advance(599s);
  pass();
  EXPECT_EQ(sup->latest().restart.state, "restarting");
  clock.advance(1s);
  pass();
  EXPECT_EQ(sup->latest().restart.state, "failed");
  EXPECT_EQ(sup->latest().restart.error, "startup_timeout");
  EXPECT_EQ(stateFile()["restart"]["error"], "startup_timeout");
}

// A child that outlives its TERM and its KILL ends the restart with "stop_timeout"; the input method,
// stopped before the children, is brought back at once.
TEST_F(SupervisorTest, RestartStopTimeoutStartsTheInputMethodAgain) {
  struct FakeInputMethod {
    std::mutex mu;
    bool alive = true;
    int signals = 0;
    int launches = 0;
  };
  auto im = std::make_shared<FakeInputMethod>();
  const imeprocs::Instance running{.pid = 4242, .uid = ::getuid(), .startedSeconds = 7, .executable = "/im/Quornell"};
  imeprocs::Environment env;
  env.snapshot = [im, running]() -> std::optional<std::vector<imeprocs::Instance>> {
    std::lock_guard guard(im->mu);
    return im->alive ? std::vector<imeprocs::Instance>{running} : std::vector<imeprocs::Instance>{};
  };
  env.observe = [im, running](pid_t) {
    std::lock_guard guard(im->mu);
    return im->alive ? imeprocs::Observation::running(running) : imeprocs::Observation::exited();
  };
  env.send = [im](pid_t, int) {
    std::lock_guard guard(im->mu);
    ++im->signals;
    im->alive = false;
    return true;
  };
  env.now = [] { return 0.0; };
  env.wait = [](double) {};
  hooks.prepareInputMethodRestart = [env, im] {
    return imeprocs::InputMethodRestart::make(
        env,
        [im] {
          std::lock_guard guard(im->mu);
          ++im->launches;
          return true;
        },
        [](const imeprocs::Instance&) { return false; });
  };
  std::vector<std::string> asked;
  hooks.survivesStop = [&](std::string_view child) {
    std::lock_guard guard(mu);
    asked.emplace_back(child);
    return child == "assistant";
  };
  setStatus(kLoggedOut);
  make();
  pass();
  pid_t assistant = sup->assistant().pid();
  ASSERT_GT(assistant, 0);
  EXPECT_EQ(sup->requestRestart(), std::nullopt);
  ASSERT_TRUE(testsupport::wait_until([&] { return sup->latest().restart.state != "restarting"; }));
  EXPECT_EQ(sup->latest().restart.state, "failed");
  EXPECT_EQ(sup->latest().restart.error, "stop_timeout");
  pass();  // after the restart's own writing of the state file
  EXPECT_EQ(stateFile()["restart"]["error"], "stop_timeout");
  EXPECT_EQ(count("restart_end result=stop_timeout"), 1);
  {
    std::lock_guard guard(im->mu);
    EXPECT_EQ(im->signals, 1);   // stopped first ...
    EXPECT_EQ(im->launches, 1);  // ... and started again after the children failed to stop
  }
  {
    std::lock_guard guard(mu);
    EXPECT_EQ(asked, std::vector<std::string>{"assistant"});  // the first failure ends the stop
  }
  EXPECT_EQ(sup->assistant().pid(), assistant);  // the survivor is still held
  EXPECT_EQ(sup->requestRestart(), std::nullopt);  // and a later restart is accepted
  ASSERT_TRUE(testsupport::wait_until([&] { return sup->latest().restart.state != "restarting"; }));
}

TEST_F(SupervisorTest, RestartRefusedDuringInstallationOrRecheck) {
  std::promise<void> entered, release;
  auto releasing = release.get_future().share();
  hooks.installInputMethod = [&]() -> std::optional<std::string> {
    entered.set_value();
    releasing.wait();
    return std::nullopt;
  };
  make();
  std::thread installer([&] { EXPECT_EQ(sup->installInputMethod(), std::nullopt); });
  entered.get_future().wait();
  EXPECT_EQ(sup->requestRestart(), "input_method_install_in_progress");
  release.set_value();
  installer.join();

  // Without an assistant the re-check fails at once and keeps the helper's start paused.
  EXPECT_EQ(sup->requestScreenRecheck(), std::nullopt);
  ASSERT_TRUE(testsupport::wait_until([&] { return sup->latest().screenRecovery.state != "checking"; }));
  EXPECT_EQ(sup->latest().screenRecovery.error, "assistant_unavailable");
  // The outcome is logged just after it is published.
  EXPECT_TRUE(testsupport::wait_until([&] { return count("screen_recheck_end result=assistant_unavailable") == 1; }));
}

TEST_F(SupervisorTest, RecheckRefusedWithoutScreen) {
  make(/*noScreen=*/true);
  EXPECT_EQ(sup->requestScreenRecheck(), "screen_disabled");
  EXPECT_EQ(sup->latest().screenRecovery.state, "idle");
}

}  // namespace
}  // namespace quornell::supervisor
