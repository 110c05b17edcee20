"""A new user's whole road on the real programs of the assembled bundle: QuornellHost opened plainly on an
uninitialised data root, its assistant, screen helper and input method, the settings window (headless
Chromium on its test address, and once the real WebKitGTK window under Xvfb), fake-sync as the data service,
the fake agent, fake-cloud and fake-model over https with a test authority trusted inside a mount namespace.
Each step is checked from outside: files, log lines, the fakes' records and the pages' texts; every step
leaves screenshots of its pages in both palettes in the build folder's screenshot directory.

The whole run is a process-id namespace of its own where the system allows it: the host goes through every
process of its user to find the input method's, and refuses a restart while one of them hides its
executable (as a container's own init does from root); in the namespace there are only the run's."""

import hashlib
import io
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))

from quornell_testing.harness import run_in_private_pid_namespace  # noqa: E402

run_in_private_pid_namespace()

from quornell_testing import read_records  # noqa: E402
from quornell_testing.harness import Program, bin_dir, wait_for  # noqa: E402
from quornell_testing.hostscenario import (DEADLINE, GROUP, GROUP_NAME, PASSWORD, WECHAT_ACCOUNT,  # noqa: E402
                                           group_message, mention_event, write_exec, write_json)
from quornell_testing.settings_pages import SUPPRESSIONS, _Opened, pages_for  # noqa: E402
from quornell_testing.trust import TestAuthority, Untrusted, trusting  # noqa: E402

STEPS = os.path.join(HERE, "end_to_end", "steps.mjs")
EMAIL = "me@example.com"
MODEL_KEY = "sk-e2e-model-key-0123456789"
MODEL = "m-e2e"
AGENT_REPLY = {"verdict": "reply", "text": "周四下午三点我可以参加"}
PLAN_TEXT = "本周小结：评审定在周四下午。"
PLAN_NAME = "每日群聊总结"
STORE_FILES = ["stores/wechat/state/application.sqlite", "state/catalog.sqlite"]
WECHAT_DB_KEY = "e2e-wechat-db-key-5f3a9c1d7b"
SECRETS = (PASSWORD, MODEL_KEY, WECHAT_DB_KEY)
SETUP_BANNER = "完成初始设置后，即可在微信中使用回复草稿。"

# The WeChat login: the private runtime's interpreter, the login's progress lines as the login helper prints
# them and what the card makes of each, the account it leaves for the data service to find.
RUNTIME_PYTHON = "python3.12"
LOGIN_LINES = [{"stage": "launching"}, {"stage": "login_window_visible"}, {"stage": "verifying"},
               {"stage": "complete"}]
LOGIN_TEXTS = ["环境准备完成，正在启动授权登录窗口", "登录窗口已出现，请用手机扫码确认", "扫码完成，正在校验并建立本机只读连接",
               "连接完成，正在校验"]
CANDIDATE = {"candidateId": "c_" + WECHAT_ACCOUNT, "uid": WECHAT_ACCOUNT}

# The private runtime's interpreter: it answers the settings app's probe (its version and the file of its
# module, inside the runtime) and its self-test.
STAND_IN_PYTHON = """#!/bin/sh
lib=$(cd "$(dirname "$0")/../lib" && pwd -P)
case "$1 $2 $3" in
  "-I -c import cryptography,sys;"*) echo 3.12.8; echo "$lib/python3.12/site-packages/cryptography/__init__.py" ;;
  "-I -c import cryptography,cryptography.hazmat.primitives.ciphers,sqlite3,plistlib") ;;
  *) echo "stand-in interpreter: unexpected arguments: $*" >&2; exit 2 ;;
esac
"""
# The first python3 on the settings app's search path: one without the login's module.
PYTHON_WITHOUT_MODULE = """#!/bin/sh
echo "ModuleNotFoundError: No module named 'cryptography'" >&2
exit 1
"""
# The system's tools the login's environment check asks, as a Mac with SIP on answers.
CSRUTIL = """#!/bin/sh
echo "System Integrity Protection status: enabled."
"""
PLIST_BUDDY = """#!%s -I
import plistlib, sys
# PlistBuddy -c "Print :KEY" FILE
with open(sys.argv[3], "rb") as f:
    print(plistlib.load(f)[sys.argv[2].split(":", 1)[1]])
"""
# The settings app in a mount namespace of its own, in which those tools stand in for the system's and the
# system's own python3 (where there is one) is the one without the module.
SETTINGS_HELPER = """#!/bin/sh
exec env NO_AT_BRIDGE=1 %(lsan)sQUORNELL_SYNC='%(sync)s' PATH='%(tools)s/path':"$PATH" \\
  unshare -m -- '%(tools)s/enter' '%(program)s' "$@"
"""
ENTER_TOOLS = """#!/bin/sh
tools=$(dirname "$0")
mount -t overlay overlay -o "lowerdir=$tools/bin:/usr/bin" /usr/bin || exit 1
mount -t overlay overlay -o "lowerdir=$tools/libexec:/usr/libexec" /usr/libexec || exit 1
for bin in /usr/local/bin /opt/homebrew/bin; do
  if [ -e "$bin/python3" ]; then mount -t overlay overlay -o "lowerdir=$tools/path:$bin" "$bin" || exit 1; fi
done
exec "$@"
"""
# The input method's bundle identifier, which the host requires of the installed copy.
IME_BUNDLE_ID = "com.quornell.inputmethod.Quornell"


def screenshots():
    """The build folder's screenshot directory, shared with the other page suites."""
    build = os.environ.get("QUORNELL_BINARY_DIR") or os.path.dirname(os.path.abspath(bin_dir()))
    return os.path.join(build, "frontend", "screenshots", "end-to-end")



# The deepest socket of the run, below its HOME: the agent's evidence socket (the part after "evidence-" is
# as long as mkdtemp's suffix). A HOME must leave room for it in a Unix socket address.
DEEPEST_SOCKET = "/Library/Application Support/quornell/agent/tmp/evidence-XXXXXX/read.sock"
SOCKET_PATH_MAX = 107  # sun_path less its closing NUL
HOME_NAME = "/qs-XXXXXXXX"  # the scenario's TempHome: its prefix and mkdtemp's suffix


def home_parent(build):
    """Where the run's HOME is made: the build folder, or else this user's own home folder when the build
    folder lies too deep for the run's sockets (as a CI checkout can); either must be a trusted folder.
    None when neither will do."""
    for folder in (build, os.path.expanduser("~")):
        trusted = trusted_folder(folder)
        if trusted is not None and len(os.fsencode(trusted + HOME_NAME + DEEPEST_SOCKET)) <= SOCKET_PATH_MAX:
            return trusted
    return None


def trusted_folder(path):
    """`path` with links resolved when it and every folder above it are writable by their owner alone and
    owned by this user or root (as the settings app wants of a login interpreter's folders); else None (also
    when it does not exist)."""
    path = os.path.realpath(path)
    at = path
    while True:
        try:
            st = os.lstat(at)
        except FileNotFoundError:
            return None
        if st.st_mode & 0o022 or st.st_uid not in (os.getuid(), 0):
            return None
        if at == "/":
            return path
        at = os.path.dirname(at)


def runtime_archive(folder):
    """python-runtime.tar.gz with its digest in python-runtime.sha256 in `folder`, as shipped beside the data
    service: the stand-in interpreter and its module's file."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        def add(name, data=None, mode=0o755):
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        for d in ("python", "python/bin", "python/lib", "python/lib/python3.12",
                  "python/lib/python3.12/site-packages", "python/lib/python3.12/site-packages/cryptography"):
            add(d)
        add("python/bin/" + RUNTIME_PYTHON, STAND_IN_PYTHON.encode())
        add("python/lib/python3.12/site-packages/cryptography/__init__.py", b"", 0o644)
    data = buf.getvalue()
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "python-runtime.tar.gz"), "wb") as f:
        f.write(data)
    with open(os.path.join(folder, "python-runtime.sha256"), "w") as f:
        f.write(hashlib.sha256(data).hexdigest() + "\n")


def unreadable_processes():
    """This user's processes, kernel threads and zombies aside, whose executable link cannot be read."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.stat("/proc/" + name).st_uid != os.getuid():
                continue
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] in "ZX" or int(fields[6]) & 0x00200000:
                continue
        except (OSError, IndexError, ValueError):
            continue
        try:
            os.readlink("/proc/%s/exe" % name)
        except FileNotFoundError:
            continue  # ending
        except OSError:
            out.append(int(name))
    return out


class EndToEndTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="e2e-ca-")
        self.addCleanup(shutil.rmtree, folder, True)
        try:
            self.authority = TestAuthority(os.path.join(folder, "tls"))
            launcher = trusting(self.authority)
        except Untrusted as e:
            self.skipTest(str(e))
        # The WeChat login takes an interpreter only from folders no other user can write: the HOME of the run
        # (where the private runtime is made) is in the build folder, not in the shared temporary folder.
        build = os.environ.get("QUORNELL_BINARY_DIR") or os.path.dirname(os.path.abspath(bin_dir()))
        parent = home_parent(build)
        if parent is None:
            self.skipTest("neither the build folder %s nor this user's home folder is a trusted folder short enough "
                          "for the run's sockets" % build)
        self.run_ = pages_for(self, new_user=True, launcher=launcher, home_parent=parent)
        self.sc = self.run_.scenario
        self.shots = screenshots()
        os.makedirs(self.shots, exist_ok=True)

    # ---- the world around the programs

    def start_model(self):
        home = self.sc.home
        self.model_script = os.path.join(home.path, "model-script.json")
        write_json(self.model_script, {"routes": {
            "/v1/models": {"json": {"data": [{"id": MODEL}, {"id": "m-other"}]}},
            "/v1/chat/completions": {"openai": {"content": json.dumps({"verdict": "reply", "text": PLAN_TEXT},
                                                                  ensure_ascii=False)}}}})
        self.model_record = os.path.join(home.path, "model-record.jsonl")
        p = Program([sys.executable, os.path.join(TESTING, "fake_model.py"), "--script", self.model_script,
                     "--record", self.model_record] + self.authority.server_args(),
                    env=home.env(), owner_stdin=True, output_dir=home.path, name="fake-model")
        self.sc.programs.append(p)
        line = wait_for(lambda: next((l for l in p.stdout().splitlines() if l.startswith("ready ")), None),
                        DEADLINE, "fake-model ready", program=p)
        return "https://127.0.0.1:%s/v1" % line.split()[1]

    def model_requests(self):
        return [r for r in read_records(self.model_record) if r.get("event") == "request"]

    def script_agent(self):
        write_json(os.path.join(os.path.dirname(self.sc.node), "scenario.json"),
                   {"run": [{"session": "s1"}, {"final": json.dumps(AGENT_REPLY, ensure_ascii=False)}]})

    def script_sync(self):
        """The data service's script: "init" leaves the stores behind as the real one does; the WeChat source
        waits for its login ("needs_login"); "wechat-login" checks its command line, prints its progress lines
        one by one as the test lets it (each once the card has shown the one before) and leaves the keys;
        after the login the source walks through the account and the scope as the page chooses them, to the
        14-day sync."""
        sc = self.sc
        with open(sc.sync_scenario) as f:
            scenario = json.load(f)
        self.gates = [os.path.join(sc.home.path, "login-gate-%d" % n) for n in range(1, len(LOGIN_LINES) + 1)]
        lines = [{"line": json.dumps(line), "after": gate} for line, gate in zip(LOGIN_LINES[1:], self.gates)]
        scenario["commands"] = {
            "init": {"stdout": "init ok\n", "creates": STORE_FILES},
            "wechat-login": {"expectArgs": self.login_argv(), "lines": [json.dumps(LOGIN_LINES[0])] + lines +
                             [{"after": self.gates[-1]}],
                             "files": [{"path": "secrets/wechat/keys.json", "mode": "0600",
                                        "text": json.dumps({"keys": {WECHAT_ACCOUNT: WECHAT_DB_KEY}})}]}}
        status = scenario["control"]["status"]["reply"]
        wechat = status["sources"]["wechat"]

        def source(**fields):
            return {"reply": dict(status, sources={"wechat": dict(wechat, status=dict(wechat["status"], **fields))})}
        selected = dict(CANDIDATE, sourcePath=os.path.join(sc.wechat_data, WECHAT_ACCOUNT))
        synced = source(stage="succeeded", selectedScope="14d", selected=selected)
        synced["reply"]["sources"]["wechat"]["readiness"] = {
            "storeId": wechat["storeId"], "messageHead": 4, "ageMillis": 0, "read": "ready", "directory": "ready",
            "fts": "ready", "hybrid": "ready", "reasonCodes": []}
        ok = {"reply": {"ok": True}}
        scenario["control"]["status"] = source(stage="failed", failure={"code": "needs_login",
                                                                        "message": "wechat keys missing"})
        scenario["control"]["retry"] = dict(ok, becomes="discovered")
        scenario["states"] = {
            "discovered": {"status": source(stage="select_account", candidates=[dict(selected, sourceBytes=1 << 20)]),
                           "select_candidate": dict(ok, becomes="counted")},
            "counted": {"status": source(stage="select_scope", selected=selected,
                                         counts=[{"scope": "7d", "messages": 3}, {"scope": "14d", "messages": 4},
                                                 {"scope": "30d", "messages": 4}]),
                        "confirm_scope": dict(ok, becomes="synced")},
            "synced": {"status": synced}}
        # The group list of the rules page: the synced group.
        scenario["control"]["list_conversations"] = scenario["control"]["resolve_conversation"]
        write_json(sc.sync_scenario, scenario)

    @property
    def private_python(self):
        return os.path.join(self.sc.home.path, ".quornell-py", "python", "bin", RUNTIME_PYTHON)

    @property
    def settings_resources(self):
        return os.path.join(self.sc.contents, "Helpers", "Quornell Settings.app", "Contents", "Resources")

    def login_argv(self):
        """The command line the settings app gives the data service for the login: the data root, the
        bundle's helper folder and the private interpreter."""
        return ["wechat-login", "--root", self.sc.data, "--helper-root", self.settings_resources, "--python",
                self.private_python, "--confirm-isolated-login"]

    def login_world(self):
        """What the login's preparation looks at: WeChat installed (4.1.15, build 270115) in the user's
        applications folder, the runtime archive and the login helper's folder in the settings app's
        resources, stand-ins for csrutil and PlistBuddy, and a python3 without the login's module first on
        the settings app's search path and in the system's places (no interpreter is trusted before the
        private one is made). Returns the tools' folder."""
        home = self.sc.home
        wechat = home.make_private_dir("Applications", "WeChat.app", "Contents")
        with open(os.path.join(wechat, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.tencent.xinWeChat", "CFBundleShortVersionString": "4.1.15",
                           "CFBundleVersion": "270115"}, f)
        runtime_archive(self.settings_resources)
        os.makedirs(os.path.join(self.settings_resources, "scripts", "wechat_login"))
        tools = home.make_private_dir("system-tools")
        write_exec(os.path.join(tools, "bin", "csrutil"), CSRUTIL)
        write_exec(os.path.join(tools, "libexec", "PlistBuddy"), PLIST_BUDDY % sys.executable)
        write_exec(os.path.join(tools, "path", "python3"), PYTHON_WITHOUT_MODULE)
        write_exec(os.path.join(tools, "enter"), ENTER_TOOLS)
        return tools

    def sync_commands(self):
        return [c["argv"] for c in read_records(os.path.join(os.path.dirname(self.sc.sync_scenario), "commands.jsonl"))]

    def start(self):
        """The host opened plainly: it opens the settings app from its bundle (the built QuornellSettings,
        with the data service's command line it would find beside itself in a real bundle). The input method
        runs from its installed bundle, which carries its identity, as on a user's machine: the host's restart
        tells it from the user's other processes by that."""
        run, sc = self.run_, self.sc
        tools = self.login_world()
        lsan = "LSAN_OPTIONS='suppressions=%s:print_suppressions=0' " % SUPPRESSIONS if os.path.exists(SUPPRESSIONS) else ""
        os.makedirs(os.path.dirname(sc.settings), exist_ok=True)
        if os.path.lexists(sc.settings):
            os.remove(sc.settings)
        write_exec(sc.settings, SETTINGS_HELPER % {"lsan": lsan, "sync": sc.sync, "tools": tools, "program": run.program})
        run.install_input_method()
        # The installed copy is the bundle's own: its identity is what the host checks before a restart.
        installed = os.path.join(sc.home.path, "Library", "Input Methods", "Quornell Input Method.app")
        with open(os.path.join(installed, "Contents", "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info["CFBundleIdentifier"], IME_BUNDLE_ID)
        self.ime_program = os.path.join(installed, "Contents", "MacOS", info["CFBundleExecutable"])
        sc.start()
        run.app = _Opened(sc.settings_url_file)
        return run.app

    def page(self, step, steps=None, **env):
        got = self.run_.browser(STEPS, steps=steps, STEP=step, QUORNELL_FRONTEND_ARTIFACTS=self.shots,
                                GROUP_NAME=GROUP_NAME, **env)
        self.assertEqual(got.get("errors"), [], got)
        self.page_texts.append(json.dumps(got, ensure_ascii=False))
        return got

    # ---- readers

    def setup(self):
        got = self.sc.host_request("host.setup.get")
        return got if got.get("ok") else None

    def readiness(self):
        with self.sc.admin(caps=["admin.readiness"]) as c:
            return c.request({"t": "admin.readiness.get", "id": 2})

    def wait_assistant_check(self):
        """Until the host's own check of the assistant passes (the guide's last step waits on it)."""
        try:
            wait_for(lambda: json.dumps(self.setup() or {}).count('"assistantCheck": "passed"'), DEADLINE,
                     "the host's check of the assistant", program=self.sc.host)
        except (AssertionError, TimeoutError) as e:
            raise AssertionError("%s\nsetup: %s\nreadiness: %s" % (e, self.setup(), self.readiness())) from None

    def state_file(self, name):
        return os.path.join(self.sc.home.app_support, "state", name)

    def group_drafts(self):
        try:
            with open(self.state_file("group-drafts.json")) as f:
                return json.load(f)["drafts"]
        except (OSError, ValueError, KeyError):
            return []

    def outbound(self):
        return read_records(os.path.join(self.sc.home.app_support, "outbound.jsonl"))

    def logs(self):
        out = []
        for root, _, files in os.walk(self.sc.home.logs):
            for name in files:
                with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                    out.append((name, f.read()))
        return out

    # ---- the scenario

    def test_a_new_user_sets_up_and_gets_drafts(self):
        try:
            self.scenario()
        except (AssertionError, TimeoutError, RuntimeError) as e:
            raise AssertionError("%s\n%s" % (e, self.diagnostics())) from None

    def diagnostics(self):
        """What a failed step leaves to read: the programs' logs and what the fakes saw of the drafts."""
        parts = ["%s:\n%s" % (name, text[-6000:]) for name, text in self.logs()]
        parts.append("outbound: %s" % self.outbound()[-10:])
        parts.append("group drafts: %s" % self.group_drafts())
        return "\n".join(parts)

    def scenario(self):
        sc = self.sc
        self.page_texts = []
        model_url = self.start_model()
        self.script_agent()
        self.script_sync()

        # 1. A plain open: the assistant, the input method in place, the settings window.
        self.start()
        opened = sc.wait_event("settings_open")
        self.assertTrue(int(opened.fields["pid"]) > 0)
        sc.wait_state(lambda s: s["assistantReachable"], "the assistant")
        self.run_.start_input_method(program=self.ime_program)
        self.assertFalse(os.path.exists(os.path.join(sc.data, STORE_FILES[0])))

        # 2. The guide: input, disk and screen ready, the login against fake-cloud.
        got = self.page("guide", EMAIL=EMAIL, PASSWORD=PASSWORD)
        self.assertIn("已登录", got["after"])
        self.assertIn("微信同步", got["entries"])
        logins = [r for r in sc.cloud.requests() if r["path"] == "/api/v1/auth/login"]
        self.assertEqual(len(logins), 1, logins)
        # The WeChat page prepares the data folder itself; the host then starts the data service. The source
        # waits for its login: "扫码连接微信…", the dialog confirmed; with no trusted interpreter the settings
        # app makes the private runtime from the archive, then runs the login with it; the card shows each
        # line and the end; the page then chooses the account and the 14 days by itself.
        self.assertFalse(os.path.exists(self.private_python))
        gates = {"login-line-%d" % n: (lambda g=gate: open(g, "w").close() or True)
                 for n, gate in enumerate(self.gates, 1)}
        got = self.page("wechat", steps=gates, LOGIN_TEXTS=json.dumps(LOGIN_TEXTS, ensure_ascii=False),
                        ACCOUNT=WECHAT_ACCOUNT)
        self.assertIn(["init", "--root", sc.data], [a[:3] for a in self.sync_commands()])
        self.assertTrue(all(os.path.exists(os.path.join(sc.data, f)) for f in STORE_FILES))
        sc.wait_state(lambda s: s["data"] > 0 and s["dataPhase"] == "reachable", "the data service")
        self.assertIn("需要先完成微信登录取钥", got["before"])
        self.assertNotIn("未满足", got["before"])
        self.assertIn("版本 4.1.15（build 270115），已确认日常使用兼容", got["before"])
        with open(self.private_python) as f:
            self.assertEqual(f.read(), STAND_IN_PYTHON)
        logins = [a for a in self.sync_commands() if a[0] == "wechat-login"]
        self.assertEqual(logins, [self.login_argv()])
        for text, card in zip(LOGIN_TEXTS, got["shown"]):
            self.assertIn("连接进行中：" + text, card)
        self.assertEqual(len(got["shown"]), len(LOGIN_TEXTS))
        view = self.run_.app.call("ManagerService", "WechatLoginState")["result"]
        self.assertEqual(view, {"running": False, "done": True, "lines": [json.dumps(l) for l in LOGIN_LINES]})
        self.assertIn("微信连接完成 ✓", got["done"])
        keys = os.path.join(sc.data, "secrets", "wechat", "keys.json")
        self.assertEqual(os.stat(keys).st_mode & 0o777, 0o600)
        asked = [json.loads(r["line"]) for r in read_records(os.path.join(sc.data, "requests.jsonl"))
                 if r.get("event") == "request"]
        chosen = [(a["command"], a.get("candidateId") or a.get("scope")) for a in asked
                  if a.get("command") in ("retry", "select_candidate", "confirm_scope")]
        self.assertEqual(chosen, [("retry", None), ("select_candidate", CANDIDATE["candidateId"]),
                                  ("confirm_scope", "14d")])
        self.assertEqual((got["account"], got["scope"]), (WECHAT_ACCOUNT, "最近 14 天"))
        self.assertNotIn("后台服务状态", got["text"])

        # 3. The model card: the user's own https service.
        got = self.page("model", MODEL_URL=model_url, MODEL_KEY=MODEL_KEY, MODEL_NAME=MODEL)
        self.assertIn("连接成功", got["tested"])
        self.assertEqual(got["message"], "模型配置已保存。")
        own = [p for p in sc.config()["providers"] if p.get("baseURL") == model_url]
        self.assertEqual([(p["model"], p["apiKey"]) for p in own], [(MODEL, MODEL_KEY)])
        self.assertIn("/v1/models", [r["path"] for r in self.model_requests()])

        # 4. Healthy, no banner; the guide's last step records both steps in the host's progress.
        self.wait_assistant_check()
        got = self.page("finish")
        self.assertEqual(got["banner"], 0)
        self.assertIn("运行正常", got["health"])
        self.assertEqual(got["calls"], ["complete-input", "complete-assistant"], got)
        self.assertTrue(got["shown"], got)
        progress = self.setup()["progress"]
        self.assertEqual((progress["inputCompleted"], progress["assistantCompleted"]), (True, True), progress)

        # 5. The group with "@我时生成"; a mention is drafted by the agent.
        got = self.page("group")
        self.assertEqual([g["mentionMe"] for g in sc.config()["groups"] if g["conversationId"] == GROUP], [True])
        mention = group_message("g-m5", time.time(), "Bob", "@我 周四下午三点可以吗？")
        sc.add_event(mention_event(5, mention))
        drafts = wait_for(lambda: [d for d in self.group_drafts() if d["conversationId"] == GROUP], DEADLINE,
                          "the group draft", program=sc.host)
        self.assertEqual(len(drafts), 1, drafts)
        self.assertEqual([(e["purpose"], e["conversationId"]) for e in self.outbound()], [("agent", GROUP)])
        # The row is named by the data service's lookup of the group's id.
        got = self.page("history", WAIT_TEXTS=json.dumps(["已生成", "@我", GROUP_NAME], ensure_ascii=False),
                        SHOT="5-history-mention")
        self.assertNotIn("名称暂不可用", got["text"])

        # 6. A plan in that group without chat history, its time a minute past with catch-up on, saved as the
        # group page saves it: the first schedule pass drafts it under the plan's name.
        # No earlier than today's midnight: a plan's times are today's, so a run just after midnight has its
        # plan due as well.
        now = time.localtime()
        past = time.localtime(time.time() - 60)
        if past.tm_mday != now.tm_mday:
            past = now
        plan = {"id": "s_e2e_1", "name": PLAN_NAME, "enabled": True, "mode": "daily",
                "times": ["%02d:%02d" % (past.tm_hour, past.tm_min)], "weekdays": [1, 2, 3, 4, 5],
                "intervalMinutes": 120, "range": "since_last", "summarySenders": [], "quietStart": "",
                "quietEnd": "", "catchUpOnWake": True, "template": "brief", "customPrompt": "", "stylePreset": "",
                "stylePrompt": "", "crossScope": "", "allowedConversations": [], "useWeChatHistory": False}
        groups = [dict(g, schedules=[plan]) if g["conversationId"] == GROUP else g for g in sc.config()["groups"]]
        saved = self.run_.app.call("ReplyAssistantService", "SaveConfig", {"groups": groups})
        self.assertEqual([len(g.get("schedules", [])) for g in self.sc.config()["groups"]], [1], saved)
        planned = wait_for(lambda: [d for d in self.group_drafts() if d.get("sourceLabel") == PLAN_NAME], DEADLINE,
                           "the plan's draft", program=sc.host)
        self.assertEqual(len(planned), 1, self.group_drafts())
        self.assertEqual([e["purpose"] for e in self.outbound()], ["agent", "generate"], self.outbound())
        self.page("history", WAIT_TEXTS=json.dumps(["定时总结"]), SHOT="6-history-plan")

        # 7. "重启后台组件": both drafts come back, nothing is drafted twice.
        before = sc.wait_state(lambda s: s["assistant"] > 0, "the assistant")["assistant"]
        got = self.page("restart")
        blocked = None
        hidden = unreadable_processes()
        if got["refused"] and hidden and "输入法" in got["refused"]:
            # The host tells the input method's processes from the user's others by their executables; one
            # whose executable cannot be read (such as this machine's own init when the run is root's) leaves
            # that uncertain, and the host refuses the restart rather than guess.
            blocked = "the restart is refused while processes %s of this user hide their executables: %s" % (
                hidden[:5], got["refused"])
        else:
            self.assertIsNone(got["refused"])
            self.restarted(before, drafts + planned)

        # 8. The master switch off: "立即生成到草稿条" is refused with the outbound text; no fake sees a request.
        seen = (len(self.model_requests()), len(self.outbound()))
        got = self.page("switchOff")
        self.assertEqual(got["note"], "外发总开关已关闭，请先开启外发后再生成草稿。")
        self.assertEqual((len(self.model_requests()), len(self.outbound())), seen)

        self.assertNoSecrets()
        self.window_snapshot()
        if blocked:
            self.skipTest(blocked)

    def restarted(self, before, drafts):
        """After the restart: a new assistant, the input method stopped and opened again from its installed
        bundle, both drafts back, nothing drafted again."""
        sc = self.sc
        old = self.run_.ime
        self.assertFalse(old.running(), "the input method the test started still runs")
        again = [pid for pid, (_, state, argv) in sc.processes().items()
                 if state != "Z" and argv[:1] == [self.ime_program] and pid != old.pid]
        self.assertEqual(len(again), 1, sc.processes())
        sc.wait_state(lambda s: s["assistant"] > 0 and s["assistant"] != before and s["assistantReachable"],
                      "a new assistant")
        wait_for(lambda: sc.served(sc.state()["assistant"]), DEADLINE, "the new assistant served", program=sc.host)
        back = wait_for(lambda: len(self.group_drafts()) == 2 and self.group_drafts(), DEADLINE, "both drafts back",
                        program=sc.host)
        self.assertEqual(sorted(d.get("sourceLabel", "") for d in back), sorted(d.get("sourceLabel", "") for d in drafts))
        self.assertEqual([e["purpose"] for e in self.outbound()], ["agent", "generate"])

    def window_snapshot(self):
        """The real WebKitGTK window under Xvfb in the same HOME, its web view's own snapshot taken through the
        test endpoint."""
        program = os.path.join(bin_dir(), "QuornellSettings")
        if not shutil.which("xvfb-run") or not shutil.which("dbus-run-session"):
            self.skipTest("xvfb-run or dbus-run-session is missing")
        home = self.sc.home
        url_file = os.path.join(home.path, "window-url")
        env = home.env(QUORNELL_SERVER_URL=self.sc.cloud.url, QUORNELL_SETTINGS_TEST_URL_FILE=url_file,
                       QUORNELL_SETTINGS_TEST_WINDOW="1", QUORNELL_UI_MANAGED_BY="quornell", QUORNELL_SYNC=self.sc.sync,
                       NO_AT_BRIDGE="1",
                       WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", QUORNELL_SCENARIO_MARK=self.sc.mark)
        if os.path.exists(SUPPRESSIONS):
            env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % SUPPRESSIONS
        window = Program(["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", program],
                         env=env, output_dir=home.path, name="settings-window")
        self.sc.programs.append(window)
        app = wait_for(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0 and _Opened(url_file),
                       DEADLINE, "the window's address", program=window)

        # The page as the user sees it once it has read its services: the account's address (from the
        # assistant's state) and no setup banner (it stands while the setup progress is unread). A first
        # paint shows the logged-out guide; a snapshot taken then would show no program's answer.
        seen = []

        def settled():
            status, data = app.request("GET", "/test/page-text")
            if status != 200:
                return None
            seen[:] = [json.loads(data)["text"]]
            return EMAIL in seen[0] and SETUP_BANNER not in seen[0]
        try:
            wait_for(settled, DEADLINE, "the window's page with the account and the setup progress", program=window)
        except (AssertionError, TimeoutError) as e:
            raise AssertionError("%s\nthe window's page: %s" % (e, seen[0][:2000] if seen else None)) from None
        self.assertNotIn("暂时无法读取设置进度", seen[0])

        def snapshot():
            status, data = app.request("GET", "/test/snapshot")
            return data if status == 200 and data.startswith(b"\x89PNG") and len(data) > 20000 else None
        png = wait_for(snapshot, DEADLINE, "the web view's snapshot", program=window)
        with open(os.path.join(self.shots, "e2e-webkit-window.png"), "wb") as f:
            f.write(png)

    def assertNoSecrets(self):
        for name, text in self.logs():
            for secret in SECRETS:
                self.assertNotIn(secret, text, name)
        for text in self.page_texts:
            for secret in SECRETS:
                self.assertNotIn(secret, text)


if __name__ == "__main__":
    unittest.main()
