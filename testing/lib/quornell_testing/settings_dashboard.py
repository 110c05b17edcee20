"""The standalone dashboard of a real QuornellSettings, driven in headless Chromium: the app runs in test mode
(no window), the page is opened from the URL it writes, and a node script of the pages' browser tests walks
one flow through it."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from quornell_testing import wait_for

SOURCE = os.path.abspath(os.environ.get(
    "QUORNELL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))))
FRONTEND = os.path.join(SOURCE, "dataplane", "ui", "frontend")
SUPPRESSIONS = os.path.join(SOURCE, "dataplane", "ui", "lsan.supp")


class Dashboard:
    """A home folder with preferences naming a data root, optionally a fake data service, and the app."""

    def __init__(self, testcase, program):
        self.testcase = testcase
        self.program = program
        self.home = tempfile.mkdtemp(prefix="qdash-")
        testcase.addCleanup(shutil.rmtree, self.home, True)
        self.root = os.path.join(self.home, "data")
        self.sync = ""

    def initialised(self):
        for rel in ("stores/wechat/state/application.sqlite", "state/catalog.sqlite"):
            os.makedirs(os.path.dirname(os.path.join(self.root, rel)), exist_ok=True)
            open(os.path.join(self.root, rel), "w").close()

    def data_service(self, control, states=None):
        """A quornell-sync command line and a running data service answering control commands by script
        (`states`: the fake's states, see fake_sync.py)."""
        scenario = os.path.join(self.home, "scenario.json")
        with open(scenario, "w") as f:
            json.dump({"control": control, "states": states or {}}, f, ensure_ascii=False)
        fake = os.path.join(SOURCE, "testing", "fake_sync.py")
        self.sync = os.path.join(self.home, "bin", "quornell-sync")
        os.makedirs(os.path.dirname(self.sync))
        with open(self.sync, "w") as f:
            f.write("#!/bin/sh\nQUORNELL_FAKE_SYNC_SCENARIO='%s' exec python3 '%s' \"$@\"\n" % (scenario, fake))
        os.chmod(self.sync, 0o755)
        peer = subprocess.Popen([sys.executable, fake, "--root", self.root, "--scenario", scenario],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.testcase.addCleanup(peer.wait)
        self.testcase.addCleanup(peer.stdin.close)
        assert peer.stdout.readline().strip() == b"ready"
        peer.stdout.close()

    def start(self):
        prefs = os.path.join(self.home, "Library", "Application Support", "Quornell-UI", "preferences.json")
        os.makedirs(os.path.dirname(prefs), exist_ok=True)
        with open(prefs, "w") as f:
            json.dump({"root": self.root}, f)
        url_file = os.path.join(self.home, "settings-url")
        env = dict(os.environ, HOME=self.home, QUORNELL_SETTINGS_TEST_URL_FILE=url_file,
                   LSAN_OPTIONS="suppressions=" + SUPPRESSIONS + ":print_suppressions=0", NO_AT_BRIDGE="1")
        env.pop("QUORNELL_UI_MANAGED_BY", None)
        if self.sync:
            env["QUORNELL_SYNC"] = self.sync
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([self.program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, start_new_session=True)
        self.testcase.addCleanup(self.stderr.close)
        self.testcase.addCleanup(self.kill)
        wait_for(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, 60, "the settings URL",
                 program=self)
        with open(url_file) as f:
            self.url = f.read().strip()
        return self.url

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

    def walk(self, flow, screenshots="", marks=""):
        """Runs the named page flow (`marks`: the folder where it makes the files that move the fake data
        service on); returns (exit code, output)."""
        node_env = os.path.join(SOURCE, "scripts", "node-env")
        script = os.path.join(FRONTEND, "test", "browser", "real", "dashboard.mjs")
        done = subprocess.run([node_env, "node", script, self.url, flow, os.path.abspath(screenshots) if screenshots else "",
                               marks], cwd=FRONTEND, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        return done.returncode, done.stdout.decode(errors="replace")
