#!/usr/bin/env python3
"""Captures what the real settings app answers the pages for the reply assistant, the host and the input
method: the demo's world (reply_pages_scene.py) with its data service and input method up, a group rule, a
contact's plan and an external source saved and both runs in the history, each answer a page reads asked
once through the settings app's own bridge.

Usage: page_answers.py --bin <folder of the built programs> --out FILE [--given-up FILE2]

Writes {method: answer} to FILE (a method that failed is left out) and prints what it wrote; with --given-up,
then ends the assistant at each start until the host gives it up and writes what the pages read then to FILE2.
Fails, saying why, when the scene cannot run here."""

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

READS_HISTORY = {"before": 0, "limit": 25, "conversation": "", "state": "all"}
# The methods the pages read and their arguments.
READS = [
    ("Host", []),
    ("State", []),
    ("Config", []),
    ("AccountStatus", []),
    ("OutboundLog", [0, 20]),
    ("MediaConfig", []),
    ("HistoryList", [READS_HISTORY]),
    ("InputMethodSettings", []),
    ("HistoryChanges", [0, 50]),
    ("HistoryHealthGet", []),
    ("HostStatus", []),
    ("SettingsSetup", []),
    ("SettingsReadiness", []),
    ("SettingsNavigation", []),
    ("ListDirectConversations", ["wechat"]),
    ("ListGroupConversations", ["wechat"]),
]


# What is saved and run before the answers are read, so that their lists are not empty.
SUMMARY = {"id": "s1", "name": "早报", "enabled": False, "mode": "daily", "times": ["09:00"],
           "useWeChatHistory": False, "template": "news_brief", "customPrompt": "写一段早报"}
PATCH = {
    "groups": [{"conversationId": "g1@chatroom", "displayName": "周报群", "enabled": True, "mentionMe": True,
                "keywords": ["上线"], "schedules": [SUMMARY], "schedule": SUMMARY, "externalMcpIds": ["crm"]}],
    "plans": [{"id": "lisi", "kind": "direct", "displayName": "李四", "enabled": True, "schedules": [
        {"id": "p1", "name": "周报", "enabled": False, "mode": "daily", "times": ["09:00"], "customPrompt": "写本周周报"}]}],
    "externalMcps": [{"id": "crm", "name": "订单系统", "enabled": True, "transport": "streamable-http",
                      "url": "https://crm.example/mcp", "authType": "none", "allowedTools": ["orders.get"],
                      "timeoutSeconds": 10, "maxRetries": 0, "maxCallsPerRun": 3, "maxResponseBytes": 16384}],
}
RUNS = [("RunGroupNow", ["g1@chatroom", "summary", "s1"]), ("RunPlanNow", ["lisi", "p1"])]
DEADLINE = 90
# What the pages read while the host has given the assistant up.
READS_GIVEN_UP = ["HostStatus", "State", "SettingsReadiness", "SettingsSetup"]


def ask(url, method, args):
    got = call(url, method, args)
    if not got.get("ok"):
        raise RuntimeError("%s: %s" % (method, got))
    return got.get("result")


def until(what, check):
    """Asks `check` again until it holds (each ask waits on the programs' answer), within DEADLINE."""
    end = time.monotonic() + DEADLINE
    while not check():
        if time.monotonic() > end:
            raise RuntimeError("not in time: " + what)
        time.sleep(0.1)


def fill(url, scene, answers):
    """The saved rules and both runs in the history, then the input method up; the answers of the save and
    of the tests of the configured provider, group rule and source go to `answers`."""
    answers["SaveConfig"] = ask(url, "SaveConfig", [PATCH])
    provider = answers["SaveConfig"]["providers"][0]
    for method, args in (("TestProvider", [provider]), ("ListProviderModels", [provider]),
                         ("TestGroupRule", [PATCH["groups"][0], "summary", "s1"]),
                         ("ExtMCPTest", [PATCH["externalMcps"][0]]), ("ExtMCPTools", [PATCH["externalMcps"][0]])):
        got = call(url, method, args)
        if got.get("ok"):
            answers[method] = got.get("result")
    for method, args in RUNS:
        ask(url, method, args)
    listed = lambda: ask(url, "HistoryList", [READS_HISTORY])["records"]  # noqa: E731
    until("both runs in the history", lambda: sum(r["finishedAt"][:1] == "2" for r in listed()) == len(RUNS))
    scene.stdin.write("input-method\n")
    scene.stdin.flush()
    if not json.loads(scene.stdout.readline() or "{}").get("inputMethod"):
        raise RuntimeError("the input method did not start")
    until("the input method's settings", lambda: call(url, "InputMethodSettings", []).get("ok"))


def call(url, method, args):
    """One call of the settings app's bridge, as the pages make it: {"ok": ..., "result" or "error": ...}."""
    address = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(address.fragment)["token"][0]
    body = json.dumps({"service": "ReplyAssistantService", "method": method, "args": args}).encode()
    req = urllib.request.Request("%s://%s/api/call" % (address.scheme, address.netloc), data=body, method="POST",
                                 headers={"Content-Type": "application/json", "X-Quornell-Token": token})
    with urllib.request.urlopen(req, timeout=60) as res:
        return json.loads(res.read())


def given_up(url, scene):
    """The assistant ended at each start until the host gives it up; then what the pages read."""
    scene.stdin.write("give-up-assistant\n")
    scene.stdin.flush()
    if not json.loads(scene.stdout.readline() or "{}").get("givenUp"):
        raise RuntimeError("the host did not give the assistant up")
    until("the given-up assistant in the host's status",
          lambda: "assistant" in (call(url, "HostStatus", []).get("result") or {}).get("givenUp", []))
    answers = {}
    for method in READS_GIVEN_UP:
        got = call(url, method, [])
        if got.get("ok"):
            answers[method] = got.get("result")
    return answers


def write(path, answers):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(answers, f, ensure_ascii=False, indent=1)
    os.replace(path + ".tmp", path)
    print("wrote %d answers to %s" % (len(answers), path))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--given-up", help="also writes what the pages read once the host gave the assistant up")
    args = p.parse_args(argv)
    scene = subprocess.Popen([sys.executable, os.path.join(HERE, "reply_pages_scene.py"), "--bin", args.bin],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        up = json.loads(scene.stdout.readline() or "{}")
        if "url" not in up:
            print("no page answers: %s" % up.get("skip", "the scene did not start"), file=sys.stderr)
            return 1
        scene.stdin.write("data-up\n")
        scene.stdin.flush()
        if not json.loads(scene.stdout.readline() or "{}").get("dataUp"):
            raise RuntimeError("the data service did not come up")
        answers = {}
        fill(up["url"], scene, answers)
        for method, method_args in READS:
            got = call(up["url"], method, method_args)
            if got.get("ok"):
                answers[method] = got.get("result")
        write(args.out, answers)
        if args.given_up:
            write(args.given_up, given_up(up["url"], scene))
        return 0
    finally:
        scene.stdin.close()
        scene.wait(timeout=120)
        scene.stdout.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
