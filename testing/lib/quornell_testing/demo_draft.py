"""The demo's first draft: one incoming message drafted end to end by the running assistant.

    draft = DemoDraft(home, data_root, authority)   # starts fake-model (https with a trust.TestAuthority, else
                                         # plain http); writes fake-mcp's store with the message in it
    write_json(sync_scenario, draft.scenario)   # fake-sync: a ready store and an empty message-event feed
    ...                                  # start the data service on `scenario` and the assistant, log in
    draft.configure(admin)               # the provider, quiet time 0 and the demo chat drafted in the cloud
    draft.show(alive)                    # once it is connected and healthy: the event, then the draft
    draft.stop()

configure() sends `config` as one "admin.config.set" over admin.sock, so the keys are merged into
config.json by the assistant's own store, beside what the account manager writes there. show() appends the
message's event to fake-sync's feed, waits for the generation to end and prints the reply text, the
generation history's record of it (read over admin.sock) and the line it added to outbound.jsonl. `alive`
is a check that is true while the assistant that should draft is still running. Every wait is bounded; a
draft that does not come is reported, not raised.
"""

import datetime
import json
import os
import sys
import time

from .assistant import start_fake_model
from .harness import log_events, wait_for, wait_for_socket
from .linejson import LineClient
from .recorder import read_requests

STORE = "demo-store"
CHAT = "c1"
CHAT_NAME = "张三"
INCOMING = "你到了吗？"
REPLY = "快到了，还有五分钟"
MODEL = "demo-model"
DEADLINE = 30.0
# The message came in two hours ago, outside the one-hour window the assistant's own looks for unanswered
# chats reach back over (the sweep after start-up and after a change of the configuration, and the look
# when a chat comes to the front): those draft nothing, and the draft comes from the message's event.
BACKFILL_HOURS = 1
AGE = 2 * 3600


def _rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def _message(ident, sent, text, self_sent):
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": CHAT, "conversationKind": "direct", "sentAt": _rfc3339(sent), "messageKind": "text",
            "text": text, "fromSelf": self_sent, "sender": {"senderName": "me" if self_sent else CHAT_NAME}}


class DemoDraft:
    def __init__(self, home, data_root, authority=None, deadline=DEADLINE):
        self.home = home
        # The settings window takes only https model addresses; the programs trust the authority's
        # certificate when they run under trust.trusting(authority).
        self.scheme = "https" if authority is not None else "http"
        self.data_root = data_root
        self.deadline = deadline
        now = time.time()
        self.now = now
        self.incoming = _message("demo-m2", now - AGE, INCOMING, False)
        with open(os.path.join(data_root, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5,
                                 "messages": [_message("demo-m1", now - AGE - 900, "晚上七点见", True), self.incoming],
                                 "conversations": [{"conversationId": CHAT, "kind": "direct",
                                                    "displayName": CHAT_NAME}]},
                       "rules": []}, f, ensure_ascii=False)
        model_dir = home.make_private_dir("model")
        with open(os.path.join(model_dir, "script.json"), "w") as f:
            reply = json.dumps({"verdict": "reply", "text": REPLY}, ensure_ascii=False)
            # The model list as an OpenAI-compatible provider answers it, for the settings window's model card.
            models = {"object": "list", "data": [{"id": MODEL, "object": "model", "owned_by": "demo"}]}
            json.dump({"routes": {"/chat/completions": {"openai": {"content": reply}}, "/models": {"json": models}}},
                      f, ensure_ascii=False)
        tls = authority.server_args() if authority is not None else []
        self.model, self.port = start_fake_model(home, model_dir, deadline, tls)

    @property
    def config(self):
        """The keys of config.json that make the demo chat drafted by fake-model at once (debug logging
        shows the trigger's steps in assistant.log)."""
        return {"providers": [{"id": "demo", "kind": "openai-compatible", "baseURL": f"{self.scheme}://127.0.0.1:{self.port}",
                               "model": MODEL, "apiKey": "demo-key"}],
                "generation": {"providerId": "demo", "quietMillis": 0, "backfillHours": BACKFILL_HOURS},
                "logging": {"level": "debug"},
                "conversations": [{"conversationId": CHAT, "tier": "cloud"}],
                "context": {"relatedHistory": False, "crossStyle": False, "asyncPrewarm": False}}

    @property
    def scenario(self):
        """fake-sync's scenario: a ready store whose coverage admits drafting for the next day, the demo chat's
        title resolving to it and its id to its name, the chat in the contact list, no events yet."""
        cov = {"version": 1, "instanceId": "demo", "revision": 1, "state": "ready",
               "verifiedThrough": _rfc3339(self.now + 86400), "messageCommit": 5, "indexedThrough": 5,
               "blockedConversationIds": [], "reason": ""}
        # The source's readiness as a running data service reports it: the store readable and searchable.
        readiness = {"storeId": STORE, "messageHead": 5, "ageMillis": 0, "read": "ready", "directory": "ready",
                     "fts": "ready", "hybrid": "ready", "reasonCodes": []}
        # The source as the data service reports it after its first sync: one account, the last 14 days.
        synced = {"stage": "succeeded", "selected": {"candidateId": "c_wxid_demo", "uid": "wxid_demo"},
                  "selectedScope": "14d", "importedMessages": 2, "generationCoverage": cov}
        status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE, "status": synced,
                                                                "readiness": readiness}}}}
        # The pretend WeChat's title resolves to the demo chat, so the hint panel can offer its draft.
        matches = [{"conversationId": CHAT, "conversationKind": "direct", "name": CHAT_NAME, "aliasMatch": False,
                    "matchKind": "exact", "score": 1.0}]
        resolve = {"reply": {"ok": True, "conversationMatches": {"storeId": STORE, "ready": True, "matches": matches}},
                   "matchIds": True}
        # The contact list of the private-chat rules: the demo chat. The data service lists direct chats and
        # groups apart, so the group rules' list is empty.
        contacts = {"reply": {"ok": True, "conversationMatches": {"storeId": STORE, "ready": True, "matches": matches}},
                    "matchKind": True}
        return {"control": {"status": status, "resolve_conversation": resolve, "list_conversations": contacts},
                "feed": {"storeId": STORE, "events": []}}

    def _polled(self):
        path = os.path.join(self.data_root, "requests.jsonl")
        if not os.path.exists(path):
            return False
        return any(req.get("command") == "message_events" and req.get("afterSeq") is not None
                   for req in read_requests(path))

    def _outbound(self):
        try:
            with open(os.path.join(self.home.app_support, "outbound.jsonl")) as f:
                return [line.strip() for line in f if line.strip()]
        except OSError:
            return []

    def _history(self):
        """The newest history record of the demo chat, over admin.sock; None when it cannot be read."""
        path = os.path.join(self.home.run, "admin.sock")
        wait_for_socket(path, self.deadline)
        with LineClient(path, timeout=self.deadline, max_line=1 << 22) as c:
            ack = c.request({"t": "hello", "id": 1, "caps": ["admin.history"]})
            instance = (ack or {}).get("instanceId")
            if not instance:
                return None
            answer = c.request({"t": "admin.history.list", "id": 2, "instanceId": instance, "limit": 1})
        records = (((answer or {}).get("history") or {}).get("records")) or []
        return records[0] if records else None

    def configure(self, admin):
        """Sends `config` as "admin.config.set"; `admin()` gives a client of admin.sock after its hello.
        Returns the error code of a refusal, None when the keys were stored."""
        with admin() as c:
            got = c.request({"t": "admin.config.set", "id": 2, "config": self.config})
        if got and got.get("ok"):
            return None
        return (got or {}).get("error") or "no answer"

    def _wait(self, condition, what, alive):
        def check():
            value = condition()
            if not value and not alive():
                raise RuntimeError(f"the assistant stopped while waiting for {what}")
            return value
        return wait_for(check, self.deadline, what)

    def show(self, alive):
        """Delivers the message's event and prints the draft made from it; True when one was made. `alive()`
        is true while the assistant that should draft it runs."""
        try:
            # The engine starts at the feed's head: the event appended after its first poll is handled.
            self._wait(self._polled, "the trigger engine's first poll", alive)
            event = {"eventSeq": 1, "kind": "new", "conversationId": CHAT, "conversationKind": "direct",
                     "messageKind": "text", "sentAt": self.incoming["sentAt"], "sortSeq": 1, "fromSelf": False,
                     "messageIdentityId": self.incoming["ref"]["messageIdentityId"],
                     "messageVersionId": self.incoming["ref"]["messageVersionId"],
                     "contentHash": self.incoming["ref"]["contentHash"]}
            with open(os.path.join(self.data_root, "feed.jsonl"), "a") as f:
                f.write(json.dumps(event) + "\n")
            print(f"message   {CHAT_NAME} ({CHAT}): {INCOMING}  (a new event in fake-sync's feed)")
            sys.stdout.flush()
            done = self._wait(lambda: [e for e in log_events(self.home) if e["event"] == "generation"],
                              "the draft's generation", alive)[0]["fields"]
            outbound = self._wait(self._outbound, "a line in outbound.jsonl", alive)
            record = self._history()
        except (TimeoutError, RuntimeError, OSError, ValueError) as e:
            print(f"draft     none: {e}")
            sys.stdout.flush()
            return False
        if record:
            texts = [c.get("text", "") for c in record.get("candidates") or []]
            print(f"draft     {texts[0] if texts else '(no text)'}")
            print(f"history   state={record.get('state')} trigger={record.get('trigger')}/"
                  f"{record.get('triggerSource')} name={record.get('name') or '-'} record={record.get('id')}")
        else:
            print(f"draft     generation {done.get('what')} verdict={done.get('verdict')} (history not readable)")
        print(f"outbound  {outbound[-1]}")
        sys.stdout.flush()
        return done.get("verdict") == "reply"

    def stop(self):
        self.model.stop(deadline=10.0)
