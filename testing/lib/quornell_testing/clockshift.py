"""A wall clock set wrong for one program: a preload library, compiled here with the system's C compiler,
moves CLOCK_REALTIME (and gettimeofday and time) by a fixed number of seconds; the monotonic clocks are
left alone, so the program's waits and time-outs run as usual.

    shim = build_clock_shift(folder)          # once per test; needs cc
    env = clock_shift_env(shim, -2 * 3600)    # the program's clock two hours behind
"""

import os
import shutil
import subprocess

SOURCE = r"""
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


def build_clock_shift(folder):
    """Compiles the preload library into `folder`; returns its path, or None without a C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    source = os.path.join(folder, "clockshift.c")
    library = os.path.join(folder, "clockshift.so")
    with open(source, "w") as f:
        f.write(SOURCE)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", library, source, "-ldl"], check=True, timeout=60)
    return library


def clock_shift_env(library, seconds):
    """The variables that run a program with its wall clock `seconds` off (negative: behind). A program built
    with AddressSanitizer is told not to insist on its runtime coming first."""
    asan = os.environ.get("ASAN_OPTIONS", "")
    asan = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return {"LD_PRELOAD": library, "QS_CLOCK_SHIFT_SECONDS": str(int(seconds)), "ASAN_OPTIONS": asan}
