/*
 * Exercises installation against temporary directories: copying a server binary into a data root,
 * keeping one registration record per target, and probing a launched server process. The
 * StableServer and registration tests each run as one sequence on a shared directory, so later
 * assertions depend on files that earlier ones left behind. The probe tests write a launcher per
 * test and hand the peer a JSON configuration before each launch, which scripts its answers. Error
 * texts are mostly compared word for word, so rewording a message in the implementation breaks
 * these tests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "dataplane/internal/agentsetup/agentsetup.h"
#include "dataplane/internal/agentsetup/test_files.h"
#include "dataplane/internal/agentsetup/test_peer.h"
#include "shared/base/clock.h"
#include "shared/base/digest.h"
#include "shared/testsupport/temp_dir.h"

namespace quornell::agentsetup {
namespace {

namespace tf = testfiles;

std::string message(const base::Error& e) { return e.message(); }

TEST(StableServer, InstallsOneVerifiedCopyPerContent) {
  testsupport::TempDir dir;
  const std::string root = dir.file("root"), source = dir.file("ship/quornell-mcp");
  ASSERT_TRUE(base::make_dirs(root));
  tf::write(source, "#!/bin/sh\necho one\n", 0755);
  const std::string digest = base::sha256_hex(tf::read(source));

  // The last argument decides whether anything is written. With false only the future command is
  // worked out, which is why root/bin must still be missing below.
  auto planned = StableServer(root, source, false);
  ASSERT_TRUE(planned) << message(planned.error());
  // The folder is named after the SHA-256 of the source's bytes, so the command path changes with
  // the content.
  EXPECT_EQ(*planned, (Server{root + "/bin/" + digest + "/quornell-mcp", {"--root", root}}));
  EXPECT_FALSE(tf::exists(root + "/bin"));

  // Installing unchanged content a second time must succeed and lead to the same path.
  auto first = StableServer(root, source, true);
  auto second = StableServer(root, source, true);
  ASSERT_TRUE(first && second) << message(first ? second.error() : first.error());
  EXPECT_EQ(*first, *planned);
  EXPECT_EQ(*second, *planned);
  EXPECT_EQ(tf::read(planned->Command), tf::read(source));
  EXPECT_EQ(tf::mode_of(root + "/bin"), 0700u);
  EXPECT_EQ(tf::mode_of(root + "/bin/" + digest), 0700u);
  EXPECT_EQ(tf::mode_of(planned->Command), 0700u);
  // The listing includes the entries "." and "..", so exactly these two mean that no dot-file such
  // as .install was left in the folder.
  EXPECT_EQ(tf::names_with(root + "/bin/" + digest, "."), (std::vector<std::string>{".", ".."}));

  // New content has a new digest and therefore its own folder. The earlier copy must survive,
  // because a command saved before this point still names it.
  tf::write(source, "#!/bin/sh\necho two\n", 0755);
  auto other = StableServer(root, source, true);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Command, planned->Command);
  EXPECT_TRUE(tf::exists(planned->Command));

  // A copy changed afterwards is reported, never replaced.
  tf::write(planned->Command, "tampered", 0700);
  // The source returns to its first content so that the digest leads back to the copy just
  // overwritten. The install has to compare that copy's bytes, since its presence and mode look
  // right.
  tf::write(source, "#!/bin/sh\necho one\n", 0755);
  auto tampered = StableServer(root, source, true);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(message(tampered.error()), "installed MCP executable checksum mismatch");
  EXPECT_EQ(tf::read(planned->Command), "tampered");
}

TEST(StableServer, Refusals) {
  testsupport::TempDir dir;
  const std::string root = dir.file("root"), source = dir.file("quornell-mcp");
  ASSERT_TRUE(base::make_dirs(root));
  tf::write(source, "x", 0755);
  tf::write(dir.file("plain"), "x", 0644);
  ASSERT_EQ(::symlink(root.c_str(), dir.file("linked").c_str()), 0);

  // Planning alone already checks the source: this file has the same content as the good one but
  // mode 0644, so nobody may execute it.
  auto unavailable = StableServer(root, dir.file("plain"), false);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(message(unavailable.error()), "MCP executable unavailable: " + dir.file("plain"));
  auto relative = StableServer("root", source, false);
  ASSERT_FALSE(relative);
  EXPECT_EQ(message(relative.error()), "MCP executable and data root must be absolute");

  // A linked data root still plans, but nothing is installed through it.
  EXPECT_TRUE(StableServer(dir.file("linked"), source, false));
  auto linked = StableServer(dir.file("linked"), source, true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(message(linked.error()), "Quornell data root is not a real directory");

  // A leftover partial copy blocks the install until it is removed.
  const std::string folder = root + "/bin/" + base::sha256_hex("x");
  // The source's content is "x", so this is the very folder the install will use. The helper
  // creates the missing folders on the way, which leaves a partial copy without a finished one.
  tf::write(folder + "/.install", "partial", 0700);
  EXPECT_FALSE(StableServer(root, source, true));
  EXPECT_FALSE(tf::exists(folder + "/quornell-mcp"));
  ::unlink((folder + "/.install").c_str());
  // Removing the one leftover is enough; the digest folder that already exists does not stand in
  // the way.
  EXPECT_TRUE(StableServer(root, source, true));
}

TEST(Registration, RecordsAreWrittenOnceAndCheckedOnRead) {
  testsupport::TempDir root;
  Target t{"claude", "Claude", "/home/u/.claude.json", "json", ""};
  const Server server{"/r/bin/d/quornell-mcp", {"--root", "/r"}};
  // A target without a record is a success holding an empty optional, which callers must tell
  // apart from an error.
  auto none = RegisteredServer(root.path(), t);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(SaveRegistration(root.path(), t, server));
  ASSERT_TRUE(SaveRegistration(root.path(), t, Server{"/other", {}}));  // an existing record stays
  const std::string path = root.file(recordName(t));
  // The exact bytes are pinned, including member order and the lack of white space.
  EXPECT_EQ(tf::read(path), R"({"targetPath":"/home/u/.claude.json","server":{"command":"/r/bin/d/quornell-mcp","args":["--root","/r"]}})");
  EXPECT_EQ(tf::mode_of(path), 0600u);
  EXPECT_EQ(tf::mode_of(root.file("agent-registrations")), 0700u);
  auto found = RegisteredServer(root.path(), t);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, server);

  // The record name comes from the target, but the record also stores the target's path. A record
  // whose path differs from the target's is refused even though it parses.
  tf::write(path, R"({"targetPath":"/home/u/moved.json","server":{"command":"/x","args":[]}})");
  EXPECT_EQ(message(RegisteredServer(root.path(), t).error()), "registration path mismatch");
  // Path and server are acceptable here, but the extra member adds 32768 bytes of padding, and
  // such a record must be refused.
  tf::write(path, R"({"targetPath":"/home/u/.claude.json","server":{"command":"/x","args":[]},"pad":")" +
                      std::string(32 * 1024, 'p') + "\"}");
  EXPECT_EQ(message(RegisteredServer(root.path(), t).error()), "invalid registration record");
  tf::write(path, "not json");
  EXPECT_EQ(message(RegisteredServer(root.path(), t).error()), "invalid registration record");

  ASSERT_TRUE(ForgetRegistration(root.path(), t));
  EXPECT_FALSE(tf::exists(path));
  // Forgetting a record that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(ForgetRegistration(root.path(), t));
}

// Launcher and peer configuration share one temporary directory per test, and the server gets that
// directory as its --root argument.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testpeer::write_launcher(dir_.file("quornell-mcp"))); }
  Server server() const { return Server{dir_.file("quornell-mcp"), {"--root", dir_.path()}}; }
  // Success is mapped to the empty string, so that one table column can hold both outcomes.
  std::string probe_error(const std::string& config) {
    testpeer::configure(dir_.path(), config);
    auto r = Probe(base::Context::background(), server());
    return r ? "" : r.error().message();
  }
  testsupport::TempDir dir_;
};

TEST_F(ProbeTest, AnswersOfTheServer) {
  // Holds seven names: the catalogue without get_message_context. The cases below use it alone or
  // append one or two names.
  const std::string eight = R"("get_server_info", "open_snapshot", "close_snapshot", "list_conversations",
      "search_messages", "hybrid_search", "get_message_versions")";
  struct Case {
    std::string config, error;
  };
  // The number of tools is judged before their names: 7 or 9 tools are "incomplete", while 8 with
  // a foreign or repeated name are "unexpected". A message without an id ahead of the reply is
  // skipped, so that case succeeds. Standard error text appears trimmed, and only when there is
  // some.
  const std::vector<Case> cases = {
      {"{}", ""},
      {"{\"tools\": [" + eight + "]}", "MCP tool catalogue incomplete"},
      {"{\"tools\": [" + eight + ", \"get_message_context\", \"extra\"]}", "MCP tool catalogue incomplete"},
      {"{\"tools\": [" + eight + ", \"delete_everything\"]}", "unexpected MCP tool catalogue"},
      {"{\"tools\": [" + eight + ", \"open_snapshot\"]}", "unexpected MCP tool catalogue"},
      {R"({"serverInfo": {"name": "x", "version": 1}})", "invalid MCP initialize serverInfo: name and version must be strings"},
      {R"({"rules": [{"method": "initialize", "error": {"code": -1, "message": "no"}}]})", "MCP method initialize failed"},
      {R"({"rules": [{"method": "tools/list", "crash": 3}]})", "MCP stopped responding during tools/list"},
      {R"({"rules": [{"method": "tools/list", "before": ["not json"]}]})", "invalid MCP response"},
      {R"({"rules": [{"method": "tools/list", "before": ["{\"jsonrpc\": \"2.0\", \"method\": \"log\"}"]}]})", ""},
      {R"({"rules": [{"method": "tools/list", "replyId": 99}]})", "unexpected MCP response"},
      {R"({"rules": [{"tool": "get_server_info", "stderr": "  store is busy\n", "isError": true,
           "envelope": {"ok": false, "error": {"code": "store_locked", "message": "locked", "retryable": false}}}]})",
       "MCP server info unavailable: store_locked: locked (MCP stderr: store is busy)"},
      {R"({"rules": [{"tool": "get_server_info", "isError": true,
           "envelope": {"ok": false, "error": {"code": "bad", "message": "m", "retryable": false}}}]})",
       "MCP server info unavailable: bad: m"},
      {R"({"rules": [{"tool": "get_server_info", "isError": true, "envelope": {"ok": false}}]})",
       "MCP server info unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_error(c.config), c.error) << c.config;
}

TEST_F(ProbeTest, RetryableAnswersAreAskedAgainUntilTheLimit) {
  const std::string retry = R"({"tool": "get_server_info", "isError": true,
      "envelope": {"ok": false, "error": {"code": "warming_up", "message": "index loading", "retryable": true}}})";
  const std::string ready = R"({"tool": "get_server_info", "from": 2, "envelope": {"ok": true, "data": {"importedMessages": 42}}})";
  struct Case {
    std::string config, error;
    int64_t imported;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"rules\": [" + ready + ", " + retry + "]}", "", 42},
           {"{\"rules\": [" + retry + "]}", "MCP server info unavailable after waiting: warming_up: index loading", 0}}) {
    testpeer::configure(dir_.path(), c.config);
    // Time moves only when this thread advances it, so the probe has to run on another one. With
    // the retry rule alone it asks at 0, 1 and 2 seconds; the next wait would last until second 3,
    // beyond the 2.5 second limit, and the probe gives up with the last error it received.
    base::FakeClock clock;
    auto probe = std::async(std::launch::async, [&] {
      return Probe(base::Context::background(), server(), ProbeOptions{std::chrono::milliseconds(2500), &clock});
    });
    // The limit's timer and the probe's one-second wait: move on only while the probe waits.
    while (probe.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      if (clock.wait_pending(2, std::chrono::milliseconds(20))) clock.advance(std::chrono::seconds(1));
    auto r = probe.get();
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
    if (r) {
      EXPECT_EQ(r->tools, 8);
      EXPECT_EQ(r->imported_messages, c.imported);
    }
  }
}

}  // namespace
}  // namespace quornell::agentsetup
