"""quornell-assistant's command line, start-up and stop, run as the real program under a private HOME."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

BIN = os.path.join(os.environ.get("QUORNELL_BIN_DIR", ""), "quornell-assistant")
MCP = "/usr/local/bin/quornell-mcp"  # only checked for being absolute at this stage
DEADLINE = 90.0  # bounds each wait; generous for sanitizer builds on two loaded cores

MCP_TEXT = "必须用 --dataplane-mcp 指定 quornell-mcp 程序的绝对路径\n"
AGENT_TEXT = "--agent-node 与 --agent-dsh 必须同时给出，且都是绝对路径\n"
LINE = re.compile(r"^\d{2}:\d{2}:\d{2}\.\d{3} \[(ERROR|WARN|INFO|DEBUG)\] \S+( .*)?$")


class AssistantEntry(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="assistant_entry_")
        self.home = self._tmp.name
        self.env = dict(os.environ, HOME=self.home)
        self.app = os.path.join(self.home, "Library", "Application Support", "quornell")
        self.log_dir = os.path.join(self.home, "Library", "Logs", "quornell")
        self.log_path = os.path.join(self.log_dir, "assistant.log")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    f.close()
        self._tmp.cleanup()

    # -- helpers ---------------------------------------------------------------------------------

    def run_once(self, *args):
        return subprocess.run([BIN, *args], env=self.env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=DEADLINE)

    def start(self, *args, owner=False):
        p = subprocess.Popen([BIN, "--dataplane-mcp", MCP, *args], env=self.env,
                             stdin=subprocess.PIPE if owner else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        self.wait_for_line("started", p, after=self.events().count("started"))
        return p

    def log_lines(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def events(self):
        return [line.split(" ", 2)[2].split(" ")[0] for line in self.log_lines() if LINE.match(line)]

    def lifecycle(self):
        """The "started" and "stopped" events in log order (other components log around them)."""
        return [e for e in self.events() if e in ("started", "stopped")]

    def wait_for_line(self, event, proc, after=0):
        """Waits until the log holds more than `after` lines of `event`."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if self.events().count(event) > after:
                return
            if proc.poll() is not None:
                self.fail(f"exited with {proc.returncode} before {event!r}: {proc.stderr.read()}")
            time.sleep(0.02)
        self.fail(f"no {event!r} in the log: {self.log_lines()}")

    def finish(self, proc):
        if proc.stdin and proc.stdin.closed:
            proc.stdin = None
        out, err = proc.communicate(timeout=DEADLINE)
        return proc.returncode, out, err

    def sockets_under(self, folder):
        found = []
        for root, _, files in os.walk(folder):
            for name in files:
                if stat.S_ISSOCK(os.lstat(os.path.join(root, name)).st_mode):
                    found.append(name)
        return found

    # -- command line ----------------------------------------------------------------------------

    def test_help_and_unknown_flag(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                r = self.run_once(flag)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("-dataplane-mcp", r.stdout + r.stderr)
        for args in (["--no-such-flag"], ["-owner-stdin=maybe"], ["--dataplane-mcp"]):
            with self.subTest(args=args):
                r = self.run_once(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn("-dataplane-mcp", r.stderr)  # the usage follows the message

    def test_bad_paths_exit_2_with_exact_text_and_no_socket(self):
        cases = [
            ([], MCP_TEXT),
            (["--dataplane-mcp", "bin/quornell-mcp"], MCP_TEXT),
            (["-dataplane-mcp="], MCP_TEXT),
            (["--dataplane-mcp", MCP, "--agent-node", "/opt/node"], AGENT_TEXT),
            (["--dataplane-mcp", MCP, "--agent-dsh=/opt/dsh"], AGENT_TEXT),
            (["--dataplane-mcp", MCP, "--agent-node", "/opt/node", "--agent-dsh", "dsh.js"], AGENT_TEXT),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.run_once(*args)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, text)
                self.assertEqual(self.sockets_under(self.home), [])
        # The log was opened before the checks.
        self.assertTrue(os.path.isfile(self.log_path))

    def test_log_that_cannot_be_opened_is_fatal(self):
        blocker = os.path.join(self.home, "file")
        open(blocker, "w").close()
        r = self.run_once("--dataplane-mcp", MCP, "--log", os.path.join(blocker, "logs", "assistant.log"))
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*\n$")
        self.assertIn(blocker, r.stderr)

    def test_log_reached_through_a_link_is_fatal_and_the_target_untouched(self):
        elsewhere = os.path.join(self.home, "elsewhere")
        os.mkdir(elsewhere, 0o700)
        target = os.path.join(elsewhere, "target.log")

        def linked_folder():
            os.symlink(elsewhere, self.log_dir)
            return os.path.join(elsewhere, "assistant.log")

        def linked_file():
            os.makedirs(self.log_dir, 0o700)
            os.symlink(target, self.log_path)
            return target

        def hard_link():
            os.makedirs(self.log_dir, 0o700)
            os.link(target, self.log_path)
            return target

        for make in (linked_folder, linked_file, hard_link):
            with self.subTest(case=make.__name__):
                os.makedirs(os.path.dirname(self.log_dir), exist_ok=True)
                with open(target, "w") as f:
                    f.write("theirs\n")
                reached = make()
                r = self.run_once("--dataplane-mcp", MCP)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*\n$")
                self.assertIn(self.log_dir, r.stderr)
                with open(target) as f:
                    self.assertEqual(f.read(), "theirs\n")
                if reached != target:
                    self.assertFalse(os.path.exists(reached) and os.path.getsize(reached) > 0)
                self.assertEqual(self.sockets_under(self.home), [])
                if os.path.islink(self.log_dir):
                    os.unlink(self.log_dir)
                else:
                    shutil.rmtree(self.log_dir)

    # -- start and stop --------------------------------------------------------------------------

    def test_started_line_modes_and_sigterm_stop(self):
        os.makedirs(self.log_dir, 0o700)
        os.chmod(self.log_dir, 0o750)  # the user's own folder of another mode is made private
        p = self.start()
        started = [line for line in self.log_lines() if " started" in line]
        self.assertEqual(len(started), 1)
        self.assertRegex(started[0], r"^\d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] started$")
        self.assertEqual(stat.S_IMODE(os.stat(self.log_dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.log_path).st_mode), 0o600)
        p.send_signal(signal.SIGTERM)
        code, _, err = self.finish(p)
        self.assertEqual(code, 0, err)
        # Components may log while they close, after "stopped".
        self.assertEqual(self.lifecycle()[-1], "stopped")

    def test_sigint_stops_too_and_log_is_appended(self):
        self.finish_with(self.start(), signal.SIGINT)
        self.finish_with(self.start(), signal.SIGTERM)
        self.assertEqual(self.lifecycle(), ["started", "stopped", "started", "stopped"])

    def finish_with(self, p, sig):
        p.send_signal(sig)
        code, _, err = self.finish(p)
        self.assertEqual(code, 0, err)

    def test_second_signal_during_shutdown_is_absorbed(self):
        p = self.start()
        for _ in range(3):
            p.send_signal(signal.SIGTERM)
        p.send_signal(signal.SIGINT)
        code, _, err = self.finish(p)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.events().count("stopped"), 1)

    def test_owner_closing_stdin_stops_the_service(self):
        p = self.start("--owner-stdin", owner=True)
        p.stdin.write("anything the owner sends is discarded\n")
        p.stdin.flush()
        self.assertIsNone(p.poll())
        p.stdin.close()
        code, _, err = self.finish(p)
        self.assertEqual(code, 0, err)
        # Components may log while they close, after "stopped".
        self.assertEqual(self.lifecycle()[-1], "stopped")

    def test_without_owner_flag_stdin_end_is_ignored(self):
        p = self.start()  # standard input is /dev/null: at its end at once
        self.assertIsNone(p.poll())
        self.finish_with(p, signal.SIGTERM)


if __name__ == "__main__":
    unittest.main()
