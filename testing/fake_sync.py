#!/usr/bin/env python3
"""fake-sync: a stand-in for the outside data service quornell-sync.

Serves control.sock and image.sock in a data root and answers from a scenario file. Every connection and
every request line is recorded, in arrival order, in <root>/requests.jsonl (see
lib/quornell_testing/recorder.py for "seq" and "atMs"):

    {"seq": 1, "atMs": ..., "socket": "control", "event": "connect"}
    {"seq": 2, "atMs": ..., "socket": "control", "event": "request", "line": "<the request line as received,
     without newline>"}

Usage: fake_sync.py --root DIR --scenario FILE
       fake_sync.py run --root DIR          (the host's mode: the command line the host gives quornell-sync)
       fake_sync.py VERB [ARGS] --root DIR  (command mode: the command lines the settings app runs)
Prints "ready" on standard output once both sockets listen. Stops on SIGTERM, SIGINT or end of standard
input. The scenario file is read again for every connection; when its content changed, every sequence
starts from its first step again, so a test can script a new phase by rewriting the file.

Host mode ("run --root DIR"): started the way the host starts the data service. The scenario file is named
by the inherited variable QUORNELL_FAKE_SYNC_SCENARIO (absent: an answering service that scripts nothing);
only control.sock is served, and its "host" section sets the behaviour:
  "host": {
    "silent": true,       # control.sock is not served at all (nothing answers)
    "serveAfter": PATH,   # control.sock is served only once PATH exists (a data service still starting)
    "refuseStop": true,   # {"command":"stop"} is answered {"ok": false, "error": "refused"} and ignored
    "ignoreEof": true     # the end of standard input does not stop it (SIGTERM and SIGKILL still do)
  }
A step may carry "becomes": "NAME": once it is answered the data root is in state NAME (kept in
<root>/fake-sync-state, so a restarted fake goes on from there), and from then on the commands that
"states": {"NAME": {"status": STEP, ...}} scripts for it are answered from there, the others from "control".
With "after": PATH beside it the state is entered only by an answer given once PATH exists, so a test moves
the data service on by making a file. Both modes (this and the --scenario mode) keep states so.
Without "refuseStop" a stop command is answered {"ok": true} and the fake ends. "status" answers the
scripted steps, {"ok": true} when none are scripted; "message_events" is answered from the "feed" (below)
as in the other mode. It writes "fake-sync run pid=<pid> root=<root>" to
standard error at start and "fake-sync end reason=<eof|term|int|stop> t=<monotonic seconds>" at its end (the
host keeps both in data-service.log).

Command mode ("<verb> ... --root DIR", verb one of start, stop, restart, init, source-enable,
source-disable, ocr-install, model-install, wechat-login): the command line the settings app runs. The scenario file is
named by QUORNELL_FAKE_SYNC_SCENARIO; every run appends {"argv": [...]} to commands.jsonl beside it, and
its "commands" section scripts the run per verb (absent: prints "<verb> ok" and exits 0):
  "commands": {
    "start": {
      "stdout": "text",        # written to standard output as given
      "lines": ["a", "b"],     # then each line with "\n", flushed one by one (progress lines); a line
                               # {"line": "c", "after": PATH} is written once the file PATH exists
                               # ({"after": PATH} alone only waits)
      "expectArgs": [...],     # the whole command line (verb first) it must be given, else it exits 2
                               # at once with both on standard error
      "files": [{"path": "secrets/x.json", "text": "...", "mode": "0600"}],   # written under --root
                               # after the lines
      "stdoutBytes": N,        # then N bytes of "x"
      "stderr": "text",        # written to standard error (e.g. "schema lock unavailable")
      "exit": 3,               # the exit status (default 0)
      "ignoreSigint": true,    # SIGINT writes "sigint ignored" to standard output and is otherwise ignored
      "hang": true,            # after writing, waits until a signal ends it (SIGINT included)
      "grandchild": true,      # leaves a process behind that holds both output pipes for 30 s
      "creates": ["stores/wechat/state/application.sqlite"]   # empty files made under --root, as the
    }                                                         # real command leaves its stores behind
  }
With "ignoreSigint" or "hang", "ready" is written to standard output once the run waits, so a test can
act on it.

Scenario (JSON):
{
  "control": {                     # per command: one step, or a list of steps taken in turn
    "status": [STEP, STEP, ...],   # (the last step repeats once the list is used up)
    ...
  },
  "image": STEP or [STEP, ...]
}
A step may carry "matchTitle": true; a request with a "title" is then answered with only those
"conversationMatches" entries whose "name" is that title (the other entries stay in the file for other titles).
With "matchIds": true, a request with "conversationIds" (the lookup of names by id) is answered with the
entries of those ids, each with "matchKind" "id" and "aliasMatch" false, as the data service answers it.
With "matchKind": true in a list_conversations step, a request with a "conversationKind" gets only the
entries of that kind.
A command absent from "control" is answered like a data service that does not know it:
    {"ok": false, "error": "unknown Quornell sync control command \"<command>\""}
except "message_events" while the scenario has a "feed" (below), and the commands the dashboard pages send
(PAGE_COMMANDS: "sync_now", "retry", "select_candidate", ...), which are answered {"ok": true} as the data
service accepts them.

Event feed: with "feed" in the scenario and no scripted "message_events", the message events are
answered from the feed's events followed by every line of <root>/feed.jsonl (one event object a line, so
a test can append events while the fake runs):
  "feed": {
    "storeId": "S1",          # the store the events belong to
    "ready": true,            # false: answered as not ready, with no events (default: true unless the
                              # status answered now has a first-sync stage, FIRST_SYNC_STAGES, whose store
                              # has no event stream yet)
    "headSeq": N,             # default: the highest eventSeq of the feed (0 without events)
    "phase": "cursor_ahead"   # or "store_changed": refuses every request that carries afterSeq
    "events": [EVENT, ...]    # objects sent as given; each has an "eventSeq"
  }
A request without afterSeq is answered with the head and no events. A request with afterSeq gets the
events above it, in feed order, at most "limit" of them (default 100); nextSeq is the last one's
eventSeq (afterSeq when none) and hasMore says whether more follow. When none is above afterSeq the
answer waits up to "waitMillis" (at most 10 s) for one to be appended. Whatever the phase, a request whose
storeId differs from the feed's is refused with "store_changed", and one whose afterSeq lies above the
head with "cursor_ahead".

Control STEP keys:
  reply      object sent as one compact JSON line
  raw        text sent exactly as given (no newline added)
  noNewline  true: the reply line is sent without its final newline
  padTo      with reply: a "pad" member is added so that the line (newline included, when sent) is
             exactly this many bytes
  delayMs    wait this long before answering
  hang       true: never answer; wait until the client closes the connection
  close      true: close the connection without answering

Image STEP keys:
  header      object merged over the default header (echoed request fields, accountId "account-1",
              hash and bytes of the body, role "quality_unknown", ...); a null value is sent as null
  remove      list of header keys to leave out
  rawHeader   text sent as the header line instead (a newline is added unless noNewline)
  noNewline   true: the header line gets no newline (and nothing follows)
  body        body text (UTF-8); bodyBase64: body bytes in Base64; bodySize: N bytes of a fixed pattern
  bodyExtra   N more bytes sent after the body (the header still counts the body alone)
  bodyShort   N bytes of the body left unsent
  hashUpper   true: the hash's hex digits in upper case
  padHeaderTo the "conversionId" member is padded so the header line, newline included, is this long
  hang / close / delayMs as for control steps (hang and close apply before the header)
"""

import argparse
import base64
import hashlib
import json
import os
import signal
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from quornell_testing.linejson import compact  # noqa: E402
from quornell_testing.peer import run_until_stopped  # noqa: E402
from quornell_testing.recorder import Recorder  # noqa: E402


class Scenario:
    """The scenario file and the position in each step sequence."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.data = {}
        self.counters = {}

    def next_step(self, section, name=None):
        with self.lock:
            self._reload()
            if isinstance(section, tuple):  # a section within sections, such as ("states", "synced")
                table = self.data
                for key in section:
                    table = table.get(key) if isinstance(table, dict) else None
                table = table if isinstance(table, dict) else {}
            else:
                table = self.data.get(section, {} if name is not None else None)
            steps = table.get(name) if name is not None else table
            if steps is None:
                return None
            if isinstance(steps, dict):
                steps = [steps]
            if not steps:
                return None
            key = (section, name)
            index = self.counters.get(key, 0)
            self.counters[key] = index + 1
            return steps[min(index, len(steps) - 1)]

    def peek_step(self, section, name):
        """The step next_step(section, name) would give, without taking it."""
        with self.lock:
            self._reload()
            table = self.data
            for key in section if isinstance(section, tuple) else (section,):
                table = table.get(key) if isinstance(table, dict) else None
            steps = table.get(name) if isinstance(table, dict) else None
            if isinstance(steps, dict):
                steps = [steps]
            if not steps:
                return None
            return steps[min(self.counters.get((section, name), 0), len(steps) - 1)]

    def section(self, name):
        """A top-level object of the scenario ({} when absent)."""
        with self.lock:
            self._reload()
            value = self.data.get(name)
            return value if isinstance(value, dict) else {}

    def feed(self):
        """The scenario's event feed, or None."""
        with self.lock:
            self._reload()
            return self.data.get("feed")

    def _reload(self):
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return
        if text == self.text:
            return
        try:
            data = json.loads(text)
        except ValueError:
            return  # a half-written file: keep the previous scenario
        self.text = text
        self.data = data
        self.counters = {}


def read_line(conn, limit=1 << 20):
    buf = b""
    while b"\n" not in buf and len(buf) < limit:
        chunk = conn.recv(65536)
        if not chunk:
            break
        buf += chunk
    return buf.split(b"\n", 1)[0]


def wait_for_close(conn):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def padded_reply(reply, size, end):
    """The reply with a last member "pad" of "x"s making it, `end` included, exactly `size` bytes. The
    padding goes in with one join: the replies are megabytes long and must not be slow to build."""
    obj = {k: v for k, v in reply.items() if k != "pad"}
    obj["pad"] = ""
    text = compact(obj).encode("utf-8")  # ends with "pad":""}
    head, tail = text[:-2], text[-2:]
    fill = size - len(text) - len(end)
    if fill < 0:
        raise ValueError("padTo smaller than the reply")
    return b"".join((head, b"x" * fill, tail, end))


def by_title(step, request):
    """With "matchTitle" in a resolve_conversation step, a request that names a title gets only the
    conversationMatches whose "name" is that title, as a data service resolving that title would."""
    if not step.get("matchTitle") or not isinstance(request, dict) or "title" not in request:
        return step
    return keep_matches(step, lambda m: m.get("name") == request["title"])


def keep_matches(step, keep):
    """The step with only the conversationMatches entries for which keep(entry) holds."""
    reply = json.loads(json.dumps(step.get("reply", {"ok": True})))
    found = reply.get("conversationMatches")
    if isinstance(found, dict) and isinstance(found.get("matches"), list):
        found["matches"] = [m for m in found["matches"] if keep(m)]
    return dict(step, reply=reply)


def by_ids(step, request):
    """With "matchIds" in a resolve_conversation step, a request that names conversation ids gets the entries
    of those ids, in the request's order, as matches by id."""
    if not step.get("matchIds") or not isinstance(request, dict) or not isinstance(request.get("conversationIds"), list):
        return step
    reply = json.loads(json.dumps(step.get("reply", {"ok": True})))
    found = reply.get("conversationMatches")
    if isinstance(found, dict) and isinstance(found.get("matches"), list):
        known = {m.get("conversationId"): m for m in found["matches"]}
        found["matches"] = [dict(known[i], matchKind="id", aliasMatch=False)
                            for i in request["conversationIds"] if i in known]
    return dict(step, reply=reply)


def by_kind(step, request):
    """With "matchKind" in a list_conversations step, a request that names a conversationKind gets only the
    conversationMatches of that kind, as the data service lists direct chats and groups apart."""
    if not step.get("matchKind") or not isinstance(request, dict) or not request.get("conversationKind"):
        return step
    return keep_matches(step, lambda m: m.get("conversationKind") == request["conversationKind"])


def parsed(line):
    try:
        return json.loads(line)
    except ValueError:
        return None


def control_answer(step):
    if "raw" in step:
        return step["raw"].encode("utf-8")
    end = b"" if step.get("noNewline", False) else b"\n"
    reply = step.get("reply", {"ok": True})
    if "padTo" in step:
        return padded_reply(reply, step["padTo"], end)
    return compact(reply).encode("utf-8") + end


# The control commands the dashboard pages send (besides "status" and "list_attachments"); the data service
# answers each with `ok` (and `error` when refused).
PAGE_COMMANDS = ("sync_now", "sync_biz", "retry", "rediscover", "reextract_history", "reindex", "select_candidate",
                 "confirm_scope", "expand_scope", "resolve_decision")


# The stages of a data service that has not synced its store yet (a failure before the first sync included).
FIRST_SYNC_STAGES = ("discovering", "no_candidates", "select_account", "select_scope", "syncing", "failed")


def unscripted(command):
    """The answer to a command the scenario does not script: accepted for the pages' commands, else unknown."""
    if command in PAGE_COMMANDS:
        return {"reply": {"ok": True}}
    return {"reply": {"ok": False, "error": 'unknown Quornell sync control command "%s"' % command}}


class Server:
    def __init__(self, root, scenario_path):
        self.root = root
        self.scenario = Scenario(scenario_path)
        self.recorder = Recorder(os.path.join(root, "requests.jsonl"))

    # ---- control.sock ----
    def handle_control(self, conn):
        self.recorder.record(socket="control", event="connect")
        raw = read_line(conn)
        line = raw.decode("utf-8", "replace")
        self.recorder.record(socket="control", event="request", line=line)
        try:
            command = json.loads(line).get("command", "")
        except (ValueError, AttributeError):
            command = ""
        state = read_state(self.root)
        step = self.scenario.next_step(("states", state), command) if state else None
        if step is None:
            step = self.scenario.next_step("control", command)
        if step is not None:
            step = by_kind(by_ids(by_title(step, parsed(line)), parsed(line)), parsed(line))
        if step is None and command == "message_events" and self.scenario.feed() is not None:
            step = {"reply": self.feed_answer(json.loads(line))}
        if step is None:
            step = unscripted(command)
        enter_state(self.root, step)
        if self.before_answer(conn, step):
            conn.sendall(control_answer(step))

    def feed_events(self, feed):
        events = list(feed.get("events", []))
        try:
            with open(os.path.join(self.root, "feed.jsonl"), "r", encoding="utf-8") as f:
                events += [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError):
            pass
        return events

    def feed_answer(self, request):
        deadline = time.monotonic() + min(int(request.get("waitMillis", 0)), 10000) / 1000.0
        while True:
            feed = self.scenario.feed() or {}
            events = self.feed_events(feed)
            store = feed.get("storeId", "")
            head = feed.get("headSeq", max([e.get("eventSeq", 0) for e in events], default=0))
            after = request.get("afterSeq")
            if not feed.get("ready", self.synced_once()):
                return {"ok": True, "messageEvents": {"sourceId": "wechat", "storeId": store, "ready": False}}
            if after is not None:
                if feed.get("phase") in ("store_changed", "cursor_ahead"):
                    return {"ok": False, "error": feed["phase"]}
                if request.get("storeId", "") != store:
                    return {"ok": False, "error": "store_changed"}
                if after > head:
                    return {"ok": False, "error": "cursor_ahead"}
            newer = [e for e in events if after is not None and e.get("eventSeq", 0) > after]
            if newer or after is None or time.monotonic() >= deadline:
                break
            time.sleep(0.02)
        limit = int(request.get("limit", 0)) or 100
        taken = newer[:limit]
        next_seq = taken[-1]["eventSeq"] if taken else (after if after is not None else head)
        return {"ok": True, "messageEvents": {"sourceId": "wechat", "storeId": store, "ready": True, "headSeq": head,
                                              "nextSeq": next_seq, "hasMore": len(newer) > limit,
                                              "events": taken}}

    def synced_once(self):
        """Whether the status the fake answers now is of a store synced at least once: a data service still
        discovering accounts, waiting for a choice, syncing for the first time or failed before its first sync
        has no event stream yet. A status without a stage says nothing against it."""
        state = read_state(self.root)
        step = (self.scenario.peek_step(("states", state), "status") if state else None) \
            or self.scenario.peek_step("control", "status") or {}
        reply = step.get("reply")
        source = reply.get("sources", {}).get("wechat") if isinstance(reply, dict) else None
        status = source.get("status") if isinstance(source, dict) else None
        stage = status.get("stage") if isinstance(status, dict) else None
        return stage not in FIRST_SYNC_STAGES

    def before_answer(self, conn, step):
        """Delay, hang or close as the step asks; False when no answer is to be sent."""
        if step.get("delayMs"):
            time.sleep(step["delayMs"] / 1000.0)
        if step.get("hang"):
            wait_for_close(conn)
            return False
        return not step.get("close")

    # ---- image.sock ----
    def handle_image(self, conn):
        self.recorder.record(socket="image", event="connect")
        line = read_line(conn).decode("utf-8", "replace")
        self.recorder.record(socket="image", event="request", line=line)
        try:
            request = json.loads(line)
        except ValueError:
            request = {}
        step = self.scenario.next_step("image") or {}
        if not self.before_answer(conn, step):
            return
        body = image_body(step)
        conn.sendall(image_header_line(step, request, body))
        if step.get("noNewline"):
            return
        sent = body[: len(body) - step.get("bodyShort", 0)] if step.get("bodyShort") else body
        conn.sendall(sent + b"\x5a" * step.get("bodyExtra", 0))


def image_body(step):
    if "bodyBase64" in step:
        return base64.b64decode(step["bodyBase64"])
    if "bodySize" in step:
        pattern = bytes(range(256))
        n = step["bodySize"]
        return (pattern * (n // 256 + 1))[:n]
    return step.get("body", "fake-image-bytes").encode("utf-8")


ECHOED = ("sourceId", "storeId", "conversationId", "messageIdentityId", "messageVersionId",
          "contentHash", "attachmentRefId")


def image_header_line(step, request, body):
    newline = b"" if step.get("noNewline") else b"\n"
    if "rawHeader" in step:
        return step["rawHeader"].encode("utf-8") + newline
    digest = hashlib.sha256(body).hexdigest()
    if step.get("hashUpper"):
        digest = digest.upper()
    header = {"protocol": request.get("protocol", "quornell-image-input-v1")}
    for key in ECHOED:
        header[key] = request.get(key, "")
    header.update({
        "accountId": "account-1", "hash": "sha256:" + digest, "sourceHash": "src", "sourceReceiptHash": "",
        "parameterBindingHash": "", "planHash": "", "conversionDefinitionHash": "", "conversionId": "c1",
        "bytes": len(body), "width": 64, "height": 48, "format": "jpeg", "role": "quality_unknown",
        "parentDigest": "",
    })
    header.update(step.get("header", {}))
    for key in step.get("remove", []):
        header.pop(key, None)
    if "padHeaderTo" in step:
        header["conversionId"] = ""
        base_len = len(compact(header).encode("utf-8")) + len(newline)
        header["conversionId"] = "p" * (step["padHeaderTo"] - base_len)
    return compact(header).encode("utf-8") + newline


def make_server(path, handler):
    if os.path.lexists(path):
        os.unlink(path)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                handler(self.request)
            except (BrokenPipeError, ConnectionResetError):
                pass

    server = socketserver.ThreadingUnixStreamServer(path, Handler)
    server.daemon_threads = True
    os.chmod(path, 0o600)
    return server


STATE_FILE = "fake-sync-state"


def read_state(root):
    """The data root's state (host mode's "states"), "" when none was entered."""
    try:
        with open(os.path.join(root, STATE_FILE), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return ""


def write_state(root, state):
    path = os.path.join(root, STATE_FILE)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(state + "\n")
    os.replace(path + ".tmp", path)


def enter_state(root, step):
    """A step's "becomes": the data root enters that state once the step is answered; with "after": PATH,
    only once PATH exists (until then the step is answered and the state stays)."""
    if step.get("becomes") and (not step.get("after") or os.path.exists(step["after"])):
        write_state(root, step["becomes"])


def host_mode(argv):
    parser = argparse.ArgumentParser(prog="fake_sync.py run")
    parser.add_argument("--root", required=True)
    args = parser.parse_args(argv)
    scenario_path = os.environ.get("QUORNELL_FAKE_SYNC_SCENARIO", "")
    fake = Server(args.root, scenario_path)
    host = fake.scenario.section("host")
    stop = threading.Event()
    reason = []

    def end(why):
        if not reason:
            reason.append(why)
        stop.set()

    sys.stderr.write("fake-sync run pid=%d root=%s\n" % (os.getpid(), args.root))
    sys.stderr.flush()

    def handle_control(conn):
        fake.recorder.record(socket="control", event="connect")
        line = read_line(conn).decode("utf-8", "replace")
        fake.recorder.record(socket="control", event="request", line=line)
        try:
            command = json.loads(line).get("command", "")
        except (ValueError, AttributeError):
            command = ""
        if command == "stop":
            if host.get("refuseStop"):
                conn.sendall(control_answer({"reply": {"ok": False, "error": "refused"}}))
            else:
                conn.sendall(control_answer({"reply": {"ok": True}}))
                end("stop")
            return
        state = read_state(args.root)
        step = fake.scenario.next_step(("states", state), command) if state else None
        if step is None:
            step = fake.scenario.next_step("control", command)
        if step is not None:
            step = by_kind(by_ids(by_title(step, parsed(line)), parsed(line)), parsed(line))
        if step is None and command == "message_events" and fake.scenario.feed() is not None:
            step = {"reply": fake.feed_answer(json.loads(line))}
        if step is None:
            step = {"reply": {"ok": True}} if command == "status" else unscripted(command)
        enter_state(args.root, step)
        if fake.before_answer(conn, step):
            conn.sendall(control_answer(step))

    servers = []

    def serve():
        gate = host.get("serveAfter")
        while gate and not os.path.exists(gate):
            if stop.wait(0.02):
                return
        server = make_server(os.path.join(args.root, "control.sock"), handle_control)
        servers.append(server)
        server.serve_forever(0.05)

    if not host.get("silent"):
        threading.Thread(target=serve, daemon=True).start()

    signal.signal(signal.SIGTERM, lambda *_: end("term"))
    signal.signal(signal.SIGINT, lambda *_: end("int"))

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        if not host.get("ignoreEof"):
            end("eof")

    threading.Thread(target=watch_stdin, daemon=True).start()
    while not stop.wait(0.05):
        pass
    for server in servers:
        server.shutdown()
        server.server_close()
        try:
            os.unlink(os.path.join(args.root, "control.sock"))
        except OSError:
            pass
    fake.recorder.close()
    sys.stderr.write("fake-sync end reason=%s t=%.6f\n" % (reason[0] if reason else "?", time.monotonic()))
    sys.stderr.flush()


LINE_WAIT = 300.0


def wait_for_path(path, deadline=LINE_WAIT):
    """True once `path` exists, False after `deadline` seconds."""
    end = time.monotonic() + deadline
    while not os.path.exists(path):
        if time.monotonic() >= end:
            return False
        time.sleep(0.02)
    return True


COMMAND_VERBS = ("start", "stop", "restart", "init", "source-enable", "source-disable", "ocr-install",
                 "model-install", "wechat-login")


def command_mode(argv):
    verb = argv[0]
    scenario_path = os.environ.get("QUORNELL_FAKE_SYNC_SCENARIO", "")
    step = None
    if scenario_path:
        with open(os.path.join(os.path.dirname(scenario_path), "commands.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"argv": argv}) + "\n")
        try:
            with open(scenario_path, "r", encoding="utf-8") as f:
                step = json.load(f).get("commands", {}).get(verb)
        except (OSError, ValueError):
            step = None
    if step is None:
        step = {"stdout": "%s ok\n" % verb}
    out = sys.stdout.buffer
    if "expectArgs" in step and argv != step["expectArgs"]:
        sys.stderr.write("fake-sync: unexpected arguments %s, expected %s\n" % (json.dumps(argv), json.dumps(step["expectArgs"])))
        sys.exit(2)
    if step.get("creates"):
        root = argv[argv.index("--root") + 1] if "--root" in argv else ""
        for rel in step["creates"]:
            made = os.path.join(root, rel)
            os.makedirs(os.path.dirname(made), mode=0o700, exist_ok=True)
            open(made, "a").close()
    if step.get("ignoreSigint"):
        def ignored(*_):
            out.write(b"sigint ignored\n")
            out.flush()
        signal.signal(signal.SIGINT, ignored)
    if step.get("grandchild") and os.fork() == 0:
        os.setsid()
        time.sleep(30)
        os._exit(0)
    out.write(step.get("stdout", "").encode("utf-8"))
    out.flush()
    for line in step.get("lines", []):
        if isinstance(line, dict):
            if line.get("after") and not wait_for_path(line["after"]):
                sys.stderr.write("fake-sync: %s did not appear\n" % line["after"])
                sys.exit(3)
            if "line" not in line:
                continue
            line = line["line"]
        out.write(line.encode("utf-8") + b"\n")
        out.flush()
    for made in step.get("files", []):
        path = os.path.join(argv[argv.index("--root") + 1], made["path"])
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        mode = int(made.get("mode", "0600"), 8)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(made.get("text", ""))
        os.chmod(path, mode)
    if step.get("stdoutBytes"):
        out.write(b"x" * step["stdoutBytes"])
        out.flush()
    sys.stderr.write(step.get("stderr", ""))
    sys.stderr.flush()
    if step.get("ignoreSigint") or step.get("hang"):
        out.write(b"ready\n")
        out.flush()
        while True:
            time.sleep(0.05)  # short naps: a signal that lands between two of them is still acted on
    sys.exit(int(step.get("exit", 0)))


def main():
    if len(sys.argv) > 1 and sys.argv[1] in COMMAND_VERBS:
        command_mode(sys.argv[1:])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "run":
        host_mode(sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--scenario", required=True)
    args = parser.parse_args()

    fake = Server(args.root, args.scenario)
    servers = [make_server(os.path.join(args.root, "control.sock"), fake.handle_control),
               make_server(os.path.join(args.root, "image.sock"), fake.handle_image)]
    for server in servers:
        threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()

    run_until_stopped("ready")
    for server in servers:
        server.shutdown()
        server.server_close()
    fake.recorder.close()
    for name in ("control.sock", "image.sock"):
        try:
            os.unlink(os.path.join(args.root, name))
        except OSError:
            pass


if __name__ == "__main__":
    main()
