"""The fixture message store behind fake-mcp (fake_mcp.py): the eight data tools over a JSON fixture.

Fixture ("store" in the fake's configuration; every key optional):

    {
      "sourceId": "wechat", "storeId": "store-1", "serverInstanceId": "fake-mcp-1",
      "messageHeadCommitSeq": 100,          head of every snapshot and of every meta
      "meta": {...},                        merged into the meta of every tool result
      "toolMeta": {"get_message_context": {...}, ...}   merged after "meta" into that tool's results
      "snapshotBounds": [BOUND, ...],       the sourceBounds of every open_snapshot (default: one bound for
                                            sourceId and storeId at the head, complete through it)
      "conversations": [{"conversationId": "c1", "kind": "direct", "displayName": "Alice"}, ...],
      "messages": [ITEM, ...]
    }

    ITEM  a message exactly as the tools return it (the `items` of search_messages, hybrid_search and
          get_message_context): "ref" {"messageIdentityId", "messageVersionId", "contentHash"},
          "conversationId", "sentAt" (RFC 3339), optional "sortSeq", "messageKind", "text", "fromSelf",
          "sender" {"senderId", "senderName"}, "media" (attachment summaries), and any other key, passed
          through unchanged. Two keys belong to the fake and are never returned:
            "versions": [ITEM, ...]   earlier versions, oldest first (get_message_versions; an anchor naming
                                      an earlier version is "anchor_not_current_in_snapshot")
            "visible": false          the message exists but is hidden ("not_visible")
            "fromSnapshot": N         only seen through the N-th snapshot opened by this process and later
            "untilSnapshot": N        only seen through snapshots up to the N-th (together: an edited
                                      message is two entries with one identity id, the old version until
                                      N and the new one from N + 1)
          Calls without a snapshot token see what the newest snapshot sees.

Tools and what they read of their arguments:
    get_server_info        -
    open_snapshot          consistency, sourceIds            -> snapshotToken, openedAt, expiresAt, head, ...
    close_snapshot         snapshotToken                     -> closed, alreadyClosed
    list_conversations     sort (LAST_MESSAGE_DESC/ASC), pageSize, cursor, filters {kinds, sentAtFrom,
                           sentAtTo, namePrefix}             -> items; meta nextCursor
    search_messages        query (words; matchMode "all" or "any"), sort (TIME_DESC/TIME_ASC), pageSize,
                           cursor, filters {conversationIds, senderIds, messageKinds, sentAtFrom, sentAtTo}
    hybrid_search          as search_messages, any word matches; ranked by matched words, then newest
    get_message_versions   messageIdentityId                 -> items (earlier versions, then current)
    get_message_context    anchor {messageIdentityId, messageVersionId, contentHash}, before, after
                           -> anchor, items (oldest first), hasMoreBefore, hasMoreAfter
                           An anchor extended to one text unit (attachmentRefId, extractionId, unitIndex,
                           startByte, endByte, textHash) also gets "attachmentEvidence": the message's
                           matchedEvidence entry of that unit, cut to the bytes asked for when they lie
                           inside it (textTruncated set, releasedTextHash of the cut); no such entry fails
                           with "evidence_not_found".

A tool that names a snapshotToken that is not open fails with "snapshot_not_found". Tool failures raise
ToolFailure(code, retryable). Snapshot opening and closing is reported through the `log` callback.
"""

import copy
import datetime
import hashlib
import threading

FAKE_KEYS = ("versions", "visible", "fromSnapshot", "untilSnapshot")
DATA_TOOLS = ("get_server_info", "open_snapshot", "close_snapshot", "list_conversations", "search_messages",
              "hybrid_search", "get_message_versions", "get_message_context")


class ToolFailure(Exception):
    def __init__(self, code, retryable=False):
        super().__init__(code)
        self.code = code
        self.retryable = retryable


def parse_time(text):
    if not isinstance(text, str) or not text:
        return None
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise ToolFailure("invalid_arguments")


def ref_of(item):
    return item.get("ref") or {}


def public(item):
    return {k: copy.deepcopy(v) for k, v in item.items() if k not in FAKE_KEYS}


def order_key(item):
    return (parse_time(item.get("sentAt")) or datetime.datetime.min.replace(tzinfo=datetime.timezone.utc),
            item.get("sortSeq") or 0)


def page(items, args, default_size=50):
    size = args.get("pageSize") or default_size
    start = int(args.get("cursor") or 0)
    chunk = items[start:start + size]
    more = start + size < len(items)
    return chunk, (str(start + size) if more else None)


class Store:
    def __init__(self, fixture, pid, log):
        self.f = fixture or {}
        self.pid = pid
        self.log = log
        self.head = self.f.get("messageHeadCommitSeq", 100)
        self.source_id = self.f.get("sourceId", "wechat")
        self.store_id = self.f.get("storeId", "store-1")
        self.instance = self.f.get("serverInstanceId", "fake-mcp-1")
        self.messages = list(self.f.get("messages", []))
        self._lock = threading.Lock()
        self._snapshots = {}  # token -> open (bool)
        self._ordinals = {}   # token -> the how-manyth snapshot it is
        self._next = 0
        self._local = threading.local()  # snap: the ordinal the current call reads through

    # -- dispatch --------------------------------------------------------------------------------

    def call(self, tool, args):
        """(data, meta) of one tool call; raises ToolFailure."""
        if tool not in DATA_TOOLS:
            raise ToolFailure("unknown_tool")
        args = args if isinstance(args, dict) else {}
        token = args.get("snapshotToken")
        if tool not in ("open_snapshot", "close_snapshot") and token is not None:
            with self._lock:
                if not self._snapshots.get(token):
                    raise ToolFailure("snapshot_not_found")
        with self._lock:
            self._local.snap = self._ordinals.get(token, self._next)
        data, cursor = getattr(self, "tool_" + tool)(args)
        meta = self.meta(token if tool != "open_snapshot" else data.get("snapshotToken"), cursor)
        meta.update(self.f.get("toolMeta", {}).get(tool, {}))
        return data, meta

    def meta(self, token, cursor):
        m = {"serverInstanceId": self.instance, "messageHeadCommitSeq": self.head,
             "completeThroughMessageCommitSeq": self.head, "truncated": False, "nextCursor": cursor}
        if token:
            m["snapshotToken"] = token
        m.update(self.f.get("meta", {}))
        return m

    # -- control tools ---------------------------------------------------------------------------

    def tool_get_server_info(self, args):
        return {"contractVersion": 1, "serverVersion": "fake-mcp", "storeId": self.store_id,
                "sourceId": self.source_id, "serverInstanceId": self.instance,
                "sources": [{"sourceId": self.source_id, "storeId": self.store_id, "queryable": True,
                             "routeState": "ready", "validationState": "valid",
                             "messageHeadCommitSeq": self.head}]}, None

    def tool_open_snapshot(self, args):
        with self._lock:
            self._next += 1
            token = f"snap-{self.pid}-{self._next}"
            self._snapshots[token] = True
            self._ordinals[token] = self._next
        self.log("snapshot_open", token=token, consistency=args.get("consistency"),
                 sourceIds=args.get("sourceIds"))
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        bound = {"sourceId": self.source_id, "storeId": self.store_id, "messageHeadCommitSeq": self.head,
                 "projectionSet": {"completeThroughMessageCommitSeq": self.head}}
        return {"snapshotToken": token, "openedAt": now.isoformat().replace("+00:00", "Z"),
                "expiresAt": (now + datetime.timedelta(minutes=5)).isoformat().replace("+00:00", "Z"),
                "messageHeadCommitSeq": self.head, "sourceBounds": self.f.get("snapshotBounds", [bound]),
                "budgets": {"callsRemaining": 1000, "rowsRemaining": 100000, "bytesRemaining": 1 << 30,
                            "wallMillisRemaining": 300000}}, None

    def tool_close_snapshot(self, args):
        token = args.get("snapshotToken")
        with self._lock:
            known = token in self._snapshots
            was_open = self._snapshots.get(token, False)
            if known:
                self._snapshots[token] = False
        self.log("snapshot_close", token=token, known=known)
        if not known:
            raise ToolFailure("snapshot_not_found")
        return {"closed": True, "alreadyClosed": not was_open}, None

    def tool_list_conversations(self, args):
        filters = args.get("filters") or {}
        kinds = filters.get("kinds") or []
        prefix = filters.get("namePrefix") or ""
        lo, hi = parse_time(filters.get("sentAtFrom")), parse_time(filters.get("sentAtTo"))
        rows = []
        for conv in self.f.get("conversations", []):
            times = sorted(order_key(m) for m in self.visible() if m.get("conversationId") == conv.get("conversationId"))
            if kinds and conv.get("kind") not in kinds:
                continue
            if prefix and not (conv.get("displayName") or "").startswith(prefix):
                continue
            last = times[-1][0] if times else None
            if (lo and (last is None or last < lo)) or (hi and (last is None or last > hi)):
                continue
            row = dict(conv)
            row.update({"firstVisibleSentAt": self.sent_at(times[0][0]) if times else None,
                        "lastVisibleSentAt": self.sent_at(last) if times else None,
                        "visibleMessageCount": len(times)})
            rows.append((last, row))
        rows.sort(key=lambda r: r[0] or datetime.datetime.min.replace(tzinfo=datetime.timezone.utc),
                  reverse=args.get("sort", "LAST_MESSAGE_DESC") != "LAST_MESSAGE_ASC")
        items, cursor = page([r for _, r in rows], args)
        return {"items": items, "nextCursor": cursor}, cursor

    @staticmethod
    def sent_at(t):
        return t.isoformat().replace("+00:00", "Z")

    # -- message tools ---------------------------------------------------------------------------

    def in_snapshot(self, m):
        snap = getattr(self._local, "snap", self._next)
        return m.get("fromSnapshot", 0) <= snap and snap <= m.get("untilSnapshot", snap)

    def visible(self):
        return [m for m in self.messages if m.get("visible", True) and self.in_snapshot(m)]

    def filtered(self, args):
        filters = args.get("filters") or {}
        convs = filters.get("conversationIds") or []
        senders = filters.get("senderIds") or []
        kinds = filters.get("messageKinds") or []
        lo, hi = parse_time(filters.get("sentAtFrom")), parse_time(filters.get("sentAtTo"))
        out = []
        for m in self.visible():
            t = order_key(m)[0]
            if convs and m.get("conversationId") not in convs:
                continue
            if senders and (m.get("sender") or {}).get("senderId") not in senders:
                continue
            if kinds and m.get("messageKind") not in kinds:
                continue
            if (lo and t < lo) or (hi and t > hi):
                continue
            out.append(m)
        return out

    @staticmethod
    def matched_words(item, words):
        text = (item.get("text") or "").lower()
        return sum(1 for w in words if w in text)

    def tool_search_messages(self, args):
        words = (args.get("query") or "").lower().split()
        need_all = args.get("matchMode", "all") != "any"
        hits = [m for m in self.filtered(args)
                if not words or self.matched_words(m, words) >= (len(words) if need_all else 1)]
        hits.sort(key=order_key, reverse=args.get("sort", "TIME_DESC") != "TIME_ASC")
        items, cursor = page([public(m) for m in hits], args)
        return {"items": items, "nextCursor": cursor}, cursor

    def tool_hybrid_search(self, args):
        words = (args.get("query") or "").lower().split()
        scored = [(self.matched_words(m, words), m) for m in self.filtered(args)]
        scored = [(s, m) for s, m in scored if s > 0 or not words]
        scored.sort(key=lambda sm: (sm[0], order_key(sm[1])), reverse=True)
        rows = []
        for s, m in scored:
            row = public(m)
            row["score"] = float(s)
            rows.append(row)
        items, cursor = page(rows, args, default_size=20)
        return {"items": items, "nextCursor": cursor}, cursor

    def find(self, identity):
        for m in self.messages:
            if ref_of(m).get("messageIdentityId") == identity and self.in_snapshot(m):
                return m
        return None

    def tool_get_message_versions(self, args):
        m = self.find(args.get("messageIdentityId"))
        if m is None or not m.get("visible", True):
            raise ToolFailure("not_visible")
        return {"items": [public(v) for v in m.get("versions", [])] + [public(m)]}, None

    def tool_get_message_context(self, args):
        anchor = args.get("anchor") or {}
        m = self.find(anchor.get("messageIdentityId"))
        if m is None or not m.get("visible", True):
            raise ToolFailure("not_visible")
        ref = ref_of(m)
        for key in ("messageVersionId", "contentHash"):
            if anchor.get(key) and anchor.get(key) != ref.get(key):
                raise ToolFailure("anchor_not_current_in_snapshot")
        conv = sorted((x for x in self.visible() if x.get("conversationId") == m.get("conversationId")),
                      key=order_key)
        at = next(i for i, x in enumerate(conv) if x is m)
        before, after = max(0, int(args.get("before") or 0)), max(0, int(args.get("after") or 0))
        lo, hi = max(0, at - before), min(len(conv), at + after + 1)
        data = {"anchor": copy.deepcopy(ref), "items": [public(x) for x in conv[lo:hi]],
                "hasMoreBefore": lo > 0, "hasMoreAfter": hi < len(conv)}
        if "attachmentRefId" in anchor:
            data["attachmentEvidence"] = self.unit_evidence(m, anchor)
        return data, None

    @staticmethod
    def unit_evidence(m, anchor):
        for e in m.get("matchedEvidence") or []:
            if all(e.get(k) == anchor.get(k) for k in ("attachmentRefId", "extractionId", "unitIndex", "textHash")):
                break
        else:
            raise ToolFailure("evidence_not_found")
        e = copy.deepcopy(e)
        start = e.get("byteStart", e.get("startByte")) or 0
        end = e.get("byteEnd", e.get("endByte"))
        want_start, want_end = anchor.get("startByte"), anchor.get("endByte")
        if isinstance(want_start, int) and isinstance(want_end, int) and (want_start, want_end) != (start, end) \
                and start <= want_start < want_end <= (end or 0):
            raw = e.get("text", "").encode("utf-8")[want_start - start:want_end - start]
            e["text"] = raw.decode("utf-8", "replace")
            e["releasedTextHash"] = "sha256:" + hashlib.sha256(raw).hexdigest()
            key_start, key_end = ("byteStart", "byteEnd") if "byteStart" in e else ("startByte", "endByte")
            e[key_start], e[key_end] = want_start, want_end
            e["textTruncated"] = True
        return e
