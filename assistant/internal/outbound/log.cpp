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
// carriage return before it removed). A longer line is skipped and reading goes on behind it.
template <typename Fn>
void forEachLine(base::FileSystem& fs, int fd, Fn fn) {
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
    if (!n || *n == 0) break;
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
}

std::vector<Read> readLog(const std::string& path) {
  base::FileSystem& fs = base::default_fs();
  std::vector<Read> out;
  auto fd = fs.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (!fd) return out;
  forEachLine(fs, fd->get(), [&](const std::string& line) {
    if (auto e = DecodeEntry(line)) out.push_back({std::move(*e), line});
  });
  return out;
}

// Writes `lines` (each followed by a line feed) into a new private temporary file beside `path` and
// renames it over `path`. The temporary file is removed on any failure before the rename.
base::Status replaceLog(const std::string& path, const std::vector<const Read*>& kept) {
  base::FileSystem& fs = base::default_fs();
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

std::vector<Entry> Gate::readAll() const {
  std::vector<Entry> out;
  for (auto& r : readLog(path_)) out.push_back(std::move(r.entry));
  return out;
}

void Gate::Record(Entry entry) const {
  if (entry.At.is_zero()) entry.At = now_();
  std::string line = EncodeEntry(entry) + "\n";
  std::lock_guard lock(mu_);
  base::FileSystem& fs = base::default_fs();
  if (!base::make_dirs(fs, base::dir_name(path_))) return;
  auto fd = fs.open(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return;
  if (!fs.fchmod(fd->get(), 0600)) return;
  (void)fs.write(fd->get(), line.data(), line.size());
}

std::pair<std::vector<Entry>, size_t> Gate::List(int offset, int limit) const {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mu_);
    all = readAll();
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
  std::vector<Read> all = readLog(path_);
  if (all.empty()) return;
  base::Time cutoff = now_().add(-std::chrono::hours(24 * kRetentionDays));
  std::vector<const Read*> kept;
  for (const Read& r : all) {
    if (r.entry.At > cutoff) kept.push_back(&r);
  }
  if (kept.size() == all.size()) return;
  (void)replaceLog(path_, kept);
}

}  // namespace quornell::outbound
