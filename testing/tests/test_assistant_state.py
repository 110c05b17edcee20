"""quornell-assistant whose own state cannot be used serves on: with a message progress file the strict reader
refuses, admin.sock answers with the file and the cause, a group mention and a manual group run are drafted,
and no direct chat is drafted automatically; once the user moves the file aside, the waiting message is
drafted exactly once, with no restart. A predecessor that lets go of the history only after the start-up
wait leaves the successor to open the history by itself, the history requests serve again and the drafts
shown from then on come back at the next start; a history that fails while the assistant runs pauses direct
drafting, as the status says, until its folder is mended, and the waiting message is then drafted once. The
gap of either outage, one more for each draft made meanwhile, reads through the history health until the
user acknowledges it."""

import fcntl
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.feed import covered_scenario, message_event as event, text_message as message  # noqa: E402
from quornell_testing import (AssistantRun, install_fake_agent, DEFAULT_DEADLINE, LineClient,  # noqa: E402
                              log_events, model_config, model_requests, require_program, wait_for, wait_for_log_event,
                              wait_for_socket, write_model_script)

DEADLINE = DEFAULT_DEADLINE
STORE = "S1"
GROUP = "g1@chatroom"
AGENT_REPLY = {"verdict": "reply", "text": "周五下午三点可以"}
DIRECT_REPLY = {"verdict": "reply", "text": "好的，马上到"}
IME_CAPS = ["ime.arm", "ime.insert", "ime.pick", "ime.generate"]
SCREEN_CAPS = ["screen.observe", "screen.hint", "screen.hint.advice", "screen.hint.drafts", "screen.hint.progress",
               "screen.hint.result"]


def scenario(now):
    out = covered_scenario(now, STORE, 600)
    bob = {"conversationId": "d1", "conversationKind": "direct", "name": "Bob Smith", "aliasMatch": False,
           "matchKind": "id", "score": 1.0}
    out["control"]["resolve_conversation"] = {"reply": {"ok": True, "conversationMatches": {
        "storeId": STORE, "ready": True, "matches": [bob]}}}
    return out


def next_of(client, t, **match):
    """The next message of type `t` (and the fields of `match`); others are skipped."""
    while True:
        msg = client.recv()
        if msg is None:
            raise AssertionError(f"link closed while waiting for {t}")
        if msg.get("t") == t and all(msg.get(k) == v for k, v in match.items()):
            return msg


class StateUnavailable(unittest.TestCase):
    def setUp(self):
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="state-", deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.tool = require_program(self, "quornell-test-ledger")
        self.home = self.svc.home
        self.state = os.path.join(self.home.app_support, "state")
        os.makedirs(self.state, mode=0o700, exist_ok=True)
        self.model_dir = self.home.make_private_dir("model")
        write_model_script(self.model_dir, {"openai": {"content": json.dumps(DIRECT_REPLY, ensure_ascii=False)}})
        self.model, port = self.svc.start_fake_model(self.model_dir)
        bin_dir, _, self.agent_args = install_fake_agent(self.home)
        with open(os.path.join(bin_dir, "scenario.json"), "w") as f:
            json.dump({"run": [{"session": "s1"}, {"final": json.dumps(AGENT_REPLY, ensure_ascii=False)}]}, f)
        now = time.time()
        self.direct = message("d1", "d1", "direct", now - 60, "明天几点见？")
        self.mention = message("m1", GROUP, "group", now - 30, "@我 周五可以吗")
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": [self.direct, self.mention],
                                 "conversations": [{"conversationId": GROUP, "kind": "group", "displayName": "项目群"},
                                                   {"conversationId": "d1", "kind": "direct", "displayName": "Bob"}]},
                       "rules": []}, f)
        groups = [{"conversationId": GROUP, "displayName": "项目群", "enabled": True, "mentionMe": True,
                   "aggregateWaitSeconds": 0}]
        self.svc.write_config(model_config(port, groups=groups))

    # -- the rig ----------------------------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.state, name)

    def start(self):
        p = self.svc.start(scenario(time.time()), extra_args=self.agent_args)
        wait_for(lambda: self.admin({"t": "admin.status"})["status"]["agent"]["available"], DEADLINE,
                 "the agent checked", program=p)
        wait_for(lambda: any(r.get("afterSeq") == 0 for r in self.svc.polls()), DEADLINE, "a poll after the head",
                 program=p)
        return p

    def deliver(self, *events):
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            for ev in events:
                f.write(json.dumps(ev) + "\n")

    def admin(self, request):
        path = self.svc.link_path("admin.sock")
        wait_for_socket(path, DEADLINE, program=self.svc.assistant)
        with LineClient(path, timeout=DEADLINE) as c:
            ack = c.request({"t": "hello", "id": 1, "caps": ["admin.history", "admin.history.health"]})
            return c.request(dict(request, id=2, **({"instanceId": ack["instanceId"]} if "history" in request["t"]
                                                   else {})))

    def events(self, name, since=0):
        return [e for e in log_events(self.home)[since:] if e["event"] == name]

    def direct_replies(self):
        return [e for e in self.events("generation") if e["fields"].get("verdict") == "reply"]

    def group_drafts(self):
        return [e["fields"]["source"] for e in self.events("group_draft_ready")]

    def cursor(self):
        with open(self.path("cursor.json")) as f:
            return json.load(f)

    def records(self):
        out = subprocess.run([self.tool, self.path("generation-history"), "records"], capture_output=True, text=True,
                             timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)["records"]

    def stop(self, p):
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)

    # -- the cases --------------------------------------------------------------------------------------

    def test_a_refused_progress_file_pauses_only_direct_drafting_until_it_is_moved_aside(self):
        damaged = b'{"version":3,"root":"","storeId":"","records":{},"unknown":1}'
        progress = self.path("message-progress.json")
        with open(progress, "wb") as f:
            f.write(damaged)
        os.chmod(progress, 0o600)
        p = self.start()
        issue = {"part": "progress", "path": progress, "cause": "refused"}
        status = self.svc.admin_status(p)
        self.assertIs(status.get("stateUnavailable"), True)
        self.assertEqual(status.get("stateIssue"), issue)
        paused = wait_for_log_event(self.home, "state_unavailable", DEADLINE, program=p)
        self.assertEqual((paused["level"], paused["fields"].get("cause")), ("ERROR", "refused"))

        # The direct chat's message, then a mention in the group; the mention is drafted, and a manual run.
        self.deliver(event(1, self.direct), event(2, self.mention, mentioned=True))
        wait_for(lambda: self.group_drafts() == ["mention_me"], DEADLINE, "the mention's draft", program=p)
        run = self.admin({"t": "admin.group.run", "conversation": GROUP, "mode": "reply"})
        self.assertTrue(run["ok"], run)
        wait_for(lambda: self.group_drafts() == ["mention_me", "manual"], DEADLINE, "the manual draft", program=p)
        seen = len(self.svc.polls())
        wait_for(lambda: [r for r in self.svc.polls()[seen:] if r.get("afterSeq") == 2], DEADLINE,
                 "a poll after both events", program=p)
        self.assertEqual(model_requests(self.model_dir), [])  # the direct chat waits
        self.assertEqual(self.cursor()["nextSeq"], 0)  # before its message
        with open(progress, "rb") as f:
            self.assertEqual(f.read(), damaged)  # never overwritten
        self.assertEqual(len(self.events("state_unavailable")), 1)  # one line, not one per try
        self.assertEqual(self.events("draft_recovery"), [])  # no recovery gap marked poll after poll

        os.rename(progress, progress + ".damaged")
        wait_for(self.direct_replies, DEADLINE, "the waiting message's draft", program=p)
        wait_for(lambda: "stateUnavailable" not in self.svc.admin_status(p), DEADLINE, "the status cleared",
                 program=p)
        self.assertNotIn("stateIssue", self.svc.admin_status(p))
        self.assertEqual([e["level"] for e in self.events("state_ready")], ["INFO"])
        # The waiting message handled, the cursor moves past both events.
        seen = len(self.svc.polls())
        wait_for(lambda: [r for r in self.svc.polls()[seen:] if r.get("afterSeq") == 2], DEADLINE,
                 "a poll after both events", program=p)
        self.stop(p)
        self.assertEqual(len(model_requests(self.model_dir)), 1)
        self.assertEqual(self.group_drafts(), ["mention_me", "manual"])  # the replay handed no group event twice
        drafted = sorted((r["conversationId"], r["trigger"]) for r in self.records() if r["state"] == "reply")
        self.assertEqual(drafted, [("d1", "auto"), (GROUP, "auto"), (GROUP, "manual")])

    def test_a_progress_file_replaced_under_the_running_assistant_costs_its_message_no_try(self):
        p = self.start()
        progress = self.path("message-progress.json")
        wait_for(lambda: os.path.exists(progress), DEADLINE, "the progress bound", program=p)
        # The file replaced by a copy of itself: the same contents, another file.
        with open(progress, "rb") as f:
            contents = f.read()
        with open(progress + ".copy", "wb") as f:
            f.write(contents)
        os.chmod(progress + ".copy", 0o600)
        os.replace(progress + ".copy", progress)

        self.deliver(event(1, self.direct))
        paused = wait_for_log_event(self.home, "state_unavailable", DEADLINE, program=p)
        self.assertEqual(paused["fields"].get("cause"), "unwritable")  # the try's save found another file
        wait_for(self.direct_replies, DEADLINE, "the message's draft once the progress works", program=p)
        self.assertEqual(len(model_requests(self.model_dir)), 1)
        self.stop(p)
        with open(progress) as f:
            record = json.load(f)["records"]["d1"]
        self.assertEqual(len(record["messages"]), 1)  # handled
        self.assertEqual([r["attempts"] for r in record["retries"]], [1])  # the try that drafted it, no other
        self.assertEqual(len(model_requests(self.model_dir)), 1)

    def test_a_file_refused_in_place_of_the_progress_is_named_alike_in_the_log_and_the_status(self):
        p = self.start()
        progress = self.path("message-progress.json")
        wait_for(lambda: os.path.exists(progress), DEADLINE, "the progress bound", program=p)
        with open(progress + ".damaged", "wb") as f:
            f.write(b'{"version":3,"unknown":1}')
        os.chmod(progress + ".damaged", 0o600)
        os.replace(progress + ".damaged", progress)
        self.deliver(event(1, self.direct))  # its try's save finds another file, which the reader refuses
        causes = lambda: [e["fields"].get("cause") for e in self.events("state_unavailable")]  # noqa: E731
        wait_for(lambda: causes() == ["refused"], DEADLINE, "the log naming the refusal", program=p)
        self.assertEqual(self.svc.admin_status(p).get("stateIssue"), {"part": "progress", "path": progress,
                                                                      "cause": "refused"})
        self.assertEqual(model_requests(self.model_dir), [])

    def test_an_assistant_started_before_its_data_root_exists_drafts_once_the_root_is_there(self):
        data = self.svc.data
        os.rename(data, data + ".later")  # as a first install whose data root set-up makes later
        p = self.svc.start(sync=False)
        self.assertIn("progress_unavailable", [e["event"] for e in log_events(self.home)])
        self.assertNotIn("stateUnavailable", self.svc.admin_status(p))  # no fault of the file to show

        os.rename(data + ".later", data)
        self.svc.start_fake_sync(scenario(time.time()))
        wait_for(lambda: any(r.get("afterSeq") == 0 for r in self.svc.polls()), DEADLINE, "a poll after the head",
                 program=p)
        self.deliver(event(1, self.direct))
        wait_for(self.direct_replies, DEADLINE, "the direct chat's draft", program=p)
        self.assertNotIn("stateUnavailable", self.svc.admin_status(p))
        self.stop(p)
        self.assertEqual(len(model_requests(self.model_dir)), 1)
        with open(self.path("message-progress.json")) as f:
            self.assertEqual(len(json.load(f)["records"]["d1"]["messages"]), 1)

    def manual_draft(self, title):
        """A manual request for the chat in front, as the input method and the screen helper make it."""
        screen = self.svc.connect("screen.sock")
        screen.hello(SCREEN_CAPS, permission="granted")
        self.assertIsNotNone(screen.next_ack())
        ime = self.svc.connect("ime.sock")
        ime.hello(IME_CAPS)
        self.assertIsNotNone(ime.next_ack())
        ime.send({"t": "ime.context_changed", "reason": "activate", "ime_gen": 1, "empty": True,
                  "anchor": {"dx": 300, "dy": 40, "h": 18}})
        observe = next_of(screen, "screen.observe", purpose="switch")
        read = {"t": "screen.title", "title": title, "stable": True, "reads": 2, "window": {"kind": "main"}}
        screen.send(dict(read, epoch=observe["epoch"], purpose="switch"))
        wait_for_log_event(self.home, "no_draft", DEADLINE, program=self.svc.assistant)  # the chat in front known
        ime.send({"t": "ime.generate", "id": 1, "ime_gen": 1, "empty": True,
                  "caret": {"in_input_band": True, "sel_empty": True, "bundle_ok": True}})
        verify = next_of(screen, "screen.observe", purpose="verify")
        screen.send(dict(read, epoch=verify["epoch"], purpose="verify", re=verify["id"]))
        ack = next_of(ime, "ime.generate_ack")
        self.assertIs(ack.get("ok"), True, ack)

    def test_a_manual_draft_made_while_the_progress_never_opened_is_not_drafted_again(self):
        progress = self.path("message-progress.json")
        with open(progress, "wb") as f:
            f.write(b'{"version":3,"unknown":1}')
        os.chmod(progress, 0o600)
        p = self.start()
        self.deliver(event(1, self.direct))
        wait_for(lambda: [r for r in self.svc.polls() if r.get("afterSeq") == 1], DEADLINE, "a poll after the message",
                 program=p)
        self.manual_draft("Bob Smith")
        wait_for(self.direct_replies, DEADLINE, "the manual draft", program=p)
        self.assertEqual(len(model_requests(self.model_dir)), 1)

        os.rename(progress, progress + ".damaged")
        wait_for(lambda: self.events("state_ready"), DEADLINE, "the progress opened", program=p)
        wait_for(lambda: self.cursor()["nextSeq"] == 1, DEADLINE, "the cursor past the message", program=p)
        self.stop(p)
        self.assertEqual(len(model_requests(self.model_dir)), 1)  # drafted once, by hand
        with open(progress) as f:
            self.assertEqual(len(json.load(f)["records"]["d1"]["messages"]), 1)

    def test_a_history_let_go_after_the_start_up_wait_opens_by_itself(self):
        history = self.path("generation-history")
        let_go = self.hold_history()
        p = self.start()
        self.assertIn("history_unavailable", [e["event"] for e in log_events(self.home)])
        status = self.svc.admin_status(p)
        self.assertIs(status.get("stateUnavailable"), True)
        self.assertEqual(status.get("stateIssue"), {"part": "history", "path": history, "cause": "held"})
        listed = self.admin({"t": "admin.history.list"})
        self.assertEqual((listed["ok"], listed.get("error")), (False, "history_unavailable"), listed)
        # Drafting goes on without the history; the draft gets no record, and a gap of its own.
        self.deliver(event(1, self.direct))
        wait_for(self.direct_replies, DEADLINE, "the direct chat's draft", program=p)
        self.assertEqual(self.health(), ("unavailable", 2, 0, "store_unavailable"))

        let_go()
        opened = wait_for_log_event(self.home, "state_ready", DEADLINE, program=p)
        self.assertEqual(opened["fields"].get("part"), "history")
        self.assertNotIn("stateUnavailable", self.svc.admin_status(p))
        # The gaps stay across the late opening: the history reads incomplete until the user acknowledges.
        self.assertEqual(self.health(), ("degraded", 2, 0, "store_unavailable"))
        self.assertIs(self.listed()["incomplete"], True)
        self.deliver(event(2, self.mention, mentioned=True))
        wait_for(lambda: [r for r in self.records_while_running() if r["state"] == "reply"], DEADLINE,
                 "the mention's history record", program=p)
        self.acknowledge(2)
        self.assertIs(self.listed()["incomplete"], False)
        self.stop(p)
        self.assertEqual([(r["conversationId"], r["state"]) for r in self.records()], [(GROUP, "reply")])

    def test_a_history_let_go_after_the_start_up_wait_keeps_the_drafts_shown_once_it_opens(self):
        history = self.path("generation-history")
        let_go = self.hold_history()
        p = self.start()
        self.assertIn("history_unavailable", [e["event"] for e in log_events(self.home)])
        let_go()
        wait_for_log_event(self.home, "state_ready", DEADLINE, program=p)
        # The late opening gives this run what a start over an open history gives it: the ledger hooks and
        # the stored copy of every reply shown from now on.
        self.deliver(event(1, self.direct))
        wait_for(self.direct_replies, DEADLINE, "the direct chat's draft", program=p)
        self.stop(p)
        self.assertEqual(self.ledger_rows("d1"), [DIRECT_REPLY["text"]])
        self.assertEqual(self.candidates("d1"), [DIRECT_REPLY["text"]])

        # The next start shows it again, from the ledger and from the stored candidate, and asks no model.
        restored, started = len(self.events("drafts_restored")), len(self.events("started"))
        p = self.svc.start(sync=False, extra_args=self.agent_args)
        shown = wait_for_log_event(self.home, "drafts_restored", DEADLINE, after=restored, program=p)
        self.assertEqual(shown["fields"].get("count"), "1")
        wait_for_log_event(self.home, "started", DEADLINE, after=started, program=p)
        self.stop(p)
        self.assertEqual(len(model_requests(self.model_dir)), 1)

    def test_a_history_that_fails_while_running_pauses_direct_drafting_until_its_folder_is_mended(self):
        history = self.path("generation-history")
        p = self.start()
        self.assertTrue(self.admin({"t": "admin.history.list"})["ok"])
        os.chmod(history, 0o755)
        listed = self.admin({"t": "admin.history.list"})
        self.assertEqual((listed["ok"], listed.get("error")), (False, "history_unavailable"), listed)
        paused = wait_for_log_event(self.home, "state_unavailable", DEADLINE, program=p)
        self.assertEqual(paused["fields"].get("part"), "history")
        # Its drafts could not be kept: the status names the pause of direct drafting, not the history alone.
        status = self.svc.admin_status(p)
        self.assertIs(status.get("stateUnavailable"), True)
        self.assertEqual(status.get("stateIssue"), {"part": "drafts", "path": history, "cause": "unopenable"})
        self.assertEqual(self.health(), ("unavailable", 1, 0, "store_unavailable"))
        self.deliver(event(1, self.direct))
        wait_for(lambda: [e for e in self.events("preparation") if e["fields"].get("what") == "deferred"], DEADLINE,
                 "the direct chat's preparation deferred", program=p)
        self.assertEqual(self.direct_replies(), [])

        os.chmod(history, 0o700)  # put back: the same assistant takes the history again
        wait_for_log_event(self.home, "state_ready", DEADLINE, program=p)
        self.assertNotIn("stateIssue", self.svc.admin_status(p))
        # The waiting message is drafted once the history is back, without waiting for the sweep's long delay.
        wait_for(self.direct_replies, DEADLINE, "the direct chat's draft", program=p)
        wait_for(lambda: [r for r in self.records_while_running() if r["state"] == "reply"], DEADLINE,
                 "the direct chat's history record", program=p)
        self.acknowledge(self.health()[1])  # the outage's gaps, and one for each deferred restore
        self.stop(p)
        self.assertEqual(len(self.direct_replies()), 1)
        self.assertEqual(len(model_requests(self.model_dir)), 1)
        self.assertEqual([(r["conversationId"], r["state"]) for r in self.records()], [("d1", "reply")])

    def ledger_rows(self, conversation):
        out = subprocess.run([self.tool, self.path("generation-history"), "active"], capture_output=True, text=True,
                             timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return [line.split("\t")[2] for line in out.stdout.splitlines() if line.split("\t")[1] == conversation]

    def candidates(self, conversation):
        root = hashlib.sha256(os.path.realpath(self.svc.data).encode()).hexdigest()
        out = subprocess.run([self.tool, self.path("generation-history"), "candidates", root + "/wechat/" + STORE,
                              conversation], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return [line.split("\t")[2] for line in out.stdout.splitlines()]

    def hold_history(self):
        """Holds the history folder as a predecessor still stopping does; returns what lets it go."""
        history = self.path("generation-history")
        os.makedirs(history, mode=0o700, exist_ok=True)
        holder = [os.open(history, os.O_RDONLY | os.O_DIRECTORY)]
        fcntl.flock(holder[0], fcntl.LOCK_EX | fcntl.LOCK_NB)

        def let_go():
            if holder:
                os.close(holder.pop())
        self.addCleanup(let_go)
        return let_go

    def health(self):
        got = self.admin({"t": "admin.history.health.get"})
        self.assertTrue(got["ok"], got)
        h = got["health"]
        return h["state"], h["gapGeneration"], h["acknowledgedGeneration"], h["reason"]

    def listed(self):
        listed = self.admin({"t": "admin.history.list"})
        self.assertTrue(listed["ok"], listed)
        return listed["history"]

    def acknowledge(self, generation):
        checked = self.admin({"t": "admin.history.health.check"})
        self.assertEqual(checked.get("health", {}).get("state"), "healthy", checked)
        acked = self.admin({"t": "admin.history.health.acknowledge", "gapGeneration": generation})
        self.assertTrue(acked["ok"], acked)
        self.assertEqual(acked["health"]["acknowledgedGeneration"], generation)

    def records_while_running(self):
        listed = self.admin({"t": "admin.history.list"})
        return listed.get("history", {}).get("records", []) if listed.get("ok") else []


if __name__ == "__main__":
    unittest.main()
