// The quornell-mcp servers running over a data root, and which agent product started each.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <thread>

#include "dataplane/internal/mgmt/holders.h"
#include "dataplane/internal/mgmt/manager.h"
#include "shared/base/files.h"
#include "shared/base/process.h"
#include "shared/base/text.h"

namespace quornell::mgmt {
namespace {

// Bounds all reads of the ps output together, not each one; when it runs out, run_ps kills the
// child.
constexpr std::chrono::seconds kPsLimit{5};
// 16 << 20 is 16777216 bytes. The size is tested before an append, so the text can pass the cap by
// less than one read buffer.
constexpr size_t kMaxPsOutput = 16 << 20;
constexpr int kMaxAncestors = 8;

// The whole text must be the number: for "12x" from_chars stops at the x and the end test refuses
// it. An empty text and a value too large for 64 bits fail through ec.
bool parse_pid(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The pieces are views into `line` and live no longer than its text. parsePS relies on that when
// it turns the address of the third field back into an offset.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) i++;
    size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\v' || line[j] == '\f')) j++;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string first_field_base(std::string_view command) {
  auto f = fields_of(command);
  return f.empty() ? std::string() : base::base_name(f[0]);
}

// Bytes other than A to Z stay as they are, so UTF-8 text in a command is not damaged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

base::Result<std::string> run_ps(const base::Context& ctx) {
  std::string ps;
  const char* path_var = std::getenv("PATH");
  std::string_view dirs = path_var ? path_var : "";
  // Takes the first executable ps in PATH order. For "/bin:/usr/bin" `end` is 4 and then 13;
  // `start` then becomes 14, past the size, which ends the loop.
  for (size_t start = 0; start <= dirs.size() && ps.empty();) {
    size_t end = std::min(dirs.find(':', start), dirs.size());
    std::string candidate = base::join_path(dirs.substr(start, end - start), "ps");
    if (::access(candidate.c_str(), X_OK) == 0) ps = candidate;
    start = end + 1;
  }
  if (ps.empty()) return base::fail("exec: \"ps\": executable file not found in $PATH");
  auto child = base::Child::spawn({.path = ps,
                                   .args = {"-axo", "pid=,ppid=,command="},
                                   .env = {},
                                   .inherit_env = true,
                                   .in = base::Stdio::kNull,
                                   .out = base::Stdio::kPipe,
                                   .err = base::Stdio::kNull});
  if (!child) return base::fail(child.error());
  const base::Context limited = ctx.with_timeout(kPsLimit);
  std::string out;
  char buf[65536];
  for (;;) {
    if (auto st = base::poll_fd(limited, (*child)->stdout_fd(), POLLIN); !st) {
      (*child)->kill();
      return base::fail(st.error().wrap("ps"));
    }
    ssize_t n = ::read((*child)->stdout_fd(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::fail(base::os_error("read", "ps", errno));
    if (n == 0) break;
    // Past the cap the bytes are still read, then dropped. Without that reading ps would block on
    // a full pipe and its output would never end.
    if (out.size() < kMaxPsOutput) out.append(buf, size_t(n));
  }
  auto status = (*child)->wait();
  if (!status) return base::fail(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return base::fail("ps: exit status " + std::to_string(*status));
  return out;
}

}  // namespace

ProcessLister SystemProcessLister() { return run_ps; }

std::map<int64_t, psRow> parsePS(std::string_view text) {
  std::map<int64_t, psRow> rows;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto f = fields_of(line);
    psRow row;
    if (f.size() < 3 || !parse_pid(f[0], row.pid) || !parse_pid(f[1], row.ppid)) continue;
    // The command starts at the third field itself (not at an earlier match of its text inside the numbers).
    row.command = base::trim_space(line.substr(size_t(f[2].data() - line.data())));
    rows[row.pid] = std::move(row);
  }
  return rows;
}

// A root may contain spaces, so the command cannot be split into fields and is searched as one
// text.
bool isMcpFor(std::string_view command, std::string_view root) {
  if (!contains(command, "quornell-mcp") || !contains(command, "--root " + std::string(root))) return false;
  size_t at = command.find(" --root ");
  if (at == std::string_view::npos) return false;
  // `head` is what stands before the first " --root ". With "/opt/q/quornell-mcp --verbose" its
  // last path part is "quornell-mcp --verbose", which does not match. The " -- " test is needed
  // for "wrapper -- /opt/q/quornell-mcp", whose last path part would match.
  std::string head = base::trim_space(command.substr(0, at));
  return !contains(head, " -- ") && base::base_name(head) == "quornell-mcp";
}

std::string clientOf(const std::map<int64_t, psRow>& rows, int64_t ppid) {
  std::string fallback;
  int64_t pid = ppid;
  // The walk ends at pid 1 or 0, at a parent the table does not hold, or after eight steps, which
  // also stops it when parents form a circle.
  for (int step = 0; step < kMaxAncestors && pid >= 2; step++) {
    auto it = rows.find(pid);
    if (it == rows.end()) break;
    const std::string& command = it->second.command;
    const std::string lower = lower_ascii(command);
    // These texts are looked for in the whole lower-cased command, arguments included, so a script
    // path handed to an interpreter counts too.
    if (contains(lower, "claude.app")) return "Claude 桌面版";
    if (contains(lower, "workbuddy")) return "WorkBuddy";
    if (contains(lower, "hermes")) return "Hermes";
    if (contains(lower, "deepseek")) return "DeepSeek Harness";
    const std::string first = first_field_base(command);
    if (first == "claude") return "Claude Code";
    // Keeps the nearest candidate while the walk goes on, because a product further up wins over
    // it. A command that mentions the server itself, such as "/bin/zsh -c quornell-mcp", is passed
    // over as a mere launcher.
    if (fallback.empty() && !contains(lower, "disclaimer") && !contains(lower, "quornell-mcp")) fallback = first;
    pid = it->second.ppid;
  }
  return fallback.empty() ? "未知客户端" : fallback;
}

// One snapshot serves both to find the servers and to walk up from them, so no second ps run can
// disagree with the first. A lister error goes back unchanged.
base::Result<std::vector<McpHolder>> Manager::McpHolders(const base::Context& ctx, const ProcessLister& list) const {
  auto text = list(ctx);
  if (!text) return base::fail(text.error());
  auto rows = parsePS(*text);
  std::vector<McpHolder> out;
  for (const auto& [pid, row] : rows) {  // std::map: ascending pid
    if (isMcpFor(row.command, Root)) out.push_back({pid, clientOf(rows, row.ppid), row.command});
  }
  return out;
}

}  // namespace quornell::mgmt
