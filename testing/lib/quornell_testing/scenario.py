"""Scenario files: what a fake line-JSON peer answers, written as JSON.

    {
      "key": "t",                 request member naming the command ("t" when absent); a dotted path
                                  ("params.name") reaches into nested objects
      "echo": {"re": "id"},       members copied into every reply object: reply member <- request member
                                  (only when the request has it and the reply does not set it itself)
      "greeting": STEPS,          done when a client connects, before any request
      "commands": {"<command>": RULE, ...},
      "default": RULE,            for a request whose command is not listed (or has none); absent: no answer
      "invalid": RULE             for a line that is not JSON; absent: no answer
    }

    RULE   STEPS, done for every matching request, or {"sequence": [STEPS, STEPS, ...]}: the n-th matching
           request (counted over all connections) gets the n-th entry; the last one repeats when used up.
    STEPS  one STEP or a list of STEPs, done in order.
    STEP   an object with at most one action and an optional "delayMs" (waited before the action):
             {"reply": VALUE}            VALUE as one compact JSON line; an object gets the "echo" members
                                         ("echo" in the step itself replaces the scenario's for this step)
             {"reply": VALUE, "noNewline": true}   the same line without its newline
             {"raw": "text"}             the text sent exactly as given (UTF-8, no newline added)
             {"rawBase64": "..."}        the bytes sent exactly as given
             {"close": true}             closes the connection (the peer sees the end of the stream)
             {"silence": true}           nothing: the request stays unanswered, the connection open
             {"delayMs": N}              only waits (a wait ends early when the server stops)

Example: answer "hello" with an ack echoing the id, fail the first "status" and then succeed, and close
on "bye" after an unfinished line:

    {"echo": {"re": "id"},
     "commands": {"hello": {"reply": {"t": "hello_ack", "ok": true}},
                  "status": {"sequence": [{"reply": {"ok": false, "error": "busy"}},
                                          {"delayMs": 50, "reply": {"ok": true}}]},
                  "bye": [{"raw": "{\\"t\\":"}, {"close": true}]}}

ScenarioHandler plays a scenario as a LineJsonServer handler. Built from a file with reload=True it reads
the file again before every request and starts all sequences afresh when its content changed, so a test
can begin a new phase by rewriting the file (atomically).
"""

import base64
import copy
import json
import threading

from .linejson import encode_line

STEP_ACTIONS = ("reply", "raw", "rawBase64", "close", "silence")
STEP_KEYS = set(STEP_ACTIONS) | {"delayMs", "noNewline", "echo"}
TOP_KEYS = {"key", "echo", "greeting", "commands", "default", "invalid"}


class ScenarioError(ValueError):
    pass


def _steps(value, where):
    """STEPS as a validated list of step objects."""
    steps = value if isinstance(value, list) else [value]
    for step in steps:
        if not isinstance(step, dict):
            raise ScenarioError(f"{where}: a step must be an object, not {step!r}")
        unknown = set(step) - STEP_KEYS
        if unknown:
            raise ScenarioError(f"{where}: unknown step keys {sorted(unknown)}")
        if sum(1 for a in STEP_ACTIONS if a in step) > 1:
            raise ScenarioError(f"{where}: more than one action in {step!r}")
    return steps


def _rule(value, where):
    """RULE as a list of STEPS lists (one entry unless it is a sequence)."""
    if value is None:
        return None
    if isinstance(value, dict) and "sequence" in value:
        if set(value) != {"sequence"} or not isinstance(value["sequence"], list) or not value["sequence"]:
            raise ScenarioError(f"{where}: a sequence is {{\"sequence\": [STEPS, ...]}} and not empty")
        return [_steps(s, f"{where}[{i}]") for i, s in enumerate(value["sequence"])]
    return [_steps(value, where)]


def lookup(obj, path):
    """The member at a dotted path, or None."""
    for part in path.split("."):
        if not isinstance(obj, dict) or part not in obj:
            return None
        obj = obj[part]
    return obj


class Scenario:
    """A validated scenario. Thread-safe: sequence positions are kept under a lock."""

    def __init__(self, data):
        if not isinstance(data, dict):
            raise ScenarioError("a scenario is a JSON object")
        unknown = set(data) - TOP_KEYS
        if unknown:
            raise ScenarioError(f"unknown scenario keys {sorted(unknown)}")
        self.key = data.get("key", "t")
        self.echo = data.get("echo", {})
        self.greeting = _steps(data["greeting"], "greeting") if "greeting" in data else []
        self.commands = {name: _rule(rule, f"commands.{name}") for name, rule in data.get("commands", {}).items()}
        self.default = _rule(data.get("default"), "default")
        self.invalid = _rule(data.get("invalid"), "invalid")
        self._lock = threading.Lock()
        self._counts = {}

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            return cls(json.load(f))

    def steps_for(self, msg):
        """The steps that answer `msg` (a parsed request), [] when none."""
        name = lookup(msg, self.key) if isinstance(msg, dict) else None
        if isinstance(name, str) and name in self.commands:
            return self._next(("command", name), self.commands[name])
        return self._next(("default",), self.default)

    def steps_for_invalid(self):
        return self._next(("invalid",), self.invalid)

    def _next(self, counter, rule):
        if not rule:
            return []
        with self._lock:
            n = self._counts.get(counter, 0)
            self._counts[counter] = n + 1
        return rule[min(n, len(rule) - 1)]


def play(conn, steps, request=None, echo=None):
    """Does `steps` on a Connection; stops early when the connection closes or the server stops."""
    for step in steps:
        if "delayMs" in step and conn.wait(step["delayMs"] / 1000.0):
            return
        if conn.closed:
            return
        if "reply" in step:
            data = encode_line(_with_echo(step["reply"], request, step.get("echo", echo or {})))
            conn.send_raw(data[:-1] if step.get("noNewline") else data)
        elif "raw" in step:
            conn.send_raw(step["raw"].encode("utf-8"))
        elif "rawBase64" in step:
            conn.send_raw(base64.b64decode(step["rawBase64"]))
        elif step.get("close"):
            conn.close()
            return


def _with_echo(reply, request, echo):
    if not isinstance(reply, dict) or not isinstance(request, dict) or not echo:
        return reply
    out = copy.deepcopy(reply)
    for dest, src in echo.items():
        value = lookup(request, src)
        if dest not in out and value is not None:
            out[dest] = value
    return out


class ScenarioHandler:
    """A LineJsonServer handler that answers from a Scenario (or a scenario file)."""

    def __init__(self, scenario=None, path=None, reload=False):
        if (scenario is None) == (path is None):
            raise ValueError("give a scenario or a path")
        self.path = path
        self.reload = reload
        self._lock = threading.Lock()
        self._text = None
        self._scenario = scenario
        if path:
            self._read()

    def _read(self):
        with open(self.path, encoding="utf-8") as f:
            text = f.read()
        if text != self._text:
            self._scenario = Scenario(json.loads(text))
            self._text = text

    def scenario(self):
        with self._lock:
            if self.path and self.reload:
                self._read()
            return self._scenario

    def on_connect(self, conn):
        s = self.scenario()
        play(conn, s.greeting, None, s.echo)

    def on_message(self, conn, msg):
        s = self.scenario()
        play(conn, s.steps_for(msg), msg, s.echo)

    def on_invalid(self, conn, line):
        s = self.scenario()
        play(conn, s.steps_for_invalid(), None, s.echo)
