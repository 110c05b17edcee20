"""QuornellHost as a user runs it: a copy of the assembled bundle under a short private HOME, with the real
assistant and screen helper and stand-ins for the outside programs (fake-sync in the host's mode as the data
service, fake-mcp as its MCP server, the fake agent as Node and its entry), fake-cloud as the account
service, an initialised data root and a scene file that grants the screen permission.

    run = HostScenario(bundle_source)     # Quornell.app as the build assembled it
    host = run.start()                    # QuornellHost --no-ui; waits for host.sock
    run.log_in()                          # "admin.account.login" on admin.sock, as the settings app does it
    run.wait_state(lambda s: s["dataPhase"] == "reachable", "the data service")
    run.host_status(), run.admin_status(), run.host_log()
    run.stop()                            # SIGTERM to the host; its exit status
    run.processes()                       # what of the run is still alive, zombies included

In a test, scenario_for(self) builds one from the bundle beside QUORNELL_BIN_DIR (skipping when it is not
assembled) and cleans it up; wait_up(run) waits for the three children and the assistant's report.

A new user (new_user=True) differs where a first start differs: the data root is left uninitialised (the
settings window's WeChat page has it initialised), the host starts without "--no-ui" and with
QUORNELL_SETTINGS_TEST_URL_FILE (settings_url_file) in its environment, so it opens the settings window; the
WeChat data folder exists with one account in it; WeChat is in front; the input method's source is enabled
and selected in the sim host; the store holds one group chat ("项目群", GROUP) with three members and a
short history, and add_event() appends a message event to the data service's feed on demand (mention_event()
makes one). With settings_stand_in=True a stand-in takes QuornellSettings' place and records its command
line and environment (settings_record()); otherwise the bundle's own QuornellSettings is used when it was
assembled. `launcher` (a command prefix that execs the host, such as trust.trusting()) runs the host and
everything it starts under it. `home_parent` is the folder the private HOME is made in (default: the
system's temporary folder).

Every wait is bounded; nothing sleeps for a fixed time. The storm driver (StormDriver) sends SIGKILL to one
child at a chosen moment, on the real clock, so the host's back-off is the real one.
"""

import datetime
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid

from .cloud import FakeCloud
from .harness import Program, TempHome, bin_dir, socket_accepts, wait_for
from .linejson import LineClient

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_SYNC = os.path.join(TESTING, "fake_sync.py")
FAKE_MCP = os.path.join(TESTING, "fake_mcp.py")
FAKE_AGENT = os.path.join(TESTING, "fake_agent")

PASSWORD = "pw-scenario-secret-1"
STORE = "S1"
# The host's start, the assistant's first pass and each supervisor pass are slow under sanitizers on two
# loaded cores: waits are generous, none of them is a measurement.
DEADLINE = float(os.environ.get("QS_DEADLINE", "90"))
HOST_CAPS = ["host.status", "host.restart", "host.setup"]
CHILDREN = ("assistant", "screen", "data")

# The new user's world.
WECHAT = "com.tencent.xinWeChat"
WECHAT_DATA = os.path.join("Library", "Containers", WECHAT, "Data", "Documents", "xwechat_files")
WECHAT_ACCOUNT = "wxid_newuser_1"
INPUT_SOURCE = "com.quornell.inputmethod.Quornell.default"
INPUT_BUNDLE = "com.quornell.inputmethod.Quornell"
GROUP = "g1@chatroom"
GROUP_NAME = "项目群"
GROUP_MEMBERS = ("Alice", "Bob", "Carol")

# "HH:MM:SS.mmm message"
HOST_LOG_LINE = re.compile(r"^(\d{2}):(\d{2}):(\d{2})\.(\d{3}) (.*)$")


def rfc3339(unix):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(unix))


def write_exec(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def write_json(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, path)


def gone(pid):
    """Whether process `pid` has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True


def peer_pid(client):
    """The process id of the server at the other end of a LineClient."""
    cred = client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    return struct.unpack("3i", cred)[0]


def backoff(failures):
    """The wait before a supervised child's next start after `failures` failures: 1, 2, 4, then 8 s."""
    return min(2 ** (failures - 1), 8)


class LogLine:
    """One line of host.log: its local time as seconds since midnight, and the message as words."""

    def __init__(self, text):
        m = HOST_LOG_LINE.match(text)
        self.seconds = None
        self.message = text
        if m:
            h, mi, s, ms = (int(g) for g in m.groups()[:4])
            self.seconds = h * 3600 + mi * 60 + s + ms / 1000.0
            self.message = m.group(5)
        words = self.message.split(" ")
        self.event = words[0]
        self.fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)

    def __repr__(self):
        return "LogLine(%r)" % self.message


def token_pair(n):
    return "at-%d" % n, "rt-%d" % n


class HostScenario:
    """A run of the assembled host. `refreshes`: how many distinct token pairs fake-cloud hands out to the
    account's background refresh (the last one repeats); every pair expires soon, so each start of the
    assistant refreshes once. With 0 the login's pair lives a day, as a fresh login's does, and the assistant
    does not refresh it: its start-up commits nothing while a draft is made."""

    def __init__(self, bundle_source, refreshes=1, keep=False, scene=None, prefix="qs-", new_user=False,
                 settings_stand_in=False, launcher=(), home_parent=None):
        self.source = bundle_source = os.path.abspath(bundle_source)
        if not os.access(os.path.join(bundle_source, "Contents", "MacOS", "QuornellHost"), os.X_OK):
            raise FileNotFoundError("Quornell.app is not assembled at " + bundle_source)
        # Short: the run folder's socket paths must fit a Unix socket address.
        self.home = TempHome(prefix=prefix, keep=keep or bool(os.environ.get("QS_KEEP")), parent=home_parent)
        self.mark = uuid.uuid4().hex  # in the host's environment only: finds every process of the run
        self.programs = []
        self.clients = []
        self.host = None
        self.new_user = new_user
        self.launcher = list(launcher)
        self.settings_url_file = os.path.join(self.home.path, "settings-url.txt")
        self._assemble(settings_stand_in)
        if new_user:
            self._new_user_world()
        else:
            self._init_data()
        self.scene = os.path.join(self.home.path, "scene.json")
        write_json(self.scene, scene or (wechat_scene() if new_user else {
            "frontmost": "com.example.other", "apps": [], "windows": [],
            "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}}], "permission": True, "captures": {}}))
        self.sync_scenario = os.path.join(self.home.path, "sync-scenario.json")
        write_json(self.sync_scenario, new_user_sync(time.time()) if new_user else
                   {"control": {}, "feed": {"storeId": STORE, "events": []}})
        self.cloud = FakeCloud(self.home, deadline=DEADLINE)
        self.refreshes = refreshes
        self._script_cloud()

    # ---- the bundle, the data root, the peers

    def _assemble(self, settings_stand_in=False):
        src = os.path.join(self.source, "Contents")
        self.bundle = os.path.join(self.home.path, "Q.app")
        c = self.contents = os.path.join(self.bundle, "Contents")
        os.makedirs(os.path.join(c, "MacOS"))
        shutil.copy2(os.path.join(src, "MacOS", "QuornellHost"), os.path.join(c, "MacOS"))
        shutil.copy2(os.path.join(src, "Info.plist"), c)
        os.symlink(os.path.join(src, "MacOS", "quornell-permcheck"), os.path.join(c, "MacOS", "quornell-permcheck"))
        self.assistant = os.path.join(c, "Helpers", "quornell-assistant")
        os.makedirs(os.path.dirname(self.assistant))
        os.symlink(os.path.join(src, "Helpers", "quornell-assistant"), self.assistant)
        screen_dir = os.path.join("Helpers", "Quornell Screen.app", "Contents", "MacOS")
        os.makedirs(os.path.join(c, screen_dir))
        self.screen = os.path.join(c, screen_dir, "quornell-screen-helper")
        os.symlink(os.path.join(src, screen_dir, "quornell-screen-helper"), self.screen)
        settings = os.path.join(c, "Helpers", "Quornell Settings.app", "Contents", "MacOS")
        self.settings = os.path.join(settings, "QuornellSettings")
        self.settings_record_path = os.path.join(self.home.path, "settings-stand-in.json")
        real_settings = os.path.join(src, "Helpers", "Quornell Settings.app", "Contents", "MacOS", "QuornellSettings")
        if settings_stand_in:
            write_exec(self.settings, SETTINGS_STAND_IN % (sys.executable, self.settings_record_path))
        elif os.access(real_settings, os.X_OK):
            os.makedirs(settings, exist_ok=True)
            os.symlink(real_settings, self.settings)
        self.sync = os.path.join(settings, "quornell-sync")
        write_exec(self.sync, "#!/bin/sh\nexec %s %s \"$@\"\n" % (sys.executable, FAKE_SYNC))
        self.mcp = os.path.join(settings, "quornell-mcp")
        os.symlink(FAKE_MCP, self.mcp)
        # The fake agent reads its script beside its own file: a copy, so each run has its own. Its
        # configuration dump is built from the two files beside it, as the bundled command line prints its
        # own: without them the agent never passes its check and stays unavailable.
        self.node = os.path.join(c, "Resources", "runtime", "node", "bin", "node")
        os.makedirs(os.path.dirname(self.node))
        shutil.copy2(os.path.join(FAKE_AGENT, "node.py"), self.node)
        for name in ("dump_template.yml", "static_patch.yml"):
            shutil.copy2(os.path.join(FAKE_AGENT, name), os.path.join(os.path.dirname(self.node), name))
        self.dsh = os.path.join(c, "Resources", "runtime", "dsh", "node_modules", "@deepseek-ai", "dsh", "lib",
                                "bin.js")
        os.makedirs(os.path.dirname(self.dsh))
        shutil.copy2(os.path.join(FAKE_AGENT, "dsh.mjs"), self.dsh)

    def _init_data(self):
        self.data = os.path.join(self.home.app_support, "data")
        state = os.path.join(self.data, "stores", "wechat", "state")
        os.makedirs(state, mode=0o700)
        for d in (self.home.path, os.path.join(self.home.path, "Library"), self.home.app_support, self.data):
            os.chmod(d, 0o700)
        open(os.path.join(state, "application.sqlite"), "w").close()

    def _new_user_world(self):
        """The data root's folder without its store (uninitialised), the WeChat data folder with one account,
        the group chat's store for fake-mcp, and the input source enabled in the sim host."""
        self.data = os.path.join(self.home.app_support, "data")
        os.makedirs(self.data, mode=0o700)
        for d in (self.home.path, os.path.join(self.home.path, "Library"), self.home.app_support, self.data):
            os.chmod(d, 0o700)
        self.wechat_data = os.path.join(self.home.path, WECHAT_DATA)
        os.makedirs(os.path.join(self.wechat_data, WECHAT_ACCOUNT, "db_storage"), mode=0o700)
        self.group_messages = group_history(time.time())
        with open(os.path.join(self.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": len(self.group_messages),
                                 "messages": self.group_messages,
                                 "conversations": [{"conversationId": GROUP, "kind": "group",
                                                    "displayName": GROUP_NAME}]},
                       "rules": []}, f, ensure_ascii=False)
        sources = self.home.make_private_dir("Library", "Preferences", "quornell-sim")
        write_json(os.path.join(sources, "input-sources.json"),
                   {"current": INPUT_SOURCE, "sources": [{"id": INPUT_SOURCE, "bundle": INPUT_BUNDLE}]})

    def show_chat(self, title, fixture):
        """WeChat in front with the chat `title` open: its window's capture, drawn by the title fixture program
        `fixture` (quornell-title-fixture), shows that title where the title recogniser reads it."""
        png = os.path.join(self.home.path, "window-%s.png" % uuid.uuid4().hex[:8])
        subprocess.run([fixture, "--out=" + png, "--width=877", "--height=737", "--scale=2", "--title=" + title],
                       check=True, timeout=DEADLINE)
        write_json(self.scene, wechat_scene({"77": {"png": png, "delay_ms": 0, "scale": 2}}))

    def add_event(self, event):
        """Appends one message event to the data service's feed (fake-sync reads it on its next wait)."""
        with open(os.path.join(self.data, "feed.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(event, ensure_ascii=False) + "\n")

    def settings_record(self):
        """What the settings stand-in recorded at its start ({"argv", "env"}), None before it started."""
        try:
            with open(self.settings_record_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def _script_cloud(self):
        soon = int(time.time()) + 120  # inside the refresh skew: every start of the assistant refreshes
        later = rfc3339(int(time.time()) + 86400)
        user = {"id": "u-1", "email": "me@example.com", "status": "active"}
        login = {"access_token": "at-0", "refresh_token": "rt-0",
                 "access_expires_at": rfc3339(soon) if self.refreshes else later, "refresh_expires_at": later,
                 "user": user}
        routes = {
            "/api/v1/auth/login": {"json": login},
            "/api/v1/ai/credential": {"json": {"base_url": "https://gw.example/v1", "api_key": "sk-official-0123456789",
                                               "models": ["m-a", "m-b"], "default_model": "m-b",
                                               "expires_at": later, "refresh_after": later}},
        }
        if self.refreshes:
            routes["/api/v1/auth/refresh"] = [{"json": dict(login, access_token=at, refresh_token=rt)}
                                              for at, rt in map(token_pair, range(1, self.refreshes + 1))]
        self.cloud.script(routes)

    # ---- the host

    @property
    def state_path(self):
        return os.path.join(self.home.run, "host-state.json")

    def sock(self, name):
        return os.path.join(self.home.run, name)

    def start(self, *args, ui=None):
        """Starts QuornellHost --no-ui (a new user's: without it, and with the settings window's test URL file)
        and `args`, and waits until host.sock answers. `ui` True or False chooses with or without the UI
        whatever the user."""
        ui = self.new_user if ui is None else ui
        extra = {"QUORNELL_SETTINGS_TEST_URL_FILE": self.settings_url_file} if ui else {}
        env = self.home.env(QUORNELL_SERVER_URL=self.cloud.url, QUORNELL_SCENE=self.scene,
                            QUORNELL_FAKE_SYNC_SCENARIO=self.sync_scenario, QUORNELL_SCENARIO_MARK=self.mark, **extra)
        flags = [] if ui else ["--no-ui"]
        self.host = Program(self.launcher + [os.path.join(self.contents, "MacOS", "QuornellHost")] + flags + list(args),
                            env=env, output_dir=self.home.path, name="host")
        self.programs.append(self.host)
        wait_for(lambda: socket_accepts(self.sock("host.sock")), DEADLINE, "host.sock", program=self.host)
        return self.host

    def log_in(self):
        """Logs the account in over admin.sock, once the assistant answers there; returns the answer."""
        self.wait_state(lambda s: s["assistantReachable"], "the assistant's status")
        with self.admin() as c:
            auth = {"serverURL": self.cloud.url, "email": "me@example.com", "password": PASSWORD}
            got = c.request({"t": "admin.account.login", "id": 2, "accountAuth": auth})
        if not got.get("ok"):
            raise AssertionError("login failed: %r" % got)
        return got

    def give_up_assistant(self):
        """Ends the assistant (SIGKILL) at each start until the host gives it up; returns {"givenUp": [...]}."""
        while True:
            state = self.wait_state(lambda s: s["assistant"] > 0 or s["givenUp"], "a running or given-up assistant")
            if state["givenUp"]:
                return {"givenUp": state["givenUp"]}
            pid = state["assistant"]
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # ended already, its end not yet seen by the host
            self.wait_state(lambda s, pid=pid: s["assistant"] != pid, "the host's pass after the assistant's end")

    # ---- readers

    def state(self):
        """host-state.json, None while it is missing or being replaced."""
        try:
            with open(self.state_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_state(self, cond, what, deadline=DEADLINE):
        def check():
            s = self.state()
            return s if s and cond(s) else None
        return wait_for(check, deadline, what, program=self.host)

    def host_log(self):
        """host.log as LogLines."""
        try:
            with open(os.path.join(self.home.logs, "host.log"), encoding="utf-8", errors="replace") as f:
                return [LogLine(line.rstrip("\n")) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def events(self, event, **fields):
        return [l for l in self.host_log() if l.event == event and all(l.fields.get(k) == v for k, v in fields.items())]

    def wait_event(self, event, after=0, deadline=DEADLINE, **fields):
        """Waits until host.log holds more than `after` lines of `event` with `fields`; returns the newest."""
        def found():
            hits = self.events(event, **fields)
            return hits[-1] if len(hits) > after else None
        return wait_for(found, deadline, "%s %r in host.log" % (event, fields), program=self.host)

    def hostsock(self, timeout=DEADLINE):
        c = LineClient(self.sock("host.sock"), timeout=timeout)
        try:
            ack = c.request({"t": "hello", "id": 1, "caps": HOST_CAPS})
        except BaseException:
            c.close()
            raise
        if not ack or not ack.get("ok"):
            c.close()
            raise AssertionError("host.sock hello: %r" % ack)
        return c

    def host_request(self, t, **fields):
        with self.hostsock() as c:
            return c.request(dict({"t": t, "id": 2}, **fields))

    def host_status(self):
        got = self.host_request("host.status")
        if not got.get("ok"):
            raise AssertionError("host.status: %r" % got)
        return got["status"]

    def admin(self, caps=(), timeout=DEADLINE):
        """A client of admin.sock after its hello; the hello's answer is in .ack."""
        c = LineClient(self.sock("admin.sock"), timeout=timeout)
        try:
            c.ack = c.request({"t": "hello", "id": 1, "caps": list(caps)})
        except BaseException:
            c.close()
            raise
        return c

    def admin_status(self, pid=None):
        """The assistant's "admin.status"; with `pid`, only when that process answers (else None)."""
        with self.admin() as c:
            if pid is not None and peer_pid(c) != pid:
                return None
            got = c.request({"t": "admin.status", "id": 2})
        if not got or not got.get("ok"):
            raise AssertionError("admin.status: %r" % got)
        return got["status"]

    def served(self, pid):
        """True when the assistant `pid` answers on admin.sock and accepts on ime.sock and screen.sock."""
        try:
            return (self.admin_status(pid) is not None and socket_accepts(self.sock("ime.sock"))
                    and socket_accepts(self.sock("screen.sock")))
        except (OSError, AssertionError, ValueError):
            return False

    def config(self):
        """config.json as it is on disk (raises when it does not parse)."""
        with open(os.path.join(self.home.app_support, "config.json")) as f:
            return json.load(f)

    def data_log(self):
        try:
            with open(os.path.join(self.home.logs, "data-service.log")) as f:
                return f.read()
        except OSError:
            return ""

    # ---- the processes of the run

    def processes(self):
        """{pid: (ppid, state, argv)} of every process that carries this run's mark, and every zombie whose
        parent does (a zombie's environment cannot be read)."""
        marked, zombies = {}, {}
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            try:
                with open("/proc/%d/stat" % pid) as f:
                    stat = f.read()
                fields = stat[stat.rindex(")") + 2:].split()
                state, ppid = fields[0], int(fields[1])
                if state == "Z":
                    zombies[pid] = (ppid, state, [])
                    continue
                with open("/proc/%d/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
                if ("QUORNELL_SCENARIO_MARK=" + self.mark).encode() not in env:
                    continue
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv = [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
                marked[pid] = (ppid, state, argv)
            except (OSError, ValueError):
                continue
        for pid, z in zombies.items():
            if z[0] in marked:
                marked[pid] = z
        return marked

    def zombies(self):
        return {pid: p for pid, p in self.processes().items() if p[1] == "Z"}

    def stop(self, deadline=DEADLINE):
        """SIGTERM to the host; its exit status."""
        self.host.send_signal(signal.SIGTERM)
        return self.host.wait(deadline=deadline)

    def cleanup(self):
        for c in self.clients:
            c.close()
        for p in reversed(self.programs):
            p.stop(deadline=30.0)
        # Whatever a failed run left behind of its own is ended, by pid.
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.cloud.stop()
        self.home.cleanup()


# QuornellSettings' stand-in: records its command line and the QUORNELL_ variables it was given, then waits
# to be stopped, as a window would.
SETTINGS_STAND_IN = """#!%s
import json, os, signal, sys
record = {"argv": sys.argv[1:], "env": {k: v for k, v in os.environ.items() if k.startswith("QUORNELL_")}}
path = %r
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.replace(path + ".tmp", path)
while True:
    signal.pause()
"""


def wechat_scene(captures=None):
    """WeChat in front: its 877 x 737 main window, the screen permission granted."""
    return {"frontmost": WECHAT, "apps": [{"bundle": WECHAT, "pid": 4242}],
            "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}}],
            "windows": [{"pid": 4242, "number": 77, "layer": 0, "alpha": 1, "name": "Weixin",
                         "bounds": {"x": 100, "y": 50, "w": 877, "h": 737}}],
            "permission": True, "captures": captures or {}}


def group_message(ident, sent, sender, text, self_sent=False):
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": GROUP, "conversationKind": "group", "sentAt": rfc3339(sent), "messageKind": "text",
            "text": text, "fromSelf": self_sent, "sender": {"senderName": "me" if self_sent else sender}}


def group_history(now):
    """The group's history: each member speaks, and so does the user, over the last hour."""
    return [group_message("g-m1", now - 3000, GROUP_MEMBERS[0], "下周的评审放在哪天？"),
            group_message("g-m2", now - 2400, GROUP_MEMBERS[1], "我周四下午有空"),
            group_message("g-m3", now - 1800, None, "我都可以", self_sent=True),
            group_message("g-m4", now - 600, GROUP_MEMBERS[2], "那就周四吧")]


def mention_event(seq, message):
    """The feed's event of a group message that mentions the user."""
    return {"eventSeq": seq, "kind": "new", "conversationId": GROUP, "conversationKind": "group",
            "messageKind": "text", "sentAt": message["sentAt"], "sortSeq": seq, "fromSelf": False,
            "mentionedSelf": True, "mentionedAll": False,
            "messageIdentityId": message["ref"]["messageIdentityId"],
            "messageVersionId": message["ref"]["messageVersionId"], "contentHash": message["ref"]["contentHash"]}


def new_user_sync(now):
    """fake-sync's scenario for a new user: a ready store covering the history, the group's title resolving to
    it (so its drafts are offered while it is in front) and its id to its name, and an empty event feed."""
    coverage = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready",
                "verifiedThrough": rfc3339(now + 60), "messageCommit": 4, "indexedThrough": 4,
                "blockedConversationIds": [], "reason": ""}
    status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE,
                                                            "status": {"generationCoverage": coverage}}}}}
    matches = [{"conversationId": GROUP, "conversationKind": "group", "name": GROUP_NAME, "aliasMatch": False,
                "matchKind": "exact", "score": 1.0}]
    # The same step answers the lookup of the group's name by its id.
    resolve = {"reply": {"ok": True, "conversationMatches": {"storeId": STORE, "ready": True, "matches": matches}},
               "matchIds": True}
    return {"control": {"status": status, "resolve_conversation": resolve}, "feed": {"storeId": STORE, "events": []}}


def scenario_for(testcase, **kw):
    """A HostScenario of the bundle assembled beside QUORNELL_BIN_DIR, cleaned up with the test; skips the
    test when the bundle is not assembled."""
    import unittest
    source = os.path.join(os.path.dirname(bin_dir()), "Quornell.app")
    try:
        run = HostScenario(source, **kw)
    except FileNotFoundError as e:
        raise unittest.SkipTest(str(e))
    testcase.addCleanup(run.cleanup)
    return run


def wait_up(run):
    """Waits until the host runs all three children with its data service reachable, and the assistant
    reports the screen helper and the data service ready; returns host-state.json of a settled pass."""
    def reports():
        state = run.state()
        if not state or not all(state[c] > 0 for c in CHILDREN) or state["dataPhase"] != "reachable":
            return None
        try:
            status = run.admin_status(state["assistant"])
        except (OSError, AssertionError, ValueError):
            return None
        return state if status and status["screenOnline"] and status["dataplaneReady"] else None
    wait_for(reports, DEADLINE, "the three children, and the assistant's report of the screen helper and the data "
             "service", program=run.host)
    return run.wait_state(lambda s: all(s[c] > 0 for c in CHILDREN) and s["assistantReachable"], "a settled pass")


class StormDriver:
    """SIGKILLs one child of a HostScenario at a chosen moment, on the real clock. Every kill returns the
    pid it killed; the host's answers are kept so a test can check nothing answered was lost:
    `committed` holds every "admin.config.set" patch value answered ok."""

    def __init__(self, run):
        self.run = run
        self.committed = []
        self.value = 0
        self.refreshes_seen = 0

    def pid(self, child):
        s = self.run.wait_state(lambda s: s[child] > 0, "a running " + child)
        return s[child]

    def kill(self, pid, child=None):
        if child == "assistant":
            self.refreshes_seen = self.refresh_count()  # later refreshes are the next assistant's
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return pid

    def after_start(self, child, first=None):
        """Kills the child right after its next "child_start" line (the one after those already logged).
        With `first` (a moment of this driver), that moment's kill comes before and causes the start."""
        seen = len(self.run.events("child_start", name=child))
        if first is not None:
            first()
        line = self.run.wait_event("child_start", after=seen, name=child)
        return self.kill(int(line.fields["pid"]), child)

    def during_status(self, child):
        """Kills the child while a status exchange with it is on its way: admin.status for the assistant, the
        control command "status" for the data service, host.status (which reads the screen report) for the
        screen helper."""
        pid = self.pid(child)
        try:
            if child == "assistant":
                c = self.run.admin(timeout=5)
                c.send({"t": "admin.status", "id": 2})
            elif child == "data":
                c = LineClient(os.path.join(self.run.data, "control.sock"), timeout=5)
                c.send({"command": "status"})
            else:
                c = self.run.hostsock(timeout=5)
                c.send({"t": "host.status", "id": 2})
        except OSError:
            return self.kill(pid, child)
        self.kill(pid, child)
        c.close()
        return pid

    def during_config_set(self, patches=6):
        """Sends "admin.config.set" patches on one connection while the assistant is killed from another
        thread once the first answer is in; records each patch answered ok."""
        pid = self.pid("assistant")
        wait_for(lambda: socket_accepts(self.run.sock("admin.sock")), DEADLINE, "admin.sock", program=self.run.host)
        first = threading.Event()
        killer = threading.Thread(target=lambda: first.wait(DEADLINE) and self.kill(pid, "assistant"))
        killer.start()
        try:
            with self.run.admin(timeout=10) as c:
                for n in range(patches):
                    self.value += 1
                    got = c.request({"t": "admin.config.set", "id": 10 + n,
                                     "config": {"generation": {"backfillHours": self.value}}})
                    if got is None:
                        break
                    if got.get("ok"):
                        self.committed.append(self.value)
                    first.set()
        except (OSError, TimeoutError, ValueError):
            pass  # the assistant died under the exchange: no answer, nothing claimed
        finally:
            first.set()
            killer.join()
        return pid

    def during_account_save(self):
        """Kills the assistant as the cloud answers its background refresh (its first pass, a few seconds
        after its start), which the account manager saves to config.json at once. Call it soon after the
        assistant's previous kill, before its successor's refresh."""
        pid = self.pid("assistant")
        wait_for(lambda: self.refresh_count() > self.refreshes_seen, DEADLINE, "the account's refresh",
                 program=self.run.host)
        return self.kill(pid, "assistant")

    def refresh_count(self):
        return len([r for r in self.run.cloud.requests() if r["path"] == "/api/v1/auth/refresh"])
