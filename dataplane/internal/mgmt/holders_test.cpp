#include "dataplane/internal/mgmt/holders.h"

#include <gtest/gtest.h>

#include "dataplane/internal/mgmt/manager.h"

namespace quornell::mgmt {
namespace {

const std::string kRoot = "/Users/u/Library/Application Support/quornell/data";

// The lambda holds its own copy of the text, so the lister may outlive the argument.
ProcessLister Table(std::string text) {
  return [text](const base::Context&) -> base::Result<std::string> { return text; };
}

TEST(McpHoldersTest, ServersOfThisRootWithTheirClients) {
  Manager m{.Root = kRoot};
  // Four of these lines count as servers of this root. 600 has a flag before --root, 601 names
  // another root, 602 runs behind a wrapper, and the last two lines do not start with two numbers.
  // For 400 the walk skips the shell at 210 and finds its client at 200; for 301 it skips the
  // launcher at 300 and stops at pid 1 with nothing.
  const std::string table =
      "    1     0 /sbin/launchd\n"
      "  100     1 /Applications/Claude.app/Contents/MacOS/Claude\n"
      "  500   100 /opt/q/quornell-mcp --root " + kRoot + "\n"
      "  200     1 /usr/local/bin/claude --resume\n"
      "  210   200 /bin/zsh -c quornell-mcp\n"
      "  400   210 quornell-mcp --root " + kRoot + "\n"
      "  300     1 /usr/bin/disclaimer /opt/q/quornell-mcp\n"
      "  301   300 /opt/q/quornell-mcp --root " + kRoot + "\n"
      "  310     1 /usr/bin/python3 agent.py\n"
      "  311   310 /opt/q/quornell-mcp --root " + kRoot + "\n"
      "  600   200 /opt/q/quornell-mcp --verbose --root " + kRoot + "\n"
      "  601   200 /opt/q/quornell-mcp --root /other/root\n"
      "  602   200 /opt/q/wrapper -- quornell-mcp --root " + kRoot + "\n"
      "garbage line\n"
      "  x 1 /opt/q/quornell-mcp --root " + kRoot + "\n";
  auto holders = m.McpHolders(base::Context::background(), Table(table));
  ASSERT_TRUE(holders) << holders.error().message();
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& h : *holders) got.emplace_back(h.pid, h.client);
  // Sorted by pid, though 500 stands before the others in the table.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {301, "未知客户端"}, {311, "python3"}, {400, "Claude Code"}, {500, "Claude 桌面版"}}));
  EXPECT_EQ((*holders)[0].ToJson().dump(),
            R"({"pid":301,"client":"未知客户端","command":"/opt/q/quornell-mcp --root )" + kRoot + "\"}");
}

TEST(McpHoldersTest, ListerFailureIsTheError) {
  Manager m{.Root = kRoot};
  auto r = m.McpHolders(base::Context::background(),
                        [](const base::Context&) -> base::Result<std::string> { return base::fail("ps: gone"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ps: gone");
}

TEST(ParsePSTest, RowsByPid) {
  // The first line gives pid 7 the command "12  -x"; the third line replaces that row, which
  // leaves two.
  auto rows = parsePS("  7  1  12  -x\n 12 1 a\n  7 2 later  \n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(7).ppid, 2);
  EXPECT_EQ(rows.at(7).command, "later");
  // The command is taken from the third field, not from an earlier match of its text.
  EXPECT_EQ(parsePS("412 1 12 x").at(412).command, "12 x");
}

TEST(ClientOfTest, ProductsAndTheWalkLimit) {
  struct Case {
    std::string ancestor;
    std::string want;
  } cases[] = {{"/Applications/WorkBuddy.app/x", "WorkBuddy"},
               {"node /opt/HERMES/cli.js", "Hermes"},
               {"/usr/bin/deepseek-harness run", "DeepSeek Harness"},
               {"/Applications/claude.APP/helper", "Claude 桌面版"},
               {"/usr/bin/Claude", "Claude"}};  // the name check keeps its case: only the fallback
  for (const auto& c : cases) {
    // The parent is pid 1, so the walk sees this single row and the result rests on its command
    // alone.
    std::map<int64_t, psRow> rows{{10, {10, 1, c.ancestor}}};
    EXPECT_EQ(clientOf(rows, 10), c.want) << c.ancestor;
  }
  // Pids 20 to 29 are shells, each the child of the next number, with the product at 30. Eight
  // steps from 20 end at 27, while eight steps from 23 just reach 30.
  std::map<int64_t, psRow> chain;
  for (int64_t pid = 20; pid < 30; pid++) chain[pid] = {pid, pid + 1, "/bin/sh"};
  chain[30] = {30, 1, "/usr/local/bin/claude"};
  EXPECT_EQ(clientOf(chain, 20), "sh");  // claude is the 11th ancestor, beyond the walk
  EXPECT_EQ(clientOf(chain, 23), "Claude Code");
}

TEST(McpHoldersTest, SystemListerRunsPs) {
  auto text = SystemProcessLister()(base::Context::background());
  ASSERT_TRUE(text) << text.error().message();
  // The test process is sure to be running, so its pid must be among the parsed rows.
  EXPECT_TRUE(parsePS(*text).contains(::getpid()));
}

}  // namespace
}  // namespace quornell::mgmt
