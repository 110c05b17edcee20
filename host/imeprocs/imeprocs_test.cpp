#include "host/imeprocs/imeprocs.h"
#include "host/imeprocs/unprivileged_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

#include "host/platform/procs.h"

namespace quornell::imeprocs {
namespace {

Instance inst(pid_t pid, uint64_t started = 100, std::string exe = "/im/Contents/MacOS/Quornell") {
  return {.pid = pid, .uid = 501, .startedSeconds = started, .startedMicroseconds = 7, .executable = exe};
}

// A scripted system: processes that end on chosen signals, a fake clock advanced by wait().
struct FakeSystem {
  struct Proc {
    Instance instance;
    bool endsOnTerm = true;
    bool endsOnKill = true;
    bool unknown = false;
  };
  std::map<pid_t, Proc> procs;
  std::vector<std::pair<pid_t, int>> sent;
  std::vector<double> sentAt;
  double clock = 0;
  bool listFails = false;
  std::function<void()> onWait{};
  int snapshots = 0;
  std::function<void(int)> onSnapshot{};
  std::map<pid_t, Instance> observedAs{};  // what observe() sees instead of the listed instance

  Environment env() {
    return {.snapshot =
                [this]() -> std::optional<std::vector<Instance>> {
                  if (onSnapshot) onSnapshot(++snapshots);
                  if (listFails) return std::nullopt;
                  std::vector<Instance> out;
                  for (auto& [pid, p] : procs) {
                    if (p.unknown) return std::nullopt;
                    out.push_back(p.instance);
                  }
                  return out;
                },
            .observe =
                [this](pid_t pid) {
                  auto it = procs.find(pid);
                  if (it == procs.end()) return Observation::exited();
                  if (it->second.unknown) return Observation::unknown();
                  if (observedAs.count(pid)) return Observation::running(observedAs[pid]);
                  return Observation::running(it->second.instance);
                },
            .send =
                [this](pid_t pid, int sig) {
                  sent.emplace_back(pid, sig);
                  sentAt.push_back(clock);
                  auto it = procs.find(pid);
                  if (it == procs.end()) return false;
                  if ((sig == SIGTERM && it->second.endsOnTerm) || (sig == SIGKILL && it->second.endsOnKill)) {
                    procs.erase(it);
                  }
                  return true;
                },
            .now = [this] { return clock; },
            .wait =
                [this](double s) {
                  EXPECT_GT(s, 0);
                  EXPECT_LE(s, 0.1 + 1e-9);
                  clock += s;
                  if (onWait) onWait();
                }};
  }
};

TEST(RetireTest, EndsProcessesByTermThenKill) {
  struct Case {
    const char* name;
    bool endsOnTerm, endsOnKill;
    bool expected;
    std::vector<int> signals;
  } cases[] = {
      {"term", true, true, true, {SIGTERM}},
      {"term ignored, kill 3 s later", false, true, true, {SIGTERM, SIGKILL}},
      {"survives both", false, false, false, {SIGTERM, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem sys;
    sys.procs[10] = {.instance = inst(10), .endsOnTerm = c.endsOnTerm, .endsOnKill = c.endsOnKill};
    EXPECT_EQ(retire({inst(10)}, sys.env()), c.expected);
    std::vector<int> sigs;
    for (auto [pid, sig] : sys.sent) sigs.push_back(sig);
    EXPECT_EQ(sigs, c.signals);
    if (sigs.size() == 2) { EXPECT_NEAR(sys.sentAt[1], 3.0, 1e-6); }
    if (!c.expected) { EXPECT_NEAR(sys.clock, 4.0, 1e-6); }
  }
}

TEST(RetireTest, ReusedOrUncertainProcessIdFails) {
  // After the TERM the pid belongs to another program (another start time), or can no longer be read.
  for (bool reuse : {true, false}) {
    FakeSystem sys;
    sys.procs[10] = {.instance = inst(10), .endsOnTerm = false};
    sys.onWait = [&] {
      if (reuse) sys.procs[10].instance = inst(10, 200);
      else sys.procs[10].unknown = true;
    };
    EXPECT_FALSE(retire({inst(10)}, sys.env())) << reuse;
    EXPECT_EQ(sys.sent.size(), 1u);  // no KILL to a process that is not ours
  }
  // Already another program at the first look: no signal at all.
  FakeSystem sys;
  sys.procs[10] = {.instance = inst(10, 999)};
  EXPECT_FALSE(retire({inst(10)}, sys.env()));
  EXPECT_TRUE(sys.sent.empty());
}

TEST(StopTest, ConfirmsNoneIsLeft) {
  FakeSystem none;
  EXPECT_TRUE(stop(none.env()));
  EXPECT_TRUE(none.sent.empty());

  FakeSystem failing;
  failing.listFails = true;
  EXPECT_FALSE(stop(failing.env()));

  // A newcomer between the retire and the second snapshot.
  FakeSystem sys;
  sys.procs[10] = {.instance = inst(10)};
  sys.onSnapshot = [&](int n) {
    if (n == 2) sys.procs[11] = {.instance = inst(11)};
  };
  EXPECT_FALSE(stop(sys.env()));
}

TEST(InputMethodRestartTest, StopStartReady) {
  FakeSystem sys;
  sys.procs[10] = {.instance = inst(10)};
  int launches = 0;
  std::set<pid_t> answering;
  auto made = InputMethodRestart::make(
      sys.env(),
      [&] {
        ++launches;
        sys.procs[20] = {.instance = inst(20, 300)};
        return true;
      },
      [&](const Instance& i) { return answering.count(i.pid) > 0; });
  ASSERT_TRUE(made.value);
  auto& r = **made.value;
  EXPECT_EQ(r.start(), Failure::start);  // not stopped yet
  EXPECT_FALSE(r.stop());
  EXPECT_FALSE(r.ready());
  EXPECT_FALSE(r.start());
  EXPECT_EQ(launches, 1);
  EXPECT_FALSE(r.ready());  // not answering yet
  answering.insert(20);
  EXPECT_TRUE(r.ready());
  sys.observedAs[20] = inst(20, 301);  // another start time at the moment of the check
  EXPECT_FALSE(r.ready());
  sys.observedAs.clear();
  EXPECT_EQ(r.start(), Failure::start);  // once only
  EXPECT_EQ(launches, 1);
}

TEST(InputMethodRestartTest, FailuresAndAlreadyRunningReplacement) {
  FakeSystem failing;
  failing.listFails = true;
  EXPECT_EQ(InputMethodRestart::make(failing.env(), {}, {}).failure, Failure::identity);

  // A new process appeared on its own: start succeeds without a launch.
  FakeSystem sys;
  sys.procs[10] = {.instance = inst(10)};
  int launches = 0;
  auto r = *InputMethodRestart::make(sys.env(), [&] { return ++launches, true; }, [](const Instance&) { return true; }).value;
  EXPECT_FALSE(r->stop());
  sys.procs[30] = {.instance = inst(30, 500)};
  EXPECT_FALSE(r->start());
  EXPECT_EQ(launches, 0);
  EXPECT_TRUE(r->ready());

  // A surviving original fails the stop; a failed launch fails the start.
  FakeSystem stubborn;
  stubborn.procs[10] = {.instance = inst(10), .endsOnTerm = false, .endsOnKill = false};
  auto s = *InputMethodRestart::make(stubborn.env(), [] { return true; }, {}).value;
  EXPECT_EQ(s->stop(), Failure::stop);
  FakeSystem quiet;
  auto q = *InputMethodRestart::make(quiet.env(), [] { return false; }, {}).value;
  EXPECT_FALSE(q->stop());
  EXPECT_EQ(q->start(), Failure::start);
  EXPECT_FALSE(q->ready());

  EXPECT_EQ(failureOf("input_method_stop_failed"), Failure::stop);
  EXPECT_EQ(failureOf("other"), std::nullopt);
}

// The real /proc: a zombie counts as ended; a live process is seen twice alike.
TEST(ProcsTest, InspectsLiveAndZombieProcesses) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  auto live = hostplatform::inspectProcess(pid);
  ASSERT_EQ(live.kind, Observation::Kind::running);
  EXPECT_EQ(live.instance.uid, ::getuid());
  EXPECT_FALSE(live.instance.executable.empty());
  auto again = hostplatform::inspectProcess(pid);
  EXPECT_EQ(again.instance, live.instance);
  auto mine = hostplatform::listUserProcesses(::getuid());
  ASSERT_TRUE(mine);
  EXPECT_NE(std::find(mine->begin(), mine->end(), pid), mine->end());
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);  // a zombie until reaped
  EXPECT_EQ(hostplatform::inspectProcess(pid).kind, Observation::Kind::exited);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(hostplatform::inspectProcess(pid).kind, Observation::Kind::exited);
}

}  // namespace
}  // namespace quornell::imeprocs

namespace quornell::imeprocs {
namespace {

// The real system over a fake input method bundle whose process ignores SIGTERM: the stop takes the
// SIGKILL, and the killed (still unreaped, a zombie) process counts as ended. Run as root, it runs as an
// unprivileged user (see unprivileged_run.h).
void stopsAnInputMethodThatIgnoresTerm() {
  char tmpl[] = "/tmp/qimeprocs-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  std::string app = std::string(tmpl) + "/Quornell Input Method.app";
  std::filesystem::create_directories(app + "/Contents/MacOS");
  std::ofstream(app + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.quornell.inputmethod.Quornell</string></dict></plist>";
  std::string exe = app + "/Contents/MacOS/Quornell";
  std::filesystem::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  auto env = system({app, std::string(tmpl) + "/Quornell.app"}, "com.quornell.inputmethod.Quornell");
  auto none = env.snapshot();
  if (!none) {
    // A process of this user whose executable cannot be read makes every listing uncertain, by design.
    std::filesystem::remove_all(tmpl);
    GTEST_SKIP() << "a process of this user cannot be inspected";
  }
  EXPECT_TRUE(none->empty());

  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::execl(exe.c_str(), exe.c_str(), "1000", nullptr);
    ::_exit(127);
  }
  std::optional<std::vector<Instance>> seen;
  for (int i = 0; i < 200 && !(seen && seen->size() == 1); ++i) {  // until the exec has happened
    seen = env.snapshot();
    if (!(seen && seen->size() == 1)) ::usleep(10000);
  }
  ASSERT_TRUE(seen && seen->size() == 1);
  EXPECT_EQ((*seen)[0].pid, pid);
  double t0 = env.now();
  EXPECT_TRUE(stop(env));
  EXPECT_GE(env.now() - t0, kTermWait);  // it took the KILL
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // A bundle carrying another identifier makes the listing uncertain.
  std::ofstream(app + "/Contents/Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><string>com.other</string></dict></plist>";
  pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), exe.c_str(), "1000", nullptr);
    ::_exit(127);
  }
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = !env.snapshot();
    if (!failed) ::usleep(10000);
  }
  EXPECT_TRUE(failed);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(tmpl);
}

TEST(SystemEnvironmentTest, StopsAnInputMethodThatIgnoresTerm) { runUnprivileged(stopsAnInputMethodThatIgnoresTerm); }

}  // namespace
}  // namespace quornell::imeprocs
