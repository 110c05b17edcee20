#!/usr/bin/env python3
"""The real quornell-assistant drafting against the fakes of testing/ (fake-sync's event feed, fake-mcp's
message store, fake-model answering every request at once with a reply), measured:

- single: one event at a time in chats of their own; from the write of the event to the feed to the end of
  its generation ("generation what=done" in assistant.log, millisecond stamps): p50, p99, mean, max.
- burst: one new message in each of N chats (default 1,000), all written to the feed at once; drafts per
  second (first write to the last draft), p50/p99 from the write to each draft, how many were drafted
  (verdict "reply") and what became of the others, and the peak thread count and peak RSS of the assistant
  (/proc/<pid>/status, polled every 20 ms, and its VmHWM), with the RSS before the burst.
- startup: the time from exec to the assistant's "started" with a history of 0, 10,000 and 100,000 records
  (filled beforehand by bench/history_fill, outside the measured time).

    QUORNELL_BIN_DIR=build/rel/bin python3 bench/assistant_scale.py [--only single,burst,startup]
        [--events 200] [--burst 1000] [--records 0,10000,100000] [--fill build/rel/bench/history_fill]

Build it with a Release tree:
    cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORNELL_BENCH=ON
    ninja -C build/rel -j3 quornell-assistant quornell-test-ledger history_fill

The store has no conversation-input certificate (a legacy store). The figures depend on the disk (every
history transaction is flushed) and on the machine's load; HOME is a fresh folder under $TMPDIR.
"""

import argparse
import datetime
import json
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "lib"))

from quornell_testing import AssistantRun, active_account, read_requests, wait_for  # noqa: E402
from quornell_testing.harness import Program, bin_dir, parse_log_line, program_path  # noqa: E402
from quornell_testing.assistant import FAKE_MCP  # noqa: E402

FAKE_MODEL = os.path.join(ROOT, "testing", "fake_model.py")
STORE = "S1"
REPLY = {"verdict": "reply", "text": "好的，马上到"}
DEADLINE = 60.0


# -- figures -----------------------------------------------------------------------------------------

def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def summary(seconds):
    if not seconds:
        return "no samples"
    v = [x * 1000.0 for x in seconds]
    return "p50 %.1f ms  p99 %.1f ms  mean %.1f ms  max %.1f ms  (n=%d)" % (
        percentile(v, 50), percentile(v, 99), sum(v) / len(v), max(v), len(v))


def local_seconds(unix):
    t = time.localtime(unix)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + (unix % 1)


def stamp_seconds(text):
    h, m, s = text.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def since(stamp, wall):
    """Seconds from the wall time `wall` to the log stamp `stamp` (HH:MM:SS.mmm, local time)."""
    d = stamp_seconds(stamp) - local_seconds(wall)
    return d + 86400 if d < -43200 else d


def proc_status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                out[key] = value.strip()
    except OSError:
        pass
    return out


def cpu_seconds(pid):
    """User and system time of the process so far (all its threads)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def kib(value):
    return int(value.split()[0]) if value else 0


# -- the run -----------------------------------------------------------------------------------------

def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def message(chat, ident, sent, text, self_sent):
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": chat, "conversationKind": "direct", "sentAt": rfc3339(sent), "messageKind": "text",
            "text": text, "fromSelf": self_sent, "sender": {"senderName": "me" if self_sent else "Friend"}}


def event(seq, msg):
    return {"eventSeq": seq, "kind": "new", "conversationId": msg["conversationId"], "conversationKind": "direct",
            "messageKind": "text", "sentAt": msg["sentAt"], "sortSeq": seq, "fromSelf": False,
            "messageIdentityId": msg["ref"]["messageIdentityId"], "messageVersionId": msg["ref"]["messageVersionId"],
            "contentHash": msg["ref"]["contentHash"]}


def scenario(now):
    cov = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready", "verifiedThrough": rfc3339(now + 3600),
           "messageCommit": 5, "indexedThrough": 5, "blockedConversationIds": [], "reason": ""}
    status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE,
                                                            "status": {"generationCoverage": cov}}}}}
    names = {"storeId": STORE, "ready": True, "matches": []}
    control = {"status": status, "resolve_conversation": {"reply": {"ok": True, "conversationMatches": names}}}
    return {"control": control, "feed": {"storeId": STORE, "events": []}}


class LogTail:
    """The "generation what=done" lines of assistant.log, read incrementally."""

    def __init__(self, home):
        self.path = os.path.join(home.logs, "assistant.log")
        self.offset = 0
        self.rest = ""
        self.done = []  # (stamp, verdict)
        self.events = {}

    def poll(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                f.seek(self.offset)
                chunk = f.read()
                self.offset = f.tell()
        except OSError:
            return
        lines = (self.rest + chunk).split("\n")
        self.rest = lines.pop()
        for line in lines:
            e = parse_log_line(line)
            if not e:
                continue
            self.events[e["event"]] = self.events.get(e["event"], 0) + 1
            if e["event"] == "generation" and e["fields"].get("what") == "done":
                self.done.append((e["time"], e["fields"].get("verdict", "")))


class Bench:
    def __init__(self, chats, prefix):
        self.run = AssistantRun(program_path("quornell-assistant"), prefix=prefix, deadline=DEADLINE)
        self.home = self.run.home
        self.chats = chats
        now = time.time()
        self.theirs = [message("c%d" % i, "m%d-in" % i, now - 30, "今晚几点到？", False) for i in range(chats)]
        mine = [message("c%d" % i, "m%d-own" % i, now - 120, "我出发了", True) for i in range(chats)]
        with open(os.path.join(self.run.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"storeId": STORE, "messageHeadCommitSeq": 5, "messages": mine + self.theirs,
                                 "conversations": [{"conversationId": "c%d" % i, "kind": "direct",
                                                    "displayName": "Friend %d" % i} for i in range(chats)]},
                       "rules": []}, f)
        model_dir = self.home.make_private_dir("model")
        with open(os.path.join(model_dir, "script.json"), "w") as f:
            json.dump({"routes": {"/chat/completions": {"openai": {"content": json.dumps(REPLY, ensure_ascii=False)}}}},
                      f)
        self.model = Program([sys.executable, FAKE_MODEL, "--script", os.path.join(model_dir, "script.json"),
                              "--record", os.path.join(model_dir, "requests.jsonl")],
                             env=self.home.env(), owner_stdin=True, output_dir=self.home.path, name="fake-model")
        self.run.programs.append(self.model)
        wait_for(lambda: self.model.stdout().startswith("ready "), DEADLINE, "fake-model ready", program=self.model)
        port = self.model.stdout().split()[1]
        self.run.write_config({
            "account": active_account(7200), "outboundEnabled": True, "defaults": {"directTier": "cloud"},
            "providers": [{"id": "p1", "kind": "openai-compatible", "baseURL": "http://127.0.0.1:" + port,
                           "model": "m1", "apiKey": "k1"}],
            "logging": {"level": "debug"}, "generation": {"providerId": "p1", "quietMillis": 0},
            "context": {"relatedHistory": False, "crossStyle": False, "asyncPrewarm": False}})
        self.tail = LogTail(self.home)
        self.seq = 0

    def start(self):
        p = self.run.start(scenario(time.time()))
        wait_for(lambda: any(r.get("command") == "message_events" and r.get("afterSeq") == 0
                             for r in read_requests(os.path.join(self.run.data, "requests.jsonl"))),
                 DEADLINE, "a poll after the head", program=p)
        return p

    def write(self, chats):
        lines = []
        for i in chats:
            self.seq += 1
            lines.append(json.dumps(event(self.seq, self.theirs[i])) + "\n")
        with open(os.path.join(self.run.data, "feed.jsonl"), "a") as f:
            f.write("".join(lines))

    def stop(self):
        self.run.stop()


def single(events):
    b = Bench(events, "scale-single-")
    try:
        p = b.start()
        took = []
        for i in range(events):
            before = len(b.tail.done)
            wall = time.time()
            b.write([i])
            end = time.monotonic() + DEADLINE
            while len(b.tail.done) == before:
                if time.monotonic() > end or not p.running():
                    raise RuntimeError("no generation for event %d" % (i + 1))
                time.sleep(0.002)
                b.tail.poll()
            took.append(since(b.tail.done[before][0], wall))
        verdicts = {}
        for _, v in b.tail.done:
            verdicts[v] = verdicts.get(v, 0) + 1
        print("single   event -> draft: %s" % summary(took))
        print("         verdicts %s; draft_recovery lines %d" % (verdicts, b.tail.events.get("draft_recovery", 0)))
    finally:
        b.stop()


def burst(chats, quiet=20.0, limit=900.0):
    b = Bench(chats, "scale-burst-")
    try:
        p = b.start()
        pid = p.pid
        rss_before = kib(proc_status(pid).get("VmRSS"))
        threads_before = int(proc_status(pid).get("Threads", "0"))
        peak_threads = threads_before
        wall = time.time()
        begin = time.monotonic()
        b.write(range(chats))
        last = begin
        seen = 0
        while True:
            st = proc_status(pid)
            peak_threads = max(peak_threads, int(st.get("Threads", "0") or 0))
            b.tail.poll()
            now = time.monotonic()
            if len(b.tail.done) != seen:
                seen = len(b.tail.done)
                last = now
            if seen >= chats or now - last > quiet or now - begin > limit or not p.running():
                break
            time.sleep(0.02)
        hwm = kib(proc_status(pid).get("VmHWM"))
        took = [since(stamp, wall) for stamp, verdict in b.tail.done if verdict == "reply"]
        verdicts = {}
        for _, v in b.tail.done:
            verdicts[v] = verdicts.get(v, 0) + 1
        span = max(took) if took else 0.0
        print("burst    %d chats: %d drafted (%s), %.1f drafts/s over %.1f s" % (
            chats, len(took), verdicts, len(took) / span if span else 0.0, span))
        print("         write -> draft: %s" % summary(took))
        print("         threads %d before, peak %d; RSS %.1f MB before, peak %.1f MB; draft_recovery lines %d" % (
            threads_before, peak_threads, rss_before / 1024, hwm / 1024, b.tail.events.get("draft_recovery", 0)))
    finally:
        b.stop()


def startup(records, fill):
    b = Bench(1, "scale-start-")
    try:
        if records:
            folder = os.path.join(b.home.app_support, "state", "generation-history")
            os.makedirs(os.path.dirname(folder), mode=0o700, exist_ok=True)
            os.chmod(os.path.dirname(folder), 0o700)
            t0 = time.monotonic()
            out = Program([fill, folder, str(records)], output_dir=b.home.path, name="history-fill")
            out.wait(deadline=3600)
            out.stop()
            if out.returncode() != 0:
                raise RuntimeError("history_fill: %s" % out.stderr())
            filled = time.monotonic() - t0
        else:
            filled = 0.0
        b.run.start_fake_sync(scenario(time.time()))
        argv = [b.run.binary, "--dataplane-root", b.run.data, "--dataplane-mcp", FAKE_MCP, "--owner-stdin"]
        t0 = time.monotonic()
        p = Program(argv, env=b.home.env(), cwd=b.home.path, owner_stdin=True, output_dir=b.home.path,
                    name="quornell-assistant")
        b.run.programs.append(p)
        b.run.assistant = p
        while b.tail.events.get("started", 0) == 0:
            if not p.running():
                raise RuntimeError("the assistant ended: %s" % p.stderr())
            if time.monotonic() - t0 > 600:
                raise RuntimeError("no start-up within 600 s")
            time.sleep(0.005)
            b.tail.poll()
        took = time.monotonic() - t0
        cpu = cpu_seconds(p.pid)
        print("startup  %7d records: %.2f s to \"started\", %.2f s of CPU  (filled in %.1f s)" % (
            records, took, cpu, filled))
    finally:
        b.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", default="single,burst,startup")
    ap.add_argument("--events", type=int, default=200)
    ap.add_argument("--burst", type=int, default=1000)
    ap.add_argument("--records", default="0,10000,100000")
    ap.add_argument("--fill", default="")
    args = ap.parse_args()
    if not bin_dir() or not os.access(program_path("quornell-assistant"), os.X_OK):
        sys.exit("set QUORNELL_BIN_DIR to the folder holding a Release quornell-assistant")
    parts = args.only.split(",")
    if "single" in parts:
        single(args.events)
    if "burst" in parts:
        burst(args.burst)
    if "startup" in parts:
        fill = args.fill or os.path.join(bin_dir(), os.pardir, "bench", "history_fill")
        for n in (int(x) for x in args.records.split(",") if x):
            startup(n, fill)


if __name__ == "__main__":
    main()
