"""The foreground loop run whole: quornell-assistant (against fake-sync, fake-mcp and fake-model), the input
method under its sim host with a pretend WeChat client, and quornell-screen-helper --hosted on a scene, all in
one private HOME.

    run = ForegroundRun(case)              # programs built? else the test is skipped
    run.start()                            # fake peers, assistant, screen helper, input method
    run.open_wechat()                      # the pretend WeChat input field, caret in the input band
    run.new_message("你到了吗")            # a message event for the chat in front
    run.wait_ime_log("armed ")             # ...
    run.stop()

Everything is judged from outside: the sim hosts' control sockets (client.state, panel.state), the logs, the
wire transcripts of fake-sync and fake-model, and the history read after the assistant stops. Every wait is
bounded by a deadline.
"""

import datetime
import json
import os
import subprocess
import time

from .assistant import AssistantRun, model_config, model_requests, write_model_script
from .harness import Program, log_events, program_path, require_program, wait_for, wait_for_socket
from .linejson import LineClient
from .recorder import read_requests

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE_DIR = os.environ.get("QUORNELL_SOURCE_DIR", os.path.dirname(TESTING))
TEST_RIME = os.path.join(SOURCE_DIR, "input-method", "testdata", "rime")

WECHAT = "com.tencent.xinWeChat"
INPUT_SOURCE = "com.quornell.inputmethod.Quornell.default"
STORE = "S1"
CHAT = "c1"
CHAT_NAME = "张三"
WINDOW = 77
# The caret in the lower half of the 877 × 737 main window, 220 pt from its left edge.
IN_BAND = {"x": 320, "y": 150, "char_width": 8, "line_height": 18}
DEADLINE = 90.0  # bounds each wait; generous for sanitizer builds on two loaded cores
BACKSPACE, TAB, SPACE = 51, 48, 49


def rfc3339(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def message(ident, sent, text, self_sent, conversation=CHAT):
    return {"ref": {"messageIdentityId": ident, "messageVersionId": ident + "-v1", "contentHash": "sha256:" + ident},
            "conversationId": conversation, "sentAt": rfc3339(sent), "messageKind": "text", "text": text,
            "fromSelf": self_sent, "sender": {"senderName": "me" if self_sent else CHAT_NAME}}


def message_event(seq, msg):
    return {"eventSeq": seq, "kind": "new", "conversationId": msg["conversationId"], "conversationKind": "direct",
            "messageKind": "text", "sentAt": msg["sentAt"], "sortSeq": seq, "fromSelf": False,
            "messageIdentityId": msg["ref"]["messageIdentityId"], "messageVersionId": msg["ref"]["messageVersionId"],
            "contentHash": msg["ref"]["contentHash"]}


def sync_scenario(now, chats):
    """A ready store whose coverage lets the engine draft, the title of each chat in `chats` ({name: id})
    resolving to it and to it alone (any other title to nothing), and an empty message-event feed."""
    cov = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready", "verifiedThrough": rfc3339(now + 3600),
           "messageCommit": 5, "indexedThrough": 5, "blockedConversationIds": [], "reason": ""}
    status = {"reply": {"ok": True, "sources": {"wechat": {"storeId": STORE,
                                                            "status": {"generationCoverage": cov}}}}}
    matches = [{"conversationId": cid, "conversationKind": "direct", "name": name, "aliasMatch": False,
                "matchKind": "exact", "score": 1.0} for name, cid in chats.items()]
    resolve = {"reply": {"ok": True, "conversationMatches": {"storeId": STORE, "ready": True, "matches": matches}},
               "matchTitle": True}
    return {"control": {"status": status, "resolve_conversation": resolve}, "feed": {"storeId": STORE, "events": []}}


class ForegroundRun:
    def __init__(self, case, reply_text="好的，马上到", stream=False, title=CHAT_NAME, prefix="fg-loop-"):
        self.case = case
        self.assistant_bin = require_program(case, "quornell-assistant")
        self.ime_bin = require_program(case, "quornell-input-method")
        self.helper_bin = require_program(case, "quornell-screen-helper")
        self.fixture_bin = require_program(case, "quornell-title-fixture")
        self.ledger_bin = require_program(case, "quornell-test-ledger")
        self.svc = AssistantRun(self.assistant_bin, prefix=prefix, deadline=DEADLINE)
        case.addCleanup(self.stop)
        self.home = self.svc.home
        self.home.keep = bool(os.environ.get("QUORNELL_KEEP_HOME"))  # to read the logs of a failed run
        self.reply_text = reply_text
        self.stream = stream
        self.seq = 0
        self.helper = None
        self.ime = None
        self.ime_ctl = None
        self.screen_ctl = None
        self.scene_path = os.path.join(self.home.path, "scene.json")
        self.model_dir = self.home.make_private_dir("model")
        self.capture_delay_ms = 0
        self.png = self.title_image(title)

    # -- the scene --------------------------------------------------------------------------------------

    def title_image(self, title):
        """A main-window image of 877 × 737 points at scale 2 whose chat title is `title`."""
        png = os.path.join(self.home.path, f"window-{abs(hash(title)) % 100000}.png")
        if not os.path.exists(png):
            subprocess.run([self.fixture_bin, f"--out={png}", "--width=877", "--height=737", "--scale=2",
                            f"--title={title}"], check=True, timeout=DEADLINE)
        return png

    def write_scene(self, frontmost=WECHAT):
        scene = {
            "frontmost": frontmost,
            "apps": [{"bundle": WECHAT, "pid": 4242}],
            "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900},
                         "visible": {"x": 0, "y": 0, "w": 1440, "h": 875}}],
            "windows": [{"pid": 4242, "number": WINDOW, "layer": 0, "alpha": 1, "name": "Weixin",
                         "bounds": {"x": 100, "y": 50, "w": 877, "h": 737}}],
            "permission": True,
            "captures": {str(WINDOW): {"png": self.png, "delay_ms": self.capture_delay_ms, "scale": 2}},
        }
        tmp = self.scene_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scene, f)
        os.replace(tmp, self.scene_path)

    def show_title(self, title):
        """Switches the window's capture to one whose chat title is `title`; fake-sync resolves it to the
        chat of that name (or to nothing). fake-sync answers each title by itself, so a read of the previous
        title still on its way resolves to the previous chat, as it would against the real data service."""
        self.png = self.title_image(title)
        self.write_scene()

    def switch_chat(self, title, cid="c1"):
        """A chat switch in the pretend WeChat: the window shows `title` and the input field is focused anew."""
        self.show_title(title)
        self.ime_cmd("deactivate", id=cid)
        self.ime_cmd("activate", id=cid)

    # -- start and stop ---------------------------------------------------------------------------------

    def write_model_script(self):
        texts = self.reply_text if isinstance(self.reply_text, list) else [self.reply_text]
        route = [{"openai": {"content": json.dumps({"verdict": "reply", "text": t}, ensure_ascii=False)}}
                 for t in texts]
        write_model_script(self.model_dir, route)

    def start_model(self):
        self.write_model_script()
        self.model, port = self.svc.start_fake_model(self.model_dir)
        return port

    def start(self, incoming=(("你到了吗", CHAT),), chats=None, config=None):
        """Starts every program. fake-mcp reads its store once, so the messages that will arrive later
        (`incoming`: (text, conversation) pairs) are in it from the start; new_message() delivers their events."""
        now = self.now = time.time()
        self.chats = chats or {CHAT_NAME: CHAT}
        self.messages = [message("m0", now - 600, "几点到？", True)]
        self.incoming = [message(f"m{i + 1}", now - 60 + i, text, False, conv)
                         for i, (text, conv) in enumerate(incoming)]
        self.messages += self.incoming
        port = self.start_model()
        self.svc.write_config(model_config(port, **(config or {})))
        self.write_mcp()
        self.start_assistant(sync_scenario(now, self.chats))
        self.write_scene()
        self.start_helper()
        self.start_ime()

    def write_mcp(self):
        with open(os.path.join(self.svc.data, "fake_mcp.json"), "w") as f:
            json.dump({"store": {"messages": self.messages, "conversations": []}, "rules": []}, f)

    def start_assistant(self, scenario=None):
        if scenario is None:
            p = Program(self.assistant_argv(), env=self.home.env(), cwd=self.home.path, owner_stdin=True,
                        output_dir=self.home.path, name=f"quornell-assistant-{len(self.svc.programs)}")
            self.svc.programs.append(p)
            self.svc.assistant = p
            before = sum(1 for e in log_events(self.home) if e["event"] == "started")
            wait_for(lambda: sum(1 for e in log_events(self.home) if e["event"] == "started") > before, DEADLINE,
                     "the assistant started again", program=p)
        else:
            p = self.svc.start(scenario)
        # The engine starts at the feed's head: wait for its first poll so the next event is the one handled.
        polls = len(self.sync_requests())
        wait_for(lambda: any(r.get("command") == "message_events" for r in self.sync_requests()[max(0, polls - 50):]),
                 DEADLINE, "the engine's first poll", program=p)
        return p

    def assistant_argv(self):
        return [self.assistant_bin, "--dataplane-root", self.svc.data, "--dataplane-mcp",
                os.path.join(TESTING, "fake_mcp.py"), "--owner-stdin"]

    def stop_assistant(self):
        p = self.svc.assistant
        code = p.stop(deadline=DEADLINE)
        return code

    def start_helper(self):
        env = self.home.env(QUORNELL_SCENE=self.scene_path, TZ="UTC")
        self.helper = Program([self.helper_bin, "--hosted"], env=env, owner_stdin=True, output_dir=self.home.path,
                              name=f"screen-helper-{len(self.svc.programs)}")
        self.svc.programs.append(self.helper)
        control = os.path.join(self.home.run, "screen-sim.sock")
        wait_for_socket(control, DEADLINE, program=self.helper)
        if self.screen_ctl:
            self.screen_ctl.close()
        self.screen_ctl = LineClient(control, timeout=DEADLINE)

    def start_ime(self):
        src = self.home.make_private_dir("Library", "Preferences", "quornell-sim")
        with open(os.path.join(src, "input-sources.json"), "w") as f:
            json.dump({"current": INPUT_SOURCE,
                       "sources": [{"id": INPUT_SOURCE, "bundle": "com.quornell.inputmethod.Quornell"}]}, f)
        env = self.home.env(QUORNELL_SCENE=self.scene_path, QUORNELL_RIME_SHARED_DIR=TEST_RIME,
                            QUORNELL_APPLICATIONS_DIR=os.path.join(self.home.path, "Applications-none"))
        before = self.ime_log().count("connected")
        self.ime = Program([self.ime_bin], env=env, output_dir=self.home.path,
                           name=f"input-method-{len(self.svc.programs)}")
        self.svc.programs.append(self.ime)
        control = os.path.join(self.home.run, "ime-sim.sock")
        wait_for(lambda: self.ime_log().count("connected") > before, DEADLINE, "the input method connected",
                 program=self.ime)
        wait_for_socket(control, DEADLINE, program=self.ime)
        if self.ime_ctl:
            self.ime_ctl.close()
        self.ime_ctl = LineClient(control, timeout=DEADLINE)

    def stop(self):
        for c in (self.ime_ctl, self.screen_ctl):
            if c:
                try:
                    c.close()
                except OSError:
                    pass
        self.ime_ctl = self.screen_ctl = None
        self.svc.stop()

    # -- the input method and the pretend WeChat field ------------------------------------------------------

    def ime_cmd(self, cmd, **fields):
        answer = self.ime_ctl.request(dict(fields, cmd=cmd))
        if not (answer and answer.get("ok")):
            raise AssertionError(f"input method refused {cmd} {fields}: {answer}")
        return answer

    def open_wechat(self, cid="c1"):
        self.ime_cmd("client.open", id=cid, bundle=WECHAT, text="", layout=IN_BAND)
        self.ime_cmd("activate", id=cid)
        return cid

    def field(self, cid="c1"):
        return self.ime_cmd("client.state", id=cid)["text"]

    def written(self, text, cid="c1"):
        """True once the field holds `text` and no auto-write grant is open: the assistant has taken the
        last acknowledgement and ended the write (a key pressed earlier would stop it as an edit)."""
        state = self.ime_cmd("client.state", id=cid)
        return state["text"] == text and not state["writing"]

    def key(self, code, chars=None, cid="c1"):
        fields = {"id": cid, "code": code, "flags": 0, "repeat": False}
        if chars is not None:
            fields["chars"] = chars
        return self.ime_cmd("key", **fields)["handled"]

    def reopen(self, cid="c1"):
        """Tab in the empty field until the list is offered again; returns the input method's "armed" line.
        A reopen that arrives while the chat is still being resolved is refused, one whose confirming read
        comes too late for the input method (a read of the chat switch may still be ahead of it on the
        helper's queue) fails, and one under way when the chat's drafts or generation change is reset;
        either way the user presses Tab again."""
        def answered():
            if len(self.ime_armed()) > arms:
                return self.ime_armed()[arms]
            # Tab again once the input method has its answer: until then it shows its placeholder, and a
            # Tab would only repeat the request it is still waiting on.
            if self.field(cid) == "":
                self.case.assertTrue(self.key(TAB, "\t", cid))
            return None
        arms = len(self.ime_armed())
        self.case.assertTrue(self.key(TAB, "\t", cid))
        return wait_for(answered, DEADLINE, "the list offered again after Tab", program=self.ime)

    def ime_armed(self):
        return [line for line in self.ime_log() if line.startswith("armed ")]

    def ime_log(self):
        return _log_lines(os.path.join(self.home.logs, "input-method.log"))

    def wait_ime_log(self, prefix, after=0, what=None):
        def found():
            hits = [l for l in self.ime_log() if l.startswith(prefix)]
            return hits[after] if len(hits) > after else None
        return wait_for(found, DEADLINE, what or f"input-method line {prefix!r}", program=self.ime)

    # -- the screen helper ------------------------------------------------------------------------------

    def panel(self):
        answer = self.screen_ctl.request({"cmd": "panel.state"})
        if not (answer and answer.get("ok")):
            raise AssertionError(f"screen helper refused panel.state: {answer}")
        return answer

    def helper_log(self):
        return _log_lines(os.path.join(self.home.logs, "screen-helper.log"))

    def wait_helper_log(self, prefix, after=0):
        def found():
            hits = [l for l in self.helper_log() if l.startswith(prefix)]
            return hits[after] if len(hits) > after else None
        return wait_for(found, DEADLINE, f"screen-helper line {prefix!r}", program=self.helper)

    # -- the assistant and its peers ------------------------------------------------------------------------

    def new_message(self, text, conversation=CHAT):
        """Appends the event of the incoming message `text` (given to start()) to fake-sync's feed."""
        self.seq += 1
        msg = next(m for m in self.incoming if m["text"] == text and m["conversationId"] == conversation)
        with open(os.path.join(self.svc.data, "feed.jsonl"), "a") as f:
            f.write(json.dumps(message_event(self.seq, msg)) + "\n")
        return msg

    def events(self, name=None):
        return [e for e in log_events(self.home) if name is None or e["event"] == name]

    def wait_event(self, name, after=0, **match):
        def found():
            hits = [e for e in self.events(name) if all(e["fields"].get(k) == v for k, v in match.items())]
            return hits[after] if len(hits) > after else None
        return wait_for(found, DEADLINE, f"assistant event {name} {match}", program=self.svc.assistant)

    def sync_requests(self):
        path = os.path.join(self.svc.data, "requests.jsonl")
        if not os.path.exists(path):
            return []
        return read_requests(path)

    def model_requests(self):
        return model_requests(self.model_dir)

    def ledger(self, *args):
        """The test ledger tool's output on the generation history (read with the assistant stopped)."""
        folder = os.path.join(self.home.app_support, "state", "generation-history")
        out = subprocess.run([self.ledger_bin, folder, *args], capture_output=True, text=True, timeout=DEADLINE)
        if out.returncode != 0:
            raise AssertionError(f"quornell-test-ledger {args}: {out.stderr}")
        return out.stdout


def _log_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
    except FileNotFoundError:
        return []
