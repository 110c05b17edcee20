"""quornell-permcheck as the host runs it: one JSON line about two folders below HOME and the probe's own
process, whatever it finds."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import bin_dir, require_program  # noqa: E402

WECHAT = ("Library", "Containers", "com.tencent.xinWeChat", "Data", "Documents", "xwechat_files")
SAFARI = ("Library", "Safari")
TOP_KEYS = ["bundleId", "component", "exe", "pid", "ppid", "protectedDir", "responsibleExe", "responsiblePid",
            "wechatData"]
NOBODY = 65534
INFO_PLIST = os.path.join(os.environ.get("QUORNELL_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE))),
                          "host", "cmd", "QuornellHost", "Info.plist")


def pairs(items):
    return list(items)


class PermcheckTest(unittest.TestCase):
    def setUp(self):
        self.program = require_program(self, "quornell-permcheck")
        self.home = tempfile.mkdtemp(prefix="qperm-")
        self.addCleanup(self._remove, self.home)

    def _remove(self, path):
        for root, dirs, _ in os.walk(path):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o700)
        shutil.rmtree(path, ignore_errors=True)

    def folder(self, parts, home=None):
        path = os.path.join(home or self.home, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    def run_probe(self, program=None, home=None, unprivileged=False, stdin_closed=False):
        """Runs the probe; returns (raw output, the report, the child's pid)."""
        argv = [program or self.program]
        if stdin_closed:
            argv = ["sh", "-c", 'exec "$0" <&-', argv[0]]
        extra = {}
        if unprivileged and os.geteuid() == 0:
            extra = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        proc = subprocess.Popen(argv, env=dict(os.environ, HOME=home or self.home), stdin=subprocess.DEVNULL
                                if not stdin_closed else None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **extra)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err)
        self.assertTrue(out.endswith(b"\n"), out)
        self.assertEqual(out.count(b"\n"), 1, out)
        return out, json.loads(out), proc.pid

    def test_listings(self):
        wechat = self.folder(WECHAT)
        out, report, _ = self.run_probe()
        self.assertEqual(report["wechatData"], {"entries": 2, "ok": True})
        self.assertIn(b'"wechatData":{"entries":2,"ok":true}', out)
        self.assertEqual(report["protectedDir"], {"errno": 2, "error": "No such file or directory", "ok": False})
        for name in ("a", "b", "c"):
            open(os.path.join(wechat, name), "w").close()
        self.folder(SAFARI)
        _, report, _ = self.run_probe()
        self.assertEqual(report["wechatData"], {"entries": 5, "ok": True})
        self.assertEqual(report["protectedDir"], {"entries": 2, "ok": True})
        shutil.rmtree(os.path.join(self.home, "Library"))
        out, report, _ = self.run_probe()
        missing = {"errno": 2, "error": "No such file or directory", "ok": False}
        self.assertEqual(report["wechatData"], missing)
        self.assertEqual(report["protectedDir"], missing)

    def test_refused_folders_as_an_unprivileged_user(self):
        targets = [self.folder(parts) for parts in (WECHAT, SAFARI)]
        for root, _, _ in os.walk(self.home):  # every folder on the way can be passed
            os.chmod(root, 0o711)
        for path in targets:  # root passes every mode check: as root the probe runs as nobody
            os.chmod(path, 0o700 if os.geteuid() == 0 else 0)
        _, report, _ = self.run_probe(unprivileged=True)
        refused = {"errno": 13, "error": "Permission denied", "ok": False}
        self.assertEqual(report["wechatData"], refused)
        self.assertEqual(report["protectedDir"], refused)

    def test_form_and_identity(self):
        self.folder(WECHAT)
        for stdin_closed in (False, True):
            out, _, pid = self.run_probe(stdin_closed=stdin_closed)
            report = json.loads(out, object_pairs_hook=pairs)
            self.assertEqual([k for k, _ in report], TOP_KEYS)
            fields = dict(report)
            self.assertEqual([k for k, _ in fields["wechatData"]], ["entries", "ok"])
            self.assertEqual([k for k, _ in fields["protectedDir"]], ["errno", "error", "ok"])
            self.assertEqual(fields["component"], "disk")
            self.assertEqual(fields["exe"], os.path.realpath(self.program))
            self.assertEqual(fields["pid"], pid)
            self.assertEqual(fields["ppid"], os.getpid())
            self.assertEqual(fields["responsiblePid"], -1)
            self.assertEqual(fields["responsibleExe"], "")
            self.assertEqual(fields["bundleId"], "")
            # Compact, sorted, every "/" escaped and nothing else beyond the ordinary escapes.
            again = json.dumps(json.loads(out), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
            self.assertEqual(out.decode(), again.replace("/", "\\/") + "\n")
            self.assertIn(b'"exe":"\\/', out)

    def test_inside_the_assembled_bundle(self):
        bundle = os.path.join(os.path.dirname(bin_dir()), "Quornell.app")
        program = os.path.join(bundle, "Contents", "MacOS", "quornell-permcheck")
        if not os.access(program, os.X_OK):
            self.skipTest("Quornell.app is not assembled")
        _, report, _ = self.run_probe(program=program)
        self.assertEqual(report["bundleId"], "com.quornell.app")
        self.assertEqual(report["exe"], os.path.realpath(program))

    def test_bundle_copied_into_an_awkward_home(self):
        for name in ('q"uo\\te 中文', b"raw\xff".decode("utf-8", "surrogateescape")):
            home = self.folder([name])
            macos = self.folder(["Quornell.app", "Contents", "MacOS"], home=home)
            shutil.copy(INFO_PLIST, os.path.join(home, "Quornell.app", "Contents", "Info.plist"))
            program = os.path.join(macos, "quornell-permcheck")
            shutil.copy(self.program, program)
            self.folder(WECHAT, home=home)
            _, report, _ = self.run_probe(program=program, home=home)
            want = os.fsencode(os.path.realpath(program)).decode("utf-8", "replace")  # one U+FFFD a byte
            self.assertEqual(report["exe"], want)
            self.assertEqual(report["bundleId"], "com.quornell.app")
            self.assertEqual(report["wechatData"], {"entries": 2, "ok": True})


if __name__ == "__main__":
    unittest.main()
