#include "host/hostlog/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "shared/base/files.h"
#include "shared/base/time.h"

namespace quornell::hostlog {
namespace {

constexpr int64_t kMaxStrictInteger = 9'007'199'254'740'991;  // 2^53 − 1

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string dir_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string logPath(const folders::Folders& f) { return f.logsDir + "/host.log"; }

Log::Log(std::string path, base::Clock& clock) : path_(std::move(path)), clock_(clock) {}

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
  (void)base::make_dirs(dir_of(path_));
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) {
    fd.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return;  // the line is lost
    (void)::fchmod(fd.get(), 0600);
  }
  (void)write_all(fd.get(), line);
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
