#!/usr/bin/env python3
"""The managed settings window's steady polling, on the real programs: QuornellHost with its children against
the fakes (testing/lib/quornell_testing/hostscenario.py), the account logged in and the data service up, the
host opening QuornellSettings managed (its own web view left out: headless Chromium shows the window's pages on
the app's address and polls through the real bridge as the window does). Measured over a steady stretch:

- bridge calls per second made by the pages, in all and by method ("POST /api/call", from Chromium);
- CPU seconds per second of the assistant, the host and the settings app (utime + stime of every thread, from
  /proc/<pid>/stat), first with no page open (the programs' own idle cost), then with the pages polling;
- p50 and p99 of the readiness round trip ("ReplyAssistantService.SettingsReadiness": bridge, admin.sock,
  "admin.readiness.get" in the assistant, and back): as the pages saw it (Chromium's timing of each call), and
  from a poller making the same call back to back on one keep-alive connection of the bridge (more samples).

    QUORNELL_BIN_DIR=build/run/bin python3 bench/settings_polling.py [--seconds 60] [--warmup 10] [--requests 500]

Needs the bundle and QuornellSettings built (scripts/run builds both), the pages' npm packages
(dataplane/ui/frontend/node_modules) and Chromium. The figures depend on the build type (sanitizers slow every
program several times) and on the machine's load.
"""

import argparse
import http.client
import json
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "lib"))

from quornell_testing.harness import bin_dir  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, HostScenario, wait_up  # noqa: E402
from quornell_testing.settings_pages import DRIVER, FRONTEND, NODE_ENV, SettingsPagesRun  # noqa: E402
from host_restart import percentile  # noqa: E402  (the figures' rule of the other host benchmark)

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "settings_polling.mjs")
READINESS = "ReplyAssistantService.SettingsReadiness"
TICKS = os.sysconf("SC_CLK_TCK")


def summary(ms):
    if not ms:
        return "no samples"
    return "p50 %.2f ms  p99 %.2f ms  max %.2f ms  (n=%d)" % (percentile(ms, 50), percentile(ms, 99), max(ms), len(ms))


def cpu_seconds(pid):
    """utime + stime of the process (all its threads so far), in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class CpuWindow:
    """CPU seconds per wall second of named processes between begin() and end()."""

    def __init__(self, pids):
        self.pids = pids

    def begin(self):
        self.wall = time.monotonic()
        self.start = {name: cpu_seconds(pid) for name, pid in self.pids.items()}

    def end(self):
        wall = time.monotonic() - self.wall
        return {name: (cpu_seconds(pid) - self.start[name]) / wall for name, pid in self.pids.items()}, wall


def show_cpu(label, rates, wall):
    parts = "  ".join("%s %.4f" % (name, rate) for name, rate in rates.items())
    print("cpu s/s %-13s %s  (over %.1f s)" % (label, parts, wall))


def browser_window(app, warmup, seconds, cpu):
    """Runs the pages in headless Chromium; measures CPU between its "begin" and "end"; returns its record and
    the CPU rates."""
    env = dict(os.environ, QUORNELL_SETTINGS_URL=app.url, QUORNELL_PAGES_DRIVER=DRIVER,
               QUORNELL_CHROMIUM=os.environ.get("QUORNELL_CHROMIUM", "/usr/bin/chromium"),
               NODE_PATH=os.path.join(FRONTEND, "node_modules"), WARMUP_SECONDS=str(warmup), SECONDS=str(seconds))
    node = subprocess.Popen([NODE_ENV, "node", BROWSER], cwd=FRONTEND, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    lines = []
    rates = None
    try:
        for line in node.stdout:
            line = line.strip()
            if line == "begin":
                cpu.begin()
            elif line == "end":
                rates = cpu.end()
            elif line:
                lines.append(line)
        node.wait(timeout=DEADLINE)
    finally:
        if node.poll() is None:
            node.kill()
            node.wait()
    if node.returncode != 0 or rates is None or not lines:
        raise RuntimeError("the pages' browser failed (%s):\n%s" % (node.returncode, node.stderr.read()))
    return json.loads(lines[-1]), rates


def readiness_poller(app, requests):
    """Round trips of the readiness call through the bridge, back to back on one keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=DEADLINE)
    body = json.dumps({"service": "ReplyAssistantService", "method": "SettingsReadiness", "args": []}).encode()
    headers = {"Content-Type": "application/json", "X-Quornell-Token": app.token}
    times = []
    try:
        for _ in range(requests):
            t0 = time.perf_counter()
            conn.request("POST", "/api/call", body=body, headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            times.append((time.perf_counter() - t0) * 1000)
            if answer.status != 200:
                raise RuntimeError("SettingsReadiness: %d %r" % (answer.status, data[:200]))
    finally:
        conn.close()
    return times, json.loads(data)


def build_type(bins):
    """CMAKE_BUILD_TYPE and the sanitizer switch of the build folder holding `bins`, as its cache has them."""
    found = {}
    try:
        with open(os.path.join(os.path.dirname(os.path.abspath(bins)), "CMakeCache.txt")) as f:
            for line in f:
                for key in ("CMAKE_BUILD_TYPE", "QUORNELL_SANITIZE"):
                    if line.startswith(key + ":"):
                        found[key] = line.split("=", 1)[1].strip()
    except OSError:
        return "build type unknown"
    return "build type %s, sanitizers %s" % (found.get("CMAKE_BUILD_TYPE") or "?", found.get("QUORNELL_SANITIZE", "OFF"))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=60, help="length of each measured stretch")
    p.add_argument("--warmup", type=float, default=10, help="seconds the pages run before the measured stretch")
    p.add_argument("--requests", type=int, default=500, help="readiness calls of the back-to-back poller")
    args = p.parse_args()
    bins = bin_dir() or os.path.join(ROOT, "build", "run", "bin")
    settings = os.path.join(bins, "QuornellSettings")
    scenario = HostScenario(os.path.join(os.path.dirname(os.path.abspath(bins)), "Quornell.app"), prefix="bench-poll-")
    run = SettingsPagesRun(scenario, settings)
    try:
        app = run.start_with_window()
        scenario.log_in()
        state = wait_up(scenario)
        opened = scenario.wait_event("settings_open")
        pids = {"assistant": state["assistant"], "host": scenario.host.proc.pid,
                "settings": int(opened.fields["pid"])}
        cpu = CpuWindow(pids)
        print("build   %s (%s)" % (bins, build_type(bins)))
        print("load    %.2f %.2f %.2f (1, 5, 15 min, at the start)" % os.getloadavg())
        print("pids    " + "  ".join("%s=%d" % kv for kv in pids.items()))

        cpu.begin()
        time.sleep(args.seconds)  # the measured stretch itself: no page open
        show_cpu("no page", *cpu.end())

        record, (rates, wall) = browser_window(app, args.warmup, args.seconds, cpu)
        show_cpu("pages polling", rates, wall)
        calls = record["calls"]
        by_name = {}
        for c in calls:
            by_name.setdefault(c["name"], []).append(c["ms"])
        print("calls/s %.2f in all over %.1f s (failed %d; sidebar %s)" % (len(calls) / record["wall"], record["wall"],
                                                                          record["failed"], record["sidebar"]))
        for name, ms in sorted(by_name.items(), key=lambda kv: -len(kv[1])):
            print("  %-45s %5.2f/s  %s" % (name, len(ms) / record["wall"], summary(ms)))
        if record["errors"]:
            print("page errors: %s" % record["errors"])
        print("readiness round trip, the pages:  " + summary(by_name.get(READINESS, [])))
        times, last = readiness_poller(app, args.requests)
        print("readiness round trip, the poller: " + summary(times))
        print("readiness answer    %s" % json.dumps(last, ensure_ascii=False)[:300])
    finally:
        run.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
