/*
 * Runs runCommand() against a scripted agent and checks what the agent saw, what came back and
 * what was left on disk. A test stores a list of actions under "run" with script() and launches
 * the command that run() builds; go() does both in one call. The agent reports its environment,
 * descriptors and child process as JSON on standard output, so those checks parse the returned
 * text. Commands inside one test share the fixture's layout, so what one leaves behind changes
 * what the next one meets.
 */
#include "assistant/internal/agentrun/launcher.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "assistant/internal/agentrun/agent_fixture.h"
#include "assistant/internal/agentrun/errors.h"

namespace quornell::agentrun {
namespace {

using base::Json;
const std::vector<std::string> kRunArgs = {"--profile", "quornell-agent", "--json", "--approval-policy", "never", "-"};

class LauncherTest : public AgentFixture {
 protected:
  // Leaves `input` empty and `images` null, so a test sets just the part it varies. The key is the
  // value that the environment test expects back.
  command run(lineCallback onLine = {}) {
    command c;
    c.executable = node();
    c.args = {dsh()};
    c.args.insert(c.args.end(), kRunArgs.begin(), kRunArgs.end());
    c.onLine = std::move(onLine);
    c.key = "sk-test";
    return c;
  }
  base::Result<std::string> go(const Json& actions, lineCallback onLine = {}) {
    script({{"run", actions}});
    return runCommand(base::Context::background(), layout, run(std::move(onLine)));
  }
};

TEST_F(LauncherTest, EnvironmentIsExactlyTheListAndNothingInherited) {
  ::setenv("HTTPS_PROXY", "http://proxy.invalid:3128", 1);
  // The proxy variable is set in this process while the command starts, so an inherited
  // environment would show as an extra entry in the count below.
  auto outText = go(Json::array({{{"env", true}}}));
  ::unsetenv("HTTPS_PROXY");
  ASSERT_TRUE(outText) << outText.error().message();
  auto got = base::parse_strict(*outText);
  ASSERT_TRUE(got);
  std::vector<std::string> env = (*got)["env"].get<std::vector<std::string>>();
  ASSERT_EQ(env.size(), 6u);
  EXPECT_EQ(env[0], "PATH=" + bin() + ":/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(env[1], "HOME=" + base::home_dir());
  EXPECT_EQ(env[2], "DSH_HOME=" + layout.home);
  // The test cannot know the rest of the run folder's name, so it compares just the start.
  EXPECT_TRUE(env[3].starts_with("TMPDIR=" + layout.tmp + "/run-")) << env[3];
  EXPECT_EQ(env[4], "DSH_PERMISSION_MODE=read-only");
  EXPECT_EQ(env[5], "QUORNELL_MODEL_KEY=sk-test");
  EXPECT_EQ((*got)["cwd"], layout.work);
  EXPECT_TRUE(std::filesystem::is_empty(layout.tmp));  // the run folder is gone
}

TEST_F(LauncherTest, OnlyTheStandardStreamsOrTheImageDescriptorsReachTheAgent) {
  auto plain = go(Json::array({{{"fds", true}}}));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*base::parse_strict(*plain))["fds"], Json::array({0, 1, 2}));

  // All four descriptors are close-on-exec. If 3 and 4 are open in the agent, the launcher has put
  // them there; plain inheritance would not do it.
  int pipeFds[2], pair[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  imageHandOff images{pipeFds[0], pair[1], std::string(64, 'a'), "https://api.example.com/v1", "m"};
  script({{"run", Json::array({{{"fds", true}}, {{"env", true}}})}});
  command c = run();
  c.images = &images;
  auto withImages = runCommand(base::Context::background(), layout, c);
  // Closed before the assertions, because a failing ASSERT returns from the test at once and would
  // leave the descriptors open.
  for (int fd : {pipeFds[0], pipeFds[1], pair[0], pair[1]}) ::close(fd);
  ASSERT_TRUE(withImages) << withImages.error().message();
  auto lines = *withImages;
  // Each of the two actions answers with one line: the text before the first line feed is the
  // descriptor list, the rest is the environment.
  auto fds = base::parse_strict(lines.substr(0, lines.find('\n')));
  ASSERT_TRUE(fds);
  EXPECT_EQ((*fds)["fds"], Json::array({0, 1, 2, 3, 4}));
  auto env = (*base::parse_strict(lines.substr(lines.find('\n') + 1)))["env"].get<std::vector<std::string>>();
  // The six entries of a plain command plus the four image variables, which come last.
  ASSERT_EQ(env.size(), 10u);
  EXPECT_EQ(env[6], "QUORNELL_NATIVE_IMAGES=1");
  EXPECT_EQ(env[7], "QUORNELL_IMAGE_NONCE=" + std::string(64, 'a'));
  EXPECT_EQ(env[8], "QUORNELL_IMAGE_BASE=https://api.example.com/v1");
  EXPECT_EQ(env[9], "QUORNELL_IMAGE_MODEL=m");
}

TEST_F(LauncherTest, StandardOutputLimits) {
  // Exactly 8388608 bytes still succeed; the limit is the largest accepted size, and one byte more
  // fails below.
  auto full = go(Json::array({{{"flood", kMaxStdout}}}));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), kMaxStdout);
  auto over = go(Json::array({{{"flood", kMaxStdout + 1}}, {{"sleep", 600}}}));  // killed, not waited for
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::is(over.error(), ErrOutputLimit)) << over.error().message();

  size_t longest = 0;
  // The limit counts the line without its line feed, so a line of 1048576 bytes must reach the
  // callback whole.
  auto lineOk = go(Json::array({{{"line", kMaxStdoutLine}}}), [&](std::string_view l) {
    longest = std::max(longest, l.size());
    return base::ok();
  });
  ASSERT_TRUE(lineOk) << lineOk.error().message();
  EXPECT_EQ(longest, kMaxStdoutLine);
  auto lineOver = go(Json::array({{{"line", kMaxStdoutLine + 1}}}), [](std::string_view) { return base::ok(); });
  ASSERT_FALSE(lineOver);
  EXPECT_TRUE(base::is(lineOver.error(), ErrOutputLimit));
}

TEST_F(LauncherTest, LinesReachTheCallbackAndTheFirstErrorStopsTheAgent) {
  std::vector<std::string> lines;
  const auto collect = [&](std::string_view l) {
    lines.emplace_back(l);
    return base::ok();
  };
  // Two line feeds make three lines: the empty one in the middle counts, and "b" is delivered
  // although nothing ends it.
  ASSERT_TRUE(go(Json::array({{{"outRaw", "a\n\nb"}}}), collect));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  lines.clear();
  // A closing line feed ends "a" and does not start another, empty line.
  ASSERT_TRUE(go(Json::array({{{"outRaw", "a\n"}}}), collect));
  EXPECT_EQ(lines, (std::vector<std::string>{"a"}));

  int seen = 0;
  // The callback's error must come back rather than ErrProcess, although the agent dies by a
  // signal. The sleep keeps the agent alive, so a launcher that waited for its exit would hang
  // here.
  auto stopped = go(Json::array({{{"out", "one"}}, {{"sleep", 600}}}), [&](std::string_view) {
    ++seen;
    return base::Status(base::fail(ErrToolViolation));
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::is(stopped.error(), ErrToolViolation));
  EXPECT_EQ(seen, 1);
}

TEST_F(LauncherTest, ExitAndStandardErrorOutcomes) {
  // The text arrives in two writes with a pause between them and in mixed case, so the search has
  // to match across separate reads and ignore case.
  auto activation = go(Json::array({{{"err", "Plugin X Did Not "}}, {{"sleep", 0.05}}, {{"err", "Activate\n"}}}));
  ASSERT_FALSE(activation);
  EXPECT_TRUE(base::is(activation.error(), ErrActivation)) << activation.error().message();

  auto silent = go(Json::array({{{"exit", 1}}}));
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::is(silent.error(), ErrProcess));

  script({{"run", Json::array({{{"sleep", 600}}})}});
  // After 300 ms the agent is killed in its sleep. The deadline ranks ahead of ErrProcess, so the
  // death by signal must not hide it.
  auto late = runCommand(base::Context::background().with_timeout(std::chrono::milliseconds(300)), layout, run());
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::is(late.error(), base::kErrDeadline)) << late.error().message();

  command missing = run();
  // A start failure has the same error kind as a non-zero exit.
  missing.executable = bin() + "/absent";
  auto start = runCommand(base::Context::background(), layout, missing);
  ASSERT_FALSE(start);
  EXPECT_TRUE(base::is(start.error(), ErrProcess));
}

TEST_F(LauncherTest, GrandchildIsKilledWithTheGroupAndReaped) {
  auto outText = go(Json::array({{{"grandchild", true}}}));
  ASSERT_TRUE(outText) << outText.error().message();
  auto got = base::parse_strict(*outText);
  ASSERT_TRUE(got);
  // The agent printed this pid, and it is probed after runCommand() has returned. Signal 0 still
  // succeeds on a zombie, so ESRCH shows the reaping as well as the kill.
  const pid_t pid = (*got)["grandchild"].get<pid_t>();
  ASSERT_GT(pid, 0);
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);  // neither running nor a zombie
  EXPECT_EQ(errno, ESRCH);
}

// purge() starts with validate(), which finds the file in `work` and turns a finished command into
// ErrIsolation. Nothing removes the file, so the validation ahead of the second command refuses as
// well.
TEST_F(LauncherTest, FileLeftInWorkFailsTheNextCommand) {
  auto touched = go(Json::array({{{"touch", "left.txt"}}}));  // the clean-up's own check already sees it
  ASSERT_FALSE(touched);
  EXPECT_TRUE(base::is(touched.error(), ErrIsolation));
  auto next = go(Json::array({{{"out", "x"}}}));
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::is(next.error(), ErrIsolation));
}

TEST_F(LauncherTest, AgentHomeIsPurgedAfterEveryCommand) {
  // "sessions" is one of the names purge() removes; the nested folder makes the removal recursive.
  std::filesystem::create_directories(layout.home + "/sessions/s1");
  ASSERT_TRUE(go(Json::array({{{"out", "x"}}})));
  EXPECT_FALSE(std::filesystem::exists(layout.home + "/sessions"));
}

}  // namespace
}  // namespace quornell::agentrun
