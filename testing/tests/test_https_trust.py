"""fake-model over https with a test authority made at the start: the real quornell-assistant trusts it only
inside the mount namespace that lays the authority over the system bundle; outside, the same address is
refused before any request reaches the fake. The assembled host run in that namespace passes it on to the
assistant it starts."""

import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))

from quornell_testing import (AssistantRun, LineClient, Program, active_account, read_records,  # noqa: E402
                              require_program, wait_for, wait_for_socket)
from quornell_testing.hostscenario import scenario_for  # noqa: E402
from quornell_testing.trust import TestAuthority, Untrusted, trusting  # noqa: E402

KEY = "sk-https-0123456789"


class HttpsTrustTest(unittest.TestCase):
    def start_model(self, home, authority):
        script = os.path.join(home.path, "model-script.json")
        with open(script, "w") as f:
            json.dump({"routes": {"/v1/models": {"json": {"data": [{"id": "m-tls"}]}}}}, f)
        record = os.path.join(home.path, "model-record.jsonl")
        p = Program([sys.executable, os.path.join(TESTING, "fake_model.py"), "--script", script, "--record", record]
                    + authority.server_args(), env=home.env(), owner_stdin=True, output_dir=home.path,
                    name="fake-model")
        self.addCleanup(p.stop)
        line = wait_for(lambda: next((l for l in p.stdout().splitlines() if l.startswith("ready ")), None), 20.0,
                        "fake-model ready", program=p)
        return "https://127.0.0.1:" + line.split()[1], record

    def test_authority_trusted_only_inside_the_namespace(self):
        binary = os.path.abspath(require_program(self, "quornell-assistant"))
        cases = (("inside", True, {"ok": True, "models": ["m-tls"], "httpStatus": 200}),
                 ("outside", False, {"ok": False, "reason": "network_error"}))
        launcher = None
        for name, inside, expected in cases:
            with self.subTest(name):
                run = AssistantRun(binary, prefix="tls-")
                self.addCleanup(run.stop)
                if launcher is None:
                    try:
                        authority = TestAuthority(os.path.join(run.home.path, "tls"))
                        launcher = trusting(authority)
                    except Untrusted as e:
                        self.skipTest(str(e))
                url, record = self.start_model(run.home, authority)
                run.write_config({"account": active_account(),
                                  "providers": [{"id": "p1", "kind": "openai-compatible", "baseURL": url + "/v1",
                                                 "model": "m-tls", "apiKey": KEY}]})
                run.start(launcher=launcher if inside else ())
                path = run.link_path("admin.sock")
                wait_for_socket(path, run.deadline, program=run.assistant)
                with LineClient(path, timeout=60) as admin:
                    admin.request({"t": "hello", "id": 1, "caps": []})
                    got = admin.request({"t": "admin.provider.models", "id": 2,
                                         "provider": {"id": "p1", "baseURL": url + "/v1"}})
                self.assertTrue(got["ok"], got)
                self.assertEqual({k: got["models"].get(k) for k in expected}, expected)
                requests = [r for r in read_records(record) if r.get("event") == "request"]
                self.assertEqual([r["path"] for r in requests], ["/v1/models"] if inside else [])

    def test_the_host_passes_the_namespace_on(self):
        try:
            authority = TestAuthority(os.path.join(self.home_for_authority(), "tls"))
            launcher = trusting(authority)
        except Untrusted as e:
            self.skipTest(str(e))
        run = scenario_for(self, new_user=True, settings_stand_in=True, launcher=launcher)
        url, record = self.start_model(run.home, authority)
        host = run.start()
        run.log_in()
        with open("/proc/%d/comm" % host.pid) as f:
            self.assertEqual(f.read().strip(), "QuornellHost")  # the prefix became the host
        with run.admin() as admin:
            got = admin.request({"t": "admin.provider.models", "id": 2,
                                 "provider": {"baseURL": url + "/v1", "apiKey": KEY}})
        self.assertEqual(got.get("models"), {"ok": True, "models": ["m-tls"], "httpStatus": 200}, got)

    def home_for_authority(self):
        folder = tempfile.mkdtemp(prefix="tls-ca-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder


if __name__ == "__main__":
    unittest.main()
