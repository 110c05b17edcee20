#!/usr/bin/env python3
"""The demo's world for a browser test of the reply-assistant pages: the assembled host with its children
against the fakes, the settings app in managed mode beside it, logged in, with the demo's configuration
(its provider at fake-model and its contact "c1" written as the demo writes it) and a contact and group list
from fake-sync (the demo's chat, a one-letter contact and groups: one named only by an emoji, two of one name and one
with a long name).

Usage: reply_pages_scene.py --bin <folder of the built programs>

The data service is still starting when the pages open: its control socket answers only once the line
"data-up" comes on standard input, as after a login, when the host starts it anew.

Prints one JSON line: {"url": <the settings app's address with its token>, "home": <the private HOME>} once
all but the data service is up, or {"skip": <reason>} when the bundle or the settings app is not built; after
"data-up" it prints {"dataUp": true} once the assistant reports the data service ready, and after
"input-method" {"inputMethod": true} once the input method runs under the sim host and answers its settings
socket. "directory-building" makes the data service's directory a building one (lists answered not ready and
empty) and "directory-ready" a complete one again; each is answered {"directory": "building" | "ready"}.
"give-up-assistant" ends the assistant at each start until the host gives it up ({"givenUp": [...]}). It
runs until its standard input closes; then it stops everything and removes the HOME.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

from quornell_testing.demo_draft import DemoDraft  # noqa: E402
from quornell_testing.hostscenario import HostScenario, wait_up, write_json  # noqa: E402
from quornell_testing.settings_pages import SettingsPagesRun  # noqa: E402
from quornell_testing.trust import TestAuthority, Untrusted  # noqa: E402

# The lists of the private-chat and group pages besides the demo's chat.
EXTRA = [
    {"conversationId": "c2", "conversationKind": "direct", "name": "李", "lastMessageAt": "2026-01-01T08:00:00Z"},
    {"conversationId": "g1@chatroom", "conversationKind": "group", "name": "周报群", "lastMessageAt": "2026-01-01T09:00:00Z"},
    {"conversationId": "g2@chatroom", "conversationKind": "group", "name": "🎉🎉", "lastMessageAt": "2026-01-01T07:00:00Z"},
    # Two groups of one name, and one whose name is longer than a detail's header.
    {"conversationId": "g3@chatroom", "conversationKind": "group", "name": "项目群", "lastMessageAt": "2026-01-01T06:00:00Z"},
    {"conversationId": "g4@chatroom", "conversationKind": "group", "name": "项目群", "lastMessageAt": "2026-01-01T05:00:00Z"},
    {"conversationId": "g5@chatroom", "conversationKind": "group", "lastMessageAt": "2026-01-01T04:00:00Z",
     "name": "华东区域销售与售后服务团队年度产品规划与市场推广协同工作沟通群（含外部合作伙伴、供应商代表与各城市门店负责人）"},
]

# Configured conversations the lists no longer hold, whose names the data service still gives by their ids.
BY_ID_ONLY = [
    {"conversationId": "g7@chatroom", "conversationKind": "group", "name": "旧项目群"},
    {"conversationId": "c7", "conversationKind": "direct", "name": "老王"},
]


def scene(draft, gate):
    """fake-sync's scenario: the demo's, with the lists split by kind as the data service answers them, and
    its control socket served once the file `gate` exists."""
    sc = draft.scenario
    sc.setdefault("host", {})["serveAfter"] = gate
    step = sc["control"]["list_conversations"]
    listed = step["reply"]["conversationMatches"]
    listed["matches"] = listed["matches"] + EXTRA
    step["matchKind"] = True
    resolve = sc["control"]["resolve_conversation"]
    found = resolve["reply"]["conversationMatches"]
    found["matches"] = found["matches"] + [dict(m, aliasMatch=False, matchKind="exact", score=1.0) for m in BY_ID_ONLY]
    resolve["matchTitle"] = True
    return sc


def directory(run, ready):
    """From now on the data service's directory is complete (`ready`), or still building: its lists are then
    answered not ready and empty, as a data service answers before it has read the conversations."""
    with open(run.sync_scenario, encoding="utf-8") as f:
        sc = json.load(f)
    step = sc["control"]["list_conversations"]
    listed = step["reply"]["conversationMatches"]
    if not ready:
        step["complete"] = listed["matches"]
        listed["matches"] = []
    else:
        listed["matches"] = step.pop("complete", listed["matches"])
    listed["ready"] = ready
    write_json(run.sync_scenario, sc)
    return {"directory": "ready" if ready else "building"}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True)
    args = p.parse_args()
    bin_dir = os.path.abspath(args.bin)
    settings = os.path.join(bin_dir, "QuornellSettings")
    bundle = os.path.join(os.path.dirname(bin_dir), "Quornell.app")
    if not os.access(settings, os.X_OK):
        print(json.dumps({"skip": "QuornellSettings is not built in " + bin_dir}), flush=True)
        return 0
    try:
        run = HostScenario(bundle, prefix="qr-")
    except FileNotFoundError as e:
        print(json.dumps({"skip": str(e)}), flush=True)
        return 0
    pages = SettingsPagesRun(run, settings)
    draft = None
    folder = tempfile.mkdtemp(prefix="qr-tls-")
    try:
        # The demo serves its model over https; the pages only read the address, so no program needs to
        # trust the certificate here.
        try:
            authority = TestAuthority(folder)
        except (Untrusted, OSError) as e:
            print(json.dumps({"skip": "no test certificate: %s" % e}), flush=True)
            return 0
        draft = DemoDraft(run.home, run.data, authority)
        gate = os.path.join(folder, "data-up")
        write_json(run.sync_scenario, scene(draft, gate))
        pages.start(log_in=True)
        run.wait_state(lambda s: s["assistant"] > 0 and s["assistantReachable"], "the assistant")
        refused = draft.configure(run.admin)
        if refused:
            raise RuntimeError("the demo's configuration was refused: %s" % refused)
        print(json.dumps({"url": pages.app.url, "home": run.home.path}), flush=True)
        for line in sys.stdin:
            if line.strip() == "data-up":
                open(gate, "w").close()
                wait_up(run)
                print(json.dumps({"dataUp": True}), flush=True)
            elif line.strip() == "input-method":
                pages.start_input_method(program=os.path.join(bin_dir, "quornell-input-method"))
                print(json.dumps({"inputMethod": True}), flush=True)
            elif line.strip() == "give-up-assistant":
                print(json.dumps(run.give_up_assistant()), flush=True)
            elif line.strip() in ("directory-building", "directory-ready"):
                print(json.dumps(directory(run, line.strip() == "directory-ready")), flush=True)
    finally:
        if draft is not None:
            draft.stop()
        pages.cleanup()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
