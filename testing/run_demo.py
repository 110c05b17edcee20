#!/usr/bin/env python3
"""Starts quornell-assistant under a private temporary HOME, against the fake peers of testing/.

Usage: run_demo.py --bin <folder of the built programs> [--keep-home] [--no-owner-stdin]
       run_demo.py --programs      (prints the build targets of the programs it starts, one a line)

Starts fake-sync on a private data root, writes a configuration with an active cloud account (so the
assistant is allowed to work, with debug logging) and starts the assistant with fake-mcp as its
quornell-mcp. Prints where the assistant's log and sockets are, waits until the assistant has logged
"started" and then "mcp_health" with state=ready (its MCP link is connected and healthy), then adds a
message event to fake-sync's feed and prints the draft fake-model made from it (reply text, history record,
outbound line), then (when they
are built) starts the screen helper and the input method on a demo scene with the pretend WeChat in front
and prints how to type into its input field; runs until Ctrl-C (or until the assistant exits).
On Ctrl-C it closes the assistant's standard input and sends SIGTERM, waits up to 10 s, then kills it.
The temporary HOME is removed at the end unless --keep-home is given. When the assistant has not been
built yet, it says so and exits with status 0.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

from quornell_testing import Program, TempHome, log_events, wait_for, wait_for_log_event  # noqa: E402
from quornell_testing.demo_draft import DemoDraft  # noqa: E402

# The programs this demo starts: scripts/run builds these targets (and what they link) and nothing else.
PROGRAMS = ("quornell-assistant", "quornell-input-method", "quornell-screen-helper", "quornell-title-fixture")
WECHAT = "com.tencent.xinWeChat"
INPUT_SOURCE = "com.quornell.inputmethod.Quornell.default"
TEST_RIME = os.path.join(os.path.dirname(HERE), "input-method", "testdata", "rime")

FAKE_MCP = os.path.join(HERE, "fake_mcp.py")
FAKE_SYNC = os.path.join(HERE, "fake_sync.py")
START_DEADLINE = 20.0
STOP_DEADLINE = 10.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", help="folder holding quornell-assistant")
    p.add_argument("--programs", action="store_true", help="print the programs it starts and exit")
    p.add_argument("--keep-home", action="store_true", help="keep the temporary HOME after the run")
    p.add_argument("--no-owner-stdin", action="store_true", help="do not pass --owner-stdin")
    args = p.parse_args(argv)
    if not args.programs and not args.bin:
        p.error("--bin is required")
    return args


def show_paths(home, program):
    print(f"HOME      {home.path}")
    print(f"log       {os.path.join(home.logs, 'assistant.log')}")
    print(f"sockets   {home.run}/ (ime.sock, screen.sock, admin.sock)")
    print(f"stderr    {program.err_path}")
    print(f"pid       {program.pid}; press Ctrl-C to stop")
    sys.stdout.flush()


def allowed_config(home, extra=None):
    """A configuration with a logged-in, active account (a year from now) and the keys of `extra`, 0600 in a
    0700 folder."""
    path = os.path.join(home.app_support, "config.json")
    os.makedirs(home.app_support, mode=0o700, exist_ok=True)
    record = {"outboundEnabled": True, "defaults": {"directTier": "agent"}, "logging": {"level": "debug"},
              "account": {"userId": "demo-user", "status": "active", "accessToken": "demo-access",
                          "refreshToken": "demo-refresh", "refreshExpiresAt": int(time.time()) + 365 * 86400}}
    record.update(extra or {})
    with open(path, "w") as f:
        json.dump(record, f, indent=2)
    os.chmod(path, 0o600)
    return path


def start_fake_sync(home, data_root, script=None):
    scenario = os.path.join(home.path, "fake-sync-scenario.json")
    with open(scenario, "w") as f:
        json.dump(script or {"control": {}}, f)
    sync = Program([sys.executable, FAKE_SYNC, "--root", data_root, "--scenario", scenario], env=home.env(),
                   owner_stdin=True, output_dir=home.path, name="fake-sync")
    wait_for(lambda: "ready" in sync.stdout(), START_DEADLINE, "fake-sync ready", program=sync)
    return sync


def show_health(home, program):
    """Waits for "started" and then a healthy MCP link in the assistant's own log, and prints both."""
    started = wait_for_log_event(home, "started", START_DEADLINE, program=program)
    print(f"assistant {started['time']} started")

    def healthy():
        hits = [e for e in log_events(home) if e["event"] == "mcp_health" and e["fields"].get("state") == "ready"]
        return hits[0] if hits else None
    health = wait_for(healthy, START_DEADLINE, "mcp_health state=ready in the assistant's log", program=program)
    print(f"assistant {health['time']} connected and healthy "
          f"(mcp_health state=ready generation={health['fields'].get('generation', '?')})")
    sys.stdout.flush()


def demo_scene(home, bin_dir):
    """The pretend WeChat in front: an 877 x 737 main window whose capture shows the chat title "张三"."""
    png = os.path.join(home.path, "window.png")
    subprocess.run([os.path.join(bin_dir, "quornell-title-fixture"), f"--out={png}", "--width=877",
                    "--height=737", "--scale=2", "--title=张三"], check=True, timeout=START_DEADLINE)
    scene = {"frontmost": WECHAT, "apps": [{"bundle": WECHAT, "pid": 4242}],
             "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}}],
             "windows": [{"pid": 4242, "number": 77, "layer": 0, "alpha": 1, "name": "Weixin",
                          "bounds": {"x": 100, "y": 50, "w": 877, "h": 737}}],
             "permission": True, "captures": {"77": {"png": png, "delay_ms": 0, "scale": 2}}}
    path = os.path.join(home.path, "scene.json")
    with open(path, "w") as f:
        json.dump(scene, f)
    return path


def start_foreground(home, bin_dir):
    """Starts the screen helper and the input method on the demo scene when they are built; returns them."""
    names = ("quornell-input-method", "quornell-screen-helper", "quornell-title-fixture")
    if not all(os.access(os.path.join(bin_dir, n), os.X_OK) for n in names):
        print("input method / screen helper not built: only the assistant runs")
        return []
    scene = demo_scene(home, bin_dir)
    helper = Program([os.path.join(bin_dir, "quornell-screen-helper"), "--hosted"],
                     env=home.env(QUORNELL_SCENE=scene), owner_stdin=True, output_dir=home.path, name="screen-helper")
    src = home.make_private_dir("Library", "Preferences", "quornell-sim")
    with open(os.path.join(src, "input-sources.json"), "w") as f:
        json.dump({"current": INPUT_SOURCE,
                   "sources": [{"id": INPUT_SOURCE, "bundle": "com.quornell.inputmethod.Quornell"}]}, f)
    ime = Program([os.path.join(bin_dir, "quornell-input-method")],
                  env=home.env(QUORNELL_SCENE=scene, QUORNELL_RIME_SHARED_DIR=TEST_RIME,
                               QUORNELL_APPLICATIONS_DIR=os.path.join(home.path, "Applications-none")),
                  output_dir=home.path, name="input-method")
    ime_ctl = os.path.join(home.run, "ime-sim.sock")
    wait_for(lambda: os.path.exists(ime_ctl), START_DEADLINE, "ime-sim.sock", program=ime)
    print(f"scene     {scene} (WeChat in front, chat title 张三)")
    print(f"logs      {home.logs}/ (input-method.log, screen-helper.log)")
    print("type into the pretend WeChat field through the input method's control socket, one JSON line each:")
    print(f"  socat - 'UNIX-CONNECT:{ime_ctl}'")
    print('  {"cmd":"client.open","id":"c1","bundle":"%s","text":"","layout":'
          '{"x":320,"y":150,"char_width":8,"line_height":18}}' % WECHAT)
    print('  {"cmd":"activate","id":"c1"}')
    print('  {"cmd":"key","id":"c1","code":4,"chars":"h"}   (49 Space, 48 Tab, 51 Backspace, 36 Return)')
    print('  {"cmd":"client.state","id":"c1"}')
    print(f"the hint panel: {{\"cmd\":\"panel.state\"}} on {os.path.join(home.run, 'screen-sim.sock')}")
    sys.stdout.flush()
    return [ime, helper]


def run(args):
    binary = os.path.join(os.path.abspath(args.bin), "quornell-assistant")
    if not os.access(binary, os.X_OK):
        print(f"quornell-assistant is not built yet ({binary} does not exist); nothing to run.")
        return 0
    home = TempHome(prefix="quornell-demo-", keep=args.keep_home)
    data_root = home.make_private_dir("data")
    draft = DemoDraft(home, data_root)
    allowed_config(home, draft.config)
    sync = start_fake_sync(home, data_root, draft.scenario)
    argv = [binary, "--dataplane-root", data_root, "--dataplane-mcp", FAKE_MCP]
    if not args.no_owner_stdin:
        argv.append("--owner-stdin")
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    program = Program(argv, env=home.env(), cwd=home.path, owner_stdin=not args.no_owner_stdin,
                      output_dir=home.path, name="quornell-assistant")
    show_paths(home, program)
    others = []
    try:
        show_health(home, program)
        draft.show(program)
        others = start_foreground(home, os.path.abspath(args.bin))
        while not stop.wait(0.2) and program.running():
            pass
        if program.running():
            print("\nstopping quornell-assistant ...")
        status = program.stop(deadline=STOP_DEADLINE)
        print(f"quornell-assistant exited with status {status}")
        tail = program.stderr().strip()
        if tail:
            print("its standard error ended with:\n" + "\n".join(tail.splitlines()[-10:]))
    finally:
        for other in others:
            other.stop(deadline=STOP_DEADLINE)
        if program.running():
            program.stop(deadline=0)
        sync.stop(deadline=STOP_DEADLINE)
        draft.stop()
        home.cleanup()
        if args.keep_home:
            print(f"kept {home.path}")
    return 0 if stop.is_set() else (status if status and status > 0 else 0)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    if args.programs:
        print("\n".join(PROGRAMS))
        return 0
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
