"""QuornellHost assembled as its bundle, run for real under a short private HOME: the real assistant, the
fake data service in the host's mode, fake-mcp as the MCP server and a fake screen helper. Checks the
children's command lines, the state file, the orderly shutdown on SIGTERM, a second host, "--no-screen"
and the open events."""

import json
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))

from quornell_testing.assistant import active_account  # noqa: E402
from quornell_testing.harness import (DEFAULT_DEADLINE, Program, TempHome, bin_dir, read_log,  # noqa: E402
                                      socket_accepts, wait_for)
from quornell_testing.linejson import LineClient  # noqa: E402

FAKE_SYNC = os.path.join(TESTING, "fake_sync.py")
FAKE_MCP = os.path.join(TESTING, "fake_mcp.py")

FAKE_SCREEN = """#!/usr/bin/env python3
import json, os, signal, sys, time
record = os.path.join(os.environ["QH_RECORD"], "screen.jsonl")
def note(event):
    with open(record, "a") as f:
        f.write(json.dumps({"event": event, "argv": sys.argv[1:], "t": time.monotonic()}) + "\\n")
def term(*_):
    note("term")
    os._exit(0)
signal.signal(signal.SIGTERM, term)
note("start")
while os.read(0, 4096):
    pass
note("eof")
"""


def assembled_bundle():
    return os.path.join(os.path.dirname(bin_dir()), "Quornell.app")


def write_exec(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class HostRun:
    """A copy of the assembled bundle with the outside programs placed, and a HOME for it."""

    def __init__(self, testcase):
        source = assembled_bundle()
        if not os.access(os.path.join(source, "Contents", "MacOS", "QuornellHost"), os.X_OK):
            raise unittest.SkipTest("Quornell.app is not assembled")
        self.home = TempHome(prefix="qh-")
        testcase.addCleanup(self.home.cleanup)
        self.record = self.home.make_private_dir("rec")
        self.bundle = os.path.join(self.home.path, "Q.app")
        contents = os.path.join(self.bundle, "Contents")
        self.contents = contents
        os.makedirs(os.path.join(contents, "MacOS"))
        shutil.copy2(os.path.join(source, "Contents", "MacOS", "QuornellHost"), os.path.join(contents, "MacOS"))
        shutil.copy2(os.path.join(source, "Contents", "Info.plist"), contents)
        os.symlink(os.path.join(source, "Contents", "MacOS", "quornell-permcheck"),
                   os.path.join(contents, "MacOS", "quornell-permcheck"))
        self.assistant = os.path.join(contents, "Helpers", "quornell-assistant")
        os.makedirs(os.path.dirname(self.assistant))
        os.symlink(os.path.join(source, "Contents", "Helpers", "quornell-assistant"), self.assistant)
        self.screen = os.path.join(contents, "Helpers", "Quornell Screen.app", "Contents", "MacOS",
                                   "quornell-screen-helper")
        write_exec(self.screen, FAKE_SCREEN)
        settings = os.path.join(contents, "Helpers", "Quornell Settings.app", "Contents", "MacOS")
        self.sync = os.path.join(settings, "quornell-sync")
        write_exec(self.sync, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > %s/sync.args\nexec %s %s \"$@\"\n"
                   % (self.record, sys.executable, FAKE_SYNC))
        self.mcp = os.path.join(settings, "quornell-mcp")
        os.symlink(FAKE_MCP, self.mcp)
        self.node = os.path.join(contents, "Resources", "runtime", "node", "bin", "node")
        self.dsh = os.path.join(contents, "Resources", "runtime", "dsh", "node_modules", "@deepseek-ai", "dsh",
                                "lib", "bin.js")
        self.data = os.path.join(self.home.app_support, "data")
        self.state = os.path.join(self.home.run, "host-state.json")
        self.programs = []
        testcase.addCleanup(self.stop_all)

    def log_in(self):
        config = os.path.join(self.home.app_support, "config.json")
        os.makedirs(os.path.dirname(config), mode=0o700, exist_ok=True)
        with open(config, "w") as f:
            json.dump({"account": active_account()}, f)
        os.chmod(config, 0o600)

    def init_data(self):
        state = os.path.join(self.data, "stores", "wechat", "state")
        os.makedirs(state, mode=0o700)
        os.chmod(self.data, 0o700)
        open(os.path.join(state, "application.sqlite"), "w").close()

    def start(self, *args, **env):
        env = self.home.env(QH_RECORD=self.record, **env)
        p = Program([os.path.join(self.contents, "MacOS", "QuornellHost")] + list(args), env=env,
                    output_dir=self.home.path, name="host-%d" % len(self.programs))
        self.programs.append(p)
        return p

    def stop_all(self):
        for p in self.programs:
            p.stop(deadline=DEFAULT_DEADLINE)

    def read_state(self):
        try:
            with open(self.state) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_state(self, cond, what, program, deadline=DEFAULT_DEADLINE):
        def check():
            s = self.read_state()
            return s if s and cond(s) else None
        return wait_for(check, deadline, what, program=program)

    def log(self):
        return read_log(self.home, "host.log")

    def log_lines(self):
        return [line.split(" ", 1)[1] for line in self.log().splitlines() if " " in line]

    def screen_events(self):
        try:
            with open(os.path.join(self.record, "screen.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def data_log(self):
        try:
            with open(os.path.join(self.home.logs, "data-service.log")) as f:
                return f.read()
        except OSError:
            return ""


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode() for a in f.read().split(b"\0")[:-1]]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


class HostSupervisorTest(unittest.TestCase):
    def test_supervises_and_shuts_down_in_order(self):
        run = HostRun(self)
        run.log_in()
        run.init_data()
        host = run.start("--no-ui")
        wait_for(lambda: socket_accepts(os.path.join(run.home.run, "host.sock")), DEFAULT_DEADLINE, "host.sock",
                 program=host)
        state = run.wait_state(lambda s: s["assistant"] > 0 and s["data"] > 0 and s["screen"] > 0
                               and s["dataPhase"] == "reachable", "all three children", host)
        self.assertEqual(state["dataService"], "owned")
        self.assertTrue(state["assistantReachable"])
        self.assertEqual(state["host"], host.pid)
        self.assertEqual(stat.S_IMODE(os.stat(run.state).st_mode), 0o600)
        with open(run.state, "rb") as f:
            raw = f.read()
        self.assertEqual(raw, json.dumps(json.loads(raw), sort_keys=True, separators=(",", ":")).encode())

        self.assertEqual(cmdline(state["assistant"]),
                         [run.assistant, "--dataplane-root", run.data, "--dataplane-mcp", run.mcp,
                          "--agent-node", run.node, "--agent-dsh", run.dsh, "--owner-stdin"])
        with open(os.path.join(run.record, "sync.args")) as f:
            self.assertEqual(f.read().splitlines(), ["run", "--root", run.data])
        self.assertEqual(run.screen_events()[0]["argv"], ["--hosted"])
        # The setup checks ask the real assistant for its readiness report.
        with LineClient(os.path.join(run.home.run, "host.sock"), timeout=DEFAULT_DEADLINE) as c:
            self.assertTrue(c.request({"t": "hello", "id": 1})["ok"])
            setup = c.request({"t": "host.setup.get", "id": 2})
        # An answer came back: no model provider yet, and related history (on by default) lacks the data
        # service's hybrid retrieval, which only a received report can say.
        self.assertEqual(setup["assistantCheck"], "incomplete")
        self.assertIn("optional_retrieval_unavailable", setup["issues"])
        lines = run.log_lines()
        self.assertIn("host_start headless=true", lines)
        self.assertIn("host_open intent=settings", lines)

        # A second host fails to start and leaves the first one's children alone.
        second = run.start("--no-ui")
        self.assertEqual(second.wait(deadline=DEFAULT_DEADLINE), 0)
        self.assertIn("host_start_failed", run.log_lines())
        for name in ("assistant", "data", "screen"):
            self.assertTrue(alive(state[name]), name)
        self.assertTrue(socket_accepts(os.path.join(run.home.run, "host.sock")))
        later = run.wait_state(lambda s: True, "the state file again", host)
        self.assertEqual([later[k] for k in ("assistant", "data", "screen")],
                         [state[k] for k in ("assistant", "data", "screen")])

        # A reopen (SIGUSR1) is a settings intent.
        opens = run.log_lines().count("host_open intent=settings")
        host.send_signal(signal.SIGUSR1)
        wait_for(lambda: run.log_lines().count("host_open intent=settings") == opens + 1, DEFAULT_DEADLINE,
                 "the reopen",
                 program=host)

        host.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(deadline=DEFAULT_DEADLINE), 0)
        lines = run.log_lines()
        self.assertEqual(lines[-1], "shutdown_done")
        self.assertFalse(os.path.exists(run.state))
        for name in ("assistant", "data", "screen"):
            wait_for(lambda: not alive(state[name]), DEFAULT_DEADLINE, "%s gone" % name)
        screen = [e["event"] for e in run.screen_events()]
        self.assertEqual(screen[-1], "term")
        self.assertIn("fake-sync end reason=eof", run.data_log())  # no signal: the end of its input
        screen_end = run.screen_events()[-1]["t"]
        data_end = float(run.data_log().rsplit("t=", 1)[1].split()[0])
        self.assertLess(screen_end, data_end)

    def test_no_screen_and_an_invalid_open_event(self):
        run = HostRun(self)
        run.log_in()
        host = run.start("--no-screen", "--no-ui", QUORNELL_OPEN_EVENT="no")
        run.wait_state(lambda s: s["assistantReachable"], "the assistant's status", host)
        wait_for(lambda: os.path.exists(os.path.join(run.home.run, "screen.sock")), DEFAULT_DEADLINE, "screen.sock",
                 program=host)
        first = os.stat(run.state).st_ino
        wait_for(lambda: os.stat(run.state).st_ino != first, DEFAULT_DEADLINE, "one more pass", program=host)
        state = run.read_state()
        self.assertEqual(state["screen"], 0)
        self.assertEqual(state["dataService"], "stopped")  # the data root is not initialised
        self.assertEqual(run.screen_events(), [])
        self.assertIn("host_open intent=invalid", run.log_lines())

        # The setup progress and the checklist over host.sock.
        with LineClient(os.path.join(run.home.run, "host.sock"), timeout=DEFAULT_DEADLINE) as c:
            self.assertTrue(c.request({"t": "hello", "id": 1})["ok"])
            setup = c.request({"t": "host.setup.get", "id": 2})
            self.assertTrue(setup["ok"])
            self.assertEqual(setup["progress"]["revision"], 1)
            self.assertTrue(setup["autoPrompt"])
            status = c.request({"t": "host.status", "id": 3})["status"]
        self.assertTrue(os.path.exists(os.path.join(run.home.app_support, "ui", "setup-v2.json")))
        steps = {step["id"]: step for step in status["steps"]}
        self.assertEqual(list(steps), ["location", "disk", "screen", "ime", "data", "model", "outbound"])
        self.assertEqual(steps["disk"]["level"], "warn")  # the probe found no WeChat data folder
        self.assertEqual(steps["data"]["level"], "bad")
        host.send_signal(signal.SIGINT)
        self.assertEqual(host.wait(deadline=DEFAULT_DEADLINE), 0)
        self.assertEqual(run.log_lines()[-1], "shutdown_done")


if __name__ == "__main__":
    unittest.main()
