"""A storm of message events through the assembled host (see test_host_scenario.py): 200 chats, each with one
unanswered message older than the assistant's backfill window (as after a late sync), whose events arrive
while the assistant and the host are killed with SIGKILL at random moments and started again. Then an
orderly stop, the message progress's retry entries made due (the file's own "nextAt", written while
nothing runs), and a last start whose sweep takes the due retries.

At the end every message is drafted (its key is handled in the message progress) or still held by a retry
entry that will draft it; none is drafted twice (a model request for a message that follows an earlier one
only after a kill, which may have thrown the first reply away); and the files the processes wrote in place
read whole. The seed is printed on failure (QS_STORM_SEED replays one)."""

import datetime
import hashlib
import json
import os
import random
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.assistant import model_requests, start_fake_model, write_model_script  # noqa: E402
from quornell_testing.harness import wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, STORE, gone, scenario_for, write_json  # noqa: E402
from quornell_testing.recorder import read_requests  # noqa: E402

CHATS = 200
AGE = 2 * 3600  # older than the one-hour window the assistant's own looks for unanswered chats reach over
REPLY = "好的，我马上看一下"


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def chat(n):
    return "c%03d" % n


def tag(n):
    return "#%03d#" % n


def message(n, ident, sent, text, self_sent, sort_seq):
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": chat(n), "conversationKind": "direct", "sentAt": rfc3339(sent), "sortSeq": sort_seq,
            "messageKind": "text", "text": text, "fromSelf": self_sent,
            "sender": {"senderName": "me" if self_sent else "友人%d" % n}}


def message_key(identity, version):
    return hashlib.sha256((identity + "\0" + version).encode()).hexdigest()


class RestartStorm(unittest.TestCase):
    def setUp(self):
        self.seed = int(os.environ.get("QS_STORM_SEED") or random.SystemRandom().randrange(1 << 30))
        self.rng = random.Random(self.seed)
        # A fresh login's token lives long: no refresh commits the configuration while drafts are made.
        self.run = scenario_for(self, refreshes=0)
        self.now = time.time()
        self.kills = []  # (wall time, what)
        self.incoming = {}
        messages = []
        for n in range(CHATS):
            sent = self.now - AGE - n
            messages.append(message(n, "own-%d" % n, sent - 600, "晚上见", True, 1))
            self.incoming[n] = message(n, "in-%d" % n, sent, "这份文件你看了吗？%s" % tag(n), False, 2)
            messages.append(self.incoming[n])
        with open(os.path.join(self.run.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": messages,
                                 "conversations": [{"conversationId": chat(n), "kind": "direct",
                                                    "displayName": "友人%d" % n} for n in range(CHATS)]},
                       "rules": []}, f, ensure_ascii=False)
        write_json(self.run.sync_scenario, self.sync_scenario())
        model_dir = self.run.home.make_private_dir("model")
        self.model_dir = model_dir
        # A slow answer, so that kills also land between a model request and its reply.
        write_model_script(model_dir, {"delayMs": 1500, "openai": {
            "content": json.dumps({"verdict": "reply", "text": REPLY}, ensure_ascii=False)}})
        self.model, self.port = start_fake_model(self.run.home, model_dir, DEADLINE)
        self.addCleanup(self.model.stop, deadline=10.0)

    def sync_scenario(self):
        """fake-sync: a ready store whose coverage admits drafting for the next day; no events yet."""
        cov = {"version": 1, "instanceId": "storm", "revision": 1, "state": "ready",
               "verifiedThrough": rfc3339(self.now + 86400), "messageCommit": 5, "indexedThrough": 5,
               "blockedConversationIds": [], "reason": ""}
        readiness = {"storeId": STORE, "messageHead": 5, "ageMillis": 0, "read": "ready", "directory": "ready",
                     "fts": "ready", "hybrid": "ready", "reasonCodes": []}
        synced = {"stage": "succeeded", "selected": {"candidateId": "c_wxid_storm", "uid": "wxid_storm"},
                  "selectedScope": "14d", "importedMessages": 2 * CHATS, "generationCoverage": cov}
        status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE, "status": synced,
                                                                "readiness": readiness}}}}
        return {"control": {"status": status}, "feed": {"storeId": STORE, "events": []}}

    # ---- what the run left

    def path(self, *parts):
        return os.path.join(self.run.home.app_support, *parts)

    def progress(self):
        with open(self.path("state", "message-progress.json")) as f:
            return json.load(f)

    def model_requests(self):
        """Per chat number, the arrival times (ms) of the model requests that carry its message."""
        out = {}
        for r in model_requests(self.model_dir):
            body = r.get("body") or ""
            for n in range(CHATS):
                if tag(n) in body:
                    out.setdefault(n, []).append(r["atMs"])
        return out

    def handled(self):
        records = self.progress().get("records", {})
        return {n for n in range(CHATS)
                if message_key("in-%d" % n, "in-%d-v1" % n) in records.get(chat(n), {}).get("messages", [])}

    # ---- the storm's moves

    def configure(self):
        with self.run.admin() as c:
            got = c.request({"t": "admin.config.set", "id": 2, "config": {
                "providers": [{"id": "storm", "kind": "openai-compatible", "baseURL": "http://127.0.0.1:" + self.port,
                               "model": "storm-model", "apiKey": "storm-key"}],
                "defaults": {"directTier": "cloud"},
                "generation": {"providerId": "storm", "quietMillis": 0, "backfillHours": 1},
                "context": {"relatedHistory": False, "crossStyle": False, "asyncPrewarm": False}}})
        self.assertTrue(got and got.get("ok"), got)

    def polled(self, after=0):
        """Whether the assistant polled with a cursor more than `after` times."""
        return len(self.polls()) > after

    def polls(self):
        """fake-sync's message_events polls that carried a cursor."""
        path = os.path.join(self.run.data, "requests.jsonl")
        if not os.path.exists(path):
            return []
        return [r for r in read_requests(path) if r.get("command") == "message_events" and r.get("afterSeq") is not None]

    def event(self, seq, n):
        m = self.incoming[n]
        self.run.add_event({"eventSeq": seq, "kind": "new", "conversationId": chat(n), "conversationKind": "direct",
                            "messageKind": "text", "sentAt": m["sentAt"], "sortSeq": 2, "fromSelf": False,
                            "messageIdentityId": m["ref"]["messageIdentityId"],
                            "messageVersionId": m["ref"]["messageVersionId"],
                            "contentHash": m["ref"]["contentHash"]})

    def kill_assistant(self):
        state = self.run.wait_state(lambda s: s["assistant"] > 0, "a running assistant")
        self.kills.append((time.time(), "assistant"))
        try:
            os.kill(state["assistant"], signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.run.wait_state(lambda s: s["assistant"] not in (0, state["assistant"]), "the assistant back")

    def kill_host(self):
        """The host's assistant stops in order when the host's end closes its input, and may send a model
        request on its way out that its stop then cuts short: the kill counts as done once it is gone."""
        assistant = self.run.wait_state(lambda s: s["assistant"] > 0, "a running assistant")["assistant"]
        self.run.host.send_signal(signal.SIGKILL)
        self.run.host.wait(deadline=DEADLINE)
        wait_for(lambda: gone(assistant), DEADLINE, "the killed host's assistant gone")
        self.kills.append((time.time(), "host"))
        self.start_host()

    def start_host(self):
        seen = len(self.polls())
        self.run.start()
        wait_for(lambda: self.polled(seen), DEADLINE, "the assistant's polls", program=self.run.host)

    def storm(self):
        """200 events in bursts; after some bursts a SIGKILL of the assistant (two in all: with the due retry
        after them a message keeps its third automatic try even when both cut its draft; the host never
        gives the assistant up) or of the host, which is started again at once (its assistant stops in
        order when the host's end closes its input)."""
        seq = 0
        assistant_kills = 0
        order = list(range(CHATS))
        self.rng.shuffle(order)
        while seq < CHATS:
            for n in order[seq:seq + self.rng.randint(5, 25)]:
                seq += 1
                self.event(seq, n)
            time.sleep(self.rng.uniform(0.0, 0.8))  # the storm's own pace, not a wait for the programs
            move = self.rng.random()
            if move < 0.2 and assistant_kills < 2:
                assistant_kills += 1
                self.kill_assistant()
            elif move < 0.45:
                self.kill_host()

    def settle(self):
        """Waits until no model request has come for a while, then stops the host in order."""
        last = [None, time.monotonic()]

        def quiet():
            count = sum(len(v) for v in self.model_requests().values())
            if count != last[0]:
                last[0], last[1] = count, time.monotonic()
            return time.monotonic() - last[1] > 8
        wait_for(quiet, 4 * DEADLINE, "the drafts to settle", program=self.run.host)
        self.kills.append((time.time(), "stop"))  # a draft still on its way is cut short and tried again
        self.assertEqual(self.run.stop(), 0)

    def make_retries_due(self):
        """Moves every retry entry's next try into the past, as 30 minutes of waiting would."""
        path = self.path("state", "message-progress.json")
        snap = self.progress()
        past = rfc3339(time.time() - 60)
        for record in snap.get("records", {}).values():
            for entry in record.get("retries", []):
                entry["nextAt"] = past
        tmp = path + ".storm"
        with open(tmp, "w") as f:
            json.dump(snap, f, separators=(",", ":"))
        os.chmod(tmp, 0o600)
        os.replace(tmp, path)
        return snap

    def test_storm_of_kills_and_restarts_loses_no_message_and_drafts_none_twice(self):
        try:
            self.exercise()
        except BaseException:
            print("restart storm seed: %d (QS_STORM_SEED=%d replays it); kills: %r"
                  % (self.seed, self.seed, self.kills), file=sys.stderr)
            raise

    def exercise(self):
        run = self.run
        run.start()
        run.log_in()
        self.configure()
        wait_for(lambda: self.polled(), DEADLINE, "the assistant's polls", program=run.host)
        self.storm()
        self.settle()

        # The retries of interrupted drafts come due; the last start's first sweep takes them.
        snap = self.make_retries_due()
        waiting = [n for n in range(CHATS) if n not in self.handled()]
        self.start_host()
        try:
            # The start-up delay of the first sweep, then the drafts.
            wait_for(lambda: set(waiting) <= self.handled(), 30 + DEADLINE, "the due retries' drafts",
                     program=run.host)
        except TimeoutError:
            pass  # the checks below say which
        self.assertEqual(run.stop(), 0)

        requests = self.model_requests()
        print("restart storm seed %d: kills %s; %d waiting at the last start; %d model requests for %d chats"
              % (self.seed, [what for _, what in self.kills], len(waiting), sum(map(len, requests.values())),
                 len(requests)), file=sys.stderr)
        progress = self.progress()
        self.assertEqual(progress["version"], 3)
        handled = self.handled()
        held = {}
        for n in range(CHATS):
            for e in progress["records"].get(chat(n), {}).get("retries", []):
                if e["message"] == message_key("in-%d" % n, "in-%d-v1" % n):
                    held[n] = e
        lost = [n for n in range(CHATS)
                if n not in handled and not (n in held and not held[n]["needsUser"] and held[n]["attempts"] <= 2)]
        self.assertEqual(lost, [], "messages neither drafted nor held (retries before the last start: %r)"
                         % {chat(n): snap.get("records", {}).get(chat(n)) for n in lost})

        # A second model request for a message comes only after a kill that may have lost the first reply.
        kills = [t * 1000 for t, _ in self.kills]
        for n, times in sorted(requests.items()):
            for earlier, later in zip(times, times[1:]):
                with self.subTest(chat=chat(n)):
                    self.assertTrue(any(earlier <= k <= later for k in kills),
                                    "%s drafted again at %d after %d without a kill between" % (chat(n), later, earlier))

        # Nothing torn: the cursor and the outbound log read whole (the progress file did, above).
        with open(self.path("state", "cursor.json")) as f:
            self.assertEqual(json.load(f)["storeId"], STORE)
        with open(self.path("outbound.jsonl")) as f:
            for line in f:
                json.loads(line)


if __name__ == "__main__":
    unittest.main()
