// Reading the process table for the quornell-mcp servers of a data root (Manager::McpHolders).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace quornell::mgmt {

// One line of "ps -axo pid=,ppid=,command=".
struct psRow {
  int64_t pid = 0;
  int64_t ppid = 0;
  std::string command;
};

// The rows by pid (a later line of the same pid wins); lines without two leading numbers and a command
// are skipped.
std::map<int64_t, psRow> parsePS(std::string_view text);

// Whether `command` is a quornell-mcp server started with "--root <root>" and nothing between the
// executable and that flag.
bool isMcpFor(std::string_view command, std::string_view root);

// The agent product among the first 8 ancestors from `ppid`, else the nearest plain program's name,
// else "未知客户端".
std::string clientOf(const std::map<int64_t, psRow>& rows, int64_t ppid);

}  // namespace quornell::mgmt
