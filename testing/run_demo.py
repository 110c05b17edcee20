#!/usr/bin/env python3
"""Starts the assembled QuornellHost under a private temporary HOME, against the fake peers of testing/.

Usage: run_demo.py --bin <folder of the built programs> [--keep-home]
       run_demo.py --programs      (prints the build targets of the programs it starts, one a line)

The host runs from a copy of the bundle that the build assembled beside <bin> (Quornell.app), with the
stand-ins of testing/ in place of the outside programs: fake-sync as the data service, fake-mcp as its MCP
server, the fake agent as Node and its entry; fake-cloud is the account service. The data root is
initialised, and the pretend WeChat is in front (its chat title "张三") with the screen permission granted.
Once the host has started the assistant, the demo logs the account in over admin.sock as the settings
application does, and sets the demo's provider (fake-model) and chat there; the host then starts its own
data service and the screen helper. It prints where the host stands (its children, the data service's
phase, the assistant's report) and a line whenever that changes. The host opens the settings window as on a first
start: the real QuornellSettings, managed by the host, on the desktop's display (on a machine without one,
on an Xvfb the demo starts and stops); the demo prints the address of the window's pages, which a person
can also open in a browser (it carries the session's token: it opens only on this machine). Once the
assistant is logged in with its data service ready, it adds a message event to fake-sync's feed and prints the draft fake-model made from it
(reply text, history record, outbound line), then starts the input method on the same scene and prints
how to type into the pretend WeChat. With the draft offered in the pretend WeChat field it writes
pictures a person can look at, and prints their paths: the hint panel showing the draft, the input method's
candidate window as the user starts typing in that field, and the settings window as it stands then (the
folder of pictures is kept).
Runs until Ctrl-C (or until the host exits); then the host's SIGTERM stops its children in order. The
temporary HOME is removed at the end unless --keep-home is given. When the bundle has not been assembled
yet, it says so and exits with status 0.
"""

import argparse
import http.client
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

from quornell_testing import LineClient, Program, wait_for  # noqa: E402
from quornell_testing.demo_draft import DemoDraft  # noqa: E402
from quornell_testing.hostscenario import (CHILDREN, DEADLINE, WECHAT_ACCOUNT, WECHAT_DATA, HostScenario,  # noqa: E402
                                           write_exec, write_json)
from quornell_testing.settings_pages import SettingsPagesRun  # noqa: E402
from quornell_testing.trust import TestAuthority, Untrusted, trusting  # noqa: E402

# The programs this demo starts: scripts/run builds these targets (and what they link) and nothing else.
# The bundle target assembles the host, the assistant, the screen helper and the input method; the settings
# application (with its pages) is built beside it and placed into the demo's copy of the bundle.
PROGRAMS = ("quornell-host-bundle", "quornell-title-fixture", "QuornellSettings")
WECHAT = "com.tencent.xinWeChat"
INPUT_SOURCE = "com.quornell.inputmethod.Quornell.default"
TEST_RIME = os.path.join(os.path.dirname(HERE), "input-method", "testdata", "rime")
# Every wait below ends at its event; the bound only says when to give up, and sanitizer-built programs on
# a loaded machine can take minutes to get there.
START_DEADLINE = 180.0
STOP_DEADLINE = 30.0
# The pretend WeChat's input field: a caret in the lower half of its window.
FIELD = {"x": 320, "y": 150, "char_width": 8, "line_height": 18}
KEY_N, KEY_I, KEY_ESCAPE = 45, 34, 53
WINDOW_SCREEN = "1280x800x24"
SETTINGS_SUPPRESSIONS = os.path.join(os.path.dirname(HERE), "dataplane", "ui", "lsan.supp")
# The window's picture shows its pages settled: painted (a blank view compresses far below this size) and
# unchanged over more than one of their 3 s polling rounds; else, past its deadline, as they stand.
WINDOW_PAINTED_BYTES = 20000
WINDOW_STABLE = 3.5
WINDOW_DEADLINE = 90.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", help="folder holding the built programs (Quornell.app lies beside it)")
    p.add_argument("--programs", action="store_true", help="print the programs it starts and exit")
    p.add_argument("--keep-home", action="store_true", help="keep the temporary HOME after the run")
    args = p.parse_args(argv)
    if not args.programs and not args.bin:
        p.error("--bin is required")
    return args


def demo_scene(run, bin_dir):
    """The pretend WeChat in front: an 877 x 737 main window whose capture shows the chat title "张三"; its data
    folder with the logged-in account, where the disk probe looks; the bundle's input method installed, so
    the setup guide shows both ready as on a user's machine."""
    run.show_chat("张三", os.path.join(bin_dir, "quornell-title-fixture"))
    os.makedirs(os.path.join(run.home.path, WECHAT_DATA, WECHAT_ACCOUNT, "db_storage"), mode=0o700)
    SettingsPagesRun(run, None).install_input_method()


class Display:
    """Where the settings window appears: the desktop's own display when there is one; otherwise an Xvfb
    (and a session bus for it) that the demo starts and stops. `env` is what the window's program needs."""

    def __init__(self):
        self.env = {}
        self.started = []
        self.own = not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"))
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        if self.own:
            read, write = os.pipe()
            try:
                self.started.append(subprocess.Popen(
                    ["Xvfb", "-displayfd", str(write), "-screen", "0", WINDOW_SCREEN, "-nolisten", "tcp"],
                    pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=True))
                os.close(write)
                write = -1
                number = self._read_line(read, "Xvfb")
            finally:
                if write >= 0:
                    os.close(write)
                os.close(read)
            self.env["DISPLAY"] = ":" + number
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
            self.started.append(bus)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = self._read_line(bus.stdout.fileno(), "dbus-daemon")

    @staticmethod
    def _read_line(fd, what):
        """The first line the program writes to `fd`, within the start deadline."""
        got = b""
        end = time.monotonic() + START_DEADLINE
        while b"\n" not in got:
            left = end - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError(what + " did not start")
            chunk = os.read(fd, 256)
            if not chunk:
                raise RuntimeError(what + " ended at its start")
            got += chunk
        return got.split(b"\n", 1)[0].decode().strip()

    def describe(self):
        if self.own:
            return "on the demo's Xvfb %s (no display here; see its picture below)" % self.env["DISPLAY"]
        return "on this desktop's display"

    def stop(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=STOP_DEADLINE)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()


def place_settings(run, program, display):
    """Puts the built QuornellSettings (`program`) into the demo's copy of the bundle, where the host opens it
    from, with what its window needs (the display, the session bus) and its error output in settings.log."""
    # The bundle's quornell-sync stands beside the program's place there, not beside the built program the
    # wrapper starts: QUORNELL_SYNC names it, so the window's WeChat pages run fake-sync as the host does.
    env = dict(display.env, NO_AT_BRIDGE="1", QUORNELL_SETTINGS_TEST_WINDOW="1", QUORNELL_SYNC=run.sync,
               # The window shows only the application's own built-in pages, served on 127.0.0.1.
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    if os.path.exists(SETTINGS_SUPPRESSIONS):  # what the window's libraries keep at exit, in a sanitizer build
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % SETTINGS_SUPPRESSIONS
    assignments = " ".join("%s=%s" % (k, shlex.quote(v)) for k, v in sorted(env.items()))
    log = os.path.join(run.home.logs, "settings.log")
    if os.path.lexists(run.settings):
        os.remove(run.settings)
    write_exec(run.settings, "#!/bin/sh\nexport %s\nexec %s \"$@\" 2>>%s\n"
               % (assignments, shlex.quote(program), shlex.quote(log)))


def settings_address(run):
    """The address of the settings window's pages once the window wrote it, else None."""
    try:
        with open(run.settings_url_file) as f:
            url = f.read().strip()
    except OSError:
        return None
    return url or None


def window_snapshot(url):
    """The settings window's own snapshot of its web view, as PNG bytes."""
    port = int(url.split("127.0.0.1:")[1].split("/")[0])
    token = url.split("#token=")[1]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=START_DEADLINE)
    try:
        conn.request("GET", "/test/snapshot", headers={"X-Quornell-Token": token})
        answer = conn.getresponse()
        body = answer.read()
    finally:
        conn.close()
    if answer.status != 200 or not body.startswith(b"\x89PNG"):
        raise RuntimeError("the window's snapshot: %d %s" % (answer.status, body[:200].decode(errors="replace")))
    return body


class WindowPicture:
    """Snapshots of the settings window, one a call of step(), until one shows the pages settled; then it is
    written to `path` and its path printed (or why there is none)."""

    def __init__(self, url, path):
        self.url = url
        self.path = path
        self.last = None
        self.since = None
        self.due = time.monotonic() + WINDOW_DEADLINE
        self.done = False

    def step(self):
        now = time.monotonic()
        try:
            png = window_snapshot(self.url)
        except (OSError, RuntimeError, ValueError, IndexError) as e:
            if now > self.due:
                self.done = True
                print(f"picture   none of the settings window: {e}")
                sys.stdout.flush()
            return
        if png != self.last:
            self.last, self.since = png, now
        settled = len(png) >= WINDOW_PAINTED_BYTES and now - self.since >= WINDOW_STABLE
        if settled or now > self.due:
            self.done = True
            with open(self.path, "wb") as f:
                f.write(png)
            print(f"picture   {self.path} (the settings window as it stands)")
            sys.stdout.flush()


def show_settings(run, address, display):
    print(f"settings  {address}")
    print(f"          the settings window's pages, shown {display.describe()}; the same pages open in a "
          "browser on this machine at that address (it holds this run's token)")
    print(f"          QuornellSettings' errors go to {run.home.logs}/settings.log")
    sys.stdout.flush()


def show_paths(run):
    print(f"HOME      {run.home.path}")
    print(f"bundle    {run.bundle}")
    print(f"logs      {run.home.logs}/ (host.log, assistant.log, screen-helper.log, data-service.log, "
          "input-method.log)")
    print(f"sockets   {run.home.run}/ (host.sock, admin.sock, ime.sock, screen.sock)")
    print(f"state     {run.state_path}")
    print(f"cloud     {run.cloud.url} (fake-cloud)")
    print(f"host pid  {run.host.pid}; press Ctrl-C to stop")
    sys.stdout.flush()


def standing(run):
    """One line: the host's children, the data service and the assistant's report; None while unreadable."""
    state = run.state()
    if not state:
        return None
    pids = " ".join(f"{c}={state[c] or '-'}" for c in CHILDREN)
    line = f"host      {pids} dataService={state['dataService']}/{state['dataPhase']}"
    if state["givenUp"]:
        line += " givenUp=" + ",".join(state["givenUp"])
    if state["restart"]["state"] != "idle":
        line += " restart=" + state["restart"]["state"]
    try:
        status = run.admin_status(state["assistant"]) if state["assistant"] else None
    except (OSError, AssertionError, ValueError):
        status = None
    if status:
        flags = ("accountLoggedIn", "screenOnline", "dataplaneReady", "imeOnline")
        line += " | assistant " + " ".join(f"{f}={str(status[f]).lower()}" for f in flags)
        line += f" screenPermission={status['screenPermission']}"
    return line


def assistant_alive(run, stop):
    """A check that stays true while the assistant now running keeps running (and Ctrl-C has not come)."""
    state = run.state() or {}
    pid = state.get("assistant")

    def alive():
        now = run.state()
        return not stop.is_set() and run.host.running() and (now is None or now.get("assistant") == pid)
    return alive


def start_input_method(run, bin_dir):
    """Starts the input method on the demo scene (the host does not run it); returns it."""
    src = run.home.make_private_dir("Library", "Preferences", "quornell-sim")
    with open(os.path.join(src, "input-sources.json"), "w") as f:
        json.dump({"current": INPUT_SOURCE,
                   "sources": [{"id": INPUT_SOURCE, "bundle": "com.quornell.inputmethod.Quornell"}]}, f)
    ime = Program([os.path.join(bin_dir, "quornell-input-method")],
                  env=run.home.env(QUORNELL_SCENE=run.scene, QUORNELL_RIME_SHARED_DIR=TEST_RIME,
                                   QUORNELL_APPLICATIONS_DIR=os.path.join(run.home.path, "Applications-none")),
                  output_dir=run.home.path, name="input-method")
    ime_ctl = os.path.join(run.home.run, "ime-sim.sock")
    wait_for(lambda: os.path.exists(ime_ctl), START_DEADLINE, "ime-sim.sock", program=ime)
    print(f"scene     {run.scene} (WeChat in front, chat title 张三)")
    print("type into the pretend WeChat field through the input method's control socket, one JSON line each:")
    print(f"  socat - 'UNIX-CONNECT:{ime_ctl}'")
    print('  {"cmd":"client.open","id":"c2","bundle":"%s","text":"","layout":%s}'
          % (WECHAT, json.dumps(FIELD, separators=(",", ":"))))
    print('  {"cmd":"activate","id":"c2"}')
    print('  {"cmd":"key","id":"c2","code":4,"chars":"h"}   (49 Space, 48 Tab, 51 Backspace, 36 Return)')
    print('  {"cmd":"client.state","id":"c2"}')
    print(f"the hint panel: {{\"cmd\":\"panel.state\"}} on {os.path.join(run.home.run, 'screen-sim.sock')}")
    sys.stdout.flush()
    return ime


def take_pictures(run, ime, folder):
    """Opens the pretend WeChat field "c1" in the input method, waits until the hint panel offers the draft
    there, and writes a picture of the panel and one of the candidate window as the user types "ni"
    (composition cancelled afterwards) into `folder`; prints their paths, or why there are none."""
    hint_png = os.path.join(folder, "hint-panel.png")
    candidates_png = os.path.join(folder, "candidate-window.png")
    try:
        with LineClient(os.path.join(run.home.run, "ime-sim.sock"), timeout=START_DEADLINE) as im, \
                LineClient(os.path.join(run.home.run, "screen-sim.sock"), timeout=START_DEADLINE) as screen:
            def ok(client, request):
                answer = client.request(request)
                if not answer or not answer.get("ok"):
                    raise RuntimeError(f"{request['cmd']}: {answer}")
                return answer
            ok(im, {"cmd": "client.open", "id": "c1", "bundle": WECHAT, "text": "", "layout": FIELD})
            ok(im, {"cmd": "activate", "id": "c1"})
            wait_for(lambda: ok(screen, {"cmd": "panel.state"})["kind"] == "drafts", START_DEADLINE,
                     "the hint panel offering the draft", program=run.host)
            ok(screen, {"cmd": "panel.picture", "path": hint_png})
            for code, chars in ((KEY_N, "n"), (KEY_I, "i")):
                ok(im, {"cmd": "key", "id": "c1", "code": code, "chars": chars})
            wait_for(lambda: ok(im, {"cmd": "ui.state"})["panel"]["visible"], START_DEADLINE,
                     "the candidate window", program=ime)
            ok(im, {"cmd": "ui.picture", "path": candidates_png})
            ok(im, {"cmd": "key", "id": "c1", "code": KEY_ESCAPE, "chars": "\x1b"})
    except (OSError, TimeoutError, RuntimeError, ValueError, KeyError) as e:
        print(f"pictures  none: {e}")
        sys.stdout.flush()
        return
    print(f"picture   {hint_png} (the hint panel offering the draft in the pretend WeChat)")
    print(f"picture   {candidates_png} (the input method's candidate window, typing \"ni\" in that field)")
    sys.stdout.flush()


def model_trust():
    """The test authority fake-model serves https with, and the prefix under which the host (and all it starts)
    trusts it; (None, []) with a line saying why when this system cannot make that namespace (the demo's
    model then speaks plain http, which drafts as well, but the settings window's model card refuses it)."""
    folder = tempfile.mkdtemp(prefix="quornell-demo-tls-")
    try:
        authority = TestAuthority(folder)
        return authority, trusting(authority)
    except (Untrusted, OSError, subprocess.SubprocessError) as e:
        shutil.rmtree(folder, ignore_errors=True)
        print(f"model     plain http (the settings window will ask for https): {e}")
        return None, []


def run_host(args):
    bin_dir = os.path.abspath(args.bin)
    bundle = os.path.join(os.path.dirname(bin_dir), "Quornell.app")
    if not os.path.isdir(bundle):
        print(f"Quornell.app is not assembled yet ({bundle} does not exist); nothing to run.")
        return 0
    authority, launcher = model_trust()
    try:
        # A fresh login's token lives long: a refresh would commit the configuration, which stops a draft
        # being made.
        run = HostScenario(bundle, refreshes=0, keep=args.keep_home, prefix="quornell-demo-", launcher=launcher)
    except FileNotFoundError:
        print(f"Quornell.app is not assembled yet ({bundle} does not exist); nothing to run.")
        return 0
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    ime = None
    draft = None
    display = None
    window = False
    try:
        demo_scene(run, bin_dir)
        draft = DemoDraft(run.home, run.data, authority, deadline=DEADLINE)
        write_json(run.sync_scenario, draft.scenario)
        # The data folder as quornell-sync's init leaves it: the catalogue beside the WeChat store.
        catalog = os.path.join(run.data, "state", "catalog.sqlite")
        os.makedirs(os.path.dirname(catalog), mode=0o700, exist_ok=True)
        open(catalog, "a").close()
        settings = os.path.join(bin_dir, "QuornellSettings")
        if not os.access(settings, os.X_OK):
            print(f"settings  QuornellSettings is not built in {bin_dir}: the host opens no window")
        else:
            try:
                display = Display()
                place_settings(run, settings, display)
                window = True
            except (OSError, TimeoutError, RuntimeError) as e:
                print(f"settings  no display for the window ({e}): the host opens none")
        # With its UI the host opens the settings window by itself, as on a first start.
        run.start(ui=True)
        show_paths(run)
        address = None
        window_picture = None
        window_due = time.monotonic() + START_DEADLINE
        login = run.log_in()
        print(f"account   logged in as {login['account'].get('email', '?')} (model {login['account'].get('selectedModel')})")
        refused = draft.configure(run.admin)
        if refused:
            print(f"config    the demo's provider and chat were refused: {refused}")
        sys.stdout.flush()
        last = None
        drafted = bool(refused)
        shown = pictured = False
        ready = False
        def look_for_address(wait=False):
            """Prints the window's address once it is there (with `wait`, waits for it until its due time);
            gives up with a line when the window has not written it by then."""
            nonlocal address, window
            if not window or address is not None:
                return
            if wait:
                try:
                    wait_for(lambda: settings_address(run), max(0.0, window_due - time.monotonic()),
                             "the settings window's address", program=run.host)
                except (TimeoutError, RuntimeError):
                    pass
            address = settings_address(run)
            if address:
                show_settings(run, address, display)
            elif time.monotonic() > window_due:
                window = False
                print(f"settings  the window wrote no address in {START_DEADLINE:.0f} s; see "
                      f"{run.home.logs}/settings.log")
                sys.stdout.flush()

        while not stop.wait(0.5) and run.host.running():
            look_for_address()
            line = standing(run)
            if line and line != last:
                print(line)
                sys.stdout.flush()
                last = line
            if not drafted and line and "accountLoggedIn=true" in line and "dataplaneReady=true" in line:
                drafted = True
                shown = draft.show(assistant_alive(run, stop))
            if not ready and line and "dataplaneReady=true" in line and "screenOnline=true" in line:
                ready = True
                if os.access(os.path.join(bin_dir, "quornell-input-method"), os.X_OK):
                    ime = start_input_method(run, bin_dir)
            if shown and ime is not None and not pictured:
                pictured = True
                folder = tempfile.mkdtemp(prefix="quornell-demo-pictures-")
                take_pictures(run, ime, folder)
                look_for_address(wait=True)
            if pictured and address and window_picture is None:
                window_picture = WindowPicture(address, os.path.join(folder, "settings-window.png"))
            if window_picture is not None and not window_picture.done:
                window_picture.step()
        if run.host.running():
            print("\nstopping QuornellHost ...")
            status = run.stop(deadline=STOP_DEADLINE)
        else:
            status = run.host.returncode()
        print(f"QuornellHost exited with status {status}")
        lines = run.host_log()
        if lines:
            print("host.log ended with:\n" + "\n".join(l.message for l in lines[-5:]))
    finally:
        if ime is not None:
            ime.stop(deadline=STOP_DEADLINE)
        if draft is not None:
            draft.stop()
        run.cleanup()
        if authority is not None:
            shutil.rmtree(authority.folder, ignore_errors=True)
        if display is not None:
            display.stop()
        if args.keep_home:
            print(f"kept {run.home.path}")
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.programs:
        print("\n".join(PROGRAMS))
        return 0
    return run_host(args)


if __name__ == "__main__":
    sys.exit(main())
