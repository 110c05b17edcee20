"""fake-mcp's fixture store and log, driven over its standard input and output."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))

from quornell_testing import read_records  # noqa: E402

FAKE = os.path.join(HERE, "..", "fake_mcp.py")


def item(identity, conv, sent_at, text, from_self=False, version="v1"):
    return {"ref": {"messageIdentityId": identity, "messageVersionId": version, "contentHash": "h-" + identity},
            "conversationId": conv, "sentAt": sent_at, "messageKind": "text", "text": text, "fromSelf": from_self,
            "sender": {"senderId": "self" if from_self else "u-" + conv}}


FIXTURE = {
    "conversations": [{"conversationId": "c1", "kind": "direct", "displayName": "Alice"},
                      {"conversationId": "g1", "kind": "group", "displayName": "Team"}],
    "messages": [
        item("m1", "c1", "2024-01-01T10:00:00Z", "lunch tomorrow?"),
        item("m2", "c1", "2024-01-01T10:01:00Z", "sure, where", from_self=True),
        item("m3", "c1", "2024-01-01T10:02:00Z", "the noodle place for lunch", version="v2"),
        item("m4", "g1", "2024-01-01T09:00:00Z", "standup at nine"),
    ],
}
FIXTURE["messages"][2]["versions"] = [item("m3", "c1", "2024-01-01T10:02:00Z", "the noodle place")]


class FakeMcpStoreTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fake-mcp-test-")
        self.addCleanup(shutil.rmtree, self.root, True)
        with open(os.path.join(self.root, "fake_mcp.json"), "w", encoding="utf-8") as f:
            json.dump({"store": FIXTURE}, f)

    def run_calls(self, calls):
        """Answers to tools/call requests, as envelopes, in request order."""
        lines = [json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call",
                             "params": {"name": name, "arguments": args}}) for i, (name, args) in enumerate(calls)]
        out = subprocess.run([sys.executable, FAKE, "--root", self.root], input="\n".join(lines) + "\n",
                             capture_output=True, text=True, timeout=20, env={}, check=True).stdout
        replies = sorted((json.loads(line) for line in out.splitlines()), key=lambda r: r["id"])
        return [r["result"]["structuredContent"] for r in replies]

    def test_snapshot_search_and_context(self):
        opened, = self.run_calls([("open_snapshot", {"consistency": "indexed", "sourceIds": ["wechat"]})])
        self.assertTrue(opened["ok"])
        token = opened["data"]["snapshotToken"]
        # Each run is a fresh process: its snapshots are its own.
        _, search, context, stale, hybrid = self.run_calls([
            ("open_snapshot", {}),
            ("search_messages", {"snapshotToken": "snap-unknown", "query": ""}),
            ("get_message_context", {"anchor": {"messageIdentityId": "m3", "messageVersionId": "v1"}}),
            ("close_snapshot", {"snapshotToken": token}),
            ("hybrid_search", {"query": "lunch noodle", "filters": {"conversationIds": ["c1"]}}),
        ])
        self.assertEqual(search["error"]["code"], "snapshot_not_found")
        self.assertEqual(context["error"]["code"], "anchor_not_current_in_snapshot")
        self.assertEqual(stale["error"]["code"], "snapshot_not_found")  # a token of the earlier process
        self.assertEqual([i["ref"]["messageIdentityId"] for i in hybrid["data"]["items"]], ["m3", "m1"])

        found, window, convs = self.run_calls([
            ("search_messages", {"query": "", "sort": "TIME_DESC", "pageSize": 2,
                                 "filters": {"conversationIds": ["c1"], "sentAtTo": "2024-01-01T10:01:30Z"}}),
            ("get_message_context", {"anchor": FIXTURE["messages"][2]["ref"], "before": 1, "after": 0}),
            ("list_conversations", {"sort": "LAST_MESSAGE_DESC", "filters": {"kinds": ["direct"]}}),
        ])
        self.assertEqual([i["text"] for i in found["data"]["items"]], ["sure, where", "lunch tomorrow?"])
        self.assertNotIn("versions", window["data"]["items"][1])
        self.assertEqual([i["ref"]["messageIdentityId"] for i in window["data"]["items"]], ["m2", "m3"])
        self.assertTrue(window["data"]["hasMoreBefore"])
        self.assertFalse(window["data"]["hasMoreAfter"])
        self.assertEqual([(c["conversationId"], c["visibleMessageCount"]) for c in convs["data"]["items"]],
                         [("c1", 3)])

        events = [r["event"] for r in read_records(os.path.join(self.root, "fake_mcp.log.jsonl"))]
        self.assertEqual(events.count("start"), 3)
        self.assertEqual(events.count("snapshot_open"), 2)
        self.assertEqual(events.count("snapshot_close"), 1)


if __name__ == "__main__":
    unittest.main()
