"""The settings pages against the real programs: QuornellHost with its children (HostScenario), the settings
app in managed mode in the same private HOME, optionally the input method under its sim host, and headless
Chromium driven by a Node script through the driver beside this file (settings_pages.mjs).

    run = pages_for(self)                 # a HostScenario with the settings app; skips when not built
    run.start()                           # host up, settings app up, its address read
    run.start_input_method()              # quornell-input-method under the sim host in the same HOME
    got = run.browser("scenario.mjs", SCENARIO="logged-out")   # the script's last stdout line as JSON
    run.app.call("ReplyAssistantService", "SettingsSetup")     # a bound call as the page makes it
    run.app.get("/test/desktop-calls")
    run.browser("s.mjs", steps={"restart-input-method": lambda: run.restart_input_method().pid})
                                          # the script's step("restart-input-method") runs it here

States the real programs seldom show by themselves: start_borrowed_data_service() before start() (a data
service the host did not start), silence_screen_helper() (a re-check that restarts the screen helper stays
"checking" until its start limit), restart_input_method() (a new input method instance).

The Node script imports the driver by the path in QUORNELL_PAGES_DRIVER and reads the address from
QUORNELL_SETTINGS_URL; screenshots go to QUORNELL_FRONTEND_ARTIFACTS. Every wait is bounded.
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

from .harness import Program, bin_dir, wait_for, wait_for_socket
from .hostscenario import DEADLINE, HostScenario

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "settings_pages.mjs")
TESTING = os.path.dirname(os.path.dirname(HERE))
SOURCE_DIR = os.path.abspath(os.environ.get("QUORNELL_SOURCE_DIR", os.path.dirname(TESTING)))
FRONTEND = os.path.join(SOURCE_DIR, "dataplane", "ui", "frontend")
NODE_ENV = os.path.join(SOURCE_DIR, "scripts", "node-env")
TEST_RIME = os.path.join(SOURCE_DIR, "input-method", "testdata", "rime")
IME_SOURCE = "com.quornell.inputmethod.Quornell.default"
HOST_BUNDLE = "com.quornell.app"
SUPPRESSIONS = os.path.join(SOURCE_DIR, "dataplane", "ui", "lsan.supp")


class SettingsApp:
    """QuornellSettings in test mode: no window, its address with the token written to a file."""

    def __init__(self, program, env, home, managed=True):
        self.url_file = os.path.join(home, "settings-url")
        env = dict(env, QUORNELL_SETTINGS_TEST_URL_FILE=self.url_file, NO_AT_BRIDGE="1",
                   WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
        if os.path.exists(SUPPRESSIONS):
            env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % SUPPRESSIONS
        env.pop("QUORNELL_SETTINGS_TEST_WINDOW", None)
        env.pop("QUORNELL_UI_MANAGED_BY", None)
        if managed:
            env["QUORNELL_UI_MANAGED_BY"] = "quornell"
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, start_new_session=True)
        self.url = None

    def running(self):
        return self.proc.poll() is None

    def err(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def ready(self):
        wait_for(lambda: os.path.exists(self.url_file) and os.path.getsize(self.url_file) > 0, DEADLINE,
                 "the settings address", program=self)
        with open(self.url_file) as f:
            self.url = f.read().strip()
        self.port = int(self.url.split("127.0.0.1:")[1].split("/")[0])
        self.token = self.url.split("#token=")[1]
        return self.url

    def request(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=DEADLINE)
        headers = {"Content-Type": "application/json", "X-Quornell-Token": self.token}
        conn.request(method, path, body=None if body is None else json.dumps(body).encode(), headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def get(self, path):
        status, data = self.request("GET", path)
        assert status == 200, (path, status, data)
        return json.loads(data)

    def call(self, service, method, *args):
        status, data = self.request("POST", "/api/call", {"service": service, "method": method, "args": list(args)})
        assert status == 200, (status, data)
        return json.loads(data)

    def stop(self):
        if self.running():
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.stderr.close()


class _Opened(SettingsApp):
    """The settings app the host started: its address and bridge, not its process."""

    def __init__(self, url_file):  # noqa: super().__init__ starts a process
        self.url_file = url_file
        self.ready()

    def running(self):
        return True

    def err(self):
        return ""

    def stop(self):
        pass


class SettingsPagesRun:
    """A host scenario with the settings app beside it, in one private HOME."""

    def __init__(self, scenario, settings_program):
        self.scenario = scenario
        self.home = scenario.home
        self.program = settings_program
        self.app = None
        self.ime = None

    def env(self, **extra):
        return self.home.env(QUORNELL_SERVER_URL=self.scenario.cloud.url, QUORNELL_SCENE=self.scenario.scene,
                             QUORNELL_SCENARIO_MARK=self.scenario.mark, **extra)

    def start(self, log_in=False):
        self.scenario.start()
        if log_in:
            self.scenario.log_in()
        self.app = SettingsApp(self.program, self.env(), self.home.path)
        self.app.ready()
        return self.app

    def start_new_user(self):
        """A new user's first start (HostScenario(new_user=True)): the input method installed as the bundle's
        own copy, the host started with its UI so that it opens the settings app from its bundle; the app's
        address is read as for `start`."""
        sc = self.scenario
        self._settings_helper()
        self.install_input_method()
        sc.start()
        self.app = _Opened(sc.settings_url_file)
        return self.app

    def _settings_helper(self):
        sc = self.scenario
        lsan = "LSAN_OPTIONS='suppressions=%s:print_suppressions=0' " % SUPPRESSIONS if os.path.exists(SUPPRESSIONS) else ""
        if os.path.lexists(sc.settings):
            os.remove(sc.settings)
        os.makedirs(os.path.dirname(sc.settings), exist_ok=True)
        with open(sc.settings, "w") as f:
            f.write("#!/bin/sh\nNO_AT_BRIDGE=1 %sexec '%s' \"$@\"\n" % (lsan, self.program))
        os.chmod(sc.settings, 0o755)

    def install_input_method(self):
        """The bundle's input method as an installed user has it: the bundle's copy in Resources and the same
        bytes in ~/Library/Input Methods, so the host reports it current."""
        sc = self.scenario
        source = os.path.join(sc.source, "Contents", "Resources", "input-method")
        resources = os.path.join(sc.contents, "Resources")
        os.makedirs(resources, exist_ok=True)
        os.symlink(source, os.path.join(resources, "input-method"))
        installed = self.home.make_private_dir("Library", "Input Methods")
        shutil.copytree(os.path.join(source, "Quornell Input Method.app"),
                        os.path.join(installed, "Quornell Input Method.app"))

    def start_with_window(self):
        """Starts the host with its UI, so that it opens the settings app itself (from its bundle) and forwards
        page requests to it; the app's address is read as for `start`."""
        sc = self.scenario
        helper = os.path.join(sc.contents, "Helpers", "Quornell Settings.app", "Contents", "MacOS", "QuornellSettings")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\nexec '%s' \"$@\"\n" % self.program)
        os.chmod(helper, 0o755)
        url_file = os.path.join(self.home.path, "settings-url")
        extra = {"QUORNELL_FAKE_SYNC_SCENARIO": sc.sync_scenario, "QUORNELL_SETTINGS_TEST_URL_FILE": url_file,
                 "NO_AT_BRIDGE": "1"}
        if os.path.exists(SUPPRESSIONS):
            extra["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % SUPPRESSIONS
        sc.host = Program([os.path.join(sc.contents, "MacOS", "QuornellHost")], env=self.env(**extra),
                          output_dir=self.home.path, name="host")
        sc.programs.append(sc.host)
        wait_for(lambda: os.path.exists(url_file) and os.path.getsize(url_file) > 0, DEADLINE,
                 "the settings app the host opens", program=sc.host)
        self.app = _Opened(url_file)
        return self.app

    def restart_input_method(self):
        """Stops the running input method and starts a new one as start_input_method did (a new instance);
        returns the new program."""
        old = self.ime
        old.stop(deadline=DEADLINE)
        if old in self.scenario.programs:
            self.scenario.programs.remove(old)
        return self.start_input_method(**self._ime_options)

    def start_borrowed_data_service(self):
        """A data service on the host's data root that the host did not start (fake-sync in the host's mode,
        started here before the host): the host finds it answering and reports it "borrowed"."""
        from .hostscenario import FAKE_SYNC
        sc = self.scenario
        env = self.env(QUORNELL_FAKE_SYNC_SCENARIO=sc.sync_scenario)
        data = Program([sys.executable, FAKE_SYNC, "run", "--root", sc.data], env=env, owner_stdin=True,
                       output_dir=self.home.path, name="borrowed-sync")
        sc.programs.append(data)
        wait_for_socket(os.path.join(sc.data, "control.sock"), program=data, deadline=DEADLINE)
        return data

    def silence_screen_helper(self):
        """From now on a screen helper the host starts never connects (it only notes its start in
        screen-silent.txt), so a re-check that restarts the helper stays "checking" until its start limit."""
        sc = self.scenario
        note = os.path.join(self.home.path, "screen-silent.txt")
        os.remove(sc.screen)
        with open(sc.screen, "w") as f:
            f.write("#!/bin/sh\necho started >> '%s'\nexec cat > /dev/null\n" % note)
        os.chmod(sc.screen, 0o755)
        return note

    def start_input_method(self, finds_host=False, program=None):
        """quornell-input-method under the sim host, with the Quornell source current. With `finds_host` the
        input method finds the host as on a user's machine: the bundle as Quornell.app in its applications
        folder, and the running host among the scene's applications. `program`: the executable to run (the
        built one by default)."""
        self._ime_options = {"finds_host": finds_host, "program": program}
        prefs = self.home.make_private_dir("Library", "Preferences", "quornell-sim")
        with open(os.path.join(prefs, "input-sources.json"), "w") as f:
            json.dump({"current": IME_SOURCE, "sources": [{"id": IME_SOURCE, "bundle": "com.quornell.inputmethod.Quornell"}]}, f)
        applications = os.path.join(self.home.path, "Applications-none")
        if finds_host:
            applications = self.home.make_private_dir("Applications-sim")
            os.symlink(self.scenario.bundle, os.path.join(applications, "Quornell.app"))
            info = os.path.join(self.scenario.contents, "Info.json")  # the bundle's identity as the sim reads it
            if not os.path.exists(info):
                shutil.copy2(os.path.join(self.scenario.source, "Contents", "Info.json"), info)
            with open(self.scenario.scene) as f:
                scene = json.load(f)
            scene.setdefault("apps", []).append({"bundle": HOST_BUNDLE, "pid": self.scenario.host.proc.pid})
            with open(self.scenario.scene + ".new", "w") as f:
                json.dump(scene, f)
            os.replace(self.scenario.scene + ".new", self.scenario.scene)
        # The host judges an open request's age on the system's clock: an input method that asks it runs on
        # the same clock.
        clock = {} if finds_host else {"QUORNELL_SIM_FAKE_CLOCK": "1"}
        env = self.env(QUORNELL_RIME_SHARED_DIR=TEST_RIME, QUORNELL_APPLICATIONS_DIR=applications, **clock)
        self.ime = Program([program or os.path.join(bin_dir(), "quornell-input-method")], env=env, name="input-method")
        self.scenario.programs.append(self.ime)
        wait_for_socket(os.path.join(self.home.run, "ime-settings.sock"), program=self.ime, deadline=DEADLINE)
        return self.ime

    def browser(self, script, timeout=300, steps=None, **env):
        """Runs a Node script against the settings app's address; returns its last stdout line as JSON. With
        `steps` (name -> function) the script may ask for an action in the middle (the driver's step(name)):
        the function runs here and its result goes back to the script."""
        full = dict(os.environ, QUORNELL_SETTINGS_URL=self.app.url, QUORNELL_PAGES_DRIVER=DRIVER,
                    QUORNELL_CHROMIUM=os.environ.get("QUORNELL_CHROMIUM", "/usr/bin/chromium"),
                    NODE_PATH=os.path.join(FRONTEND, "node_modules"), **{k: str(v) for k, v in env.items()})
        if steps is not None:
            return self._browser_with_steps(script, timeout, steps, full)
        done = subprocess.run([NODE_ENV, "node", script], cwd=FRONTEND, env=full, capture_output=True, text=True,
                              timeout=timeout)
        if done.returncode != 0:
            raise AssertionError("%s failed (%d):\n%s\n%s" % (script, done.returncode, done.stdout, done.stderr))
        lines = [line for line in done.stdout.splitlines() if line.strip()]
        return json.loads(lines[-1]) if lines else None

    def _browser_with_steps(self, script, timeout, steps, env):
        import queue
        import threading
        import time
        err = tempfile.TemporaryFile(mode="w+")
        proc = subprocess.Popen([NODE_ENV, "node", script], cwd=FRONTEND, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=err, text=True, start_new_session=True)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout] + [lines.put(None)], daemon=True).start()
        out = []
        deadline = time.monotonic() + timeout
        try:
            while True:
                try:
                    line = lines.get(timeout=max(deadline - time.monotonic(), 0.01))
                except queue.Empty:
                    raise AssertionError("%s did not end within %ds:\n%s" % (script, timeout, "".join(out)))
                if line is None:
                    break
                out.append(line)
                try:
                    asked = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(asked, dict) or set(asked) != {"step"}:
                    continue
                try:
                    answer = {"result": steps[asked["step"]]()}
                except Exception as e:  # the script reports it and fails
                    answer = {"error": "%s: %s" % (type(e).__name__, e)}
                proc.stdin.write(json.dumps(answer) + "\n")
                proc.stdin.flush()
            code = proc.wait(timeout=max(deadline - time.monotonic(), 1))
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            for pipe in (proc.stdin, proc.stdout):
                try:
                    pipe.close()
                except OSError:
                    pass
        err.seek(0)
        if code != 0:
            raise AssertionError("%s failed (%d):\n%s\n%s" % (script, code, "".join(out), err.read()))
        err.close()
        results = [l for l in out if l.strip()]
        return json.loads(results[-1]) if results else None

    def cleanup(self):
        if self.app:
            self.app.stop()
        self.scenario.cleanup()


def pages_for(testcase, **kw):
    """A SettingsPagesRun of the bundle beside QUORNELL_BIN_DIR, cleaned up with the test; skips when the
    bundle, the settings app, the pages' npm packages or Chromium are missing."""
    import unittest
    settings = os.path.join(bin_dir(), "QuornellSettings")
    for need, what in ((settings, "QuornellSettings"), (os.path.join(FRONTEND, "node_modules", "playwright-core"),
                       "the pages' npm packages"), (os.environ.get("QUORNELL_CHROMIUM", "/usr/bin/chromium"), "chromium")):
        if not os.path.exists(need):
            raise unittest.SkipTest("%s is not there: %s" % (what, need))
    source = os.path.join(os.path.dirname(bin_dir()), "Quornell.app")
    try:
        scenario = HostScenario(source, **kw)
    except FileNotFoundError as e:
        raise unittest.SkipTest(str(e))
    run = SettingsPagesRun(scenario, settings)
    testcase.addCleanup(run.cleanup)
    return run


__all__ = ["SettingsApp", "SettingsPagesRun", "pages_for"]
