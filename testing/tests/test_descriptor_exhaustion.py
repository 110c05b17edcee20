"""A full descriptor table in the real programs. quornell-assistant (admin.sock, ime.sock, screen.sock) and
host.sock (served by the host driver) each run with a low RLIMIT_NOFILE and are flooded with connections
until accepting fails for want of descriptors (the assistant and the host log each loop's pause); once the
connections are released, every socket serves a hello again.

In the sanitizer build the undefined-behaviour runtime checks a virtual call through a type it meets for
the first time by reading the object through a pipe; in a full table the pipe cannot be made, and it reports
the live object as having an invalid vptr, or as of a type it cannot confirm. The programs run with that
report recoverable, and any other sanitizer report in their standard error fails the test."""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, LineClient, active_account, log_events, require_program,  # noqa: E402
                              wait_for)
from quornell_testing.harness import DEFAULT_DEADLINE, Program, TempHome  # noqa: E402

ASSISTANT_LIMIT = 128
HOST_LIMIT = 64
HELLOS = {
    "admin.sock": {"t": "hello", "id": 1},
    "ime.sock": {"t": "hello", "caps": ["ime.arm", "ime.insert"]},
    "screen.sock": {"t": "hello", "caps": ["screen.observe", "screen.hint"]},
    "host.sock": {"t": "hello", "id": 1},
}


def limited(n):
    """A launcher that execs the command after it with RLIMIT_NOFILE lowered to `n`."""
    code = ("import os, resource, sys; n = int(sys.argv[1]); "
            "resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)); os.execv(sys.argv[2], sys.argv[2:])")
    return [sys.executable, "-c", code, str(n)]


def sanitizer_options():
    """The environment's UBSAN_OPTIONS with halt_on_error=0, so that the false vptr report of a full table
    does not end the program (the check below still fails the test on any other report), and symbolize=0:
    the runtime reports one at a time, and a stack symbolised by a helper program started once descriptors
    are free again would hold every other checked call of the program meanwhile."""
    opts = [o for o in re.split(r"[:\s]+", os.environ.get("UBSAN_OPTIONS", "")) if o and
            not o.startswith(("halt_on_error=", "symbolize="))]
    return ":".join(opts + ["halt_on_error=0", "symbolize=0"])


# The false report: a vptr check whose memory probe found no descriptor for its pipe. Its second line says
# what the runtime then saw of the object, with a second probe of its own: either that the vptr is invalid,
# with the memory not printed (the table was still full) or printed (a descriptor was free again by then),
# or the object's dynamic type (a descriptor was free again; the first probe had failed, so the runtime
# could not confirm the type derives from the checked one). Where the memory is printed, the vptr under the
# caret must be the address of a vtable of the program: the object was sound, only its type could not be
# read. Then a stack or summary when the runtime prints them.
# While the table is full the runtime cannot tell a sound object from a confused one; the other tests run
# the same code with descriptors to spare, where any vptr report ends the program.
FALSE_VPTR_HEAD = re.compile(r"runtime error: member (?:call on|access within) address 0x[0-9a-f]+ which does not "
                             r"point to an object of type '([^']+)'$")
FALSE_VPTR_NOTE = re.compile(r"^0x[0-9a-f]+: note: object has invalid vptr$")
TYPE_NOTE = re.compile(r"^0x[0-9a-f]+: note: object is of type '([^']+)'$")
MEMORY_DUMP = re.compile(r"^(?:\s+[0-9a-f]{2})+\s*$")
REPORT_TAIL = re.compile(r"^(?:\s+#\d+ .*|SUMMARY: UndefinedBehaviorSanitizer: .*|)$")
SANITIZER_MARK = re.compile(r"runtime error:|Sanitizer|==\d+==ERROR")
# The runtime names a dynamic type through the C++ library's demangler and, by its own account, never frees
# the name: two blocks (the note's and the caret's) per report with a shown type. At exit the leak check
# lists them, allocated by the library itself (its frames only, under the allocator's).
LEAK_HEAD = re.compile(r"^==\d+==ERROR: LeakSanitizer: detected memory leaks$")
LEAK_BLOCK = re.compile(r"^(?:Direct|Indirect) leak of \d+ byte\(s\) in (\d+) object\(s\) allocated from:$")
ALLOCATOR_FRAME = re.compile(r"^\s+#0 0x[0-9a-f]+ in __interceptor_(?:malloc|realloc) ")
LIBRARY_FRAME = re.compile(r"^\s+#[1-9]\d* 0x[0-9a-f]+ +\(/\S*/libstdc\+\+\.so\.6\+0x[0-9a-f]+\)$")
LEAK_SUMMARY = re.compile(r"^SUMMARY: AddressSanitizer: \d+ byte\(s\) leaked in (\d+) allocation\(s\)\.$")


def shown_vptr(dump, caret):
    """The 8 bytes of a memory dump line under the caret line's '^', as a little-endian value, or None."""
    col = caret.find("^")
    if col < 0 or not caret[col:].startswith("^~"):
        return None
    octets = [m.group() for m in re.finditer(r"[0-9a-f]{2}", dump) if m.start() >= col][:8]
    return int("".join(reversed(octets)), 16) if len(octets) == 8 else None


def false_vptr_report(lines, i, is_vtable):
    """(end, names) when lines[i] starts the full table's false vptr report: the index after its last line
    and how many type names the runtime demangled for it; else None."""
    if not FALSE_VPTR_HEAD.search(lines[i]) or i + 2 >= len(lines):
        return None
    invalid = FALSE_VPTR_NOTE.match(lines[i + 1])
    typed = TYPE_NOTE.match(lines[i + 1])
    if invalid and lines[i + 2] == "<memory cannot be printed>":
        end = i + 3
    elif (invalid or typed) and i + 4 < len(lines) and MEMORY_DUMP.match(lines[i + 2]):
        expected = "invalid vptr" if invalid else f"vptr for '{typed.group(1)}'"
        vptr = shown_vptr(lines[i + 2], lines[i + 3])
        if lines[i + 4].strip() != expected or vptr is None or not is_vtable(vptr):
            return None
        end = i + 5
    else:
        return None
    while end < len(lines) and REPORT_TAIL.match(lines[end]):
        end += 1
    return end, (0 if invalid or typed.group(1).startswith("*") else 2)


def demangler_leaks(lines, i, budget):
    """The index after the leak report starting at lines[i] when it holds only the runtime's own demangled
    names, at most `budget` blocks of them; else None."""
    if not LEAK_HEAD.match(lines[i]):
        return None
    j, blocks = i + 1, 0
    while j < len(lines):
        line = lines[j]
        if (block := LEAK_BLOCK.match(line)) is not None:
            if not (j + 2 < len(lines) and ALLOCATOR_FRAME.match(lines[j + 1]) and LIBRARY_FRAME.match(lines[j + 2])):
                return None
            blocks += int(block.group(1))
            j += 3
            while j < len(lines) and LIBRARY_FRAME.match(lines[j]):
                j += 1
        elif (summary := LEAK_SUMMARY.match(line)) is not None:
            return j + 1 if int(summary.group(1)) == blocks <= budget else None
        elif line.strip():
            return None
        else:
            j += 1
    return None


def unexpected_sanitizer_reports(stderr, is_vtable=lambda address: False):
    """The sanitizer report lines of `stderr` that are not part of the full table's false vptr report.
    `is_vtable(address)` says whether an address is a vtable's address point in the reporting process."""
    lines = stderr.splitlines()
    bad = []
    names = 0
    i = 0
    while i < len(lines):
        if (found := false_vptr_report(lines, i, is_vtable)) is not None:
            i, shown = found
            names += shown
            continue
        if (end := demangler_leaks(lines, i, names)) is not None:
            i = end
            continue
        if SANITIZER_MARK.search(lines[i]):
            bad.append(lines[i])
        i += 1
    return bad


def vtables_of(pid):
    """is_vtable for the running process `pid`: true for the address point (the vtable symbol + 16) of a
    vtable defined in a file mapped into it, after the file's load address."""
    bases = {}
    with open(f"/proc/{pid}/maps") as f:
        for row in f:
            fields = row.split()
            if len(fields) >= 6 and fields[5].startswith("/") and int(fields[2], 16) == 0:
                bases.setdefault(fields[5], int(fields[0].split("-")[0], 16))
    symbols = {}

    def vtables(path):
        if path not in symbols:
            found = set()
            for flags in (["--defined-only"], ["--defined-only", "-D"]):
                out = subprocess.run(["nm", *flags, path], capture_output=True, text=True).stdout
                found |= {int(f[0], 16) for f in (r.split() for r in out.splitlines())
                          if len(f) == 3 and f[2].startswith("_ZTV")}
            symbols[path] = found
        return symbols[path]

    def is_vtable(address):
        return any(address - base - 16 in vtables(path) for path, base in bases.items() if address > base)
    return is_vtable


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class Flood:
    """Client connections held open, accepted or waiting in the backlog, until release()."""

    def __init__(self):
        self.socks = []

    def add(self, path, n):
        for _ in range(n):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
            except BlockingIOError:  # the backlog is full
                s.close()
                continue
            self.socks.append(s)

    def release(self):
        for s in self.socks:
            s.close()
        self.socks = []


def host_log(home):
    try:
        with open(os.path.join(home.logs, "host.log"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def answers_hello(path, hello, timeout):
    """True when a connection to `path` gets a hello_ack within `timeout` seconds."""
    try:
        with LineClient(path, timeout=timeout) as c:
            c.send(hello)
            while True:
                msg = c.recv()
                if msg is None:
                    return False
                if msg.get("t") == "hello_ack":
                    return True
    except OSError:  # refused, reset or timed out
        return False


class DescriptorExhaustion(unittest.TestCase):
    def setUp(self):
        binary = os.path.abspath(require_program(self, "quornell-assistant"))
        driver = os.path.abspath(require_program(self, "quornell-host-driver"))
        self.flood = Flood()
        self.addCleanup(self.flood.release)

        self.host_home = TempHome(prefix="fdhost-")
        self.addCleanup(self.host_home.cleanup)
        self.host = Program(limited(HOST_LIMIT) + [driver, "--owner-stdin"],
                            env=self.host_home.env(UBSAN_OPTIONS=sanitizer_options()),
                            owner_stdin=True, output_dir=self.host_home.path, name="host-driver")
        self.addCleanup(self.host.stop)
        wait_for(lambda: self.host.stdout().startswith("ready "), what="the host driver", program=self.host)

        self.run_ = AssistantRun(binary, prefix="fdexh-")
        self.addCleanup(self.run_.stop)
        self.run_.write_config({"account": active_account()})
        self.run_.start(launcher=limited(ASSISTANT_LIMIT), env={"UBSAN_OPTIONS": sanitizer_options()})

    def paused(self, sock):
        return [e for e in log_events(self.run_.home)
                if e["event"] == "accept_retry" and e["fields"].get("socket") == sock]

    def path(self, sock):
        home = self.host_home if sock == "host.sock" else self.run_.home
        return os.path.join(home.run, sock)

    def test_every_socket_serves_again_once_descriptors_are_free(self):
        assistant = self.run_.assistant
        # The assistant: admin.sock fills its table; then a connection to each link finds it full. Each
        # accepted connection holds two descriptors once it waits for a line, and connections past the
        # server's bound are closed unread: a burst can be taken whole before the table is full, and the
        # pause shows only at the next accept. So a few more are added on each poll until it shows; this
        # also keeps the backlog left to drain after the release short.
        def flood_until_paused(sock, first, more):
            def check():
                if self.paused(sock):
                    return True
                self.flood.add(self.path(sock), more)
                return False
            self.flood.add(self.path(sock), first)
            try:
                wait_for(check, what=f"the {sock} accept pause", program=assistant)
            except TimeoutError as e:
                events = [ev["event"] for ev in log_events(self.run_.home)][-20:]
                self.fail(f"{e}: {open_descriptors(assistant.pid)} descriptors open in the assistant, "
                          f"{len(self.flood.socks)} connections held; last events {events}")
        flood_until_paused("admin.sock", ASSISTANT_LIMIT // 2, 4)
        for sock in ("ime.sock", "screen.sock"):
            flood_until_paused(sock, 2, 1)

        # host.sock last, released as soon as it is full: its silent connections end after 3 s, and that
        # would be the driver's first error value made in a full table (the false vptr report again).
        # Connections until the table is full (without the fix the listener itself is gone then), then one
        # more on each poll until one finds it full: the last of a burst may have taken its last descriptor
        # with nobody left waiting, and the pause shows only at the next accept. The host's pause reaches
        # host.log while its table is still full.
        def host_full():
            self.flood.add(self.path("host.sock"), 4)
            return open_descriptors(self.host.pid) >= HOST_LIMIT - 1
        wait_for(host_full, what="a full table in the host", program=self.host)

        def host_paused():
            if "accept_retry socket=host.sock err=" in host_log(self.host_home):
                return True
            self.flood.add(self.path("host.sock"), 1)
            return False
        wait_for(host_paused, what="the host.sock accept pause in host.log", program=self.host)

        self.flood.release()
        released = time.monotonic()
        deadline = released + DEFAULT_DEADLINE
        for sock, hello in HELLOS.items():
            while not answers_hello(self.path(sock), hello, max(0.05, deadline - time.monotonic())):
                if time.monotonic() >= deadline:
                    program = self.host if sock == "host.sock" else assistant
                    self.fail(f"{sock} not serving {time.monotonic() - released:.2f} s after the release "
                              f"(running: {program.running()}); stderr: {program.stderr()[-3000:]}")
        self.assertTrue(assistant.running() and self.host.running())

        # Reports at exit too (leaks, a fault in the shutdown): both programs end first.
        for program in (assistant, self.host):
            is_vtable = vtables_of(program.pid)
            program.stop(deadline=DEFAULT_DEADLINE)
            self.assertEqual(unexpected_sanitizer_reports(program.stderr(), is_vtable), [],
                             f"{program.name}: sanitizer reports other than the full table's false vptr "
                             f"report; stderr: {program.stderr()[-3000:]}")


class SanitizerReportCheck(unittest.TestCase):
    def test_the_report_check_knows_the_false_vptr_report_only(self):
        false = ("/usr/include/c++/12/bits/shared_ptr_base.h:130:9: runtime error: member access within address "
                 "0x603000000070 which does not point to an object of type '_Sp_counted_base'\n"
                 "0x603000000070: note: object has invalid vptr\n<memory cannot be printed>\n")
        printed = ("/usr/include/c++/12/bits/shared_ptr_base.h:604:51: runtime error: member call on address "
                   "0x60b000010000 which does not point to an object of type '_Sp_counted_ptr_inplace'\n"
                   "0x60b000010000: note: object has invalid vptr\n"
                   " 02 00 00 00  70 b4 d0 de cf 55 00 00  01 00 00 00 01 00 00 00  be be be be\n"
                   "              ^~~~~~~~~~~~~~~~~~~~~~~\n"
                   "              invalid vptr\n"
                   "    #0 0x55cfde9a8042 in _Sp_counted_ptr_inplace<> shared_ptr_base.h:604\n")
        local = ("/usr/include/c++/12/bits/std_thread.h:200:14: runtime error: member call on address "
                 "0x6060000096e0 which does not point to an object of type '_State'\n"
                 "0x6060000096e0: note: object is of type '*NSt6thread11_State_implIZ1fvEUlvE_EE'\n"
                 " 02 00 00 00  70 b4 d0 de cf 55 00 00  a0 21 a6 b4 fc 7f 00 00  13 00 00 00\n"
                 "              ^~~~~~~~~~~~~~~~~~~~~~~\n"
                 "              vptr for '*NSt6thread11_State_implIZ1fvEUlvE_EE'\n")
        typed = ("/usr/include/c++/12/bits/shared_ptr_base.h:1071:21: runtime error: member call on address "
                 "0x603000047c80 which does not point to an object of type '_Sp_counted_base'\n"
                 "0x603000047c80: note: object is of type 'std::_Sp_counted_ptr_inplace<quornell::base::UniqueFd, "
                 "std::allocator<void>, (__gnu_cxx::_Lock_policy)2>'\n"
                 " 0b 00 00 00  70 b4 d0 de cf 55 00 00  01 00 00 00 01 00 00 00  ff ff ff ff\n"
                 "              ^~~~~~~~~~~~~~~~~~~~~~~\n"
                 "              vptr for 'std::_Sp_counted_ptr_inplace<quornell::base::UniqueFd, "
                 "std::allocator<void>, (__gnu_cxx::_Lock_policy)2>'\n"
                 "    #0 0x5619fa415f81  (/b/bin/quornell-assistant+0x5546f81)\n\n")
        names_leak = ("=================================================================\n"
                      "==4276==ERROR: LeakSanitizer: detected memory leaks\n\n"
                      "Direct leak of 256 byte(s) in 2 object(s) allocated from:\n"
                      "    #0 0x7fa2d50b78d5 in __interceptor_realloc ../../../../src/libsanitizer/asan/"
                      "asan_malloc_linux.cpp:85\n"
                      "    #1 0x7fa2d46ab33a  (/lib/x86_64-linux-gnu/libstdc++.so.6+0xab33a)\n\n"
                      "SUMMARY: AddressSanitizer: 256 byte(s) leaked in 2 allocation(s).\n")
        program_leak = names_leak.replace("    #1 0x7fa2d46ab33a  (/lib/x86_64-linux-gnu/libstdc++.so.6+0xab33a)\n",
                                          "    #1 0x5619fa415f81  (/b/bin/quornell-assistant+0x5546f81)\n")
        real_vptr = ("a.cpp:8:15: runtime error: member call on address 0x7ffd2 which does not point to an object "
                     "of type 'A'\n0x7ffd2: note: object is of type 'B'\n 00 00 00 00\n")
        cases = [
            ("nothing", "a log line\n", 0),
            ("false report", false, 0),
            ("false report with a stack", false + "    #0 0x55 in f a.cpp:1\n\n", 0),
            ("false report with a summary",
             false + "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.h:130:9 in \n", 0),
            ("false report then a line of output", false + "started\n", 0),
            ("false report, memory printed, a vtable", printed, 0),
            ("invalid vptr, memory printed, not a vtable", printed.replace("70 b4", "78 b4"), 1),
            ("local type, a vtable", local, 0),
            ("local type, not a vtable", local.replace("70 b4", "78 b4"), 1),
            ("shown type, a vtable, and the runtime's names left at exit", typed + names_leak, 0),
            ("shown type, not a vtable", typed.replace("70 b4", "78 b4") + names_leak, 3),
            ("shown type, the caret naming another type", typed.replace("vptr for 'std::", "vptr for 'x::"), 1),
            ("names left without a report that made them", names_leak, 2),
            ("more names left than the reports made", typed + names_leak.replace("in 2 object", "in 3 object")
             .replace("in 2 allocation", "in 3 allocation"), 2),
            ("a leak from the program beside the names", typed + program_leak, 2),
            ("real vptr fault", real_vptr, 1),
            ("vptr without the failed probe", false.replace("<memory cannot be printed>", "00 00"), 1),
            ("overflow", "a.cpp:3:5: runtime error: signed integer overflow\n", 1),
            ("false report then an address fault", false + "==12==ERROR: AddressSanitizer: heap-use-after-free\n", 1),
            ("leak", "==12==ERROR: LeakSanitizer: detected memory leaks\n", 1),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                found = unexpected_sanitizer_reports(text, lambda address: address == 0x55cfded0b470)
                self.assertEqual(len(found), expected, text)


if __name__ == "__main__":
    unittest.main()
