/*
 * Locates the quornell-sync executable, words its command line and failures, and breaks its output
 * into captured text, lines and progress records. The search first collects its inputs from the
 * process into a SyncSearch, then tests the candidates in order, so a caller can also supply those
 * inputs itself. Output arrives in chunks of any size: the two Write methods carry state from one
 * call to the next without a lock, so an instance must not be written from two threads at once. A
 * delivered line can then be handed to parseModelProgress.
 */
#include "dataplane/internal/mgmt/runner.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "shared/base/files.h"

namespace quornell::mgmt {

const base::Error kErrCommandFailed = base::Error::sentinel("mgmt: command failed");

std::string CommandError::Error() const {
  if (Detail.empty()) return "command failed: " + CLI;
  std::string text;
  if (Detail.find("schema lock unavailable") != std::string::npos) text = "[schema_lock_busy] ";
  text += Detail;
  text += "\n（等价命令：";
  text += CLI;
  text += "）";
  return text;
}

base::Error CommandError::ToError() const { return base::Error::wrapping(Error(), kErrCommandFailed); }

base::Json ModelProgress::ToJson() const {
  base::Json j = base::Json::object();
  j["file"] = file;
  j["fileNumber"] = fileNumber;
  j["fileCount"] = fileCount;
  j["doneMiB"] = doneMiB;
  j["totalMiB"] = totalMiB;
  return j;
}

namespace {

const RE2& progress_pattern() {
  // The file name can't hold white space, and the total is an optional group that leaves its
  // string empty when absent.
  static const RE2 re(R"(^\[(\d+)/(\d+)\] (\S+) (\d+(?:\.\d+)?) MiB(?: / (\d+(?:\.\d+)?) MiB)?$)");
  return re;
}

bool parse_progress_int(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The pattern puts no bound on the digits, so 99999999999999999999 matches it and is refused
  // only here, as out of range.
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_progress_mib(std::string_view s, double& out) {
  // An empty string is the missing total, which from_chars would report as an error.
  if (s.empty()) {
    out = 0;
    return true;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t'\"\\$`") != std::string_view::npos;
}

bool executable_file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // One execute bit of owner, group or others is enough; whether this process may run the file is
  // not tested.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string first_on_path(std::string_view path_var, std::string_view name) {
  size_t start = 0;
  // The bound is inclusive so that an empty last entry is seen: "/a:" has size 3 and gives "/a",
  // then at start 3 an empty entry, read as ".".
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string dir(path_var.substr(start, end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = base::join_path(dir, name);
    if (executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

std::string own_executable_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length must come from n.
  return base::dir_name(std::string_view(buf, size_t(n)));
}

}  // namespace

std::optional<ModelProgress> parseModelProgress(std::string_view line) {
  std::string number, count, file, done, total;
  if (!RE2::FullMatch(line, progress_pattern(), &number, &count, &file, &done, &total)) return std::nullopt;
  ModelProgress p;
  p.file = std::string(file);
  if (!parse_progress_int(number, p.fileNumber) || !parse_progress_int(count, p.fileCount) ||
      !parse_progress_mib(done, p.doneMiB) || !parse_progress_mib(total, p.totalMiB)) {
    return std::nullopt;  // digits beyond the integer range
  }
  return p;
}

std::string quoteAll(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    // An empty argument is written as two quotes, so the text is non-empty from the second
    // argument on and no separator is lost.
    if (!out.empty()) out += ' ';
    if (!needs_quotes(arg)) {
      out += arg;
      continue;
    }
    out += '\'';
    for (char c : arg) {
      // Nothing can be escaped between single quotes in a shell, so the quoting is closed, an
      // escaped quote added and the quoting opened again.
      if (c == '\'')
        out += "'\\''";
      else
        out += c;
    }
    out += '\'';
  }
  return out;
}

size_t limitedBuffer::Write(std::string_view data) {
  if (data_.size() < cap_) data_.append(data.substr(0, cap_ - data_.size()));
  // The full size is reported even when bytes are dropped, so the caller sees no short write.
  return data.size();
}

size_t lineWriter::Write(std::string_view data) {
  pending_.append(data);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    // The view points into pending_, so a callback that keeps the line has to copy it.
    std::string_view line(pending_.data() + start, nl - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (on_line_) on_line_(line);
  }
  // Erased once after the loop, because start and the views are offsets into the unshifted text.
  pending_.erase(0, start);
  if (pending_.size() > kCaptureLimit) pending_.clear();
  return data.size();
}

SyncSearch sync_search(std::string_view hint) {
  SyncSearch s;
  s.hint = std::string(hint);
  // getenv gives null for an unset variable, from which a std::string must not be built.
  if (const char* env = std::getenv("QUORNELL_SYNC")) s.env = env;
  s.self_dir = own_executable_dir();
  if (const char* path = std::getenv("PATH")) s.path_var = path;
  return s;
}

base::Result<std::string> FindSyncBinary(std::string_view hint) { return FindSyncBinary(sync_search(hint)); }

base::Result<std::string> FindSyncBinary(const SyncSearch& search) {
  std::vector<std::string> candidates{search.hint, search.env};
  if (!search.self_dir.empty()) candidates.push_back(base::join_path(search.self_dir, kSyncName));
  candidates.push_back(first_on_path(search.path_var, kSyncName));
  for (const auto& c : candidates) {
    // Relative candidates are skipped because runFor refuses a binary path that isn't absolute.
    if (!c.empty() && c[0] == '/' && executable_file(c)) return c;
  }
  return base::fail("找不到 " + std::string(kSyncName) + "；请把管理程序放在与它相同的目录，或设置 QUORNELL_SYNC 为绝对路径");
}

}  // namespace quornell::mgmt
