"""quornell-assistant keeps a published reply as an active candidate in its generation history: the candidate
outlives a restart (the draft comes back without a model request) and a configuration change deletes it."""

import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
sys.path.insert(0, os.path.dirname(HERE))

import tests.test_certified_input as published  # noqa: E402
from quornell_testing import (AssistantRun, DEFAULT_DEADLINE, LineClient, log_events, model_config,  # noqa: E402
                              model_requests, require_program, wait_for, wait_for_socket, write_model_script)
from quornell_testing.preload import build_stop_at_write, stop_at_write_env  # noqa: E402

DEADLINE = DEFAULT_DEADLINE
SWEEP_DEADLINE = DEADLINE + 60.0  # the first sweep pass waits its start-up delay
REPLY_TEXT = published.REPLY["text"]


class DraftRecovery(unittest.TestCase):
    def setUp(self):
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="recovery-", deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.tool = require_program(self, "quornell-test-ledger")
        self.home = self.svc.home
        self.model_dir = self.home.make_private_dir("model")
        write_model_script(self.model_dir, {"openai": {"content": json.dumps(published.REPLY, ensure_ascii=False)}})
        self.model, self.port = self.svc.start_fake_model(self.model_dir)
        self.svc.write_config(model_config(self.port))
        self.scope = (hashlib.sha256(os.path.realpath(self.svc.data).encode()).hexdigest() + "/wechat/" +
                      published.STORE)

    def tool_out(self, *args):
        folder = os.path.join(self.home.app_support, "state", "generation-history")
        out = subprocess.run([self.tool, folder, *args], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def candidates(self):
        return [line.split("\t") for line in self.tool_out("candidates", self.scope, "c1").splitlines()]

    def model_requests(self):
        return model_requests(self.model_dir)

    def write_store(self, now):
        """The data MCP server's store: c1 holds the user's question and a message sent 30 seconds before
        `now`, which is returned."""
        mine = published.message("m1", now - 120, "几点到？", True)
        theirs = published.message("m2", now - 30, "你到了吗", False)
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": published.STORE, "messageHeadCommitSeq": 5, "messages": [mine, theirs],
                                 "conversations": []}, "rules": []}, f)
        return theirs

    def polls(self):
        return self.svc.polls()

    def start(self, scenario):
        p = self.svc.start(scenario)
        seen = len(self.polls())
        wait_for(lambda: len(self.polls()) > seen + 1, DEADLINE, "polls of the ready store", program=p)
        return p

    def stop(self):
        """Stops the assistant and its data service (the last two programs started)."""
        for prog in (self.svc.programs.pop(), self.svc.programs.pop()):
            prog.stop(deadline=DEADLINE)
            self.assertEqual(prog.returncode(), 0, prog.name)

    def test_published_reply_survives_a_restart_and_goes_with_a_configuration_change(self):
        now = time.time()
        theirs = self.write_store(now)
        scenario = published.scenario(now)
        p = self.start(scenario)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(published.event(1, theirs)) + "\n")
        wait_for(lambda: any(e["event"] == "generation" for e in log_events(self.home)), DEADLINE,
                 "the generation's end", program=p)
        done = [e["fields"] for e in log_events(self.home) if e["event"] == "generation"]
        self.assertEqual([(f["what"], f["verdict"]) for f in done], [("done", "reply")], done)

        # The published reply is stored as the conversation's active candidate, under its history record
        # (read while the service is stopped: the history is its own while it runs).
        self.stop()
        stored = self.candidates()
        records = json.loads(self.tool_out("records"))["records"]
        self.assertEqual([c[2] for c in stored], [REPLY_TEXT])
        self.assertEqual(stored[0][1], records[0]["id"])
        self.assertEqual([c["id"] for c in records[0]["candidates"]], [stored[0][0]])
        self.assertFalse(any(e["event"] == "draft_recovery" for e in log_events(self.home)))

        # After a restart the draft is offered again (the draft ledger comes first) and no model is asked;
        # the candidate stays stored.
        p = self.start(scenario)
        self.assertEqual(len(self.model_requests()), 1)
        self.stop()
        self.assertEqual([row.split("\t")[1:] for row in self.tool_out("active").splitlines()],
                         [["c1", REPLY_TEXT]])
        self.assertEqual([c[0] for c in self.candidates()], [stored[0][0]])
        p = self.start(scenario)

        # A configuration change deletes every candidate of the scope.
        path = self.svc.link_path("admin.sock")
        wait_for_socket(path, DEADLINE, program=p)
        c = LineClient(path, timeout=DEADLINE)
        self.addCleanup(c.close)
        self.assertEqual(c.request({"t": "hello", "id": 1, "caps": ["admin.readiness"]})["t"], "hello_ack")
        answer = c.request({"t": "admin.config.set", "id": 2, "config": {
            "generation": {"providerId": "p1", "quietMillis": 1000}}})
        self.assertTrue(answer.get("ok"), answer)
        # The commit's subscribers have run once it is answered.
        self.stop()
        self.assertEqual(self.candidates(), [])

    def test_a_stop_begun_after_the_answer_leaves_the_message_to_the_next_start_once(self):
        """The stop begins once the model has answered (SIGTERM at the first write to the history after the
        request's outbound line), and the history refuses every write from then on: no copy of the reply is
        kept, and the next start drafts the message at once, exactly once."""
        shim = build_stop_at_write(self.home.make_private_dir("shim"))
        if shim is None:
            self.skipTest("no C compiler for the preload library")
        now = time.time()
        theirs = self.write_store(now)
        p = self.svc.start(published.scenario(now),
                           env=stop_at_write_env(shim, "outbound.jsonl", "generation-history"))
        seen = len(self.polls())
        wait_for(lambda: len(self.polls()) > seen + 1, DEADLINE, "polls of the ready store", program=p)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(published.event(1, theirs)) + "\n")
        wait_for(lambda: p.returncode() is not None, DEADLINE, "the assistant's stop")
        self.assertEqual(p.returncode(), 0)
        self.assertEqual(len(self.model_requests()), 1)
        self.assertIn("storage_write", [e["fields"].get("reason") for e in log_events(self.home)
                                         if e["event"] == "history_health"])

        before = len(log_events(self.home))
        again = self.svc.start_again(p)
        self.svc.wait_for_sweep_pass(again, before, SWEEP_DEADLINE)
        self.assertEqual(len(self.model_requests()), 2, "the next start did not draft the message at once")
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)
        # Drafted once by the next start, shown and kept; the message is noted.
        records = json.loads(self.tool_out("records"))["records"]
        replies = [r for r in records if r["state"] == "reply"]
        self.assertEqual(len(replies), 1, records)
        self.assertEqual([c[2] for c in self.candidates()], [REPLY_TEXT])
        progress = os.path.join(self.home.app_support, "state", "message-progress.json")
        with open(progress) as f:
            self.assertEqual(len(json.load(f)["records"]["c1"]["messages"]), 1)


if __name__ == "__main__":
    unittest.main()
