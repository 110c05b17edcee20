"""quornell-assistant drafting unattended: a fake-sync message event in a cloud-tier direct chat is assembled
through fake-mcp, answered by fake-model, published, and recorded in the generation history; on a store with
the conversation-input protocol and on one without. After a restart the draft is back and is not drafted
again. In an agent-tier chat a "need_info" answer is handed to the fake agent, whose reply becomes the draft;
on a store with the conversation-input protocol the agent's reads go through its tool server to the
assistant, which projects them for the agent and replays them before it publishes."""

import datetime
import json
import os
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, active_account, install_fake_agent, DEFAULT_DEADLINE, log_events,  # noqa: E402
                              model_config, model_requests, read_records, read_requests, require_program, wait_for,
                              write_model_script)
from quornell_testing.harness import Program  # noqa: E402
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


def scenario(now, certified):
    """A ready store and its message-event feed; `certified` adds the conversation-input certificate of c1
    from an hour ago up to a minute ahead."""
    cov = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready", "verifiedThrough": rfc3339(now + 60),
           "messageCommit": 5, "indexedThrough": 5, "blockedConversationIds": [], "reason": ""}
    status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE,
                                                            "status": {"generationCoverage": cov}}}}}
    names = {"storeId": STORE, "ready": True, "matches": [{"conversationId": "c1", "conversationKind": "direct",
                                                          "name": "Alice", "aliasMatch": False, "matchKind": "id",
                                                          "score": 1.0}]}
    control = {"status": status, "resolve_conversation": {"reply": {"ok": True, "conversationMatches": names}}}
    if certified:
        cert = {"version": 1, "sourceId": "wechat", "accountId": "account-1", "storeId": STORE,
                "conversationId": "c1", "state": "ready", "reason": "", "lowerBound": rfc3339(now - 3600),
                "verifiedThrough": rfc3339(now + 60), "messageCommit": 5, "exhaustedBefore": False}
        control["conversation_input"] = {"reply": {"ok": True, "conversationInput": cert}}
    return {"control": control, "feed": {"storeId": STORE, "events": []}}


STORES = (("without conversation input", False), ("with conversation input", True))


class GenerationCase(unittest.TestCase):
    """The assistant over fake-sync, fake-mcp and fake-model answering every request with ANSWER."""
    ANSWER = REPLY
    TIER = "cloud"

    def launch(self):
        """A private HOME with fake-model answering ANSWER and a configuration drafting direct chats."""
        self.svc = AssistantRun(require_program(self, "quornell-assistant"), prefix="trigger-gen-", deadline=DEADLINE)
        self.addCleanup(self.svc.stop)
        self.tool = require_program(self, "quornell-test-ledger")
        self.home = self.svc.home
        self.model_dir = self.home.make_private_dir("model")
        write_model_script(self.model_dir, {"openai": {"content": json.dumps(self.ANSWER, ensure_ascii=False)}})
        self.model, port = self.svc.start_fake_model(self.model_dir)
        self.svc.write_config(model_config(port, tier=self.TIER))

    def tool_out(self, *args):
        folder = os.path.join(self.home.app_support, "state", "generation-history")
        out = subprocess.run([self.tool, folder, *args], capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def outbound(self):
        try:
            with open(os.path.join(self.home.app_support, "outbound.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def sync_requests(self):
        return read_requests(os.path.join(self.svc.data, "requests.jsonl"))

    def model_requests(self):
        return model_requests(self.model_dir)

    def mcp_log(self, event):
        return [r for r in read_records(os.path.join(self.svc.data, "fake_mcp.log.jsonl")) if r.get("event") == event]

    def events(self, name):
        return [e["fields"] for e in log_events(self.home) if e["event"] == name]


class TriggerGeneration(GenerationCase):
    def draft_one(self, certified, theirs, others=()):
        """Starts the assistant on a fixture holding `others` and `theirs`, delivers the event of `theirs`
        and waits for its generation's end; returns the running assistant."""
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": [*others, theirs],
                                 "conversations": [{"conversationId": "c1", "kind": "direct", "displayName": "Alice"}]},
                       "rules": []}, f)
        p = self.svc.start(scenario(time.time(), certified))
        # The engine starts at the head; the event appended after it is the one handled.
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in self.sync_requests()), DEADLINE, "a poll after the head", program=p)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(event(1, theirs)) + "\n")
        wait_for(lambda: self.events("generation"), DEADLINE, "the generation's end", program=p)
        return p

    def test_a_new_message_is_drafted_published_and_recorded(self):
        for name, certified in STORES:
            with self.subTest(name):
                self.launch()
                now = time.time()
                theirs = message("m2", now - 30, "你到了吗", False)
                p = self.draft_one(certified, theirs, [message("m1", now - 120, "几点到？", True)])
                self.assertEqual([(f["what"], f["verdict"]) for f in self.events("generation")], [("done", "reply")])
                self.assertEqual(len(self.model_requests()), 1)
                self.assertIn("你到了吗", json.dumps(self.model_requests()[0], ensure_ascii=False))
                if certified:
                    # Assembled in one authority snapshot and replayed in another before publication.
                    opened = self.mcp_log("snapshot_open")
                    self.assertGreaterEqual(len(opened), 2, opened)
                    self.assertEqual({o["consistency"] for o in opened}, {"authority"})
                    wait_for(lambda: len(self.mcp_log("snapshot_close")) >= len(opened), DEADLINE,
                             "every snapshot closed", program=p)
                progress = os.path.join(self.home.app_support, "state", "message-progress.json")
                wait_for(lambda: os.path.exists(progress), DEADLINE, "message-progress.json", program=p)
                p.stop(deadline=DEADLINE)
                self.assertEqual(p.returncode(), 0)

                # The history record: started automatically for the new message, named, staged, finished
                # with the reply as its one candidate, and the model request audited; no event was refused.
                page = json.loads(self.tool_out("records"))
                self.assertFalse(page["incomplete"], page)
                self.assertEqual(len(page["records"]), 1, page)
                rec = page["records"][0]
                self.assertEqual((rec["conversationId"], rec["trigger"], rec["triggerSource"], rec["state"]),
                                 ("c1", "auto", "new_message", "reply"))
                self.assertEqual(rec["scope"].split("/wechat/")[1], STORE)
                self.assertEqual(rec.get("name"), "Alice", rec)
                self.assertNotEqual(rec["generatingAt"], "0001-01-01T00:00:00Z")
                self.assertNotEqual(rec["finishedAt"], "0001-01-01T00:00:00Z")
                self.assertEqual([c["text"] for c in rec["candidates"]], ["好的，马上到"])
                self.assertEqual([(o["purpose"], o["result"]) for o in rec["outbound"]], [("generate", "accepted")])
                # The ledger's active row is that candidate.
                active = [line.split("\t") for line in self.tool_out("active").splitlines()]
                self.assertEqual([row[1:] for row in active], [["c1", "好的，马上到"]])
                # One generate line in the outbound log.
                self.assertEqual([(e["purpose"], e["conversationId"], e["result"]) for e in self.outbound()],
                                 [("generate", "c1", "accepted")])
                # The message is recorded as handled.
                self.assertEqual(os.stat(progress).st_mode & 0o7777, 0o600)
                with open(progress) as f:
                    saved = json.load(f)
                self.assertEqual((saved["version"], saved["storeId"]), (3, STORE))
                self.assertEqual(len(saved["records"]["c1"]["messages"]), 1)
                self.svc.stop()

    def test_after_a_restart_the_draft_is_back_and_not_drafted_again(self):
        self.launch()
        theirs = message("m2", time.time() - 30, "你到了吗", False)
        p = self.draft_one(False, theirs)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)
        before = len(log_events(self.home))

        again = Program([self.svc.binary, "--dataplane-root", self.svc.data, "--dataplane-mcp", p.argv[4],
                         "--owner-stdin"], env=self.home.env(), cwd=self.home.path, owner_stdin=True,
                        output_dir=self.home.path, name="quornell-assistant-2")
        self.svc.programs.append(again)
        self.svc.assistant = again

        def sweep_done():
            return [e["fields"] for e in log_events(self.home)[before:]
                    if e["event"] == "sweep" and e["fields"].get("what") == "done"]
        wait_for(sweep_done, SWEEP_DEADLINE, "the first sweep pass", program=again)
        lines = [e["event"] for e in log_events(self.home)[before:]]
        self.assertIn("started", lines)
        restored = [e["fields"] for e in log_events(self.home)[before:] if e["event"] == "drafts_restored"]
        self.assertEqual([f["count"] for f in restored], ["1"])
        self.assertLess(lines.index("drafts_restored"), lines.index("started"))
        # The sweep saw c1 waiting on the message already answered and left it alone.
        self.assertEqual([(f["convs"], f["launched"]) for f in sweep_done()][:1], [("1", "0")])
        self.assertEqual(len(self.model_requests()), 1)

        # The same message version delivered again is known to be handled.
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(event(2, theirs)) + "\n")
        wait_for(lambda: any(r.get("command") == "message_events" and (r.get("afterSeq") or 0) >= 2
                             for r in self.sync_requests()), DEADLINE, "the event handled", program=again)
        self.assertEqual(len(self.model_requests()), 1)
        self.assertEqual([e["purpose"] for e in self.outbound()], ["generate"])
        again.stop(deadline=DEADLINE)
        self.assertEqual(again.returncode(), 0)
        self.assertEqual([row.split("\t")[1:] for row in self.tool_out("active").splitlines()],
                         [["c1", "好的，马上到"]])



class ClockAheadRetry(GenerationCase):
    """A request killed mid-way while the assistant's clock ran three hours ahead: its retry is taken as due
    thirty minutes after the corrected clock reads it, not three and a half hours later."""

    def progress_retries(self):
        with open(os.path.join(self.home.app_support, "state", "message-progress.json")) as f:
            return json.load(f)["records"]["c1"]["retries"]

    @staticmethod
    def unix(stamp):
        """Seconds since the epoch of an RFC 3339 UTC time, to the second."""
        return datetime.datetime.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S").replace(
            tzinfo=datetime.timezone.utc).timestamp()

    def test_a_retry_set_by_a_clock_ahead_waits_one_spacing_once_the_clock_is_right(self):
        self.launch()
        shim = build_clock_shift(self.home.make_private_dir("shim"))
        if shim is None:
            self.skipTest("no C compiler for the clock shift")
        with open(self.svc.config) as f:
            config = json.load(f)
        config["account"] = active_account(6 * 3600)  # still signed in on the clock ahead
        self.svc.write_config(config)
        # The first request never gets its answer.
        write_model_script(self.model_dir, {"delayMs": 600000, "openai": {"content": json.dumps(REPLY)}})
        theirs = message("m2", time.time() - 30, "你到了吗", False)
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": [theirs],
                                 "conversations": [{"conversationId": "c1", "kind": "direct", "displayName": "Alice"}]},
                       "rules": []}, f)
        p = self.svc.start(scenario(time.time(), False), env=clock_shift_env(shim, 3 * 3600))
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in self.sync_requests()), DEADLINE, "a poll after the head", program=p)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(event(1, theirs)) + "\n")
        wait_for(self.model_requests, DEADLINE, "the model request", program=p)
        p.stop(deadline=DEADLINE, sig=signal.SIGKILL, close_stdin=False)
        [entry] = self.progress_retries()
        self.assertEqual(entry["attempts"], 1)
        self.assertGreater(self.unix(entry["nextAt"]), time.time() + 3 * 3600)  # 30 minutes on the clock ahead

        # The clock is right again: the retry, read, is due 30 minutes from now, and saved so.
        right = self.svc.start_again(p)
        read_at, seen = time.time(), len(log_events(self.home))
        # The progress is read and saved before the service says it started.
        wait_for(lambda: any(e["event"] == "started" for e in log_events(self.home)[seen:]), DEADLINE,
                 "the second start", program=right)
        due = self.unix(self.progress_retries()[0]["nextAt"])
        self.assertLessEqual(due, time.time() + 30 * 60, "the retry still waits on the clock that ran ahead")
        self.assertGreaterEqual(due, read_at + 30 * 60 - 1)
        right.stop(deadline=DEADLINE)
        self.assertEqual(right.returncode(), 0)

        # 31 minutes later the retry drafts the message.
        write_model_script(self.model_dir, {"openai": {"content": json.dumps(REPLY, ensure_ascii=False)}})
        before = len(log_events(self.home))
        later = self.svc.start_again(p, clock_shift_env(shim, 31 * 60), name="quornell-assistant-3")
        self.svc.wait_for_sweep_pass(later, before, SWEEP_DEADLINE)
        self.assertEqual(len(self.model_requests()), 2, "the retry still waits on the clock that ran ahead")
        later.stop(deadline=DEADLINE)
        self.assertEqual(later.returncode(), 0)


class AgentUpgrade(GenerationCase):
    """An agent-tier chat whose model answer lacks a fact: the fake agent is run and its reply is the draft."""
    ANSWER = {"verdict": "need_info", "text": "", "missing": "对方问的会议地点"}
    TIER = "agent"
    AGENT_REPLY = {"verdict": "reply", "text": "在三楼会议室"}

    def setUp(self):
        self.launch()
        self.bin_dir, self.node, self.agent_args = install_fake_agent(self.home)

    def agent_available(self):
        return self.svc.admin_status()["agent"]["available"]

    def run_agent(self, store, certified, theirs, reads=(), published=True):
        """The agent makes `reads` through its tool server and answers AGENT_REPLY; waits for the end of
        the generation of `theirs`, stops the assistant and checks that the agent's reply is the draft, or
        with `published` false that the generation failed and left no draft; returns the agent request
        log lines."""
        run = [{"session": "s1"}] + ([{"mcp": list(reads)}] if reads else [])
        with open(os.path.join(self.bin_dir, "scenario.json"), "w") as f:
            json.dump({"run": run + [{"final": json.dumps(self.AGENT_REPLY, ensure_ascii=False)}]}, f)
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": store, "rules": []}, f)
        p = self.svc.start(scenario(time.time(), certified), extra_args=self.agent_args)
        # The event is appended once the agent is checked, so the upgrade finds it available.
        wait_for(self.agent_available, DEADLINE, "the agent checked", program=p)
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in self.sync_requests()), DEADLINE, "a poll after the head", program=p)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(event(1, theirs)) + "\n")
        wait_for(lambda: any(e.get("purpose") == "agent" for e in self.outbound()), DEADLINE,
                 "an agent line in outbound.jsonl", program=p)
        wait_for(lambda: any(e["event"] == "generation" for e in log_events(self.home)), DEADLINE,
                 "the generation's end", program=p)
        done = [e["fields"] for e in log_events(self.home) if e["event"] == "generation"]
        self.assertEqual([(f["what"], f["verdict"]) for f in done], [("done", "reply" if published else "failed")])
        if certified:
            wait_for(lambda: len(self.mcp_log("snapshot_close")) >= len(self.mcp_log("snapshot_open")), DEADLINE,
                     "every snapshot closed", program=p)
        p.stop(deadline=DEADLINE)
        self.assertEqual(p.returncode(), 0)

        lines = self.outbound()
        self.assertEqual([(e["purpose"], e["conversationId"], e["result"]) for e in lines],
                         [("generate", "c1", "needs_user"), ("agent", "c1", "accepted")])
        agent = lines[1]
        self.assertEqual((agent["provider"], agent["model"], agent["inputTokens"], agent["outputTokens"]),
                         ("p1", "m1", 7, 3))
        active = self.tool_out("active").splitlines()
        if published:
            self.assertEqual(len(active), 1, active)
            self.assertEqual(active[0].split("\t")[1:], ["c1", self.AGENT_REPLY["text"]])
        else:
            self.assertEqual(active, [])
        return [e["fields"] for e in log_events(self.home)
                if e["event"] == "request" and e["fields"].get("purpose") == "agent"]

    def test_a_need_info_answer_is_drafted_by_the_agent(self):
        theirs = message("m2", time.time() - 30, "会议在哪里开？", False)
        requests = self.run_agent({"messages": [theirs], "conversations": []}, False, theirs)
        self.assertEqual([(r["result"], r["tool_calls"]) for r in requests], [("accepted", "0")])

    def test_on_a_certified_store_the_agents_reads_are_relayed_and_replayed(self):
        now = time.time()
        mine = message("m1", now - 120, "明天开会", True)
        theirs = message("m2", now - 30, "会议在哪里开？", False)
        theirs["title"] = "不该给代理看的标题"
        store = {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": [mine, theirs],
                 "conversations": [{"conversationId": "c1", "kind": "direct", "displayName": "Alice"}]}
        search = {"name": "search_messages", "args": {"query": "会议", "filters": {"conversationIds": ["c1"],
                                                                                  "sentAtFrom": rfc3339(now - 1800)}}}
        read = {"name": "get_message_context", "args": {"anchor": theirs["ref"], "before": 5, "after": 0}}
        requests = self.run_agent(store, True, theirs, [search, read])
        self.assertEqual([(r["result"], r["tool_calls"]) for r in requests], [("accepted", "2")])

        # The agent's tool server reported both reads, and the agent got the assistant's projections of them.
        evidence = self.mcp_log("evidence")
        self.assertEqual([(r["kind"], r["name"]) for r in evidence],
                         [("hello", None), ("call", "search_messages"), ("result", None),
                          ("call", "get_message_context"), ("result", None), ("seal", None)])
        found, context = evidence[2]["ack"]["payload"], evidence[4]["ack"]["payload"]
        self.assertTrue(found["ok"] and context["ok"], (found, context))
        self.assertEqual([(i["ref"]["messageIdentityId"], i["matchedFields"]) for i in found["data"]["items"]],
                         [("m2", ["message_text"])])
        self.assertEqual([i["ref"]["messageIdentityId"] for i in context["data"]["items"]], ["m1", "m2"])
        self.assertEqual([i["text"] for i in context["data"]["items"]], ["明天开会", "会议在哪里开？"])
        self.assertEqual(context["data"]["visibility"],
                         {"policyLimited": False, "budgetLimited": False, "sourcePageFiltered": False})
        self.assertNotIn("不该给代理看的标题", json.dumps([found, context], ensure_ascii=False))

        # Before publication the assistant made each read again, with the agent's arguments, inside a
        # fresh authority snapshot.
        agent_pid = evidence[0]["pid"]
        calls = self.mcp_log("call")
        self.assertEqual([(c["tool"], c["arguments"]) for c in calls if c["pid"] == agent_pid],
                         [(search["name"], search["args"]), (read["name"], read["args"])])
        # A sweep pass may list the recent chats in a snapshot of its own meanwhile (coverage changes kick
        # it, and a slow start lets its start-up delay pass): such a snapshot holds that listing and
        # nothing else. The draft's own are the others: the assembly's and the replay's.
        opened = [o["token"] for o in self.mcp_log("snapshot_open")]
        tools = {}
        for c in calls:
            token = c["arguments"].get("snapshotToken")
            if c["pid"] != agent_pid and token and c["tool"] != "close_snapshot":
                tools.setdefault(token, set()).add(c["tool"])
        drafts = [t for t in opened if tools.get(t) != {"list_conversations"}]
        self.assertEqual(len(drafts), 2, (opened, tools))
        for r in (search, read):
            replayed = [c for c in calls if c["pid"] != agent_pid and c["tool"] == r["name"]
                        and c["arguments"] == dict(r["args"], snapshotToken=drafts[1])]
            self.assertEqual(len(replayed), 1, calls)

    def test_a_read_of_the_agent_that_no_longer_holds_keeps_its_reply_from_publication(self):
        # The assistant's snapshots no longer show m0, which the agent's tool server, reading outside any
        # snapshot, still returns: the agent's read replays differently, while everything the assistant
        # read itself is unchanged.
        now = time.time()
        gone = message("m0", now - 600, "旧消息", False)
        gone["untilSnapshot"] = 0
        theirs = message("m2", now - 30, "会议在哪里开？", False)
        store = {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": [gone, theirs],
                 "conversations": [{"conversationId": "c1", "kind": "direct", "displayName": "Alice"}]}
        read = {"name": "get_message_context", "args": {"anchor": theirs["ref"], "before": 5, "after": 0}}
        requests = self.run_agent(store, True, theirs, [read], published=False)
        self.assertEqual([(r["result"], r["tool_calls"]) for r in requests], [("accepted", "1")])
        evidence = self.mcp_log("evidence")
        self.assertEqual([i["ref"]["messageIdentityId"] for i in evidence[2]["ack"]["payload"]["data"]["items"]],
                         ["m0", "m2"])
        rec = json.loads(self.tool_out("records"))["records"]
        self.assertEqual([(r["state"], r["failureReason"]) for r in rec], [("failed", "context_incomplete")])


if __name__ == "__main__":
    unittest.main()
