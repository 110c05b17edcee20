"""QuornellSettings as a user and the host start it: the mode, the hand-over to the host bundle, the
window and the tray under Xvfb, the event stream and the preferences file, driven through its page bridge
and its test endpoints."""

import base64
import http.client
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import DEFAULT_DEADLINE, require_program, wait_for  # noqa: E402

SOURCE = os.environ.get("QUORNELL_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
SUPPRESSIONS = os.path.join(SOURCE, "dataplane", "ui", "lsan.supp")
HELPERS = ("Contents", "Helpers", "Quornell Settings.app", "Contents", "MacOS")
OPEN = "打开 Quornell"
QUIT = "退出管理界面（后台服务继续运行）"
SERVICE_ITEMS = ("启动服务", "停止服务", "重启服务")


def png_pixels(data):
    """(width, height, rows of RGBA tuples) of an 8-bit RGBA, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            assert (depth, colour) == (8, 6), (depth, colour)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        prev = line
    return width, height, rows


class App:
    """One run of the settings app in test mode."""

    def __init__(self, testcase, program, home, managed=None, window=False, extra_env=None):
        self.url_file = os.path.join(home, "settings-url")
        env = dict(os.environ, HOME=home, QUORNELL_SETTINGS_TEST_URL_FILE=self.url_file,
                   LSAN_OPTIONS="suppressions=" + SUPPRESSIONS + ":print_suppressions=0",
                   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", NO_AT_BRIDGE="1")
        env.pop("QUORNELL_UI_MANAGED_BY", None)
        if managed is not None:
            env["QUORNELL_UI_MANAGED_BY"] = managed
        argv = [program]
        if window:
            env["QUORNELL_SETTINGS_TEST_WINDOW"] = "1"
            argv = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--", program]
        env.update(extra_env or {})
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, start_new_session=True)
        testcase.addCleanup(self.stderr.close)
        testcase.addCleanup(self.kill)

    def running(self):
        return self.proc.poll() is None

    def returncode(self):
        return self.proc.returncode

    def err(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def kill(self):
        if self.running():
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def wait(self, timeout=DEFAULT_DEADLINE):
        return self.proc.wait(timeout=timeout)

    def ready(self):
        wait_for(lambda: os.path.exists(self.url_file) and os.path.getsize(self.url_file) > 0, 60,
                 "the settings URL", program=self)
        with open(self.url_file) as f:
            url = f.read()
        self.port = int(url.split("127.0.0.1:")[1].split("/")[0])
        self.token = url.split("#token=")[1]
        return url

    def request(self, method, path, body=None, token=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEFAULT_DEADLINE)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-Quornell-Token"] = self.token
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def get(self, path):
        status, data = self.request("GET", path)
        assert status == 200, (path, status, data)
        return json.loads(data)

    def post(self, path, body):
        return self.request("POST", path, body)

    def quit_by(self, path, body):
        """Sends a request after which the app quits: its answer may be cut off, but one that arrives is a 200."""
        try:
            status, data = self.post(path, body)
        except (http.client.HTTPException, ConnectionError):
            return
        assert status == 200, (path, status, data)

    def close_and_quit(self):
        """Closes the window of a managed app, which then quits."""
        self.quit_by("/test/close", {})

    def call(self, service, method, *args):
        status, data = self.post("/api/call", {"service": service, "method": method, "args": list(args)})
        assert status == 200, (status, data)
        return json.loads(data)


class SettingsAppTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = os.path.join(os.environ.get("QUORNELL_BIN_DIR", ""), "QuornellSettings")

    def setUp(self):
        require_program(self, "QuornellSettings")
        self.home = tempfile.mkdtemp(prefix="qsettings-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def app(self, **kw):
        return App(self, self.program, self.home, **kw)

    def host_bundle(self):
        """A host bundle whose executable records its environment, with a copy of the app in its helpers."""
        bundle = os.path.join(self.home, "Applications", "Quornell.app")
        os.makedirs(os.path.join(bundle, "Contents", "MacOS"))
        with open(os.path.join(bundle, "Contents", "Info.plist"), "w") as f:
            f.write('<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleExecutable</key>'
                    '<string>QuornellHost</string></dict></plist>')
        opened = os.path.join(self.home, "host-opened")
        host = os.path.join(bundle, "Contents", "MacOS", "QuornellHost")
        with open(host, "w") as f:
            f.write('#!/bin/sh\nenv > "%s.tmp" && mv "%s.tmp" "%s"\n' % (opened, opened, opened))
        os.chmod(host, 0o755)
        helpers = os.path.join(bundle, *HELPERS)
        os.makedirs(helpers)
        copy = os.path.join(helpers, "QuornellSettings")
        shutil.copy2(self.program, copy)
        return copy, opened

    def test_started_from_the_host_bundle_hands_over_unless_managed(self):
        copy, opened = self.host_bundle()
        for managed in (None, "Quornell", "quornell ", "1"):
            with self.subTest(managed=managed):
                if os.path.exists(opened):
                    os.unlink(opened)
                app = App(self, copy, self.home, managed=managed, extra_env={"QUORNELL_OPEN_EVENT": "reopen"})
                self.assertEqual(app.wait(), 0, app.err())
                wait_for(lambda: os.path.exists(opened), DEFAULT_DEADLINE, "the host to be opened")
                with open(opened) as f:
                    env = f.read().splitlines()
                self.assertFalse([v for v in env if v.startswith("QUORNELL_OPEN_EVENT=")])
                self.assertFalse(os.path.exists(app.url_file))
        os.unlink(opened)
        app = App(self, copy, self.home, managed="quornell")
        app.ready()
        self.assertTrue(app.call("ReplyAssistantService", "Host")["result"]["managed"])
        self.assertFalse(app.get("/test/tray")["present"])
        app.close_and_quit()
        self.assertEqual(app.wait(), 0, app.err())
        self.assertFalse(os.path.exists(opened))

    def test_window_closing_quits_managed_and_hides_standalone(self):
        managed = self.app(managed="quornell", window=True)
        managed.ready()
        status, png = managed.request("GET", "/test/snapshot")
        self.assertEqual(status, 200)
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        # The web view's text, as the window's page renders it: the managed window with no assistant
        # answering, which says so rather than reading as logged out.
        wait_for(lambda: "回复助手没有响应" in managed.get("/test/page-text")["text"], DEFAULT_DEADLINE,
                 "the window's page text",
                 program=managed)
        managed.close_and_quit()
        self.assertEqual(managed.wait(), 0, managed.err())
        self.assertNotIn("ERROR: LeakSanitizer", managed.err())

        os.unlink(managed.url_file)
        app = self.app(window=True)
        app.ready()
        self.assertTrue(app.get("/test/tray")["windowVisible"])
        app.post("/test/close", {})
        wait_for(lambda: not app.get("/test/tray")["windowVisible"], DEFAULT_DEADLINE, "the window to hide",
                 program=app)
        self.assertTrue(app.running())
        self.assertEqual(app.post("/test/tray-click", {"item": OPEN})[0], 200)
        wait_for(lambda: app.get("/test/tray")["windowVisible"], DEFAULT_DEADLINE, "the window to show",
                 program=app)
        app.quit_by("/test/tray-click", {"item": QUIT})
        self.assertEqual(app.wait(), 0, app.err())
        self.assertNotIn("ERROR: LeakSanitizer", app.err())

    def test_the_window_leaves_no_token_on_disk(self):
        # The page's address carries the bridge's token; the web view's cache, cookies and local storage
        # must not keep it (nor anything else) in a file another account could read. The web view's data
        # folders follow the XDG variables when they are set: here they lie under HOME, where the search
        # below looks.
        xdg = {name: os.path.join(self.home, sub) for name, sub in
               (("XDG_CACHE_HOME", ".cache"), ("XDG_DATA_HOME", ".local/share"), ("XDG_CONFIG_HOME", ".config"))}
        app = self.app(managed="quornell", window=True, extra_env=xdg)
        app.ready()
        wait_for(lambda: "回复助手没有响应" in app.get("/test/page-text")["text"], DEFAULT_DEADLINE,
                 "the window's page text",
                 program=app)
        # A service call too: whatever the web view would cache or store, it has had the chance to.
        self.assertTrue(app.call("ManagerService", "SetTheme", "dark")["ok"])
        app.close_and_quit()
        self.assertEqual(app.wait(), 0, app.err())
        token = app.token.encode()
        holders, website_data = [], []
        for folder, dirs, files in os.walk(self.home):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if "webkit" in name.lower() or name == "QuornellSettings":
                    website_data.append(path)
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    if token in f.read():
                        holders.append((path, oct(os.stat(path).st_mode & 0o777)))
        # The test's own address file (0600, written by the app in test mode) is the one file that may.
        self.assertEqual(holders, [(app.url_file, "0o600")])
        self.assertEqual(website_data, [])

    def test_tray_of_an_uninitialised_root_and_overview_events(self):
        app = self.app()
        app.ready()
        tray = app.get("/test/tray")
        self.assertEqual(tray["status"], "Quornell · 未初始化")
        self.assertEqual(tray["tooltip"], "Quornell · 未初始化")
        items = {i["text"]: i["enabled"] for i in tray["items"] if "text" in i}
        self.assertEqual([i.get("text") for i in tray["items"]],
                         ["Quornell · 未初始化", None, OPEN, None, *SERVICE_ITEMS, None, QUIT])
        self.assertEqual([items[t] for t in SERVICE_ITEMS], [False, False, False])
        self.assertTrue(items[OPEN] and items[QUIT])
        self.assertEqual(tray["icon"], "ring")
        width, height, rows = png_pixels(base64.b64decode(tray["iconPng"]))
        self.assertEqual((width, height), (44, 44))
        self.assertEqual(rows[21][21][3], 0)      # the ring's hole
        self.assertEqual(rows[21][33], (0, 0, 0, 255))
        self.assertEqual(rows[0][0][3], 0)
        self.assertEqual(app.post("/test/tray-click", {"item": "启动服务"})[0], 409)

        # The event stream: two "overview" events, three seconds of the app apart.
        conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=DEFAULT_DEADLINE)
        conn.request("GET", "/api/events?token=" + app.token)
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("Content-Type"), "text/event-stream")
        seen = []
        while len(seen) < 2:
            line = resp.fp.readline().decode()
            if line.startswith("event: "):
                name = line[7:].strip()
                data = json.loads(resp.fp.readline().decode()[6:])
                if name == "overview":
                    seen.append(data)
        conn.close()
        self.assertFalse(seen[0]["rootExists"])
        self.assertEqual(tray["iconDraws"], app.get("/test/tray")["iconDraws"])

    def test_picker_answers_and_recorded_desktop_calls(self):
        app = self.app()
        app.ready()
        self.assertEqual(app.post("/test/picker", {"answers": ["/chosen/root", None]})[0], 200)
        self.assertEqual(app.call("ManagerService", "PickDirectory", "选择数据目录")["result"], "/chosen/root")
        self.assertEqual(app.call("ManagerService", "PickDirectory", "选择数据目录")["result"], "")
        self.assertTrue(app.call("ManagerService", "ComposeDeveloperEmail", "反馈 一", "正文 two")["ok"])
        calls = app.get("/test/desktop-calls")
        self.assertEqual([c["kind"] for c in calls], ["chooser", "chooser", "open-address"])
        self.assertTrue(calls[2]["args"][0].startswith("mailto:"))
        self.assertIn("subject=%E5%8F%8D%E9%A6%88%20%E4%B8%80", calls[2]["args"][0])
        for path in ("/test/tray", "/test/desktop-calls"):
            self.assertEqual(app.request("GET", path, token=False)[0], 401)

    def data_service(self, status_reply):
        """An initialised data root, a data-service command line that records its runs, and optionally
        (status_reply not None) a running data service answering "status" with it."""
        root = os.path.join(self.home, "data")
        for rel in ("stores/wechat/state/application.sqlite", "state/catalog.sqlite"):
            os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
            open(os.path.join(root, rel), "w").close()
        scenario = os.path.join(self.home, "scenario.json")
        self.write_status(scenario, status_reply or {"ok": True})
        fake = os.path.join(SOURCE, "testing", "fake_sync.py")
        sync = os.path.join(self.home, "bin", "quornell-sync")
        os.makedirs(os.path.dirname(sync))
        with open(sync, "w") as f:
            f.write("#!/bin/sh\nQUORNELL_FAKE_SYNC_SCENARIO='%s' exec python3 '%s' \"$@\"\n" % (scenario, fake))
        os.chmod(sync, 0o755)
        if status_reply is not None:
            peer = subprocess.Popen([sys.executable, fake, "--root", root, "--scenario", scenario],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(peer.wait)
            self.addCleanup(peer.stdin.close)
            self.assertEqual(peer.stdout.readline().strip(), b"ready")
            peer.stdout.close()
        prefs = os.path.join(self.home, "Library", "Application Support", "Quornell-UI", "preferences.json")
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, "w") as f:
            json.dump({"root": root}, f)
        return root, scenario, sync

    @staticmethod
    def write_status(scenario, reply):
        with open(scenario + ".tmp", "w") as f:
            json.dump({"control": {"status": {"reply": reply}}}, f)
        os.replace(scenario + ".tmp", scenario)

    @staticmethod
    def commands(scenario):
        path = os.path.join(os.path.dirname(scenario), "commands.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line)["argv"] for line in f if line.strip()]

    def test_tray_follows_a_running_service_with_a_warning(self):
        root, scenario, sync = self.data_service({"ok": False, "error": "sync stalled"})
        app = self.app(extra_env={"QUORNELL_SYNC": sync})
        app.ready()
        warned = "Quornell · 服务运行中（状态有告警）"
        tray = wait_for(lambda: (lambda t: t if t["status"] == warned else None)(app.get("/test/tray")), 30,
                        "the warning state", program=app)
        items = {i["text"]: i["enabled"] for i in tray["items"] if "text" in i}
        self.assertEqual([items[t] for t in SERVICE_ITEMS], [False, True, True])
        self.assertEqual(tray["icon"], "disc")
        _, _, rows = png_pixels(base64.b64decode(tray["iconPng"]))
        self.assertEqual(rows[21][21], (0, 0, 0, 255))
        self.assertEqual(rows[21][37][3], 0)
        # A running service with a warning is not started again.
        self.assertEqual(self.commands(scenario), [])

        self.assertEqual(app.post("/test/tray-click", {"item": "停止服务"})[0], 200)
        wait_for(lambda: ["stop", "--root", root] in [argv[-3:] for argv in self.commands(scenario)], 30,
                 "the stop command", program=app)
        self.write_status(scenario, {"ok": True})
        tray = wait_for(lambda: (lambda t: t if t["status"] == "Quornell · 服务运行中" else None)(
            app.get("/test/tray")), DEFAULT_DEADLINE, "the plain running state", program=app)
        self.assertEqual(tray["iconDraws"], 1)

    def test_a_ready_stopped_service_is_started_once(self):
        root, scenario, sync = self.data_service(None)
        app = self.app(extra_env={"QUORNELL_SYNC": sync})
        app.ready()
        wait_for(lambda: self.commands(scenario), DEFAULT_DEADLINE, "the automatic start", program=app)
        tray = app.get("/test/tray")
        self.assertEqual(tray["status"], "Quornell · 服务已停止")
        self.assertEqual(tray["icon"], "ring")
        self.assertEqual([argv[-3:] for argv in self.commands(scenario)], [["start", "--root", root]])

    def test_killed_during_theme_saves_leaves_old_or_new_preferences(self):
        path = os.path.join(self.home, "Library", "Application Support", "quornell", "ui", "preferences.json")
        for round_ in range(3):
            app = self.app(managed="quornell")
            app.ready()
            answered = threading.Event()
            count = [0]

            def save():
                themes = ("dark", "light")
                try:
                    while True:
                        app.call("ManagerService", "SetTheme", themes[count[0] % 2])
                        count[0] += 1
                        if count[0] >= 5 + round_ * 7:
                            answered.set()
                except Exception:
                    answered.set()

            worker = threading.Thread(target=save, daemon=True)
            worker.start()
            self.assertTrue(answered.wait(60))
            os.killpg(app.proc.pid, signal.SIGKILL)
            app.proc.wait()
            worker.join(30)
            with open(path) as f:
                text = f.read()
            self.assertIn(text, ('{"theme":"dark"}', '{"theme":"light"}'))
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            os.unlink(app.url_file)


if __name__ == "__main__":
    unittest.main()
