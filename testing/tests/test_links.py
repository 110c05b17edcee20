"""ime.sock and screen.sock of the real quornell-assistant, seen from its clients: the sockets and their
folder, hello and hello_ack, what closes a connection, and the line limit."""

import os
import socket
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import AssistantRun, active_account, encode_line, log_events, require_program  # noqa: E402

IME_BASE = ["ime.arm", "ime.insert"]
IME_ALL = IME_BASE + ["ime.pick", "ime.generate", "ime.presentation", "ime.write.stream.v1"]
SCREEN_BASE = ["screen.observe", "screen.hint"]
SCREEN_ALL = SCREEN_BASE + ["screen.hint.advice", "screen.hint.drafts", "screen.hint.progress", "screen.hint.result",
                            "screen.hint.position"]
DEBUG_LOG = {"logging": {"level": "debug"}}  # "drop_message" and "missing_caps" are debug lines

# What the input method is granted, given what the screen helper and it offer (access on).
# (screen helper offers, input method offers, input method's hello_ack)
WITH_SCREEN = [
    (SCREEN_ALL, IME_ALL, IME_ALL),
    (SCREEN_ALL, IME_BASE, IME_BASE),
    (SCREEN_ALL, IME_BASE + ["ime.pick"], IME_BASE + ["ime.pick"]),
    (SCREEN_ALL, IME_BASE + ["ime.generate"], IME_BASE + ["ime.generate"]),
    (SCREEN_ALL, IME_BASE + ["ime.write.stream.v1"], IME_BASE),  # streaming needs presentation
    (SCREEN_ALL, IME_BASE + ["ime.write.stream.v1", "ime.presentation"],  # granted in the fixed order
     IME_BASE + ["ime.presentation", "ime.write.stream.v1"]),
    (SCREEN_BASE, IME_ALL, IME_BASE),
    (SCREEN_BASE + ["screen.hint.drafts"], IME_ALL, IME_BASE + ["ime.pick"]),
    (SCREEN_BASE + ["screen.hint.advice", "screen.hint.drafts", "screen.hint.progress", "screen.hint.result"],
     IME_ALL, IME_BASE + ["ime.pick", "ime.generate"]),
    (SCREEN_BASE + ["screen.hint.position"], IME_ALL, IME_BASE + ["ime.presentation"]),
    (SCREEN_BASE + ["screen.hint.drafts", "screen.hint.result", "screen.hint.position"], IME_ALL,
     IME_BASE + ["ime.pick", "ime.presentation", "ime.write.stream.v1"]),
    ([c for c in SCREEN_ALL if c != "screen.hint.advice"], IME_ALL,
     IME_BASE + ["ime.pick", "ime.presentation", "ime.write.stream.v1"]),
]


def padded_hello(caps, size):
    """A hello of exactly `size` bytes before its line feed."""
    bare = len(encode_line({"t": "hello", "caps": caps, "build": ""})) - 1
    line = encode_line({"t": "hello", "caps": caps, "build": "x" * (size - bare)})
    assert len(line) == size + 1
    return line


def make_dead_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()  # the file stays, nobody listens


class LinkCase(unittest.TestCase):
    ACCOUNT = True

    @classmethod
    def setUpClass(cls):
        cls.run_ = AssistantRun(require_program(cls, "quornell-assistant"), prefix="links-")
        try:
            config = dict(DEBUG_LOG, account=active_account()) if cls.ACCOUNT else DEBUG_LOG
            cls.run_.write_config(config)
            cls.prepare(cls.run_)
            cls.run_.start()
        except BaseException:
            cls.run_.stop()
            raise

    @classmethod
    def prepare(cls, run):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()

    def hello(self, name, caps, **fields):
        """A client of link `name` after its hello; returns it with the caps of its first hello_ack."""
        c = self.run_.connect(name)
        c.hello(caps, **fields)
        ack = c.next_ack()
        self.assertIsNotNone(ack, f"{name} closed instead of answering the hello")
        return c, ack

    def log_count(self, event, kind):
        return sum(1 for e in log_events(self.run_.home) if e["event"] == event and e["fields"].get("kind") == kind)


class Links(LinkCase):
    @classmethod
    def prepare(cls, run):
        os.makedirs(run.home.run)
        os.chmod(run.home.run, 0o755)
        with open(run.link_path("ime.sock"), "w") as f:
            f.write("left over")
        make_dead_socket(run.link_path("screen.sock"))

    def test_sockets_are_private_and_replace_stale_files(self):
        self.assertEqual(stat.S_IMODE(os.lstat(self.run_.home.run).st_mode), 0o700)
        for name in ("ime.sock", "screen.sock"):
            with self.subTest(name):
                st = os.lstat(self.run_.link_path(name))
                self.assertTrue(stat.S_ISSOCK(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
                self.hello(name, IME_BASE if name == "ime.sock" else SCREEN_BASE)

    def test_hello_ack_follows_both_clients(self):
        for screen_caps, ime_caps, want in WITH_SCREEN:
            with self.subTest(screen=screen_caps, ime=ime_caps):
                _, screen_ack = self.hello("screen.sock", screen_caps, permission="granted")
                self.assertEqual(screen_ack, SCREEN_ALL)  # the screen helper's answer never varies
                _, ime_ack = self.hello("ime.sock", ime_caps)
                self.assertEqual(ime_ack, want)

        # The screen helper leaves: the input method is re-acknowledged without its optional grants, and a
        # new input method alone gets only the required ones.
        screen, _ = self.hello("screen.sock", SCREEN_ALL)
        ime, ack = self.hello("ime.sock", IME_ALL)
        self.assertEqual(ack, IME_ALL)
        screen.close()
        self.assertEqual(ime.next_ack(), IME_BASE)
        self.assertEqual(self.hello("ime.sock", IME_ALL)[1], IME_BASE)

    def test_lines_before_hello_are_ignored_unknown_types_dropped_and_a_second_hello_closes(self):
        cases = [  # link, kind, caps, a type it accepts, a type it does not
            ("ime.sock", "ime", IME_BASE, {"t": "ime.tab", "epoch": 1}, {"t": "screen.status"}),
            ("screen.sock", "screen", SCREEN_BASE, {"t": "screen.status", "permission": "granted"}, {"t": "ime.tab"}),
        ]
        for name, kind, caps, accepted, foreign in cases:
            with self.subTest(name):
                before = self.log_count("drop_message", kind)
                c = self.run_.connect(name)
                c.send(accepted)  # before hello: ignored, no log line
                c.send(foreign)
                c.send_raw(b"not json\n\n")
                c.hello(caps)
                self.assertIsNotNone(c.next_ack())
                # The acknowledgement comes after every earlier line was handled.
                self.assertEqual(self.log_count("drop_message", kind), before + 3)
                c.hello(caps)
                self.assertTrue(c.closed_by_peer())

    def test_hello_without_a_required_capability_closes(self):
        cases = [
            ("ime.sock", "ime", ["ime.arm", "ime.pick"]),
            ("ime.sock", "ime", ["ime.insert"]),
            ("screen.sock", "screen", ["screen.observe", "screen.hint.drafts"]),
            ("screen.sock", "screen", []),
        ]
        for name, kind, caps in cases:
            with self.subTest(name=name, caps=caps):
                before = self.log_count("missing_caps", kind)
                c = self.run_.connect(name)
                c.hello(caps)
                self.assertTrue(c.closed_by_peer())
                self.assertEqual(self.log_count("missing_caps", kind), before + 1)

    def test_a_new_client_replaces_the_current_one(self):
        for name, caps in (("ime.sock", IME_BASE), ("screen.sock", SCREEN_BASE)):
            with self.subTest(name):
                old, _ = self.hello(name, caps)
                self.hello(name, caps)
                self.assertTrue(old.closed_by_peer())

    def test_a_line_of_65535_bytes_is_read_and_a_longer_one_closes(self):
        for name, caps in (("ime.sock", IME_BASE), ("screen.sock", SCREEN_BASE)):
            with self.subTest(name):
                longest = self.run_.connect(name)
                longest.send_raw(padded_hello(caps, 65535))
                self.assertIsNotNone(longest.next_ack())

                over = self.run_.connect(name)
                try:
                    over.send_raw(padded_hello(caps, 65536))
                except (BrokenPipeError, ConnectionResetError):
                    pass  # closed before it had everything
                self.assertIsNone(over.next_ack())  # ended without an answer


class LinksWithoutAccess(LinkCase):
    ACCOUNT = False  # no account: the assistant runs locked

    def test_the_input_method_gets_only_its_required_capabilities(self):
        _, screen_ack = self.hello("screen.sock", SCREEN_ALL, permission="granted")
        self.assertEqual(screen_ack, SCREEN_ALL)
        _, ime_ack = self.hello("ime.sock", IME_ALL)
        self.assertEqual(ime_ack, IME_BASE)


if __name__ == "__main__":
    unittest.main()
