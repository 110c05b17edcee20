/*
 * Checks the pieces run_service() is built from without starting a service. The command-line cases
 * go through small helpers that run an argument list against one shared set of defaults and reduce
 * the resulting variant to flags or an error message, so each expectation is a plain comparison.
 * The watcher cases use real pipes and real signals, and observe the outcome through a cancelled
 * root context and, for the owner watcher, a recorded log. Those depend on order: a watch must be
 * in place before its signal is sent, and a watcher thread joined before its records are read.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "assistant/internal/service/flags.h"
#include "assistant/internal/service/owner.h"
#include "assistant/internal/service/service.h"
#include "assistant/internal/service/signals.h"
#include "shared/base/context.h"
#include "shared/testsupport/scoped_thread.h"

namespace quornell::service {
namespace {

using namespace std::chrono_literals;

const Flags kDefaults = default_flags("/home/u");

ParseResult parse(std::vector<std::string> args) { return parse_flags(args, kDefaults); }

// If the parse ends in help or an error, this records a failure and returns empty Flags, so the
// caller's remaining expectations still run instead of std::get throwing.
Flags parsed(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  EXPECT_TRUE(std::holds_alternative<ParsedFlags>(r));
  return std::holds_alternative<ParsedFlags>(r) ? std::get<ParsedFlags>(r).flags : Flags{};
}

// Help and a successful parse both come back as "<no error>", which shows up as a readable
// mismatch in the caller.
std::string error_of(std::vector<std::string> args) {
  auto r = parse(std::move(args));
  return std::holds_alternative<FlagError>(r) ? std::get<FlagError>(r).message : "<no error>";
}

TEST(Flags, DefaultsLieUnderTheApplicationFolder) {
  EXPECT_EQ(kDefaults.dataplane_root, "/home/u/Library/Application Support/quornell/data");
  EXPECT_EQ(kDefaults.config, "/home/u/Library/Application Support/quornell/config.json");
  EXPECT_EQ(kDefaults.state, "/home/u/Library/Application Support/quornell/state");
  EXPECT_EQ(kDefaults.outbound_log, "/home/u/Library/Application Support/quornell/outbound.jsonl");
  EXPECT_EQ(kDefaults.run, "/home/u/Library/Application Support/quornell/run");
  EXPECT_EQ(kDefaults.log, "/home/u/Library/Logs/quornell/assistant.log");
  EXPECT_TRUE(kDefaults.dataplane_mcp.empty());
  EXPECT_FALSE(kDefaults.owner_stdin);
}

TEST(Flags, DashesAndValueForms) {
  // An empty value after "=" counts as given: "-run=" replaces the default with "". Only the first
  // "=" separates name from value, so "-log=/l=x" yields "/l=x".
  const Flags f = parsed({"-dataplane-mcp", "/a", "--config=/c.json", "--state", "-odd", "-run=", "--owner-stdin",
                          "-log=/l=x"});
  EXPECT_EQ(f.dataplane_mcp, "/a");
  EXPECT_EQ(f.config, "/c.json");
  EXPECT_EQ(f.state, "-odd");  // the next argument is the value, whatever it looks like
  EXPECT_EQ(f.run, "");
  EXPECT_EQ(f.log, "/l=x");
  EXPECT_TRUE(f.owner_stdin);
  EXPECT_EQ(f.dataplane_root, kDefaults.dataplane_root);

  EXPECT_FALSE(parsed({"--owner-stdin", "--owner-stdin=false"}).owner_stdin);  // the last one wins
  EXPECT_TRUE(parsed({"-owner-stdin=T"}).owner_stdin);
  // Parsing stops at the first non-flag argument and after "--".
  EXPECT_EQ(parsed({"--agent-dsh", "/d", "rest", "--agent-node", "/n"}).agent_node, "");
  EXPECT_EQ(parsed({"--", "--agent-node", "/n"}).agent_node, "");
}

TEST(Flags, HelpAndErrors) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({h}))) << h;
  }
  // This message names the flag with one dash however it was typed; the syntax errors below echo
  // the argument unchanged.
  EXPECT_EQ(error_of({"--nope"}), "flag provided but not defined: -nope");
  EXPECT_EQ(error_of({"-config"}), "flag needs an argument: -config");
  EXPECT_EQ(error_of({"-owner-stdin=maybe"}), "invalid boolean value \"maybe\" for -owner-stdin: parse error");
  EXPECT_EQ(error_of({"---x"}), "bad flag syntax: ---x");
  EXPECT_EQ(error_of({"-=x"}), "bad flag syntax: -=x");
}

TEST(Flags, UsageNamesEveryFlagWithHelpAndDefault) {
  const std::string usage = usage_text(kDefaults);
  // The boolean flag has no type word, so its name is matched together with the line end.
  for (const char* name : {"-dataplane-root string", "-dataplane-mcp string", "-config string", "-state string",
                           "-outbound-log string", "-run string", "-log string", "-agent-node string",
                           "-agent-dsh string", "-owner-stdin\n"}) {
    EXPECT_NE(usage.find(name), std::string::npos) << name;
  }
  EXPECT_NE(usage.find("配置文件（0600） (default \"/home/u/Library/Application Support/quornell/config.json\")"),
            std::string::npos);
}

TEST(CheckPaths, McpThenAgentPaths) {
  const std::string mcp = "必须用 --dataplane-mcp 指定 quornell-mcp 程序的绝对路径";
  const std::string agent = "--agent-node 与 --agent-dsh 必须同时给出，且都是绝对路径";
  struct Case {
    std::string mcp_path, node, dsh, want;
  };
  // An empty `want` means the paths are accepted. The agent pair may be left out entirely, but one
  // without the other, or a relative one, is refused.
  const Case cases[] = {
      {"", "", "", mcp},
      {"quornell-mcp", "/n", "", mcp},  // the MCP path is checked first
      {"/m", "", "", ""},
      {"/m", "/n", "", agent},
      {"/m", "", "/d", agent},
      {"/m", "/n", "d", agent},
      {"/m", "n", "/d", agent},
      {"/m", "/n", "/d", ""},
  };
  for (const auto& c : cases) {
    Flags f = kDefaults;
    f.dataplane_mcp = c.mcp_path;
    f.agent_node = c.node;
    f.agent_dsh = c.dsh;
    EXPECT_EQ(check_paths(f), c.want) << c.mcp_path << " " << c.node << " " << c.dsh;
  }
}

TEST(FatalText, DateTimeThenError) {
  // 1704164645 is 03:04:05 UTC on 2 January 2024, and the eight-hour offset makes it 11:04:05. The
  // 999 ms are dropped; rounding would give :06.
  const base::Time at = base::Time::from_unix(1'704'164'645, 999'000'000).in_offset(8 * 3600);
  EXPECT_EQ(fatal_text(at, base::Error("files: open /x: Permission denied")),
            "2024/01/02 11:04:05 files: open /x: Permission denied");
}

// The returned function captures `this`, so the object must outlive any thread that logs through
// it. The lock covers appends only; the tests read `events` after joining.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> events;
  servicelog::LogFn fn() {
    return [this](std::string_view e, std::initializer_list<servicelog::Value>) {
      std::lock_guard lock(mu);
      events.emplace_back(e);
    };
  }
};

TEST(OwnerWatcher, EndOfInputLogsAndEndsTheRoot) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Recorded log;
  const base::Context root = base::Context::background().child();
  testsupport::ScopedThread watcher([&] { watch_owner(fds[0], root, log.fn()); }, [&] { root.cancel(); });
  // Input that arrives is not the end of input: the watcher has to read past these bytes and react
  // only once the write end closes.
  ASSERT_EQ(::write(fds[1], "bytes", 5), 5);
  ::close(fds[1]);
  // Joining first keeps the read end open for as long as the watcher may use it, and makes reading
  // the log race-free.
  watcher.join();
  ::close(fds[0]);
  EXPECT_TRUE(root.done());
  EXPECT_EQ(log.events, std::vector<std::string>{"owner_gone"});
}

TEST(OwnerWatcher, RootEndingFirstReturnsQuietly) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Recorded log;
  const base::Context root = base::Context::background().child();
  // The write end stays open throughout, so only the cancelled context can end the watcher; if it
  // missed that, join() would hang.
  std::thread watcher([&] { watch_owner(fds[0], root, log.fn()); });
  root.cancel();
  watcher.join();
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(log.events.empty());
}

// Signals are handled asynchronously, so their effects are polled for, up to ten seconds.
bool wait_until(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(SignalWatch, FirstSignalEndsTheContextLaterOnesAreAbsorbed) {
  const base::Context root = base::Context::background().child();
  // This must come before the first kill(): the default action of SIGTERM would end the test
  // process.
  auto watch = SignalWatch::start(root);
  ASSERT_TRUE(watch) << watch.error().message();
  EXPECT_FALSE(SignalWatch::start(root).has_value());  // one watch per process

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return root.done(); }));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_TRUE(wait_until([&] { return (*watch)->received() >= 2; }));  // pending signals may merge

  (*watch)->release();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);  // ignored after release: this process lives on
  // Destroys the watch inside the result, after which a new one can be started in the same
  // process.
  watch->reset();
  auto again = SignalWatch::start(base::Context::background().child());
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace quornell::service
