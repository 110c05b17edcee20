"""quornell-assistant run for real under a private HOME, with fake-sync as its data service and fake-mcp as
its MCP server, and a client of its ime.sock / screen.sock links.

    run = AssistantRun(binary, prefix="links-")
    run.write_config({"account": active_account()})
    run.start()                          # fake-sync first, then the assistant; waits for "started"
    ime = run.connect("ime.sock")        # a LinkClient
    ...
    run.stop()                           # the assistant, then fake-sync; removes HOME

Every wait is bounded by `deadline` seconds.
"""

import json
import os
import sys
import time

from .harness import DEFAULT_DEADLINE, Program, TempHome, wait_for, wait_for_log_event, wait_for_socket
from .linejson import LineClient

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_SYNC = os.path.join(TESTING, "fake_sync.py")
FAKE_MCP = os.path.join(TESTING, "fake_mcp.py")


def active_account(seconds=3600):
    """An account record that keeps the assistant allowed for `seconds` from now."""
    return {"userId": "u-1", "status": "active", "accessToken": "at-1", "refreshToken": "rt-1",
            "refreshExpiresAt": int(time.time() + seconds)}


class LinkClient(LineClient):
    """A client of one link. closed_by_peer() tells whether the assistant ended the connection."""

    def hello(self, caps, **fields):
        self.send(dict({"t": "hello", "caps": list(caps)}, **fields))

    def next_ack(self):
        """The capabilities of the next hello_ack (other lines are skipped); None when the link ends."""
        while True:
            try:
                msg = self.recv()
            except ConnectionResetError:  # closed with our unread bytes in its buffer
                return None
            if msg is None:
                return None
            if msg.get("t") == "hello_ack":
                return msg.get("caps", [])

    def closed_by_peer(self):
        """Reads until the assistant ends the connection: True then, False when it stays open past the
        read time-out. Lines still arriving are skipped."""
        try:
            while self.recv_line() is not None:
                pass
            return True
        except ConnectionResetError:  # closed with our unread bytes in its buffer
            return True
        except TimeoutError:
            return False


class AssistantRun:
    def __init__(self, binary, prefix="assistant-", deadline=DEFAULT_DEADLINE):
        self.binary = binary
        self.deadline = deadline
        self.home = TempHome(prefix=prefix)
        self.data = self.home.make_private_dir("data")
        self.config = os.path.join(self.home.app_support, "config.json")
        self.programs = []
        self.clients = []
        self.assistant = None

    def write_config(self, record, mode=0o600):
        os.makedirs(os.path.dirname(self.config), mode=0o700, exist_ok=True)
        with open(self.config, "w") as f:
            json.dump(record, f)
        os.chmod(self.config, mode)

    @property
    def scenario_path(self):
        """fake-sync's scenario file; rewriting it scripts a new phase."""
        return os.path.join(self.home.path, "scenario.json")

    def write_scenario(self, scenario):
        tmp = self.scenario_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scenario, f)
        os.replace(tmp, self.scenario_path)

    def start_fake_sync(self, scenario=None):
        self.write_scenario(scenario if scenario is not None else {"control": {}})
        scenario = self.scenario_path
        p = Program([sys.executable, FAKE_SYNC, "--root", self.data, "--scenario", scenario], env=self.home.env(),
                    owner_stdin=True, output_dir=self.home.path, name="fake-sync")
        self.programs.append(p)
        wait_for(lambda: "ready" in p.stdout(), self.deadline, "fake-sync ready", program=p)
        return p

    def start(self, scenario=None, env=None, extra_args=(), launcher=()):
        """Starts fake-sync (with `scenario`, by default one that scripts nothing) and the assistant (with
        `extra_args` after its usual flags and the variables of `env` added to its environment; run through
        the `launcher` command when given, which must exec it) and waits until the assistant has logged
        "started"."""
        self.start_fake_sync(scenario)
        argv = list(launcher) + [self.binary, "--dataplane-root", self.data, "--dataplane-mcp", FAKE_MCP,
                                 "--owner-stdin"]
        argv += list(extra_args)
        p = Program(argv, env=self.home.env(**(env or {})), cwd=self.home.path, owner_stdin=True,
                    output_dir=self.home.path, name="quornell-assistant")
        self.programs.append(p)
        self.assistant = p
        wait_for_log_event(self.home, "started", self.deadline, program=p)
        return p

    def link_path(self, name):
        return os.path.join(self.home.run, name)

    def connect(self, name):
        """A LinkClient on ime.sock or screen.sock; closed by stop()."""
        path = self.link_path(name)
        wait_for_socket(path, self.deadline, program=self.assistant)
        c = LinkClient(path, timeout=self.deadline)
        self.clients.append(c)
        return c

    def stop(self):
        for c in self.clients:
            c.close()
        for p in reversed(self.programs):
            p.stop(deadline=10.0)
        self.home.cleanup()
