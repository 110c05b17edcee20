#!/usr/bin/env python3
"""The demo's world for a browser test of the reply-assistant pages: the assembled host with its children
against the fakes, the settings app in managed mode beside it, logged in, with the demo's configuration
(its provider at fake-model and its contact "c1" written as the demo writes it) and a contact and group list
from fake-sync (the demo's chat, a one-letter contact and two groups, one named only by an emoji).

Usage: reply_pages_scene.py --bin <folder of the built programs>

Prints one JSON line: {"url": <the settings app's address with its token>, "home": <the private HOME>} once
all is up, or {"skip": <reason>} when the bundle or the settings app is not built, then runs until its
standard input closes; then it stops everything and removes the HOME.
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
]


def scene(draft):
    """fake-sync's scenario: the demo's, with the lists split by kind as the data service answers them."""
    sc = draft.scenario
    step = sc["control"]["list_conversations"]
    listed = step["reply"]["conversationMatches"]
    listed["matches"] = listed["matches"] + EXTRA
    step["matchKind"] = True
    return sc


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
        write_json(run.sync_scenario, scene(draft))
        pages.start(log_in=True)
        wait_up(run)
        refused = draft.configure(run.admin)
        if refused:
            raise RuntimeError("the demo's configuration was refused: %s" % refused)
        print(json.dumps({"url": pages.app.url, "home": run.home.path}), flush=True)
        sys.stdin.read()
    finally:
        if draft is not None:
            draft.stop()
        pages.cleanup()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
