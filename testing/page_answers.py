#!/usr/bin/env python3
"""Captures what the real settings app answers the pages for the reply assistant, the host and the input
method: the demo's world (reply_pages_scene.py) with its data service up, each answer a page reads asked
once through the settings app's own bridge.

Usage: page_answers.py --bin <folder of the built programs> --out FILE

Writes {method: answer} to FILE (a method that failed is left out), or nothing when the scene cannot run
here; prints what it wrote or why it skipped."""

import argparse
import json
import os
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

# The methods the pages read and their arguments.
READS = [
    ("Host", []),
    ("State", []),
    ("Config", []),
    ("AccountStatus", []),
    ("OutboundLog", [0, 20]),
    ("MediaConfig", []),
    ("HistoryList", [{"before": 0, "limit": 25, "conversation": "", "state": "all"}]),
    ("HistoryChanges", [0, 50]),
    ("HistoryHealthGet", []),
    ("HostStatus", []),
    ("SettingsSetup", []),
    ("SettingsReadiness", []),
    ("SettingsNavigation", []),
    ("ListDirectConversations", ["wechat"]),
    ("ListGroupConversations", ["wechat"]),
]


def call(url, method, args):
    origin = url.split("#", 1)[0].rstrip("/")
    origin = origin[: origin.index("/", len("http://"))] if "/" in origin[len("http://"):] else origin
    token = url.split("token=", 1)[1].split("&", 1)[0]
    body = json.dumps({"service": "ReplyAssistantService", "method": method, "args": args}).encode()
    req = urllib.request.Request(origin + "/api/call", data=body, method="POST",
                                 headers={"Content-Type": "application/json", "X-Quornell-Token": token})
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read())


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True)
    p.add_argument("--out", required=True)
    args = p.parse_args(argv)
    scene = subprocess.Popen([sys.executable, os.path.join(HERE, "reply_pages_scene.py"), "--bin", args.bin],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        up = json.loads(scene.stdout.readline() or "{}")
        if "url" not in up:
            print("skipped: %s" % up.get("skip", "the scene did not start"))
            return 0
        scene.stdin.write("data-up\n")
        scene.stdin.flush()
        if not json.loads(scene.stdout.readline() or "{}").get("dataUp"):
            raise RuntimeError("the data service did not come up")
        answers = {}
        for method, method_args in READS:
            got = call(up["url"], method, method_args)
            if got.get("ok"):
                answers[method] = got.get("result")
        with open(args.out + ".tmp", "w", encoding="utf-8") as f:
            json.dump(answers, f, ensure_ascii=False, indent=1)
        os.replace(args.out + ".tmp", args.out)
        print("wrote %d answers to %s" % (len(answers), args.out))
        return 0
    finally:
        scene.stdin.close()
        scene.wait(timeout=120)
        scene.stdout.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
