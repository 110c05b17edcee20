#include "host/hostlog/log.h"

#include <time.h>

#include "shared/base/files.h"
#include "shared/base/time.h"

namespace quornell::hostlog {
namespace {

constexpr int64_t kMaxStrictInteger = 9'007'199'254'740'991;  // 2^53 − 1

}  // namespace

std::string logPath(const folders::Folders& f) { return f.logsDir + "/host.log"; }

Log::Log(std::string path, base::Clock& clock) : opener_(std::move(path)), clock_(clock) {}

void Log::logLine(std::string_view message) {
  std::string line = base::format_clock_ms(clock_.now().local());
  line += ' ';
  line += message;
  line += '\n';
  queue_.post([this, line = std::move(line)] { append(line); });
}

void Log::drain() {
  queue_.run_sync([] {});
}

void Log::append(const std::string& line) {
  if (!open_file()) return;  // the line is lost
  (void)base::write_all(base::default_fs(), file_.get(), line, path());
}

// The file stays open from line to line, so a line still reaches it while the process is out of
// descriptors. Each line first checks that the path still names the open file; a log deleted, moved or
// replaced meanwhile is given up and the path opened again.
bool Log::open_file() {
  base::FileSystem& fs = base::default_fs();
  if (file_) {
    auto kept = fs.fstat(file_.get());
    auto named = fs.lstat(path());
    if (kept && named && kept->same_file(*named)) return true;
    file_.reset();
  }
  auto fd = opener_.open(fs);
  if (!fd) return false;
  file_ = std::move(*fd);
  return true;
}

Log& log() {
  static Log instance(logPath());
  return instance;
}

int64_t monotonicRawMillis() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::optional<int64_t> strictInteger(const base::Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > uint64_t(kMaxStrictInteger)) return std::nullopt;
    return int64_t(v);
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < 0 || v > kMaxStrictInteger) return std::nullopt;
    return v;
  }
  return std::nullopt;  // booleans, fractions and exponents, texts, null, containers
}

std::optional<bool> strictBool(const base::Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

}  // namespace quornell::hostlog
