"""quornell-assistant on a store with conversation-input certificates: the draft is assembled inside an
authority snapshot of fake-mcp, answered by fake-model, and its input evidence is replayed in further
snapshots before the draft is published."""

import datetime
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, DEFAULT_DEADLINE, log_events, model_config, model_requests,  # noqa: E402
                              read_records, read_requests, require_program, wait_for, write_model_script)
from quornell_testing.preload import build_clock_shift, clock_shift_env  # noqa: E402

DEADLINE = DEFAULT_DEADLINE
SWEEP_DEADLINE = DEADLINE + 60.0  # the first sweep pass waits its start-up delay
STORE = "S1"
REPLY = {"verdict": "reply", "text": "好的，马上到"}


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def message(ident, sent, text, self_sent):
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": "c1", "conversationKind": "direct", "sentAt": rfc3339(sent), "messageKind": "text",
            "text": text, "fromSelf": self_sent, "sender": {"senderName": "me" if self_sent else "Alice"}}


def event(seq, msg):
    return {"eventSeq": seq, "kind": "new", "conversationId": "c1", "conversationKind": "direct",
            "messageKind": "text", "sentAt": msg["sentAt"], "sortSeq": seq, "fromSelf": False,
            "messageIdentityId": msg["ref"]["messageIdentityId"], "messageVersionId": msg["ref"]["messageVersionId"],
            "contentHash": msg["ref"]["contentHash"]}


def scenario(now):
    """A ready store that certifies c1 from an hour ago up to a minute ahead."""
    cov = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready", "verifiedThrough": rfc3339(now + 60),
           "messageCommit": 5, "indexedThrough": 5, "blockedConversationIds": [], "reason": ""}
    status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE,
                                                            "status": {"generationCoverage": cov}}}}}
    cert = {"version": 1, "sourceId": "wechat", "accountId": "account-1", "storeId": STORE, "conversationId": "c1",
            "state": "ready", "reason": "", "lowerBound": rfc3339(now - 3600), "verifiedThrough": rfc3339(now + 60),
            "messageCommit": 5, "exhaustedBefore": False}
    conversation_input = {"reply": {"ok": True, "conversationInput": cert}}
    return {"control": {"status": status, "conversation_input": conversation_input},
            "feed": {"storeId": STORE, "events": []}}


def wire(text):
    return "sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def voice_message(ident, sent, transcript):
    """A voice message with one original recording and its whole transcript as matched evidence."""
    coverage = {"durationMs": 3000, "processedUnits": 1, "totalUnits": 1, "omittedRanges": []}
    summary = {"attachmentRefId": "att-1", "originKind": "voice", "assetKind": "audio", "sourceRole": "original",
               "extractionId": "ext-1", "definitionHash": wire("definition"), "contentState": "readable",
               "semanticScope": "transcript_only", "stateHash": wire("state"), "usable": True, "coverage": coverage}
    size = len(transcript.encode("utf-8"))
    evidence = {"kind": "voice_transcript", "assetKind": "audio", "sourceRole": "original", "originKind": "voice",
                "semanticScope": "transcript_only", "contentState": "readable", "attachmentRefId": "att-1",
                "extractionId": "ext-1", "extractionDefinitionHash": wire("definition"), "unitIndex": 0,
                "unitKind": "audio_transcript", "text": transcript, "textHash": wire(transcript),
                "releasedTextHash": wire(transcript), "stateHash": wire("state"), "evidenceRevision": 3,
                "byteStart": 0, "byteEnd": size, "totalBytes": size, "textTruncated": False,
                "audioLocator": {"kind": "whole_audio", "durationMs": 3000, "startMs": None, "endMs": None},
                "coverage": coverage, "selected": True, "usable": True}
    m = message(ident, sent, "", False)
    m["messageKind"] = "voice"
    m["ref"]["contentHash"] = wire(ident)
    m["media"] = {"version": 1, "evidenceRevision": 3, "items": [summary], "itemsTruncated": False}
    m["matchedEvidence"] = [evidence]
    return m


class CertifiedInput(unittest.TestCase):
    def setUp(self):
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="certified-", deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.tool = require_program(self, "quornell-test-ledger")
        self.home = self.svc.home
        self.model_dir = self.home.make_private_dir("model")
        write_model_script(self.model_dir, {"openai": {"content": json.dumps(REPLY, ensure_ascii=False)}})
        self.model, port = self.svc.start_fake_model(self.model_dir)
        self.svc.write_config(model_config(port, media={"version": 1, "audio": {"enabled": True}}))

    def tool_out(self, *args):
        folder = os.path.join(self.home.app_support, "state", "generation-history")
        out = subprocess.run([self.tool, folder, *args], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def mcp_log(self, event):
        return [r for r in read_records(os.path.join(self.svc.data, "fake_mcp.log.jsonl")) if r.get("event") == event]

    def sync_requests(self):
        return read_requests(os.path.join(self.svc.data, "requests.jsonl"))

    def model_requests(self):
        return model_requests(self.model_dir)

    def test_draft_is_assembled_replayed_and_published_under_the_certificate(self):
        now = time.time()
        mine = message("m1", now - 120, "几点到？", True)
        theirs = message("m2", now - 30, "你到了吗", False)
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": [mine, theirs],
                                 "conversations": []}, "rules": []}, f)
        p = self.svc.start(scenario(now))
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in self.sync_requests()), DEADLINE, "a poll after the head", program=p)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(event(1, theirs)) + "\n")
        wait_for(lambda: any(e["event"] == "generation" for e in log_events(self.home)), DEADLINE,
                 "the generation's end", program=p)
        self.assertEqual(len(self.model_requests()), 1)
        self.assertIn("你到了吗", json.dumps(self.model_requests()[0], ensure_ascii=False))
        done = [e["fields"] for e in log_events(self.home) if e["event"] == "generation"]
        self.assertEqual([(f["what"], f["verdict"]) for f in done], [("done", "reply")], done)

        # One snapshot for the assembly and one for the replay just before publication (the streamed
        # path, taken when a live write can open, does not re-validate inside the drafting chain), all of
        # authority, all closed.
        opened = self.mcp_log("snapshot_open")
        self.assertGreaterEqual(len(opened), 2, opened)
        self.assertEqual({o["consistency"] for o in opened}, {"authority"})
        wait_for(lambda: len(self.mcp_log("snapshot_close")) >= len(opened), DEADLINE, "every snapshot closed")
        calls = [(r["tool"], r["arguments"].get("snapshotToken")) for r in self.mcp_log("call")
                 if r["tool"] not in ("open_snapshot", "close_snapshot")]
        # A sweep pass may have listed the recent chats in a snapshot of its own first; the draft's are
        # the snapshots that hold anything but that listing.
        listing = {o["token"] for o in opened} - {a for t, a in calls if t != "list_conversations"}
        drafts = [o["token"] for o in opened if o["token"] not in listing]
        self.assertGreaterEqual(len(drafts), 2, (opened, calls))
        assembly, replay = drafts[:2]
        tail = [a for t, a in calls if t == "search_messages"]
        self.assertEqual(tail[:2], [assembly, replay], "the tail read is replayed in the second snapshot")
        self.assertTrue(any(r.get("command") == "conversation_input" for r in self.sync_requests()))
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)

        # The draft was published and recorded as the conversation's reply.
        active = self.tool_out("active").splitlines()
        self.assertEqual(len(active), 1, active)
        self.assertEqual(active[0].split("\t")[1:], ["c1", "好的，马上到"])
        records = json.loads(self.tool_out("records"))["records"]
        self.assertEqual([(r["conversationId"], r["trigger"], r["state"]) for r in records], [("c1", "auto", "reply")])
        self.assertEqual([c["text"] for c in records[0]["candidates"]], ["好的，马上到"])

    def start_with_a_voice_message(self, env=None):
        """Starts the assistant (with the variables of `env`) on a store where c1 holds the user's question and
        a voice message sent 30 seconds ago, and delivers the voice message's event; returns the assistant."""
        now = time.time()
        mine = message("m1", now - 120, "几点到？", True)
        voice = voice_message("v1", now - 30, "我快到楼下了")
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": [mine, voice],
                                 "conversations": []}, "rules": []}, f)
        p = self.svc.start(scenario(now), env=env)
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in self.sync_requests()), DEADLINE, "a poll after the head", program=p)
        ev = event(1, voice)
        ev["messageKind"] = "voice"
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(ev) + "\n")
        return p

    def test_voice_transcript_evidence_reaches_the_prompt_with_its_citation(self):
        p = self.start_with_a_voice_message()
        wait_for(lambda: self.model_requests(), DEADLINE, "a model request", program=p)
        prompt = json.dumps(self.model_requests()[0], ensure_ascii=False)
        self.assertIn("我快到楼下了", prompt)
        self.assertIn("quornell://message/v1/version/v1-v1/attachment/att-1/extraction/ext-1/unit/0?start=0", prompt)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)

    def test_a_voice_message_stamped_ahead_of_the_clock_is_drafted_once(self):
        """The assistant's clock two hours behind the voice message's stamp: no stored copy can hold the
        reply, yet the message is handled; once its retry falls due (31 minutes later on that clock, after a
        restart) it is not drafted again."""
        shim = build_clock_shift(self.home.make_private_dir("shim"))
        if shim is None:
            self.skipTest("no C compiler for the clock shift")
        behind = -2 * 3600
        p = self.start_with_a_voice_message(clock_shift_env(shim, behind))
        wait_for(lambda: any(e["event"] == "generation" for e in log_events(self.home)), DEADLINE,
                 "the generation's end", program=p)
        done = [e["fields"] for e in log_events(self.home) if e["event"] == "generation"]
        self.assertEqual([(f["what"], f["verdict"]) for f in done], [("done", "reply")], done)
        self.assertIn("messages_ahead_of_clock", [e["fields"].get("what") for e in log_events(self.home)
                                                  if e["event"] == "draft_recovery"])
        self.assertEqual(len(self.model_requests()), 1)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)

        before = len(log_events(self.home))
        again = self.svc.start_again(p, clock_shift_env(shim, behind + 31 * 60))
        self.svc.wait_for_sweep_pass(again, before, SWEEP_DEADLINE)
        self.assertEqual(len(self.model_requests()), 1, "the retry drafted the handled voice message again")
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)


if __name__ == "__main__":
    unittest.main()
