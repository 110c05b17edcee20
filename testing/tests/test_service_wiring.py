"""quornell-assistant started for real against fake-sync and fake-mcp: the wiring of its components."""

import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))

from quornell_testing import (AssistantRun, active_account, log_events, read_records,  # noqa: E402
                              DEFAULT_DEADLINE, require_program, wait_for, wait_for_log_event)

DEADLINE = DEFAULT_DEADLINE

IME_CAPS = ["ime.arm", "ime.insert", "ime.pick", "ime.generate", "ime.presentation", "ime.write.stream.v1"]
SCREEN_CAPS = ["screen.observe", "screen.hint", "screen.hint.advice", "screen.hint.drafts", "screen.hint.progress",
               "screen.hint.result", "screen.hint.position"]


def account(expires_at):
    return dict(active_account(), refreshExpiresAt=int(expires_at))


def allowed(**extra):
    """A configuration with an active account; debug logging shows the service's own diagnostic lines."""
    return dict({"account": account(time.time() + 3600), "logging": {"level": "debug"}}, **extra)


def pid_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1].startswith("Z")  # a zombie has stopped too
    except (FileNotFoundError, ProcessLookupError):  # gone before the open, or between the open and the read
        return True


class ServiceWiring(unittest.TestCase):
    def setUp(self):
        # The assistant under a private HOME, with fake-sync and fake-mcp; stopped and removed afterwards.
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="service-wiring-",
                                deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.home = self.svc.home
        self.data = self.svc.data
        self.write_config = self.svc.write_config

    # -- helpers ---------------------------------------------------------------------------------

    def start_assistant(self):
        """fake-sync, then the assistant; returns the assistant once it has logged "started"."""
        return self.svc.start()

    def connect(self, name, caps):
        c = self.svc.connect(name)
        c.hello(caps)
        return c

    def history_dir(self):
        return os.path.join(self.home.app_support, "state", "generation-history")

    def ledger(self, *args):
        """Runs the ledger tool on the history folder; returns its output lines."""
        tool = require_program(self, "quornell-test-ledger")
        out = subprocess.run([tool, self.history_dir(), *args], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.splitlines()

    def seed_ledger(self):
        """Three published drafts, one of them already used; returns the ledger's active rows."""
        os.makedirs(os.path.dirname(self.history_dir()), mode=0o700, exist_ok=True)
        self.ledger("add", "c1", "first")
        self.ledger("add", "c2", "second")
        used = self.ledger("add", "c3", "used")[0]
        self.ledger("settle", used, "adopted")
        return self.ledger("active")

    def stop_assistant(self, p):
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(DEADLINE), 0, p.stderr())

    def mcp_log(self):
        return read_records(os.path.join(self.data, "fake_mcp.log.jsonl"))

    def wait_mcp(self, predicate, what, program):
        return wait_for(lambda: [r for r in self.mcp_log() if predicate(r)], DEADLINE, what, program=program)

    def next_ack(self, client):
        caps = client.next_ack()
        self.assertIsNotNone(caps, "the link closed")
        return caps

    # -- tests -----------------------------------------------------------------------------------

    def test_allowed_start_runs_the_mcp_child_with_exact_arguments_in_order(self):
        self.write_config({"account": account(time.time() + 3600)})
        p = self.start_assistant()
        started = self.wait_mcp(lambda r: r["event"] == "start", "fake-mcp start", p)[0]
        self.assertEqual(started["argv"], ["--root", self.data])
        self.assertEqual(started["env"], [])
        self.wait_mcp(lambda r: r["event"] == "request" and r["method"] == "ping", "a health ping", p)
        methods = [r["method"] for r in self.mcp_log() if r["event"] == "request" and r["pid"] == started["pid"]]
        self.assertEqual(methods[0], "initialize")
        self.assertLess(methods.index("initialize"), methods.index("tools/list"))
        self.assertLess(methods.index("tools/list"), methods.index("ping"))

    def test_unusable_configuration_is_logged_and_the_links_still_accept(self):
        self.write_config({"account": account(time.time() + 3600)}, mode=0o644)
        p = self.start_assistant()
        self.assertIsNotNone(wait_for_log_event(self.home, "config_unusable", DEADLINE, program=p))
        self.assertIn("配置不可用，助手面不会生成草稿： config permission must be 0600", p.stderr())
        ime = self.connect("ime.sock", IME_CAPS)
        self.assertEqual(self.next_ack(ime), ["ime.arm", "ime.insert"])
        screen = self.connect("screen.sock", SCREEN_CAPS)
        self.assertEqual(self.next_ack(screen)[:2], ["screen.observe", "screen.hint"])
        self.assertTrue(p.running())

    def test_account_expiry_locks_the_links_and_stops_the_mcp_child(self):
        expires = time.time() + 6
        self.write_config({"account": account(expires)})
        p = self.start_assistant()
        child = self.wait_mcp(lambda r: r["event"] == "start", "fake-mcp start", p)[0]["pid"]
        ime = self.connect("ime.sock", IME_CAPS)
        self.next_ack(ime)  # alone: the required capabilities
        connected_at = time.time()
        self.connect("screen.sock", SCREEN_CAPS)
        # A slow start can reach the expiry first; only a screen helper that came clearly before it
        # sees picking open and then locked again.
        if connected_at < expires - 1:
            caps = self.next_ack(ime)
            while "ime.pick" in caps:
                caps = self.next_ack(ime)
            self.assertEqual(caps, ["ime.arm", "ime.insert"])  # the locked form
        wait_for(lambda: pid_gone(child), DEADLINE, "the MCP child to stop", program=p)
        self.assertTrue(p.running())

    def test_ledger_drafts_are_restored_before_the_hooks_and_recorded_once(self):
        active = self.seed_ledger()
        self.assertEqual([line.split("\t")[1:] for line in active], [["c2", "second"], ["c1", "first"]])
        self.write_config(allowed())
        p = self.start_assistant()
        events = [e["event"] for e in log_events(self.home)]
        restored = [e for e in log_events(self.home) if e["event"] == "drafts_restored"]
        self.assertEqual([e["fields"]["count"] for e in restored], ["2"])  # the used one stays away
        self.assertLess(events.index("drafts_restored"), events.index("started"))
        self.assertNotIn("history_unavailable", events)
        self.stop_assistant(p)
        # Restoring recorded nothing: the same rows, with the same ids, are still the active ones.
        self.assertEqual(self.ledger("active"), active)

    def test_unopenable_history_folder_leaves_the_service_running_without_drafts(self):
        self.seed_ledger()
        os.chmod(self.history_dir(), 0o755)  # no longer private: the history refuses to open it
        self.write_config(allowed())
        p = self.start_assistant()
        events = [e["event"] for e in log_events(self.home)]
        self.assertIn("history_unavailable", events)
        self.assertNotIn("drafts_restored", events)
        ime = self.connect("ime.sock", IME_CAPS)
        self.assertEqual(self.next_ack(ime)[:2], ["ime.arm", "ime.insert"])
        self.assertTrue(p.running())
        self.stop_assistant(p)

    def test_sigterm_closes_the_components_in_order_and_exits_zero(self):
        self.write_config(allowed())
        p = self.start_assistant()
        child = self.wait_mcp(lambda r: r["event"] == "start", "fake-mcp start", p)[0]["pid"]
        wait_for(lambda: [e for e in log_events(self.home) if e["event"] == "mcp_health"
                          and e["fields"].get("state") == "ready"], DEADLINE, "mcp_health state=ready", program=p)
        ime = self.connect("ime.sock", IME_CAPS)
        self.next_ack(ime)
        p.send_signal(signal.SIGTERM)
        # The link stays connected through the whole shutdown sequence: it ends only as the process exits.
        # Before that only the controller's offers (the disarm after the hello) arrive.
        msg = ime.recv()
        while msg is not None and msg.get("t") == "ime.arm":
            msg = ime.recv()
        self.assertIsNone(msg)
        events = log_events(self.home)
        names = [e["event"] for e in events]
        self.assertIn("stopped", names)
        closed = [e["fields"]["name"] for e in events[names.index("stopped"):] if e["event"] == "component_closed"]
        self.assertEqual(closed, ["names", "group", "context_cache", "agent", "signals", "history", "mcp"])
        self.assertEqual(p.wait(DEADLINE), 0, p.stderr())
        self.assertTrue(pid_gone(child))

if __name__ == "__main__":
    unittest.main()
