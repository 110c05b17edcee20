#include "host/platform/procs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quornell::hostplatform {
namespace {

constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
constexpr unsigned long kExiting = 0x00000004;       // PF_EXITING

struct Record {
  char state = 0;
  uint32_t uid = 0;
  uint64_t startTicks = 0;
  unsigned long flags = 0;
};

enum class Read { ok, gone, failed };

Read readRecord(pid_t pid, Record& r) {
  std::string dir = "/proc/" + std::to_string(pid);
  // Read with read(2): a process that ends while its record is read fails the read with ESRCH, which a
  // file stream's buffer reports by throwing.
  const int fd = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? Read::gone : Read::failed;
  std::string text;
  char chunk[1024];
  ssize_t n = 0;
  while ((n = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (n > 0) {
      text.append(chunk, size_t(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return read_errno == ENOENT || read_errno == ESRCH ? Read::gone : Read::failed;
  if (text.empty()) return Read::gone;  // ended while it was read
  size_t close = text.rfind(')');
  if (close == std::string::npos) return Read::failed;
  std::istringstream fields(text.substr(close + 1));
  // Fields after the name: 3 state, 4 ppid ... 9 flags ... 22 starttime.
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  if (v.size() < 20 || v[0].size() != 1) return Read::failed;
  r.state = v[0][0];
  r.flags = std::strtoul(v[6].c_str(), nullptr, 10);
  r.startTicks = std::strtoull(v[19].c_str(), nullptr, 10);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT ? Read::gone : Read::failed;
  r.uid = st.st_uid;
  return Read::ok;
}

// A zombie, or a process the kernel has begun to end: it runs no more code of its own and never comes
// back. The mark is set before the process gives up its memory and its executable link, which on a loaded
// machine (or for a process with large mappings) can take a good while before it becomes a zombie.
bool ended(const Record& r) { return r.state == 'Z' || r.state == 'X' || (r.flags & kExiting) != 0; }

bool validUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + size_t(n) > s.size() - 1) return false;
    for (int k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += size_t(n) + 1;
  }
  return true;
}

}  // namespace

ProcessObservation inspectProcess(pid_t pid) {
  Record first, second;
  switch (readRecord(pid, first)) {
    case Read::gone: return ProcessObservation::exited();
    case Read::failed: return ProcessObservation::unknown();
    case Read::ok: break;
  }
  if (ended(first)) return ProcessObservation::exited();
  char buf[4096];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
  // A process that is ending loses its executable link before it becomes a zombie; the second read below
  // sees it marked as ending. Should the mark not show yet, a few milliseconds more are given.
  for (int tries = 0; n < 0 && errno == ENOENT && tries < 20; ++tries) {
    Record r;
    Read got = readRecord(pid, r);
    if (got == Read::gone || (got == Read::ok && ended(r))) return ProcessObservation::exited();
    ::usleep(1000);
  }
  switch (readRecord(pid, second)) {
    case Read::gone: return ProcessObservation::exited();
    case Read::failed: return ProcessObservation::unknown();
    case Read::ok: break;
  }
  if (ended(second)) return ProcessObservation::exited();
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return ProcessObservation::unknown();
  if (first.uid != second.uid || first.startTicks != second.startTicks) return ProcessObservation::unknown();
  std::string path(buf, size_t(n));
  if (!validUtf8(path)) return ProcessObservation::unknown();
  static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return ProcessObservation::running({.pid = pid,
                                      .uid = first.uid,
                                      .startedSeconds = first.startTicks / uint64_t(hz),
                                      .startedMicroseconds = (first.startTicks % uint64_t(hz)) * 1000000 / uint64_t(hz),
                                      .executable = path});
}

std::optional<std::vector<pid_t>> listUserProcesses(uid_t uid) {
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<pid_t> out;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    struct stat st {};
    if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) != 0 || st.st_uid != uid) continue;
    Record r;
    if (readRecord(pid_t(pid), r) == Read::ok && (r.flags & kKernelThread)) continue;
    out.push_back(pid_t(pid));
  }
  ::closedir(d);
  return out;
}

double uptimeSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace quornell::hostplatform
