"""quornell-assistant drafting in group chats and for plans: a mention in a group with an enabled rule is
answered by the fake agent, published as a group draft, mirrored in group-drafts.json, recorded in the
generation history and logged as an "agent" line; the admin requests run and test groups and plans; with
the outbound switch off nothing reaches the agent or the model; after a restart the group draft is back
once; a mention whose aggregation wait a stop (orderly or kill -9) cut short is drafted once after the
restart; a mention whose draft was kept when a kill came, before the cursor file learnt that its task had
ended, is not drafted again when it is handed over after the restart; a mention whose task an orderly stop
cut short while the agent ran is drafted once after the restart, and its first run reads as interrupted;
seventy mentions answered by one task are not drafted again after a kill; a kill while the drafts file is
written (held there by strace) leaves the mention drafted once."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.feed import covered_scenario, message_event, text_message  # noqa: E402
from quornell_testing import (AssistantRun, install_fake_agent, DEFAULT_DEADLINE, LineClient,  # noqa: E402
                              log_events, model_config, model_requests, read_requests, require_program, wait_for,
                              wait_for_socket, write_model_script)

DEADLINE = DEFAULT_DEADLINE
STORE = "S1"
GROUP = "g1@chatroom"
AGENT_REPLY = {"verdict": "reply", "text": "周五下午三点可以"}
PLAN_TEXT = "老板您好，本周进展如下：接口已联调完毕。"


def group_message(ident, sent, text):
    return text_message(ident, GROUP, "group", sent, text)


def mention_event(seq, msg):
    return message_event(seq, msg, mentioned=True)


def scenario(now):
    return covered_scenario(now, STORE, 60)


class GroupChat(unittest.TestCase):
    def setUp(self):
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="group-chat-", deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.tool = require_program(self, "quornell-test-ledger")
        self.home = self.svc.home
        self.model_dir = self.home.make_private_dir("model")
        write_model_script(self.model_dir, {"openai": {"content": PLAN_TEXT}})
        self.model, self.port = self.svc.start_fake_model(self.model_dir)
        self.bin_dir, self.node, self.agent_args = install_fake_agent(self.home)
        with open(os.path.join(self.bin_dir, "scenario.json"), "w") as f:
            json.dump({"run": [{"session": "s1"}, {"final": json.dumps(AGENT_REPLY, ensure_ascii=False)}]}, f)
        now = time.time()
        self.messages = [group_message("m1", now - 90, "下周的评审放在哪天？"),
                         group_message("m2", now - 30, "@我 周五可以吗")]
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": self.messages,
                                 "conversations": [{"conversationId": GROUP, "kind": "group",
                                                    "displayName": "项目群"}]},
                       "rules": []}, f)

    def write_config(self, outbound_enabled=True, groups=(GROUP,), wait=0, **extra):
        groups = [{"conversationId": g, "displayName": "项目群", "enabled": True, "mentionMe": True,
                   "aggregateWaitSeconds": wait} for g in groups]
        plans = [{"id": "weekly", "kind": "group", "displayName": "老板", "enabled": True,
                  "schedules": [{"id": "s1", "name": "周报", "enabled": True, "customPrompt": "写本周周报"}]}]
        self.svc.write_config(model_config(self.port, tier=None, **extra, outboundEnabled=outbound_enabled,
                                           groups=groups, plans=plans))

    # ---- readers ----
    def state(self, name):
        return os.path.join(self.home.app_support, "state", name)

    def group_drafts(self):
        try:
            with open(self.state("group-drafts.json")) as f:
                return json.load(f)["drafts"]
        except (OSError, ValueError, KeyError):
            return []

    def outbound(self):
        try:
            with open(os.path.join(self.home.app_support, "outbound.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def model_requests(self):
        return model_requests(self.model_dir)

    def agent_runs(self):
        return [e for e in log_events(self.home)
                if e["event"] == "request" and e["fields"].get("purpose") == "agent"]

    def records(self):
        out = subprocess.run([self.tool, self.state("generation-history"), "records"], capture_output=True,
                             text=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)["records"]

    def events(self, name, since=0):
        return [e["fields"] for e in log_events(self.home)[since:] if e["event"] == name]

    def admin(self, request, caps=()):
        """The answer to `request` on a connection whose hello asked for `caps`; a request needing a
        capability carries the instance id the hello answered."""
        path = self.svc.link_path("admin.sock")
        wait_for_socket(path, DEADLINE, program=self.svc.assistant)
        with LineClient(path, timeout=DEADLINE) as c:
            ack = c.request({"t": "hello", "id": 1, "caps": list(caps)})
            self.assertEqual(ack["t"], "hello_ack")
            if caps:
                request = dict(request, instanceId=ack["instanceId"])
            return c.request(dict(request, id=2))

    def agent_available(self):
        return self.admin({"t": "admin.status"})["status"]["agent"]["available"]

    def start(self, launcher=()):
        p = self.svc.start(scenario(time.time()), extra_args=self.agent_args, launcher=launcher)
        wait_for(self.agent_available, DEADLINE, "the agent checked", program=p)
        sync = os.path.join(self.svc.data, "requests.jsonl")
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in read_requests(sync)), DEADLINE, "a poll after the head", program=p)
        return p

    # ---- cases ----
    def test_a_mention_is_drafted_tested_run_and_restored_after_a_restart(self):
        self.write_config()
        p = self.start()
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(mention_event(1, self.messages[1])) + "\n")
        wait_for(self.group_drafts, DEADLINE, "a draft in group-drafts.json", program=p)
        drafts = self.group_drafts()
        self.assertEqual([(d["conversationId"], d["text"], d["sourceKind"]) for d in drafts],
                         [(GROUP, AGENT_REPLY["text"], "mention_me")])
        self.assertEqual(os.stat(self.state("group-drafts.json")).st_mode & 0o777, 0o600)
        wait_for(lambda: self.outbound(), DEADLINE, "the agent line", program=p)
        self.assertEqual([(e["purpose"], e["conversationId"], e["result"]) for e in self.outbound()],
                         [("agent", GROUP, "accepted")])
        self.assertEqual(self.model_requests(), [])  # a group reply goes to the agent, never to the model

        # A test of the rule as edited answers the agent's verdict and leaves no trace but its outbound line.
        watermarks = self.state("group-watermarks.json")
        before = os.path.exists(watermarks) and open(watermarks).read()
        rule = {"conversationId": GROUP, "displayName": "项目群", "enabled": True, "mentionMe": True}
        tested = self.admin({"t": "admin.group.test", "groupRule": rule, "mode": "reply"})
        self.assertTrue(tested["ok"], tested)
        self.assertEqual((tested["groupTest"]["verdict"], tested["groupTest"]["text"]),
                         ("reply", AGENT_REPLY["text"]))
        self.assertEqual(tested["groupTest"]["messageCount"], 2)
        self.assertEqual(len(self.group_drafts()), 1)
        self.assertEqual([f["source"] for f in self.events("group_draft_ready")], ["mention_me"])
        self.assertEqual(os.path.exists(watermarks) and open(watermarks).read(), before)
        self.assertEqual([e["purpose"] for e in self.outbound()], ["agent", "agent"])
        bad = self.admin({"t": "admin.group.test", "groupRule": dict(rule, nope=1), "mode": "reply"})
        self.assertEqual((bad["ok"], bad.get("error")), (False, "invalid_request"), bad)

        # A manual run is queued and recorded as "manual".
        run = self.admin({"t": "admin.group.run", "conversation": GROUP, "mode": "reply"})
        self.assertTrue(run["ok"], run)
        wait_for(lambda: len(self.events("group_draft_ready")) == 2, DEADLINE, "the manual draft", program=p)
        self.assertEqual(self.events("group_draft_ready")[1]["source"], "manual")
        self.assertEqual([e["purpose"] for e in self.outbound()], ["agent", "agent", "agent"])
        saved = self.group_drafts()
        self.assertTrue(saved, saved)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)
        # The history (read once the assistant has let it go): the mention and the manual run, no test.
        records = sorted(self.records(), key=lambda r: r["trigger"])
        self.assertEqual([(r["conversationId"], r["trigger"], r["triggerSource"], r["state"]) for r in records],
                         [(GROUP, "auto", "mention_me", "reply"), (GROUP, "manual", "manual", "reply")])
        self.assertEqual([c["text"] for c in records[0]["candidates"]], [AGENT_REPLY["text"]])

        # After a restart the persisted drafts are back in the draft store, each once.
        since = len(log_events(self.home))
        again = self.start()
        # The ledger of the history brings the draft back first; the drafts file's copy, of equal text, is
        # then not put a second time.
        from_ledger = [int(f["count"]) for f in self.events("drafts_restored", since)]
        from_file = [int(f["n"]) for f in self.events("group_drafts_restored", since)]
        self.assertEqual(sum(from_ledger) + sum(from_file), len(saved), (from_ledger, from_file))
        self.assertEqual(sorted((d["conversationId"], d["text"]) for d in self.group_drafts()),
                         sorted((d["conversationId"], d["text"]) for d in saved))
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)

    def test_a_plan_run_answers_at_once_and_publishes_a_plan_draft(self):
        self.write_config()
        p = self.start()
        run = self.admin({"t": "admin.plan.run", "conversation": "weekly"})
        self.assertTrue(run["ok"], run)
        wait_for(lambda: [d for d in self.group_drafts() if d["conversationId"] == "plan:weekly"], DEADLINE,
                 "the plan draft in group-drafts.json", program=p)
        [draft] = self.group_drafts()
        self.assertEqual((draft["text"], draft["sourceKind"]), (PLAN_TEXT, "manual"))
        self.assertEqual([(e["purpose"], e["conversationId"], e["result"]) for e in self.outbound()],
                         [("generate", "plan:weekly", "accepted")])
        self.assertIn("写本周周报", json.dumps(self.model_requests()[0], ensure_ascii=False))
        self.assertEqual(self.agent_runs(), [])
        missing = self.admin({"t": "admin.plan.run", "conversation": "nope"})
        self.assertEqual((missing["ok"], missing.get("error")), (False, "plan_not_found"), missing)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)

    def test_with_the_switch_off_nothing_goes_out(self):
        self.write_config(outbound_enabled=False)
        p = self.start()
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(mention_event(1, self.messages[1])) + "\n")
        rule = {"conversationId": GROUP, "enabled": True, "mentionMe": True}
        target = {"id": "weekly", "kind": "group", "displayName": "老板", "enabled": True,
                  "schedules": [{"id": "s1", "customPrompt": "写本周周报"}]}
        for request in ({"t": "admin.group.run", "conversation": GROUP, "mode": "reply"},
                        {"t": "admin.group.test", "groupRule": rule, "mode": "reply"},
                        {"t": "admin.plan.run", "conversation": "weekly"},
                        {"t": "admin.plan.test", "planTarget": target, "saveDraft": True}):
            with self.subTest(request["t"]):
                answer = self.admin(request)
                self.assertEqual((answer["ok"], answer.get("error")), (False, "outbound_disabled"), answer)
        sync = os.path.join(self.svc.data, "requests.jsonl")
        wait_for(lambda: any(r.get("command") == "message_events" and (r.get("afterSeq") or 0) >= 1
                             for r in read_requests(sync)), DEADLINE, "the mention handled", program=p)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)
        self.assertEqual(self.model_requests(), [])
        self.assertEqual(self.agent_runs(), [])
        self.assertEqual(self.outbound(), [])
        self.assertEqual(self.group_drafts(), [])

    def test_events_handed_over_again_after_a_restart_draft_no_group_message_twice(self):
        # A direct chat's draft is still in the model at an orderly stop, so the saved cursor stays before
        # its event and the next start is handed that event and the group mention after it once more.
        direct = dict(self.messages[0], conversationId="d1", conversationKind="direct",
                      ref={"messageIdentityId": "d1", "messageVersionId": "d1-v1", "contentHash": "sha256:d1"})
        other = dict(group_message("n1", time.time() - 20, "@我 也看一下"), conversationId="g2@chatroom")
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5,
                                 "messages": self.messages + [direct, other],
                                 "conversations": [{"conversationId": GROUP, "kind": "group", "displayName": "项目群"},
                                                   {"conversationId": "g2@chatroom", "kind": "group",
                                                    "displayName": "二群"},
                                                   {"conversationId": "d1", "kind": "direct", "displayName": "Bob"}]},
                       "rules": []}, f)
        self.write_config(groups=(GROUP, "g2@chatroom"), defaults={"directTier": "cloud"})
        self.answer_direct(600000)
        feed = os.path.join(self.svc.data, "feed.jsonl")
        direct_event = dict(mention_event(1, direct), conversationId="d1", conversationKind="direct",
                            mentionedSelf=False)
        p = self.start()
        with open(feed, "a") as f:
            for ev in (direct_event, mention_event(2, self.messages[1])):
                f.write(json.dumps(ev) + "\n")
        wait_for(lambda: self.events("group_draft_ready"), DEADLINE, "the mention's draft", program=p)
        wait_for(self.model_requests, DEADLINE, "the direct draft in the model", program=p)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)
        with open(self.state("cursor.json")) as f:
            self.assertEqual(json.load(f)["nextSeq"], 0)

        self.answer_direct(0)
        since = len(log_events(self.home))
        again = self.start()
        wait_for(lambda: [f for f in self.events("generation", since) if f.get("verdict") == "reply"], DEADLINE,
                 "the direct draft after the restart", program=again)
        # A mention in another group, after the repeats: its draft is queued behind any repeat's.
        with open(feed, "a") as f:
            f.write(json.dumps(dict(mention_event(3, other), conversationId="g2@chatroom")) + "\n")
        wait_for(lambda: any(e.get("conv") == "g2@chatroom" for e in self.events("group_draft_ready")), DEADLINE,
                 "the other group's draft", program=again)
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)
        self.assertEqual([(e["conv"], e["source"]) for e in self.events("group_draft_ready")],
                         [(GROUP, "mention_me"), ("g2@chatroom", "mention_me")])
        self.assertEqual(self.events("group_run_failed"), [])
        self.assertEqual([(e["purpose"], e["conversationId"]) for e in self.outbound() if e["purpose"] == "agent"],
                         [("agent", GROUP), ("agent", "g2@chatroom")])
        drafted = [(r["conversationId"], r["state"]) for r in self.records() if r["state"] == "reply"]
        self.assertEqual(sorted(drafted), [("d1", "reply"), (GROUP, "reply"), ("g2@chatroom", "reply")])

    def stop_during_the_aggregation_wait_then_restart(self, sig):
        self.write_config(wait=120)  # the longest wait: the stop comes first
        p = self.start()
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(mention_event(1, self.messages[1])) + "\n")
        sync = os.path.join(self.svc.data, "requests.jsonl")
        wait_for(lambda: any(r.get("command") == "message_events" and (r.get("afterSeq") or 0) >= 1
                             for r in read_requests(sync)), DEADLINE, "the mention handed over", program=p)
        with open(self.state("cursor.json")) as f:  # the poll after the mention comes after its save
            self.assertEqual(json.load(f), {"storeId": STORE, "nextSeq": 0, "handedSeq": 1, "groupHeld": [1]})
        p.stop(deadline=DEADLINE, sig=sig, close_stdin=sig != signal.SIGKILL)
        self.svc.programs.remove(p)
        self.assertEqual(self.events("group_draft_ready"), [])

        # The replayed mention waits no longer: its task may come while the agent is still being checked at
        # start-up, and then waits for the agent rather than failing.
        self.write_config(wait=0)
        again = self.start()
        wait_for(lambda: self.events("group_draft_ready"), DEADLINE, "the mention's draft", program=again)
        wait_for(lambda: json.load(open(self.state("cursor.json")))["nextSeq"] == 1, DEADLINE,
                 "the cursor past the mention", program=again)
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)
        self.assertEqual([(e["conv"], e["source"]) for e in self.events("group_draft_ready")],
                         [(GROUP, "mention_me")])
        self.assertEqual([e["purpose"] for e in self.outbound()], ["agent"])
        self.assertEqual(self.events("group_run_failed"), [])

    def test_a_mention_waiting_at_an_orderly_stop_is_drafted_once_after_the_restart(self):
        self.stop_during_the_aggregation_wait_then_restart(signal.SIGTERM)

    def test_a_mention_waiting_at_a_kill_is_drafted_once_after_the_restart(self):
        self.stop_during_the_aggregation_wait_then_restart(signal.SIGKILL)

    def cursor(self):
        with open(self.state("cursor.json")) as f:
            return json.load(f)

    def test_a_mention_whose_draft_was_kept_when_a_kill_came_is_not_drafted_again(self):
        self.write_config()
        p = self.start()
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(mention_event(1, self.messages[1])) + "\n")
        wait_for(self.group_drafts, DEADLINE, "a draft in group-drafts.json", program=p)
        self.replay_after_a_kill(p, [1])
        self.restart_until_past(1)
        self.assert_drafted_once()
        self.assertEqual([(d["conversationId"], d["text"]) for d in self.group_drafts()],
                         [(GROUP, AGENT_REPLY["text"])])

    def test_a_mention_whose_task_an_orderly_stop_cut_short_is_drafted_once_after_the_restart(self):
        started = os.path.join(self.home.path, "agent-started")
        scenario_path = os.path.join(self.bin_dir, "scenario.json")
        with open(scenario_path, "w") as f:  # the agent holds the task until the stop ends it
            json.dump({"run": [{"touch": started}, {"sleep": 600}]}, f)
        self.write_config()
        p = self.start()
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(mention_event(1, self.messages[1])) + "\n")
        wait_for(lambda: os.path.exists(started), DEADLINE, "the group task in the agent", program=p)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)
        self.svc.programs.remove(p)
        self.assertEqual(self.cursor(), {"storeId": STORE, "nextSeq": 0, "handedSeq": 1, "groupHeld": [1]})
        self.assertEqual(self.events("group_draft_ready"), [])

        with open(scenario_path, "w") as f:
            json.dump({"run": [{"session": "s1"}, {"final": json.dumps(AGENT_REPLY, ensure_ascii=False)}]}, f)
        again = self.start()
        wait_for(lambda: self.events("group_draft_ready"), DEADLINE, "the mention's draft", program=again)
        wait_for(lambda: self.cursor()["nextSeq"] == 1, DEADLINE, "the cursor past the mention", program=again)
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)
        self.assertEqual([(e["conv"], e["source"]) for e in self.events("group_draft_ready")],
                         [(GROUP, "mention_me")])
        self.assertEqual([(d["conversationId"], d["text"]) for d in self.group_drafts()],
                         [(GROUP, AGENT_REPLY["text"])])
        # The run the stop cut short reads as an interruption, not a failure.
        records = sorted(self.records(), key=lambda r: r["startedAt"])
        self.assertEqual([(r["triggerSource"], r["state"]) for r in records],
                         [("mention_me", "interrupted"), ("mention_me", "reply")])
        self.assertEqual(self.events("group_run_failed"), [])

    def replay_after_a_kill(self, p, seqs):
        """Kills the assistant (and a launcher it runs under) and leaves the cursor file as a kill before the
        next poll's save leaves it: every event of `seqs` still listed to be handed over again."""
        os.killpg(p.pid, signal.SIGKILL)
        p.stop(deadline=DEADLINE)
        self.svc.programs.remove(p)
        held = {"storeId": STORE, "nextSeq": 0, "handedSeq": max(seqs), "groupHeld": list(seqs)}
        path = self.state("cursor.json")
        with open(path + ".tmp", "w") as f:
            json.dump(held, f)
        os.chmod(path + ".tmp", 0o600)
        os.replace(path + ".tmp", path)

    def restart_until_past(self, seq):
        """Starts the assistant again and stops it once the cursor file is past the event `seq`."""
        again = self.start()
        wait_for(lambda: self.cursor()["nextSeq"] == seq, DEADLINE, f"the cursor past event {seq}", program=again)
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)

    def assert_drafted_once(self):
        self.assertEqual([(e["conv"], e["source"]) for e in self.events("group_draft_ready")],
                         [(GROUP, "mention_me")])
        self.assertEqual([e["purpose"] for e in self.outbound()], ["agent"])

    def test_seventy_mentions_answered_by_one_task_are_not_drafted_again_after_a_kill(self):
        mentions = [group_message(f"k{n}", time.time() - 20, f"@我 第{n}条") for n in range(1, 71)]
        self.write_config(wait=2)  # every mention lands in the one aggregation wait
        p = self.start()
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            for seq, msg in enumerate(mentions, start=1):
                f.write(json.dumps(mention_event(seq, msg)) + "\n")
        wait_for(self.group_drafts, DEADLINE, "a draft in group-drafts.json", program=p)
        self.replay_after_a_kill(p, range(1, 71))
        self.restart_until_past(70)
        self.assert_drafted_once()

    def test_a_kill_while_the_drafts_file_is_written_leaves_the_mention_drafted_once(self):
        if shutil.which("strace") is None:
            self.skipTest("no strace")
        probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            self.skipTest(f"strace cannot trace here: {probe.stderr.strip()}")
        # The first write of the drafts file's temporary after the answer is held back until the kill.
        tmp = self.state("group-drafts.json.tmp")
        trace = os.path.join(self.home.path, "strace.log")
        launcher = ["strace", "-f", "-qq", "-o", trace, "-P", tmp, "-e", "trace=write",
                    "-e", "inject=write:delay_enter=600000000:when=1", "--"]
        self.write_config()
        p = self.start(launcher=launcher)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(mention_event(1, self.messages[1])) + "\n")
        wait_for(lambda: os.path.exists(tmp), DEADLINE, "the drafts file's temporary", program=p)
        # What the history shows while the file is being written: the draft is not visible yet.
        listed = self.admin({"t": "admin.history.list"}, caps=["admin.history"])
        self.assertTrue(listed["ok"], listed)
        at_the_kill = [(r["state"], len(r.get("candidates") or [])) for r in listed["history"]["records"]]
        self.replay_after_a_kill(p, [1])
        self.restart_until_past(1)
        self.assertEqual([(d["conversationId"], d["text"]) for d in self.group_drafts()],
                         [(GROUP, AGENT_REPLY["text"])])
        records = sorted(self.records(), key=lambda r: r["startedAt"])
        self.assertEqual((at_the_kill, [(r["state"], [c["text"] for c in r["candidates"] or []]) for r in records]),
                         ([("generating", 0)], [("interrupted", []), ("reply", [AGENT_REPLY["text"]])]))

    def answer_direct(self, delay_ms):
        """fake-model answers a direct chat's draft with a reply after `delay_ms` (read anew per request)."""
        step = {"openai": {"content": json.dumps({"verdict": "reply", "text": "好的"}, ensure_ascii=False)}}
        if delay_ms:
            step["delayMs"] = delay_ms
        path = os.path.join(self.model_dir, "script.json")
        with open(path + ".tmp", "w") as f:
            json.dump({"routes": {"/chat/completions": step}}, f)
        os.replace(path + ".tmp", path)


if __name__ == "__main__":
    unittest.main()
