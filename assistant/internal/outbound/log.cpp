// The outbound log file: append, read, list and prune.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "assistant/internal/outbound/gate.h"
#include "shared/base/digest.h"
#include "shared/base/files.h"

namespace quornell::outbound {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kReadChunk = 4096;

// One entry as read, with its line as it stands in the file.
struct Read {
  Entry entry;
  std::string line;
};

// Splits a file into lines, calling `fn` for each line of at most kMaxLine bytes (line feed and a
// carriage return before it removed). A longer line is skipped and reading goes on behind it. A failed
// read is an error: what lies behind it is unknown, so the lines before it are no whole log.
template <typename Fn>
base::Status forEachLine(base::FileSystem& fs, int fd, Fn fn) {
  std::string line;
  bool overlong = false;
  char buf[kReadChunk];
  auto finish = [&] {
    if (!overlong) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      fn(line);
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    auto n = fs.read(fd, buf, sizeof buf);
    if (!n) return base::fail(n.error());
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] == '\n') {
        finish();
      } else if (!overlong) {
        line.push_back(buf[i]);
        if (line.size() > kMaxLine) overlong = true, line.clear();
      }
    }
  }
  if (!line.empty() || overlong) finish();
  return base::ok();
}

// The decodable entries of the log; none when it is missing or cannot be opened, an error when a read
// fails.
base::Result<std::vector<Read>> readLog(base::FileSystem& fs, const std::string& path) {
  std::vector<Read> out;
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return out;
  auto st = forEachLine(fs, fd->get(), [&](const std::string& line) {
    if (auto e = DecodeEntry(line)) out.push_back({std::move(*e), line});
  });
  if (!st) return base::fail(st.error());
  return out;
}

// Writes `lines` (each followed by a line feed) into a new private temporary file beside `path` and
// renames it over `path`. The temporary file is removed on any failure before the rename.
base::Status replaceLog(base::FileSystem& fs, const std::string& path, const std::vector<const Read*>& kept) {
  auto suffix = base::random_hex(8);
  if (!suffix) return base::fail(suffix.error());
  std::string tmp = base::join_path(base::dir_name(path), ".outbound-" + *suffix + ".tmp");
  auto fd = base::create_private_file(fs, tmp, /*exclusive=*/true);
  if (!fd) return base::fail(fd.error());
  auto written = [&]() -> base::Status {
    if (auto st = fs.fchmod(fd->get(), 0600); !st) return st;
    std::string buffer;
    for (const Read* r : kept) {
      buffer += r->line;
      buffer += '\n';
      if (buffer.size() >= kReadChunk) {
        if (auto st = base::write_all(fs, fd->get(), buffer, tmp); !st) return st;
        buffer.clear();
      }
    }
    if (!buffer.empty()) return base::write_all(fs, fd->get(), buffer, tmp);
    return base::ok();
  }();
  fd->reset();
  if (written) written = fs.rename(tmp, path);
  if (!written) (void)fs.unlink(tmp);
  return written;
}

}  // namespace

base::Result<std::vector<Entry>> Gate::readAll() const {
  auto read = readLog(fs_, path_);
  if (!read) return base::fail(read.error());
  std::vector<Entry> out;
  out.reserve(read->size());
  for (auto& r : *read) out.push_back(std::move(r.entry));
  return out;
}

void Gate::SetLog(servicelog::LogFn log) { log_ = std::move(log); }

void Gate::Record(Entry entry) const {
  if (entry.At.is_zero()) entry.At = now_();
  std::string line = EncodeEntry(entry) + "\n";
  base::Status written;
  {
    std::lock_guard lock(mu_);
    written = append(line);
  }
  if (written) return;
  write_failures_.fetch_add(1, std::memory_order_relaxed);
  if (log_) {
    log_("outbound_log_write_failed", {"purpose", entry.Purpose, "conversation", entry.ConversationID, "seq",
                                       entry.RequestSeq, "result", entry.Result, "err", written.error()});
  }
}

base::Status Gate::append(const std::string& line) const {
  base::FileSystem& fs = fs_;
  auto fd = base::open_private_log(fs, path_);
  if (!fd) return base::fail(fd.error());
  // One write, so that concurrent appends never interleave; a short one leaves a partial line behind,
  // which readers skip, and counts as a failure.
  auto n = fs.write(fd->get(), line.data(), line.size());
  if (!n) return base::fail(n.error());
  if (*n != line.size()) return base::fail("outbound: short write to the outbound log");
  return base::ok();
}

std::pair<std::vector<Entry>, size_t> Gate::List(int offset, int limit) const {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mu_);
    auto read = readAll();
    if (!read) return {{}, 0};
    all = std::move(*read);
  }
  size_t total = all.size();
  std::vector<Entry> out;
  if (offset < 0 || limit <= 0 || size_t(offset) >= total) return {out, total};
  for (size_t i = total - size_t(offset); i > 0 && out.size() < size_t(limit); --i) {
    out.push_back(std::move(all[i - 1]));
  }
  return {out, total};
}

void Gate::Prune() const {
  std::lock_guard lock(mu_);
  auto read = readLog(fs_, path_);
  if (!read || read->empty()) return;
  const std::vector<Read>& all = *read;
  base::Time cutoff = now_().add(-std::chrono::hours(24 * kRetentionDays));
  std::vector<const Read*> kept;
  for (const Read& r : all) {
    if (r.entry.At > cutoff) kept.push_back(&r);
  }
  if (kept.size() == all.size()) return;
  (void)replaceLog(fs_, path_, kept);
}

}  // namespace quornell::outbound
