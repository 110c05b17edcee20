"""fake-cloud (testing/fake_cloud.py) run as a child of a test: its base URL, its script and the requests it
recorded, over its control paths.

    cloud = FakeCloud(home)               # a TempHome: its outputs go there
    cloud.script({"/api/v1/auth/refresh": {"json": {...}}})
    ... run the assistant with QUORNELL_SERVER_URL=cloud.url ...
    cloud.requests()                      # [{"method", "path", "headers", "body", "json"}, ...]
    cloud.stop()
"""

import json
import os
import sys
import urllib.request

from .harness import DEFAULT_DEADLINE, Program, wait_for

TESTING = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE_CLOUD = os.path.join(TESTING, "fake_cloud.py")


class FakeCloud:
    def __init__(self, home, deadline=DEFAULT_DEADLINE):
        self.program = Program([sys.executable, FAKE_CLOUD], env=home.env(), owner_stdin=True,
                               output_dir=home.path, name="fake-cloud")
        ready = wait_for(lambda: self._ready_line(), deadline, "fake-cloud ready", program=self.program)
        self.url = "http://127.0.0.1:" + ready.split()[1]
        self.deadline = deadline

    def _ready_line(self):
        for line in self.program.stdout().splitlines():
            if line.startswith("ready "):
                return line
        return None

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=self.deadline) as resp:
            return resp.read()

    def script(self, routes):
        """Replaces the answers: {path: STEP or [STEP, ...]} (see fake_cloud.py)."""
        self._call("POST", "/_fake/script", {"routes": routes})

    def requests(self):
        return json.loads(self._call("GET", "/_fake/requests"))

    @staticmethod
    def header(request, name):
        """The value of a recorded request's header, None when absent."""
        for k, v in request["headers"]:
            if k.lower() == name.lower():
                return v
        return None

    def stop(self):
        self.program.stop(deadline=10.0)
