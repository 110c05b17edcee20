"""quornell-assistant stopped and started again on the same HOME loses no message: a new assistant started
while another process still holds its state waits for the hold to end, and while the hold outlasts that
wait it says so in its status, keeps the message waiting ahead of the saved cursor and drafts it by itself
once the hold ends; an orderly stop with more chats waiting
than are drafted at once drafts every one of them after the restart, also messages older than the backfill
window, which no sweep would find again. The saved cursor catches up once nothing before it waits, and a
reply already kept, or one to a message stamped ahead of the assistant's clock, is not drafted again when its
retry falls due."""

import datetime
import fcntl
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, DEFAULT_DEADLINE, log_events, model_config, model_requests,  # noqa: E402
                              require_program, wait_for, wait_for_log_event, write_model_script)
from quornell_testing.harness import Program  # noqa: E402

DEADLINE = DEFAULT_DEADLINE
STORE = "S1"
REPLY = {"verdict": "reply", "text": "好的，马上到"}
OLD = 72 * 3600  # seconds: well outside the default backfill window of 48 hours
IN_FLIGHT = 16   # the assistant's drafts at once


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def message(conv, sent):
    ident = conv + "-m1"
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": conv, "conversationKind": "direct", "sentAt": rfc3339(sent), "messageKind": "text",
            "text": "明天几点见？", "fromSelf": False, "sender": {"senderName": "Friend " + conv}}


def event(seq, msg):
    return {"eventSeq": seq, "kind": "new", "conversationId": msg["conversationId"], "conversationKind": "direct",
            "messageKind": "text", "sentAt": msg["sentAt"], "sortSeq": 1, "fromSelf": False,
            "messageIdentityId": msg["ref"]["messageIdentityId"], "messageVersionId": msg["ref"]["messageVersionId"],
            "contentHash": msg["ref"]["contentHash"]}


def scenario(now, events):
    """A ready store with full generation coverage whose feed holds `events`."""
    cov = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready", "verifiedThrough": rfc3339(now + 600),
           "messageCommit": 5, "indexedThrough": 5, "blockedConversationIds": [], "reason": ""}
    status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE,
                                                            "status": {"generationCoverage": cov}}}}}
    return {"control": {"status": status}, "feed": {"storeId": STORE, "events": events}}


class Holder:
    """Another process's hold on the assistant's state: the lock of the history folder and of the message
    progress file, as a running assistant holds them."""

    def __init__(self, state):
        os.makedirs(state, mode=0o700, exist_ok=True)
        history = os.path.join(state, "generation-history")
        os.makedirs(history, mode=0o700, exist_ok=True)
        self.fds = [os.open(history, os.O_RDONLY | os.O_DIRECTORY),
                    os.open(os.path.join(state, "message-progress.json.lock"), os.O_RDWR | os.O_CREAT, 0o600)]
        for fd in self.fds:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def release_history(self):
        os.close(self.fds.pop(0))

    def release(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = []

    def release_history(self):
        """Lets go of the history folder only; the progress stays held."""
        os.close(self.fds.pop(0))


class Restarts(unittest.TestCase):
    def setUp(self):
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="restarts-", deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.tool = require_program(self, "quornell-test-ledger")
        self.home = self.svc.home
        self.state = os.path.join(self.home.app_support, "state")
        self.model_dir = self.home.make_private_dir("model")
        self.answer_with(0)
        self.model, port = self.svc.start_fake_model(self.model_dir)
        self.svc.write_config(model_config(port))

    # -- the rig ----------------------------------------------------------------------------------------

    def answer_with(self, delay_ms):
        """fake-model answers every draft request with REPLY after `delay_ms` (it reads the script anew for
        every request)."""
        step = {"openai": {"content": json.dumps(REPLY, ensure_ascii=False)}}
        if delay_ms:
            step["delayMs"] = delay_ms
        write_model_script(self.model_dir, step)

    def chats(self, convs, sent):
        """fake-mcp's store holds one unanswered message of each conversation; their events, in order."""
        messages = [message(c, sent) for c in convs]
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": messages,
                                 "conversations": [{"conversationId": c, "kind": "direct", "displayName": c}
                                                   for c in convs]}, "rules": []}, f)
        return [event(i + 1, m) for i, m in enumerate(messages)]

    def write_cursor(self, next_seq):
        """A cursor left by an earlier run, so that the feed's events come after it."""
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        path = os.path.join(self.state, "cursor.json")
        with open(path, "w") as f:
            json.dump({"storeId": STORE, "nextSeq": next_seq}, f)
        os.chmod(path, 0o600)

    def read_cursor(self):
        with open(os.path.join(self.state, "cursor.json")) as f:
            return json.load(f)

    def edit_progress(self, edit):
        """Rewrites message-progress.json of a stopped assistant through `edit` (of its document)."""
        path = os.path.join(self.state, "message-progress.json")
        with open(path) as f:
            doc = json.load(f)
        edit(doc)
        tmp = path + ".edit"
        with open(tmp, "w") as f:
            json.dump(doc, f, ensure_ascii=False, separators=(",", ":"))
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)

    def retries_due(self, doc):
        """Every retry entry of `doc` falls due now, as 30 minutes later."""
        for record in doc.get("records", {}).values():
            for entry in record.get("retries", []):
                entry["nextAt"] = rfc3339(time.time() - 60)

    def drafted_once_then_restarted(self, sent, edit):
        """One chat's message sent at `sent` is drafted; the assistant stops, `edit` rewrites its progress, the
        next assistant starts and its first backfill pass (which takes due retries) ends. The log position
        of the restart."""
        events = self.chats(["c1"], sent)
        self.write_cursor(0)
        p = self.svc.start(scenario(time.time(), events))
        wait_for(self.replies, DEADLINE, "the first draft", program=p)
        self.stop(p)
        self.edit_progress(edit)
        since = len(log_events(self.home))
        p = self.launch("quornell-assistant-2")
        wait_for(lambda: [f for f in self.events("sweep", since) if f.get("what") == "done"], DEADLINE * 2,
                 "the first backfill pass", program=p)
        self.stop(p)
        return since

    def launch(self, name="quornell-assistant"):
        """Starts an assistant beside the running fake-sync without waiting for it."""
        p = Program([self.svc.binary, "--dataplane-root", self.svc.data, "--dataplane-mcp",
                     os.path.join(os.path.dirname(HERE), "fake_mcp.py"), "--owner-stdin"], env=self.home.env(),
                    cwd=self.home.path, owner_stdin=True, output_dir=self.home.path, name=name)
        self.svc.programs.append(p)
        self.svc.assistant = p
        return p

    def launch_over_a_holder(self):
        """One chat's message waits after the cursor while another process holds the state; starts an
        assistant over it. The holder and the assistant."""
        events = self.chats(["c1"], time.time() - 60)
        self.write_cursor(0)
        holder = Holder(self.state)
        self.addCleanup(holder.release)
        self.svc.start_fake_sync(scenario(time.time(), events))
        return holder, self.launch()

    def stop(self, p):
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0, p.name)
        self.svc.programs.remove(p)

    def events(self, name, since=0):
        return [e["fields"] for e in log_events(self.home)[since:] if e["event"] == name]

    def held(self, what):
        """Whether the start-up has said that it waits for a hold on `what` ("history", "progress")."""
        return any(f.get("what") == what for f in self.events("state_held"))

    def replies(self, since=0):
        return [f for f in self.events("generation", since) if f.get("verdict") == "reply"]

    def model_requests(self):
        return model_requests(self.model_dir)

    def records(self):
        folder = os.path.join(self.state, "generation-history")
        out = subprocess.run([self.tool, folder, "records"], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)["records"]

    def assert_started_and_drafted_once(self, p):
        """The assistant started with its whole state, drafted the event, and stops with one reply record."""
        wait_for_log_event(self.home, "started", DEADLINE, program=p)
        wait_for(self.replies, DEADLINE, "the event's draft", program=p)
        lines = [e["event"] for e in log_events(self.home)]
        self.assertNotIn("history_unavailable", lines)
        self.assertNotIn("progress_unavailable", lines)
        self.assertNotIn("stateUnavailable", self.svc.admin_status(p))
        self.stop(p)
        self.assertEqual([(r["conversationId"], r["state"]) for r in self.records()], [("c1", "reply")])

    # -- the cases --------------------------------------------------------------------------------------

    def test_a_start_over_a_holder_of_the_state_waits_for_it_and_drafts(self):
        holder, p = self.launch_over_a_holder()
        # The predecessor lets go while the new assistant waits for it.
        wait_for_log_event(self.home, "state_held", DEADLINE, program=p)
        holder.release()
        self.assert_started_and_drafted_once(p)

    def test_a_hold_on_the_progress_that_outlasts_the_one_on_the_history_is_waited_for_too(self):
        holder, p = self.launch_over_a_holder()
        wait_for(lambda: self.held("history"), DEADLINE, "the wait for the history",
                 program=p)
        holder.release_history()
        # Only once the start-up waits for the progress as well does the predecessor let go of it.
        wait_for(lambda: self.events("progress_unavailable") or self.held("progress"),
                 DEADLINE, "the wait for the progress, or its failure", program=p)
        self.assertEqual(self.events("progress_unavailable"), [])
        holder.release()
        self.assert_started_and_drafted_once(p)

    def test_while_the_hold_lasts_the_message_waits_and_the_same_assistant_drafts_it_once_the_hold_ends(self):
        holder, p = self.launch_over_a_holder()
        wait_for_log_event(self.home, "started", DEADLINE, program=p)
        lines = [e["event"] for e in log_events(self.home)]
        self.assertIn("history_unavailable", lines)
        self.assertIn("progress_unavailable", lines)
        progress = os.path.join(self.state, "message-progress.json")
        status = self.svc.admin_status(p)
        self.assertIs(status.get("stateUnavailable"), True)
        self.assertEqual(status.get("stateIssue"), {"part": "progress", "path": progress, "cause": "held"})
        # The event is taken, its message waits: the saved cursor stays before it and nothing is drafted.
        wait_for(lambda: [r for r in self.svc.polls() if r.get("afterSeq") == 1], DEADLINE, "a poll after the event",
                 program=p)
        self.assertEqual(self.read_cursor(), {"storeId": STORE, "nextSeq": 0, "handedSeq": 1})
        self.assertEqual(self.model_requests(), [])

        # The predecessor lets go of the history first, then of the progress: no restart by hand.
        holder.release_history()
        wait_for(lambda: [e for e in log_events(self.home) if e["event"] == "state_ready"], DEADLINE,
                 "the history opened", program=p)
        self.assertEqual(self.svc.admin_status(p).get("stateIssue"), status["stateIssue"])
        self.assertEqual(self.model_requests(), [])
        holder.release()
        wait_for(self.replies, DEADLINE, "the event's draft", program=p)
        wait_for(lambda: "stateUnavailable" not in self.svc.admin_status(p), DEADLINE, "the status cleared", program=p)
        self.stop(p)
        self.assertEqual(len(self.model_requests()), 1)
        self.assertEqual([(r["conversationId"], r["state"]) for r in self.records()], [("c1", "reply")])

    def test_an_orderly_stop_with_40_chats_waiting_then_a_restart_drafts_all_40_once(self):
        convs = ["c%02d" % i for i in range(1, 41)]
        events = self.chats(convs, time.time() - OLD)
        self.write_cursor(0)
        self.answer_with(600000)  # every draft stays in the model until the stop
        p = self.svc.start(scenario(time.time(), events))
        wait_for(lambda: len(self.model_requests()) >= IN_FLIGHT, DEADLINE, "the drafts in flight", program=p)
        wait_for(lambda: len([f for f in self.events("event") if f.get("what") == "incoming"]) == len(convs),
                 DEADLINE, "every event handled", program=p)
        self.assertEqual(len(self.model_requests()), IN_FLIGHT)  # the others wait behind them
        self.stop(p)
        self.assertEqual(self.replies(), [])

        self.answer_with(0)
        since = len(log_events(self.home))
        asked = len(self.model_requests())
        p = self.launch("quornell-assistant-2")
        wait_for(lambda: len(self.replies(since)) >= len(convs), DEADLINE * 2, "a draft of every chat", program=p)
        self.stop(p)
        drafted = sorted(r["conversationId"] for r in self.records() if r["state"] == "reply")
        self.assertEqual(drafted, convs)  # each once
        self.assertEqual(len(self.model_requests()) - asked, len(convs))

    def test_the_cursor_file_catches_up_once_the_drafts_are_done_without_a_new_event(self):
        events = self.chats(["c1", "c2", "c3"], time.time() - 60)
        self.write_cursor(0)
        p = self.svc.start(scenario(time.time(), events))
        wait_for(lambda: len(self.replies()) == 3, DEADLINE, "three drafts", program=p)
        wait_for(lambda: self.read_cursor() == {"storeId": STORE, "nextSeq": 3}, DEADLINE, "the cursor at 3",
                 program=p)
        self.stop(p)

    def test_a_kept_reply_whose_progress_note_a_kill_cut_off_is_not_drafted_again(self):
        def cut_off(doc):  # the state a kill leaves between the reply's record and the progress's note
            for record in doc["records"].values():
                record.pop("messages", None)
            self.retries_due(doc)
            self.write_cursor(0)  # the message still waited at the last save
        since = self.drafted_once_then_restarted(time.time() - 60, cut_off)
        self.assertEqual(len(self.model_requests()), 1)
        self.assertEqual(self.replies(since), [])
        self.assertEqual([r["state"] for r in self.records()], ["reply"])

    def test_a_message_stamped_two_hours_ahead_is_drafted_once(self):
        since = self.drafted_once_then_restarted(time.time() + 2 * 3600, self.retries_due)
        self.assertEqual(len(self.model_requests()), 1)
        self.assertEqual(self.replies(since), [])
        self.assertEqual([r["state"] for r in self.records()], ["reply"])


if __name__ == "__main__":
    unittest.main()
