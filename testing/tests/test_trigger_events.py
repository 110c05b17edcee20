"""quornell-assistant's reply trigger engine following fake-sync's message-event feed for real."""

import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, active_account, log_events, read_requests,  # noqa: E402
                              DEFAULT_DEADLINE, require_program, wait_for)

DEADLINE = DEFAULT_DEADLINE


def incoming(seq, identity):
    return {"eventSeq": seq, "kind": "new", "conversationId": "c1", "conversationKind": "direct",
            "messageKind": "text", "sentAt": "2024-05-01T10:00:%02dZ" % seq, "sortSeq": seq, "fromSelf": False,
            "messageIdentityId": identity, "messageVersionId": "v1", "contentHash": "h" + identity}


def feed(store, events, **extra):
    return {"control": {}, "feed": dict({"storeId": store, "events": events}, **extra)}


class TriggerEvents(unittest.TestCase):
    def setUp(self):
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="trigger-events-",
                                deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.home = self.svc.home
        self.cursor = os.path.join(self.home.app_support, "state", "cursor.json")
        self.svc.write_config({"account": dict(active_account(), refreshExpiresAt=int(time.time() + 3600)),
                               "logging": {"level": "debug"}, "defaults": {"directTier": "cloud"},
                               "outboundEnabled": True, "generation": {"quietMillis": 60000}})

    def read_cursor(self):
        try:
            with open(self.cursor) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_cursor(self, store, next_seq, program, handed=None):
        want = {"storeId": store, "nextSeq": next_seq}
        if handed is not None:
            want["handedSeq"] = handed
        wait_for(lambda: self.read_cursor() == want, DEADLINE, f"cursor.json to hold {want}", program=program)

    def handled(self):
        return [int(e["fields"]["seq"]) for e in log_events(self.home) if e["event"] == "event"]

    def resets(self):
        return [e for e in log_events(self.home) if e["event"] == "events" and e["fields"].get("what") == "cursor_reset"]

    def event_requests(self):
        return [r for r in read_requests(os.path.join(self.svc.data, "requests.jsonl"))
                if r.get("command") == "message_events"]

    def append_events(self, *events):
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write("".join(json.dumps(e) + "\n" for e in events))

    def test_cursor_starts_at_the_head_then_follows_the_feed_and_restarts_after_a_reset(self):
        p = self.svc.start(feed("S1", [incoming(1, "m1"), incoming(2, "m2"), incoming(3, "m3")]))
        self.wait_cursor("S1", 3, p)
        self.assertEqual(os.stat(self.cursor).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(self.cursor)).st_mode & 0o777, 0o700)
        first = self.event_requests()[0]
        self.assertNotIn("afterSeq", first)
        self.assertEqual((first["limit"], first["waitMillis"]), (100, 1500))
        # The engine now long-polls after the head; nothing before it was handled.
        wait_for(lambda: any(r.get("afterSeq") == 3 for r in self.event_requests()), DEADLINE, "a poll after 3",
                 program=p)
        self.assertEqual(self.handled(), [])

        self.append_events(incoming(4, "m4"), incoming(5, "m5"))
        wait_for(lambda: len(self.handled()) == 2, DEADLINE, "two events handled", program=p)
        self.assertEqual(self.handled(), [4, 5])
        # The two messages wait out the quiet time in memory only (drafting may take them: outbound is on):
        # the file keeps their events ahead, and follows once the user's own reply has answered them. The
        # file also notes how far events were handed over, so that a restart gives group events no second
        # time.
        self.wait_cursor("S1", 3, p, handed=5)
        self.append_events(dict(incoming(6, "own6"), fromSelf=True))
        wait_for(lambda: self.handled()[-1:] == [6], DEADLINE, "the own reply handled", program=p)
        self.wait_cursor("S1", 6, p)

        # The data service lost events: the cursor is ahead, and the engine starts over at the new head.
        os.truncate(os.path.join(self.svc.data, "feed.jsonl"), 0)
        self.svc.write_scenario(feed("S1", [], headSeq=2))
        self.wait_cursor("S1", 2, p)
        self.assertTrue(self.resets())
        requests = self.event_requests()
        self.assertTrue(any("afterSeq" not in r for r in requests[1:]), "no poll started from the head again")

        # Another store: the same reset, and its head is taken.
        self.svc.write_scenario(feed("S2", [incoming(9, "n9")]))
        self.wait_cursor("S2", 9, p)
        self.append_events(dict(incoming(10, "n10")))
        wait_for(lambda: self.handled()[-1:] == [10], DEADLINE, "the new store's event handled", program=p)
        self.assertEqual(self.handled(), [4, 5, 6, 10])
        self.assertTrue(p.running())


if __name__ == "__main__":
    unittest.main()
