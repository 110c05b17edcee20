"""quornell-assistant with a small descriptor table (RLIMIT_NOFILE 128, set in its own process) flooded with
connections on admin.sock, ime.sock and screen.sock while it polls the data service: it must live through
the exhaustion and, once the descriptors are released, stop cleanly on SIGTERM without a sanitizer
report."""

import os
import socket
import stat
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import DEFAULT_DEADLINE, AssistantRun, active_account, require_program, wait_for_socket  # noqa: E402
# A full table can make the undefined-behaviour sanitizer's vptr check report a sound object (its memory
# probe needs a descriptor): the same filter as the exhaustion test tells that report from any other.
sys.path.insert(0, HERE)
from test_descriptor_exhaustion import sanitizer_options, unexpected_sanitizer_reports, vtables_of  # noqa: E402

NOFILE = 128
FLOOD = 3 * NOFILE


def limited(binary, home, nofile):
    """A launcher that lowers the descriptor limit and then becomes `binary` (same process id)."""
    path = os.path.join(home, "limited-assistant")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nulimit -n %d || exit 99\nexec "%s" "$@"\n' % (nofile, os.path.abspath(binary)))
    os.chmod(path, stat.S_IRWXU)
    return path


class FullDescriptorTable(unittest.TestCase):
    def test_a_flood_of_connections_neither_crashes_nor_corrupts_the_engine(self):
        binary = require_program(self, "quornell-assistant")
        run = AssistantRun(binary, prefix="nofile-")
        self.addCleanup(run.stop)
        run.binary = limited(binary, run.home.path, NOFILE)
        run.write_config({"account": active_account()})
        run.start(env={"UBSAN_OPTIONS": sanitizer_options()})
        is_vtable = vtables_of(run.assistant.pid)
        paths = [run.link_path(n) for n in ("admin.sock", "ime.sock", "screen.sock")]
        for p in paths:
            wait_for_socket(p, run.deadline, program=run.assistant)

        for _ in range(3):  # several rounds: the table fills and drains while the engine keeps polling
            held = []
            try:
                for i in range(FLOOD):
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.settimeout(0.5)
                    try:
                        s.connect(paths[i % len(paths)])
                        if i % len(paths) == 0:
                            s.sendall(b'{"t":"hello","id":1}\n{"t":"admin.status","id":2}\n')
                    except OSError:
                        pass
                    held.append(s)
                # Long enough for polls of the data service and the coverage watch to meet the full table.
                deadline = time.monotonic() + 4.0
                while time.monotonic() < deadline:
                    self.assertTrue(run.assistant.running(), run.assistant.stderr()[-4000:])
                    time.sleep(0.1)
            finally:
                for s in held:
                    s.close()
            time.sleep(0.5)
            self.assertTrue(run.assistant.running(), run.assistant.stderr()[-4000:])

        code = run.assistant.stop(deadline=DEFAULT_DEADLINE)
        err = run.assistant.stderr()
        self.assertEqual(unexpected_sanitizer_reports(err, is_vtable), [], err[-4000:])
        self.assertEqual(code, 0, err[-4000:])


if __name__ == "__main__":
    unittest.main()
