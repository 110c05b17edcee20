#!/usr/bin/env python3
"""Starts the real programs behind the managed settings window for a browser test that runs elsewhere (the
pages' own Node tests): QuornellHost with its children against the fakes of testing/, the account logged in,
the settings app in managed mode and the input method under its sim host, all in one private HOME.

Usage: serve_settings_pages.py --bin <folder of the built programs>

Prints one JSON line once everything is up: {"url": <the window's address with its token>, "home": ...,
"simSocket": <the input method's sim host, whose clock stands still until it is advanced>}, or
{"skip": <why>} when the bundle or the settings app is not built. Then it reads requests from standard input,
one JSON object a line, and answers each with one JSON line ({"ok": true, ...} or {"ok": false, "error"}):
  {"do": "partial-sync"}   the data service reports the WeChat store partly synced from now on
  {"do": "host-status"}    the host's status, as host.sock answers it
  {"do": "damage-progress"} the assistant's message progress file replaced by one its strict reader refuses,
                           and the assistant killed; answers once the assistant the host started again says
                           its state cannot be used ({"path": the file})
  {"do": "mend-progress"}  the refused file moved aside, nothing restarted; answers once the same assistant
                           has taken its state again by itself
  {"do": "give-up-assistant"} the assistant killed at each start until the host gives it up
The end of standard input stops the programs and removes the HOME.
"""

import argparse
import json
import os
import signal
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

from quornell_testing.harness import wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, STORE, HostScenario, rfc3339, wait_up, write_json  # noqa: E402
from quornell_testing.settings_pages import SettingsPagesRun  # noqa: E402


def say(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def store_status(scenario, partial):
    """From now on the data service reports the WeChat store as the real one does in its status reply: ready
    and fully covered, or (`partial`) syncing all but two isolated conversations, with its stage, its coverage
    record and its partition recovery saying so."""
    now = time.time()
    blocked = ["c-isolated-1", "c-isolated-2"] if partial else []
    coverage = {"version": 1, "instanceId": "i1", "revision": 2, "state": "partial" if partial else "ready",
                "verifiedThrough": rfc3339(now + 60), "messageCommit": 4, "indexedThrough": 4,
                "blockedConversationIds": blocked, "reason": "source_partition_isolated" if partial else ""}
    status = {"stage": "partial" if partial else "ready", "revision": 5, "selectedScope": "14d",
              "importedMessages": 4, "generationCoverage": coverage}
    if partial:
        status["partitionRecovery"] = {"state": "active", "conversationCount": len(blocked)}
    with open(scenario.sync_scenario) as f:
        current = json.load(f)
    current.setdefault("control", {})["status"] = {
        "reply": {"ok": True, "sources": {"wechat": {"storeId": STORE, "status": status}}}}
    write_json(scenario.sync_scenario, current)
    return {}


def progress_path(scenario):
    return os.path.join(scenario.home.app_support, "state", "message-progress.json")


def restart_assistant(scenario, unusable):
    """Kills the running assistant; returns once the one the host starts next reports its state unusable (or
    not), as its admin.status says."""
    old = scenario.wait_state(lambda s: s["assistant"] > 0, "the assistant")["assistant"]
    os.kill(old, signal.SIGKILL)

    def reports():
        pid = (scenario.state() or {}).get("assistant", 0)
        if pid in (0, old):
            return None
        try:
            status = scenario.admin_status(pid)
        except (OSError, AssertionError, ValueError):
            return None
        return status is not None and (status.get("stateUnavailable") is True) == unusable
    wait_for(reports, DEADLINE, "the restarted assistant's report of its state", program=scenario.host)


def damage_progress(scenario):
    path = progress_path(scenario)
    with open(path, "w") as f:
        json.dump({"unknownKey": 1}, f)
    restart_assistant(scenario, unusable=True)
    return {"path": path}


def mend_progress(scenario):
    path = progress_path(scenario)
    pid = scenario.wait_state(lambda s: s["assistant"] > 0, "the assistant")["assistant"]
    os.replace(path, path + ".damaged")

    def recovered():
        if (scenario.state() or {}).get("assistant", 0) not in (0, pid):
            raise RuntimeError("the host started another assistant")
        try:
            status = scenario.admin_status(pid)
        except (OSError, AssertionError, ValueError):
            return None
        return status is not None and "stateUnavailable" not in status
    wait_for(recovered, DEADLINE, "the assistant taking its state again", program=scenario.host)
    return {}


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True, help="folder holding the built programs (Quornell.app lies beside it)")
    args = p.parse_args(argv)
    os.environ["QUORNELL_BIN_DIR"] = args.bin
    settings = os.path.join(args.bin, "QuornellSettings")
    if not os.access(settings, os.X_OK):
        say({"skip": "QuornellSettings is not built: " + settings})
        return 0
    try:
        scenario = HostScenario(os.path.join(os.path.dirname(args.bin), "Quornell.app"))
    except FileNotFoundError as e:
        say({"skip": str(e)})
        return 0
    run = SettingsPagesRun(scenario, settings)
    store_status(scenario, partial=False)
    try:
        run.start(log_in=True)
        wait_up(scenario)
        run.start_input_method()
        say({"url": run.app.url, "home": scenario.home.path, "simSocket": os.path.join(scenario.home.run, "ime-sim.sock")})
        actions = {"partial-sync": lambda: store_status(scenario, partial=True),
                   "host-status": lambda: {"status": scenario.host_status()},
                   "damage-progress": lambda: damage_progress(scenario),
                   "mend-progress": lambda: mend_progress(scenario),
                   "give-up-assistant": scenario.give_up_assistant}
        for line in sys.stdin:
            if not line.strip():
                continue
            try:
                asked = json.loads(line)
                say(dict({"ok": True}, **actions[asked["do"]]()))
            except Exception as e:  # the test reads the failure
                say({"ok": False, "error": "%s: %s" % (type(e).__name__, e)})
    except Exception:
        say({"error": traceback.format_exc()})
        return 1
    finally:
        run.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
