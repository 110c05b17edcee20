"""The account, remote-MCP and probe requests of the real quornell-assistant's admin.sock, against fake-cloud,
fake-remote-mcp and fake-model: login while logged out, wrong credentials, stored and masked secrets, the URL
rule, the probes' endpoints, headers and reasons, and no secret in any answer or log line."""

import json
import os
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))

from quornell_testing import (AssistantRun, LineClient, Program, active_account, read_log,  # noqa: E402
                              read_records, require_program, wait_for, wait_for_socket)
from quornell_testing.cloud import FakeCloud  # noqa: E402

REMOTE_SECRET = "sec-remote-0123456789"
PROVIDER_KEY = "sk-provider-0123456789"
PASSWORD = "pw-very-secret-1"


def start_peer(home, script, *args, name):
    p = Program([sys.executable, os.path.join(TESTING, script)] + list(args), env=home.env(), owner_stdin=True,
                output_dir=home.path, name=name)
    line = wait_for(lambda: next((l for l in p.stdout().splitlines() if l.startswith("ready ")), None), 20.0,
                    name + " ready", program=p)
    return p, "http://127.0.0.1:" + line.split()[1]


class AdminCase(unittest.TestCase):
    ACCOUNT = True

    def setUp(self):
        self.run_ = AssistantRun(require_program(self, "quornell-assistant"), prefix="admin-acct-")
        self.addCleanup(self.run_.stop)
        home = self.run_.home
        self.cloud = FakeCloud(home)
        self.addCleanup(self.cloud.stop)
        self.remote, self.remote_url = start_peer(home, "fake_remote_mcp.py", name="fake-remote-mcp")
        self.addCleanup(self.remote.stop)
        self.model_script = os.path.join(home.path, "model-script.json")
        self.model_record = os.path.join(home.path, "model-record.jsonl")
        self.script_model({})
        self.model, self.model_url = start_peer(home, "fake_model.py", "--script", self.model_script,
                                                "--record", self.model_record, name="fake-model")
        self.addCleanup(self.model.stop)
        config = {"logging": {"level": "debug"},
                  "providers": [{"id": "p1", "kind": "openai-compatible", "baseURL": self.model_url + "/v1",
                                 "model": "m-1", "apiKey": PROVIDER_KEY}],
                  "generation": {"providerId": "p1"},
                  "externalMcps": [{"id": "docs", "name": "Docs", "enabled": True, "transport": "streamable-http",
                                    "url": self.remote_url + "/a", "authType": "bearer",
                                    "authSecret": REMOTE_SECRET, "allowedTools": ["read"]}]}
        if self.ACCOUNT:
            config["account"] = active_account()
        self.run_.write_config(config)
        self.run_.start(env={"QUORNELL_SERVER_URL": self.cloud.url})
        path = self.run_.link_path("admin.sock")
        wait_for_socket(path, self.run_.deadline, program=self.run_.assistant)
        self.admin = LineClient(path, timeout=60)
        self.addCleanup(self.admin.close)
        self.answers = []
        self.assertIn("admin.account", self.ask("hello", caps=[])["caps"])

    def ask(self, t, **fields):
        got = self.admin.request(dict({"t": t, "id": 7}, **fields))
        self.answers.append(json.dumps(got))
        return got

    def script_model(self, script):
        tmp = self.model_script + ".tmp"
        with open(tmp, "w") as f:
            json.dump(script, f)
        os.replace(tmp, self.model_script)

    def model_requests(self):
        return [r for r in read_records(self.model_record) if r.get("event") == "request"]

    def assert_no_secret(self, *more):
        text = read_log(self.run_.home) + "\n".join(self.answers)
        for secret in (REMOTE_SECRET, PROVIDER_KEY, PASSWORD) + more:
            self.assertNotIn(secret, text)


class LoggedOutAccountTest(AdminCase):
    ACCOUNT = False

    def test_login_while_logged_out(self):
        now_plus = "2099-01-01T00:00:00Z"
        self.cloud.script({
            "/api/v1/auth/login": [{"status": 401, "errorCode": "invalid_credentials"},
                                   {"json": {"access_token": "at-login-1", "refresh_token": "rt-login-1",
                                             "access_expires_at": now_plus, "refresh_expires_at": now_plus,
                                             "user": {"id": "u-9", "email": "me@example.com", "status": "active"}}}],
            "/api/v1/ai/credential": {"json": {"base_url": "https://gw.example/v1", "api_key": "sk-official-0123456789",
                                               "models": ["m-a", "m-b"], "default_model": "m-b",
                                               "expires_at": now_plus, "refresh_after": now_plus}},
        })
        self.assertEqual(self.ask("admin.config.get")["error"], "not_logged_in")
        self.assertEqual(self.ask("admin.account.login")["error"], "invalid_request")
        auth = {"serverURL": self.cloud.url, "email": "me@example.com", "password": PASSWORD}
        wrong = self.ask("admin.account.login", accountAuth=auth)
        self.assertEqual((wrong["ok"], wrong["error"]), (False, "invalid_credentials"))
        self.assertFalse(wrong["account"]["loggedIn"])
        good = self.ask("admin.account.login", accountAuth=auth)
        self.assertTrue(good["ok"], good)
        account = good["account"]
        self.assertTrue(account["loggedIn"])
        self.assertTrue(account["officialActive"])
        self.assertEqual(account["selectedModel"], "m-b")
        self.assertNotEqual(account.get("keyMasked", ""), "")
        sent = self.cloud.requests()
        self.assertEqual(sent[1]["json"]["password"], PASSWORD)
        self.assertRegex(sent[1]["json"]["device_id"], r"^mac_[0-9a-f]{24}$")
        self.assertTrue(self.ask("admin.config.get")["ok"])  # the assistant is allowed now
        picked = self.ask("admin.account.select_model", model="  m-a ")
        self.assertEqual(picked["account"]["selectedModel"], "m-a")
        self.assertEqual(self.ask("admin.account.select_model", model="m-z")["error"], "invalid_input")
        self.assertEqual(self.ask("admin.account.bogus")["error"], "unknown_message")
        self.assert_no_secret("at-login-1", "rt-login-1", "sk-official-0123456789")


class RemoteMCPTest(AdminCase):
    def test_stored_masked_and_refused_secrets(self):
        shown = self.ask("admin.config.get")["config"]["externalMcps"][0]["authSecret"]
        self.assertNotEqual(shown, REMOTE_SECRET)
        server = {"id": "docs", "name": "Docs", "enabled": True, "url": self.remote_url + "/a",
                  "authType": "bearer", "authSecret": "", "allowedTools": ["read"]}
        got = self.ask("admin.extmcp.test", externalMcp=server)
        self.assertTrue(got["ok"], got)
        self.assertEqual(got["extMcpProbe"]["serverName"], "fake-remote")
        self.assertEqual(got["extMcpProbe"]["toolCount"], 0)
        sent = json.loads(self.fetch_remote_requests())
        self.assertEqual([r["json"]["method"] for r in sent],
                         ["initialize", "notifications/initialized", "tools/list"])
        self.assertTrue(all(dict(r["headers"]).get("Authorization") == "Bearer " + REMOTE_SECRET for r in sent))

        masked = self.ask("admin.extmcp.test", externalMcp=dict(server, authSecret=shown))
        self.assertEqual(masked["error"], "masked secret must not be written back")
        other = self.ask("admin.extmcp.tools", externalMcp=dict(server, id="unsaved"))
        self.assertEqual(other, {"t": "admin.extmcp.tools.result", "re": 7, "ok": True})
        self.assertNotIn("Authorization", dict(json.loads(self.fetch_remote_requests())[-1]["headers"]))
        before = len(json.loads(self.fetch_remote_requests()))
        plain = self.ask("admin.extmcp.test", externalMcp=dict(server, url="http://10.0.0.1/mcp"))
        self.assertEqual(plain["error"], "externalMcp.url must use https:// for non-loopback hosts")
        self.assertEqual(self.ask("admin.extmcp.test")["error"], "invalid_request")
        self.assertEqual(len(json.loads(self.fetch_remote_requests())), before)
        self.assert_no_secret()

    def fetch_remote_requests(self):
        with urllib.request.urlopen(self.remote_url + "/_fake/requests", timeout=20) as resp:
            return resp.read().decode()


class ProbeTest(AdminCase):
    def test_provider_probes(self):
        self.script_model({"routes": {
            "/v1/chat/completions": [{"openai": {"content": "x"}}, {"status": 429}],
            "/anthropic/v1/messages": {"anthropic": {"content": ["x"]}},
            "/v1/models": [{"json": {"data": [{"id": " a "}, {"id": "a"}, {"id": ""}, {"id": "b"}]}},
                           {"text": "not json"}],
            "/moved/chat/completions": {"redirect": self.model_url + "/v1/chat/completions"},
        }})
        base = self.model_url + "/v1/"
        ok = self.ask("admin.provider.test", provider={"id": "p1", "kind": "", "baseURL": base, "model": "m-1"})
        self.assertTrue(ok["ok"])
        self.assertEqual((ok["probe"]["ok"], ok["probe"]["httpStatus"]), (True, 200))
        limited = self.ask("admin.provider.test", provider={"id": "", "baseURL": base, "model": "m-1"})
        self.assertTrue(limited["ok"])
        self.assertEqual({k: limited["probe"][k] for k in ("ok", "httpStatus", "reason")},
                         {"ok": False, "httpStatus": 429, "reason": "rate_limited"})
        anthropic = self.ask("admin.provider.test", provider={"kind": "anthropic-compatible", "apiKey": "sk-ant-given",
                                                                "baseURL": self.model_url + "/anthropic", "model": "c"})
        self.assertTrue(anthropic["probe"]["ok"], anthropic)
        moved = self.ask("admin.provider.test", provider={"id": "p1", "baseURL": self.model_url + "/moved",
                                                           "model": "m-1"})
        self.assertEqual((moved["probe"]["httpStatus"], moved["probe"]["reason"]), (302, "http_error"))
        missing = self.ask("admin.provider.test", provider={"id": "nope", "baseURL": base, "model": "m"})
        self.assertEqual(missing["probe"], {"ok": False, "latencyMs": 0, "reason": "missing_key"})
        for bad in ({"baseURL": "http://10.0.0.1/v1", "model": "m"}, {"baseURL": "ftp://x", "model": "m"},
                    {"baseURL": base, "model": " "}, {"baseURL": base, "model": "m", "kind": "other"}):
            with self.subTest(bad=bad):
                self.assertEqual(self.ask("admin.provider.test", provider=bad)["error"], "invalid_request")
        models = self.ask("admin.provider.models", provider={"id": "p1", "baseURL": self.model_url + "/v1"})
        self.assertEqual(models["models"], {"ok": True, "models": ["a", "b"], "httpStatus": 200})
        broken = self.ask("admin.provider.models", provider={"id": "p1", "baseURL": self.model_url + "/v1"})
        self.assertEqual(broken["models"], {"ok": False, "httpStatus": 200, "reason": "invalid_response"})

        sent = self.model_requests()
        paths = [r["path"] for r in sent]
        self.assertEqual(paths, ["/v1/chat/completions", "/v1/chat/completions", "/anthropic/v1/messages",
                                 "/moved/chat/completions", "/v1/models", "/v1/models"])
        headers = [dict(r["headers"]) for r in sent]
        self.assertEqual(headers[0]["Authorization"], "Bearer " + PROVIDER_KEY)
        self.assertEqual(headers[1]["Authorization"], "Bearer " + PROVIDER_KEY)  # the generation provider's key
        self.assertEqual((headers[2]["x-api-key"], headers[2]["anthropic-version"]), ("sk-ant-given", "2023-06-01"))
        self.assertNotIn("Authorization", headers[2])
        self.assertEqual(sent[0]["json"], {"max_tokens": 1, "messages": [{"content": "hi", "role": "user"}],
                                           "model": "m-1", "stream": False})
        self.assertEqual(sent[2]["json"], {"max_tokens": 1, "messages": [{"content": "hi", "role": "user"}],
                                           "model": "c"})
        self.assert_no_secret("sk-ant-given")


if __name__ == "__main__":
    unittest.main()
