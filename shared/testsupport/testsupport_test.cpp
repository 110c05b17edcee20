/*
 * Checks the helpers against the real system: files under /tmp, the process environment, and
 * python3 children running small scripts that the fixture writes. The peer tests start a child,
 * wait for its ready line or socket, and in two of them read the raw wait status that stop()
 * gives. The environment and the children belong to the whole process, so the tests put the
 * variable back and look for children left behind.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "shared/testsupport/python_peer.h"
#include "shared/testsupport/source_dir.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(TempDir, PrivateFolderRemovedWithEverythingInIt) {
  std::string path;
  {
    TempDir dir("testsupport-");
    ASSERT_TRUE(dir.ok()) << dir.error();
    path = dir.path();
    EXPECT_TRUE(path.starts_with("/tmp/testsupport-"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask takes in the set-id and sticky bits too, so the mode must be 0700 exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::filesystem::create_directories(dir.file("a/b"));
    std::ofstream(dir.file("a/b/c")) << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TempDir, ReplacedFileAndJsonLines) {
  TempDir dir;
  ASSERT_TRUE(replace_file(dir.file("s.json"), "old"));
  ASSERT_TRUE(replace_file(dir.file("s.json"), "new"));
  std::ifstream in(dir.file("s.json"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.json.tmp")));
  // The folder "missing" does not exist, so the temporary file beside the target cannot be opened
  // and no rename is tried.
  EXPECT_FALSE(replace_file(dir.file("missing/s.json"), "x"));

  EXPECT_TRUE(read_json_lines(dir.file("none.jsonl")).empty());
  std::ofstream(dir.file("r.jsonl")) << "{\"n\":1}\n{\"n\":2}\n{\"n\":";  // the last one still being written
  auto records = read_json_lines(dir.file("r.jsonl"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["n"], 2);
}

TEST(SourcePath, FromTheEnvironment) {
  const char* src = std::getenv("QUORNELL_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run through ctest";
  // A copy, since the pointer from getenv may not outlast the changes to the variable below.
  const std::string saved = src;
  auto path = source_path("testing/fake_sync.py");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, saved + "/testing/fake_sync.py");
  EXPECT_TRUE(std::filesystem::exists(*path));

  ::unsetenv("QUORNELL_SOURCE_DIR");
  // Kept and checked only once the variable is back: a failing ASSERT returns at once and would
  // leave it unset for later tests.
  auto missing = source_path("x");
  ::setenv("QUORNELL_SOURCE_DIR", saved.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "QUORNELL_SOURCE_DIR is not set (run the tests through ctest)");
}

class PythonPeerTest : public ::testing::Test {
 protected:
  // A script in the test's folder; its text is Python.
  std::string script(const std::string& name, const std::string& code) {
    // The imports take the first line, so a line number in a traceback is one higher than the line
    // within `code`.
    std::ofstream(dir_.file(name)) << "import os, signal, socket, sys, time\n" << code;
    return dir_.file(name);
  }
  TempDir dir_{"testsupport-peer-"};
};

TEST_F(PythonPeerTest, ReadyLineAfterOtherOutputAndStopAtEndOfInput) {
  std::string s = script("echo.py",
                         "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"  // before "ready": stop() signals at once
                         "print('starting', flush=True)\n"
                         "print('ready ' + ' '.join(sys.argv[1:]), flush=True)\n"
                         "sys.stdin.read()\n"
                         "sys.exit(7)\n");
  auto peer = PythonPeer::start({.script = s, .args = {"--port", "4711"}});
  ASSERT_TRUE(peer) << peer.error().message();
  // The script prints its arguments back, so this shows that `args` reached it and that the whole
  // line is kept, not just its first word.
  EXPECT_EQ((*peer)->ready(), "ready --port 4711");
  auto status = (*peer)->stop();
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);  // the end of its input stopped it
  EXPECT_EQ((*peer)->stop().value(), *status);
}

TEST_F(PythonPeerTest, StuckPeerIsKilledAfterTheGrace) {
  // This script ignores SIGTERM and never reads its input, so neither of stop()'s gentle ways ends
  // it and the 50 ms grace has to run out.
  std::string s = script("stuck.py",
                         "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                         "print('ready', flush=True)\n"
                         "while True: time.sleep(1)\n");
  auto peer = PythonPeer::start({.script = s});
  ASSERT_TRUE(peer) << peer.error().message();
  pid_t pid = (*peer)->pid();
  auto status = (*peer)->stop(50ms);
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  // Signal 0 sends nothing and only asks whether the pid exists; a zombie would still be found.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
}

TEST_F(PythonPeerTest, ReadyBySocketFile) {
  std::string sock = dir_.file("peer.sock");
  std::string s = script("sock.py",
                         "print('not the word ready', flush=True)\n"
                         "s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen()\n"
                         "sys.stdin.read()\n");
  // With `socket` set the printed line plays no part, and so ready() is empty below.
  auto peer = PythonPeer::start({.script = s, .args = {sock}, .socket = sock});
  ASSERT_TRUE(peer) << peer.error().message();
  EXPECT_EQ((*peer)->ready(), "");
  EXPECT_TRUE(std::filesystem::is_socket(sock));
}

TEST_F(PythonPeerTest, FailuresNameTheScriptAndLeaveNothingRunning) {
  // "ready-ish" begins with the ready line but has no space after it, so it does not count, and
  // the script then ends.
  std::string quits = script("quits.py", "print('ready-ish', flush=True)\n");
  std::string silent = script("silent.py", "sys.stdin.read()\n");
  // Both ways of waiting, by line and by socket, are tried against a peer that exits and one that
  // stays silent.
  struct Case {
    PeerOptions options;
    std::string want;
  } cases[] = {
      {{.script = quits}, quits + ": exited before it was ready"},
      {{.script = quits, .socket = dir_.file("never.sock")}, quits + ": exited before it was ready"},
      {{.script = silent, .timeout = 200ms}, silent + ": not ready within 200 ms"},
      {{.script = silent, .socket = dir_.file("never.sock"), .timeout = 200ms}, silent + ": not ready within 200 ms"},
  };
  for (const auto& c : cases) {
    auto peer = PythonPeer::start(c.options);
    ASSERT_FALSE(peer) << c.want;
    EXPECT_EQ(peer.error().message(), c.want);
  }
  // waitpid would give 0 for a child still running and a pid for a zombie; -1 means there is no
  // child at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
}

}  // namespace
}  // namespace quornell::testsupport
