"""The demo as a new user runs it (run_demo.py against the assembled bundle): the host opens the settings
window and the demo prints the address its pages answer at; once the assistant is logged in with its data
service ready, a message event is drafted by fake-model through the event path, pictures of the hint panel
offering it, of the candidate window and of the settings window are written, and Ctrl-C stops the host
cleanly and removes the temporary HOME (the pictures stay)."""

import http.client
import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))

from quornell_testing.demo_draft import CHAT_NAME, REPLY  # noqa: E402
from quornell_testing.harness import Program, bin_dir, wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE  # noqa: E402
from quornell_testing.pictures import png_size  # noqa: E402

RUN_DEMO = os.path.join(TESTING, "run_demo.py")


def lines_starting(text, head):
    return [line[len(head):].strip() for line in text.splitlines() if line.startswith(head)]


class DemoTest(unittest.TestCase):
    def test_event_drafted_then_ctrl_c_stops_cleanly(self):
        bundle = os.path.join(os.path.dirname(os.path.abspath(bin_dir() or ".")), "Quornell.app")
        if not os.path.isdir(bundle) or not os.access(os.path.join(bin_dir(), "quornell-title-fixture"), os.X_OK):
            self.skipTest("the bundle or the title fixture is not built")
        out = tempfile.mkdtemp(prefix="demo-out-")
        self.addCleanup(shutil.rmtree, out, True)
        demo = Program([sys.executable, RUN_DEMO, "--bin", bin_dir()], env=dict(os.environ), output_dir=out,
                       name="demo")
        self.addCleanup(demo.stop, DEADLINE)

        # The draft lines, then the input method's instructions: the demo goes on after the draft.
        wait_for(lambda: "type into the pretend WeChat" in demo.stdout(), 4 * DEADLINE, "the demo's input method",
                 program=demo)
        text = demo.stdout()
        self.assertEqual(lines_starting(text, "draft "), [REPLY], text)
        history = lines_starting(text, "history ")
        self.assertEqual(len(history), 1, text)
        self.assertIn("state=reply", history[0])
        self.assertIn("trigger=auto/new_message", history[0])  # the event's draft, not the start-up sweep's
        self.assertIn("name=%s" % CHAT_NAME, history[0])  # the data service's lookup of the chat's name
        self.assertEqual(len(lines_starting(text, "outbound ")), 1, text)
        home = lines_starting(text, "HOME ")[0]
        self.assertTrue(os.path.isdir(home))
        window = os.access(os.path.join(bin_dir(), "QuornellSettings"), os.X_OK)
        expected = ["hint-panel.png", "candidate-window.png"] + (["settings-window.png"] if window else [])
        pictures = wait_for(lambda: lines_starting(demo.stdout(), "picture ")[len(expected) - 1:] and
                            [line.split(" ", 1)[0] for line in lines_starting(demo.stdout(), "picture ")],
                            4 * DEADLINE, "the demo's pictures", program=demo)
        self.addCleanup(shutil.rmtree, os.path.dirname(pictures[0]), True)
        self.assertEqual([os.path.basename(p) for p in pictures], expected)
        if window:
            # The address the demo printed is the window's own: its pages answer there while the host runs.
            addresses = lines_starting(demo.stdout(), "settings ")
            self.assertEqual(len(addresses), 1, demo.stdout())
            self.assertRegex(addresses[0], r"^http://127\.0\.0\.1:\d+/#token=[0-9a-f]+$")
            port = int(addresses[0].split(":")[2].split("/")[0])
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
            conn.request("GET", "/")
            page = conn.getresponse()
            self.assertEqual(page.status, 200)
            self.assertIn(b"<html", page.read().lower())
            # Its token opens the bridge the pages call, of the window the host manages.
            token = addresses[0].split("#token=")[1]
            conn.close()
            seen = []

            def call(method, args=()):
                body = json.dumps({"service": "ReplyAssistantService", "method": method, "args": list(args)})
                with_window = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE)
                try:
                    with_window.request("POST", "/api/call", body=body.encode("utf-8"),
                                        headers={"Content-Type": "application/json", "X-Quornell-Token": token})
                    answer = with_window.getresponse()
                    seen[:] = [(answer.status, json.loads(answer.read()))]
                finally:
                    with_window.close()
                return seen[0][1].get("result") if seen[0][0] == 200 else None

            def readiness():
                return (call("SettingsReadiness") or {}).get("state") == "ready"
            # The demo's world is a user's: its data service reports the source ready and the bundled agent
            # passes its check, so the sidebar reads the assistant ready.
            try:
                wait_for(readiness, DEADLINE, "the assistant's readiness", program=demo)
            except (AssertionError, TimeoutError) as e:
                raise AssertionError("%s: %s" % (e, seen)) from None
            # The rules' lists as the data service gives them: the demo chat among the private chats, no group.
            for method, names in (("ListDirectConversations", [CHAT_NAME]), ("ListGroupConversations", [])):
                listed = call(method, ["wechat"])
                self.assertIsNotNone(listed, seen)
                self.assertEqual([m.get("name") for m in listed.get("matches", [])], names, (method, listed))
        for path in pictures:
            width, height = png_size(path)
            self.assertGreater(min(width, height), 10, path)

        demo.send_signal(signal.SIGINT)
        self.assertEqual(demo.wait(deadline=2 * DEADLINE), 0, demo.stderr())
        text = demo.stdout()
        self.assertIn("QuornellHost exited with status 0", text)
        self.assertFalse(os.path.exists(home), "the temporary HOME is left behind")
        self.assertTrue(all(os.path.exists(p) for p in pictures), "the pictures went with the HOME")


if __name__ == "__main__":
    unittest.main()
