"""Preload libraries that set one program's world wrong, compiled here with the system's C compiler:

- the clock shift moves CLOCK_REALTIME (and gettimeofday and time) by a fixed number of seconds; the monotonic
  clocks are left alone, so the program's waits and time-outs run as usual;
- the stop at a write waits until the program first opens a file of a given name for writing; at its next
  write to a file whose path holds a given text it sends the program SIGTERM, and that write and every later
  one to such a file fail with EIO.

    shim = build_clock_shift(folder)                       # once per test; None without cc
    env = clock_shift_env(shim, -2 * 3600)                 # the program's clock two hours behind
    shim = build_stop_at_write(folder)
    env = stop_at_write_env(shim, "outbound.jsonl", "generation-history")
"""

import os
import shutil
import subprocess

CLOCK_SHIFT = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long long shift_seconds;
static int (*real_clock_gettime)(clockid_t, struct timespec *);

static void take_shift(void) {
  const char *s = getenv("QS_CLOCK_SHIFT_SECONDS");
  shift_seconds = s ? atoll(s) : 0;
  real_clock_gettime = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
}

__attribute__((constructor)) static void init(void) { take_shift(); }

int clock_gettime(clockid_t id, struct timespec *ts) {
  if (!real_clock_gettime) take_shift();
  int r = real_clock_gettime(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += shift_seconds;
  return r;
}

int gettimeofday(struct timeval *tv, void *tz) {
  (void)tz;
  struct timespec ts;
  int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0 && tv) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return r;
}

time_t time(time_t *out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
"""


STOP_AT_WRITE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile int armed, stopped;

static void take_open(const char *path, int flags) {
  const char *name = getenv("QS_STOP_AFTER_OPEN");
  if (armed || !name || !path || (flags & O_ACCMODE) == O_RDONLY) return;
  const char *base = strrchr(path, '/');
  if (strcmp(base ? base + 1 : path, name) == 0) armed = 1;
}

static int failing(int fd) {
  const char *part = getenv("QS_STOP_AT_WRITE_UNDER");
  if (!armed || !part) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  if (!strstr(path, part)) return 0;
  if (!stopped) {
    stopped = 1;
    kill(getpid(), SIGTERM);
  }
  return 1;
}

// Whether a write to `fd` fails now; sets errno when it does.
static int refuse(int fd) {
  if (!failing(fd)) return 0;
  errno = EIO;
  return 1;
}

#define REAL(name) \
  static __typeof__(name) *real_##name; \
  if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

int openat(int dirfd, const char *path, int flags, ...) {
  REAL(openat);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
  va_end(ap);
  take_open(path, flags);
  return real_openat(dirfd, path, flags, mode);
}

int open(const char *path, int flags, ...) {
  REAL(open);
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
  va_end(ap);
  take_open(path, flags);
  return real_open(path, flags, mode);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) {
  REAL(pwrite64);
  return refuse(fd) ? -1 : real_pwrite64(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
  REAL(pwrite);
  return refuse(fd) ? -1 : real_pwrite(fd, buf, count, offset);
}

ssize_t write(int fd, const void *buf, size_t count) {
  REAL(write);
  return refuse(fd) ? -1 : real_write(fd, buf, count);
}
"""


def compile_preload(folder, name, source):
    """Compiles `source` into the preload library `name`.so in `folder`; its path, or None without cc."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    path = os.path.join(folder, name + ".c")
    library = os.path.join(folder, name + ".so")
    with open(path, "w") as f:
        f.write(source)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", library, path, "-ldl"], check=True, timeout=60)
    return library


def preload_env(library, **variables):
    """The variables that run a program with `library` preloaded and `variables` set. A program built with
    AddressSanitizer is told not to insist on its runtime coming first."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    asan = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return dict(variables, LD_PRELOAD=library, ASAN_OPTIONS=asan)


def build_clock_shift(folder):
    return compile_preload(folder, "clockshift", CLOCK_SHIFT)


def clock_shift_env(library, seconds):
    """The variables that run a program with its wall clock `seconds` off (negative: behind)."""
    return preload_env(library, QS_CLOCK_SHIFT_SECONDS=str(int(seconds)))


def build_stop_at_write(folder):
    return compile_preload(folder, "stopatwrite", STOP_AT_WRITE)


def stop_at_write_env(library, after_open, under):
    """The variables that stop a program with SIGTERM at its first write to a path holding `under` once it
    opened a file called `after_open` for writing; writes to such paths fail from then on."""
    return preload_env(library, QS_STOP_AFTER_OPEN=after_open, QS_STOP_AT_WRITE_UNDER=under)
