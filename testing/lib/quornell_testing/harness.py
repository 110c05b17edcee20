"""Helpers for integration tests: a private HOME, programs with deadlines, bounded waits, the logs.

Nothing here sleeps for a fixed time to let something happen: waits poll a condition until a deadline and
fail with a clear message when it passes.
"""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

# Bounds each wait: generous, for sanitizer builds on two loaded cores; a wait that passes ends at its event.
DEFAULT_DEADLINE = 90.0
POLL_INTERVAL = 0.02

# "HH:MM:SS.mmm [LEVEL] event key=value ..."
ASSISTANT_LOG_LINE = re.compile(r"^(\d{2}:\d{2}:\d{2}\.\d{3}) \[(ERROR|WARN|INFO|DEBUG)\] (\S+)(?: (.*))?$")


# -- programs under test ---------------------------------------------------------------------------

def bin_dir():
    """QUORNELL_BIN_DIR, where ctest says the built programs are ("" when unset)."""
    return os.environ.get("QUORNELL_BIN_DIR", "")


def program_path(name):
    return os.path.join(bin_dir(), name)


def require_program(testcase, name):
    """Skips the test when the program has not been built; returns its path."""
    path = program_path(name)
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest(f"{name} is not built in {bin_dir() or '(QUORNELL_BIN_DIR unset)'}")
    return path


# -- a private process list -------------------------------------------------------------------------

PRIVATE_PIDS_MARK = "QUORNELL_PRIVATE_PIDS"
UNSHARE_TRIAL_DEADLINE = 30.0


def private_pid_namespace_prefix():
    """The command prefix that runs a program as the first process of a new process-id namespace with its own
    /proc (and a mount namespace to hold it): plain as root, in a user namespace that maps the caller to root
    otherwise."""
    flags = "-mpf" if os.geteuid() == 0 else "-Urmpf"
    return ["unshare", flags, "--mount-proc", "--kill-child"]


def run_in_private_pid_namespace():
    """Starts this test process again, with the same command line, in a process-id namespace of its own, so
    that /proc lists the run's processes alone: the test and all it starts, and nothing of the machine's (a
    program that goes through every process of its user then meets only the run's). Call it before the test
    starts anything; where the namespace cannot be made (no unshare, no user namespaces for this user) it
    returns and the test runs as it is.

    In the namespace this process is the first one, which inherits every orphan of the run: it forks, the
    child returns and runs the test, and the first process reaps every child that ends until the test's
    own child has ended, then exits with its status. SIGTERM, SIGINT and SIGHUP reach the test. Whatever is
    left of the run ends with the first process: the kernel ends every process of the namespace then, and
    the unshare command outside kills the first process when it is itself ended (as on ctest's timeout)."""
    if os.environ.get(PRIVATE_PIDS_MARK):
        if os.getpid() == 1:
            _reap_as_first_process()
        return
    prefix = private_pid_namespace_prefix()
    if shutil.which(prefix[0]) is None:
        return
    try:
        trial = subprocess.run(prefix + ["--", "sh", "-c", "readlink /proc/1/exe"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=UNSHARE_TRIAL_DEADLINE)
    except (OSError, subprocess.TimeoutExpired):
        return
    if trial.returncode != 0:
        return
    os.environ[PRIVATE_PIDS_MARK] = "1"
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvp(prefix[0], prefix + ["--", sys.executable] + sys.orig_argv[1:])


def _reap_as_first_process():
    test = os.fork()
    if test == 0:
        return
    def forward(sig, _frame):
        try:
            os.kill(test, sig)
        except OSError:
            pass  # ended already: its status is on its way
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, forward)
    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            os._exit(1)
        if pid == test:
            code = os.waitstatus_to_exitcode(status)
            os._exit(code if code >= 0 else 128 - code)


# -- private HOME ------------------------------------------------------------------------------------

class TempHome:
    """A fresh private folder (0700) used as HOME, removed on cleanup() unless keep is set; in `parent` when
    given, else in the system's temporary folder."""

    def __init__(self, prefix="quornell-test-", keep=False, parent=None):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        os.chmod(self.path, 0o700)
        self.keep = keep

    @property
    def app_support(self):
        return os.path.join(self.path, "Library", "Application Support", "quornell")

    @property
    def logs(self):
        return os.path.join(self.path, "Library", "Logs", "quornell")

    @property
    def run(self):
        return os.path.join(self.app_support, "run")

    def env(self, **extra):
        """os.environ with HOME set to this folder, plus `extra` (a None value removes a variable)."""
        env = dict(os.environ, HOME=self.path)
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def make_private_dir(self, *parts):
        """Creates a folder below HOME (and its parents) with mode 0700; returns its path."""
        path = os.path.join(self.path, *parts)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
        return path

    def cleanup(self):
        if not self.keep:
            shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


# -- processes ---------------------------------------------------------------------------------------

class Program:
    """A started program. Its standard output and error go to files (out_path, err_path) so that a
    chatty program never blocks on a full pipe; with owner_stdin its standard input is a pipe held open
    until close_stdin() or stop()."""

    def __init__(self, argv, env=None, cwd=None, owner_stdin=False, output_dir=None, name=None):
        self.argv = list(argv)
        self.name = name or os.path.basename(self.argv[0])
        out_dir = output_dir or tempfile.mkdtemp(prefix=f"{self.name}-out-")
        self.out_path = os.path.join(out_dir, f"{self.name}.stdout")
        self.err_path = os.path.join(out_dir, f"{self.name}.stderr")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(self.argv, env=env, cwd=cwd,
                                     stdin=subprocess.PIPE if owner_stdin else subprocess.DEVNULL,
                                     stdout=self._out, stderr=self._err, start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def returncode(self):
        return self.proc.poll()

    def close_stdin(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def send_signal(self, sig):
        if self.running():
            self.proc.send_signal(sig)

    def wait(self, deadline=DEFAULT_DEADLINE):
        """The exit status once the program ends; raises TimeoutError after `deadline` seconds."""
        try:
            return self.proc.wait(timeout=deadline)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"{self.name} still running after {deadline} s") from None

    def stop(self, deadline=10.0, sig=signal.SIGTERM, close_stdin=True):
        """Asks the program to stop (the signal, and the end of its standard input), waits up to `deadline`
        seconds, then kills it. Returns the exit status (negative for a signal, as subprocess gives it)."""
        if self.running():
            if sig is not None:
                self.send_signal(sig)
            if close_stdin:
                self.close_stdin()
            try:
                self.proc.wait(timeout=deadline)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.close_stdin()
        self._out.close()
        self._err.close()
        return self.proc.returncode

    def stdout(self):
        return _read_text(self.out_path)

    def stderr(self):
        return _read_text(self.err_path)


def _read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# -- bounded waits -----------------------------------------------------------------------------------

def wait_for(condition, deadline=DEFAULT_DEADLINE, what="the condition", interval=POLL_INTERVAL, program=None):
    """Polls `condition()` until it returns a true value, which is returned. Raises TimeoutError after
    `deadline` seconds, or RuntimeError at once when `program` (a Program) has exited meanwhile."""
    end = time.monotonic() + deadline
    name = getattr(program, "name", type(program).__name__)
    while True:
        value = condition()
        if value:
            return value
        if program is not None and not program.running():
            raise RuntimeError(f"{name} exited with {program.returncode()} while waiting for {what}"
                               f"{_printed(program)}")
        if time.monotonic() >= end:
            seen = f" ({name}{_printed(program)})" if program is not None else ""
            raise TimeoutError(f"no {what} after {deadline} s{seen}")
        time.sleep(interval)


def _printed(program):
    """The ends of what `program` printed, as far as it offers them: a Program's stdout() and stderr(),
    another program's stderr() or err(); "" for one that offers none."""
    readers = [("output", getattr(program, "stdout", None))]
    readers.append(("stderr", next((r for r in (getattr(program, "stderr", None), getattr(program, "err", None))
                                    if callable(r)), None)))
    parts = []
    for label, read in readers:
        if not callable(read):
            continue
        try:
            parts.append(f"{label} ends: {read()[-2000:]}")
        except (OSError, ValueError) as e:
            parts.append(f"{label} unreadable: {e}")
    return "".join("; " + p for p in parts)


def wait_for_file(path, deadline=DEFAULT_DEADLINE, program=None):
    return wait_for(lambda: os.path.exists(path), deadline, f"file {path}", program=program)


def socket_accepts(path):
    """True when `path` is a socket file and a connection to it succeeds."""
    try:
        if not stat.S_ISSOCK(os.lstat(path).st_mode):
            return False
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(1.0)
            s.connect(path)
        return True
    except OSError:
        return False


def wait_for_socket(path, deadline=DEFAULT_DEADLINE, program=None):
    """Waits until a server accepts connections at `path`."""
    return wait_for(lambda: socket_accepts(path), deadline, f"socket {path}", program=program)


# -- logs --------------------------------------------------------------------------------------------

def read_log(home, name="assistant.log"):
    """The text of a log in <home>/Library/Logs/quornell ("" when missing). `home`: a path or TempHome."""
    home = home.path if isinstance(home, TempHome) else home
    return _read_text(os.path.join(home, "Library", "Logs", "quornell", name))


def parse_log_line(line):
    """An assistant log line as {"time", "level", "event", "fields"}; None for other lines. Values are
    split at spaces, so a value holding a space is cut there."""
    m = ASSISTANT_LOG_LINE.match(line)
    if not m:
        return None
    fields = {}
    for pair in (m.group(4) or "").split(" "):
        key, sep, value = pair.partition("=")
        if sep:
            fields[key] = value
    return {"time": m.group(1), "level": m.group(2), "event": m.group(3), "fields": fields}


def log_events(home, name="assistant.log"):
    """The parsed lines of the assistant's log, in order."""
    return [e for e in (parse_log_line(l) for l in read_log(home, name).splitlines()) if e]


def wait_for_log_event(home, event, deadline=DEFAULT_DEADLINE, after=0, program=None, name="assistant.log"):
    """Waits until the log holds more than `after` lines of `event`; returns the newest such entry."""
    def found():
        hits = [e for e in log_events(home, name) if e["event"] == event]
        return hits[-1] if len(hits) > after else None
    return wait_for(found, deadline, f"log event {event!r}", program=program)
