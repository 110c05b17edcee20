"""The cloud account of the real quornell-assistant against fake-cloud: the admin server offers the account,
and the first background pass refreshes a stale stored token into config.json without logging a secret."""

import json
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import AssistantRun, LineClient, read_log, require_program, wait_for, wait_for_socket  # noqa: E402
from quornell_testing.cloud import FakeCloud  # noqa: E402

SECRETS = ["at-stale", "rt-stale", "at-fresh", "rt-fresh", "sk-old-key", "sk-fresh-key"]


def rfc3339(unix):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(unix))


class BackgroundRefreshTest(unittest.TestCase):
    def setUp(self):
        self.run_ = AssistantRun(require_program(self, "quornell-assistant"), prefix="cloud-")
        self.addCleanup(self.run_.stop)
        self.cloud = FakeCloud(self.run_.home)
        self.addCleanup(self.cloud.stop)

    def test_stale_token_is_refreshed_by_the_first_pass(self):
        now = int(time.time())
        self.cloud.script({
            "/api/v1/auth/refresh": {"json": {
                "access_token": "at-fresh", "refresh_token": "rt-fresh",
                "access_expires_at": rfc3339(now + 3600), "refresh_expires_at": rfc3339(now + 86400 * 30),
                "user": {"id": "u-1", "email": "me@example.com", "status": "active"}}},
            "/api/v1/ai/credential": {"json": {
                "base_url": "https://gateway.example/v1/", "api_key": "sk-fresh-key",
                "models": ["m-1", "m-2"], "default_model": "m-2",
                "expires_at": rfc3339(now + 7200), "refresh_after": rfc3339(now + 3600)}},
        })
        account = {"serverURL": self.cloud.url, "deviceId": "mac_0123456789abcdef01234567", "userId": "u-1",
                   "email": "me@example.com", "status": "active", "accessToken": "at-stale",
                   "refreshToken": "rt-stale", "accessExpiresAt": now + 60, "refreshExpiresAt": now + 86400,
                   "keyExpiresAt": now + 7200, "keyRefreshAfter": now + 3600, "models": ["m-1"]}
        official = {"id": "quornell-official", "kind": "openai-compatible", "baseURL": "https://gateway.example/v1",
                    "model": "m-1", "apiKey": "sk-old-key"}
        self.run_.write_config({"account": account, "providers": [official],
                                "generation": {"providerId": "quornell-official"}, "logging": {"level": "debug"}})
        self.run_.start(env={"QUORNELL_SERVER_URL": self.cloud.url})

        # The admin server offers the account.
        path = self.run_.link_path("admin.sock")
        wait_for_socket(path, self.run_.deadline, program=self.run_.assistant)
        admin = LineClient(path, timeout=self.run_.deadline)
        self.addCleanup(admin.close)
        self.assertIn("admin.account", admin.request({"t": "hello", "id": 1, "caps": []})["caps"])

        def refreshed():
            with open(self.run_.config) as f:
                record = json.load(f)
            return record if record["account"].get("accessToken") == "at-fresh" else None
        record = wait_for(refreshed, self.run_.deadline, "refreshed token in config.json", program=self.run_.assistant)

        got = record["account"]
        self.assertEqual((got["refreshToken"], got["deviceId"], got["status"]),
                         ("rt-fresh", account["deviceId"], "active"))
        self.assertEqual(got["accessExpiresAt"], now + 3600)
        self.assertEqual((got["keyExpiresAt"], got["keyRefreshAfter"]), (now + 7200, now + 3600))
        self.assertEqual(got["models"], ["m-1", "m-2"])
        provider = [p for p in record["providers"] if p["id"] == "quornell-official"]
        self.assertEqual(provider, [dict(official, baseURL="https://gateway.example/v1", apiKey="sk-fresh-key")])

        sent = self.cloud.requests()
        self.assertEqual([r["path"] for r in sent], ["/api/v1/auth/refresh", "/api/v1/ai/credential"])
        self.assertEqual(sent[0]["json"], {"refresh_token": "rt-stale"})
        self.assertIsNone(FakeCloud.header(sent[0], "Authorization"))
        self.assertEqual(sent[1]["json"], {"force_rotate": False})
        self.assertEqual(FakeCloud.header(sent[1], "Authorization"), "Bearer at-fresh")

        # Nothing else is due: the assistant stays allowed, and its log names no secret.
        status = admin.request({"t": "admin.status", "id": 2})["status"]
        self.assertTrue(status["accountLoggedIn"])
        # The log line follows the save of config.json, so it may still be on its way.
        log = wait_for(lambda: (lambda text: text if "account_credential_refreshed" in text else None)(
            read_log(self.run_.home)), self.run_.deadline, "the credential refresh in assistant.log",
            program=self.run_.assistant)
        for secret in SECRETS:
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
