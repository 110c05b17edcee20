"""Request recording to JSON lines.

A Recorder appends one JSON object per line to a file (and keeps the same objects in memory), so a test
can assert on what a peer received, in arrival order, after the program under test is gone. Each record
has a sequence number "seq" (1, 2, ...), the wall time "atMs" (Unix milliseconds) and the fields the
caller gives, typically:

    {"seq": 1, "atMs": ..., "event": "connect", "conn": 1}
    {"seq": 2, "atMs": ..., "event": "request", "conn": 1, "line": "<raw line>", "request": {...}}

Thread-safe. Each record is flushed as it is written.
"""

import json
import threading
import time

from .linejson import compact


class Recorder:
    def __init__(self, path=None):
        """`path`: the JSON-lines file to append to; None keeps records in memory only."""
        self.path = path
        self._lock = threading.Lock()
        self._records = []
        self._file = open(path, "a", encoding="utf-8") if path else None

    def record(self, **fields):
        with self._lock:
            entry = {"seq": len(self._records) + 1, "atMs": int(time.time() * 1000)}
            entry.update(fields)
            self._records.append(entry)
            if self._file:
                self._file.write(compact(entry) + "\n")
                self._file.flush()
            return entry

    def records(self, **match):
        """The records so far whose fields equal every given key (all records without arguments)."""
        with self._lock:
            return [r for r in self._records if all(r.get(k) == v for k, v in match.items())]

    def requests(self):
        """The parsed requests (the "request" field of "request" records), in arrival order."""
        return [r.get("request") for r in self.records(event="request")]

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_records(path):
    """The records of a JSON-lines file written by a Recorder (an empty list for a missing file). A writer
    may still be in the middle of its last line (a long line reaches the file in more than one write): a
    line without its newline yet is left out."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    whole = data[:data.rfind(b"\n") + 1]
    return [json.loads(line) for line in whole.decode("utf-8").split("\n") if line.strip()]


def read_requests(path):
    """The request lines a fake peer recorded in `path`, decoded, oldest first. A connection closed before
    it sent a whole line is recorded with what it sent; such a line is not a request and is left out."""
    out = []
    for r in read_records(path):
        if r.get("event") != "request":
            continue
        try:
            req = json.loads(r.get("line", ""))
        except ValueError:
            continue
        if isinstance(req, dict):
            out.append(req)
    return out
