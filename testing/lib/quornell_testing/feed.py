"""Records of fake-sync's event feed as the assistant reads them: a text message, its "new" event, and a
scenario whose store is covered, so the assistant drafts from the feed at once."""

import datetime


def rfc3339(t):
    """The Unix time `t` as an RFC 3339 UTC time, to the second."""
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def text_message(ident, conv, kind, sent, text):
    """A text message from Bob in `conv` ("direct" or "group" `kind`), sent at the Unix time `sent`."""
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": conv, "conversationKind": kind, "sentAt": rfc3339(sent), "messageKind": "text",
            "text": text, "fromSelf": False, "sender": {"senderName": "Bob"}}


def message_event(seq, msg, mentioned=False):
    """The feed's "new" event of `msg` at sequence `seq`; `mentioned`: it mentions the user."""
    return {"eventSeq": seq, "kind": "new", "conversationId": msg["conversationId"],
            "conversationKind": msg["conversationKind"], "messageKind": "text", "sentAt": msg["sentAt"],
            "sortSeq": seq, "fromSelf": False, "mentionedSelf": mentioned, "mentionedAll": False,
            "messageIdentityId": msg["ref"]["messageIdentityId"], "messageVersionId": msg["ref"]["messageVersionId"],
            "contentHash": msg["ref"]["contentHash"]}


def covered_scenario(now, store, verified_for):
    """A fake-sync scenario whose store `store` is verified for `verified_for` seconds after `now`, with an
    empty feed that a test fills."""
    cov = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready", "verifiedThrough": rfc3339(now + verified_for),
           "messageCommit": 5, "indexedThrough": 5, "blockedConversationIds": [], "reason": ""}
    status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": store,
                                                            "status": {"generationCoverage": cov}}}}}
    return {"control": {"status": status}, "feed": {"storeId": store, "events": []}}
