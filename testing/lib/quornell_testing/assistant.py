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
import shutil
import sys
import time

from .harness import DEFAULT_DEADLINE, Program, TempHome, log_events, wait_for, wait_for_log_event, wait_for_socket
from .linejson import LineClient
from .recorder import read_records, read_requests

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_SYNC = os.path.join(TESTING, "fake_sync.py")
FAKE_MCP = os.path.join(TESTING, "fake_mcp.py")
FAKE_MODEL = os.path.join(TESTING, "fake_model.py")


def active_account(seconds=3600):
    """An account record that keeps the assistant allowed for `seconds` from now."""
    return {"userId": "u-1", "status": "active", "accessToken": "at-1", "refreshToken": "rt-1",
            "refreshExpiresAt": int(time.time() + seconds)}


def install_fake_agent(home):
    """Copies the fake agent command line (testing/fake_agent) into a private folder of `home`; returns that
    folder, its node stand-in and the assistant's arguments that name them."""
    source = os.path.join(TESTING, "fake_agent")
    bin_dir = home.make_private_dir("agent-bin")
    for name in ("dsh.mjs", "dump_template.yml", "static_patch.yml"):
        shutil.copy(os.path.join(source, name), os.path.join(bin_dir, name))
    node = os.path.join(bin_dir, "node")
    shutil.copy(os.path.join(source, "node.py"), node)
    os.chmod(node, 0o755)
    return bin_dir, node, ["--agent-node", node, "--agent-dsh", os.path.join(bin_dir, "dsh.mjs")]


def write_model_script(model_dir, route):
    """fake-model's script in `model_dir`: every chat completion is answered by `route` (one step, or a list
    of steps taken in turn). Replaced whole, as fake-model reads it anew for every request."""
    path = os.path.join(model_dir, "script.json")
    with open(path + ".tmp", "w") as f:
        json.dump({"routes": {"/chat/completions": route}}, f)
    os.replace(path + ".tmp", path)


def model_requests(model_dir):
    """The requests fake-model recorded in `model_dir`, oldest first; none before it recorded one."""
    return read_records(os.path.join(model_dir, "requests.jsonl"))


def start_fake_model(home, model_dir, deadline, args=()):
    """Starts fake-model under `home` with the script in `model_dir` (see write_model_script), recording its
    requests there, with `args` after those flags; returns the program and its port once it listens. The
    caller stops it; a fake-model that does not get ready is stopped here."""
    p = Program([sys.executable, FAKE_MODEL, "--script", os.path.join(model_dir, "script.json"),
                 "--record", os.path.join(model_dir, "requests.jsonl"), *args],
                env=home.env(), owner_stdin=True, output_dir=home.path, name="fake-model")
    try:
        wait_for(lambda: p.stdout().startswith("ready "), deadline, "fake-model ready", program=p)
    except BaseException:
        p.stop(deadline=10.0)
        raise
    return p, p.stdout().split()[1]


def model_config(port, tier="cloud", **fields):
    """A configuration that drafts at once through fake-model at `port` (provider "p1"), with debug logs and
    no extra context; `tier` is the direct chats' tier (None: no defaults); `fields` go over the rest."""
    record = {"account": active_account(), "outboundEnabled": True}
    if tier is not None:
        record["defaults"] = {"directTier": tier}
    record.update({
        "providers": [{"id": "p1", "kind": "openai-compatible", "baseURL": "http://127.0.0.1:" + port,
                       "model": "m1", "apiKey": "k1"}],
        "logging": {"level": "debug"}, "generation": {"providerId": "p1", "quietMillis": 0},
        "context": {"relatedHistory": False, "crossStyle": False, "asyncPrewarm": False}})
    record.update(fields)
    return record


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
        self.home = TempHome(prefix=prefix, keep=bool(os.environ.get("QS_KEEP")))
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

    def start(self, scenario=None, env=None, extra_args=(), launcher=(), sync=True):
        """Starts fake-sync (with `scenario`, by default one that scripts nothing; not with `sync` false, when
        the test starts it later) and the assistant (with `extra_args` after its usual flags and the variables
        of `env` added to its environment; run through the `launcher` command when given, which must exec it)
        and waits until the assistant has logged "started"."""
        if sync:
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

    def start_again(self, previous, env=None, name="quornell-assistant-2"):
        """Starts the assistant again with the arguments of `previous` (its data service still running) and
        the variables of `env` added; returns it at once (its log already holds the first start's lines)."""
        p = Program(previous.argv, env=self.home.env(**(env or {})), cwd=self.home.path, owner_stdin=True,
                    output_dir=self.home.path, name=name)
        self.programs.append(p)
        self.assistant = p
        return p

    def wait_for_sweep_pass(self, program, since, deadline):
        """The fields of the sweep passes done among the log events after the first `since`, once there is
        one (the first pass waits the start-up delay of the sweep)."""
        def done():
            return [e["fields"] for e in log_events(self.home)[since:]
                    if e["event"] == "sweep" and e["fields"].get("what") == "done"]
        return wait_for(done, deadline, "the first sweep pass", program=program)

    def start_fake_model(self, model_dir):
        """start_fake_model() in this run's HOME; stop() stops it."""
        p, port = start_fake_model(self.home, model_dir, self.deadline)
        self.programs.append(p)
        return p, port

    def polls(self):
        """fake-sync's "message_events" requests, oldest first."""
        return [r for r in read_requests(os.path.join(self.data, "requests.jsonl"))
                if r.get("command") == "message_events"]

    def admin_status(self, program=None):
        """The status the assistant (`program`, by default the last one started) answers on admin.sock."""
        path = self.link_path("admin.sock")
        wait_for_socket(path, self.deadline, program=program or self.assistant)
        with LineClient(path, timeout=self.deadline) as c:
            ack = c.request({"t": "hello", "id": 1, "caps": []})
            if ack.get("t") != "hello_ack":
                raise AssertionError("admin.sock answered hello with %r" % ack)
            return c.request({"t": "admin.status", "id": 2})["status"]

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
