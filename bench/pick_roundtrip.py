#!/usr/bin/env python3
"""The pick -> insert round trip with the real assistant, screen helper and input method: from the Space key-down
to the draft's text in the pretend WeChat field, for recogniser (capture) delays 0, 300 and 1200 ms and title
resolution delays 0 and 500 ms. Prints p50, p99 and the share missing the input method's 1.5 s window (a round
whose Tab brought no list back within five tries counts as missed), and how many Tabs a reopen took.

    QUORNELL_BIN_DIR=build/test/bin python3 bench/pick_roundtrip.py [--rounds N]
"""

import argparse
import os
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "lib"))

from quornell_testing.foreground import (BACKSPACE, CHAT_NAME, ForegroundRun, SPACE, TAB,  # noqa: E402
                                         sync_scenario)
from quornell_testing.harness import wait_for  # noqa: E402

REPLY = "好的，马上到"
WINDOW_S = 1.5
GIVE_UP_S = 6.0
REOPEN_TRIES = 5


class _Case(unittest.TestCase):
    def runTest(self):
        pass


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def refusals(run):
    return len([e for e in run.events() if e["event"] in ("reopen_failed", "reopen_refused")])


def reopen(run):
    """Tab until the list is offered again (a reopen refused or confirmed too late is tried again), at most
    REOPEN_TRIES times; the number of Tabs it took, or None."""
    for tries in range(1, REOPEN_TRIES + 1):
        # The input method shows its placeholder until it has the answer to the last Tab.
        wait_for(lambda: run.field() == "", deadline=30, what="the placeholder gone", program=run.ime)
        arms, seen = len(run.ime_armed()), refusals(run)
        run.key(TAB, "\t")
        try:
            wait_for(lambda: len(run.ime_armed()) > arms or refusals(run) > seen, deadline=30,
                     what="an answer to Tab", program=run.ime)
        except TimeoutError:
            continue  # the reopen ended without a word (its answer came too late for the input method)
        if len(run.ime_armed()) > arms:
            return tries
    return None


def measure(capture_ms, resolve_ms, rounds):
    case = _Case()
    run = ForegroundRun(case, reply_text=REPLY, prefix="bench-pick-")
    try:
        run.capture_delay_ms = capture_ms
        run.start()
        scenario = sync_scenario(run.now, {CHAT_NAME: run.chats[CHAT_NAME]})
        scenario["control"]["resolve_conversation"]["delayMs"] = resolve_ms
        run.svc.write_scenario(scenario)
        run.write_scene()
        run.open_wechat()
        run.new_message("你到了吗")
        wait_for(lambda: run.written(REPLY), deadline=60, what="the auto-written draft", program=run.ime)
        times, missed, tabs, lost = [], 0, [], 0
        for i in range(rounds):
            for _ in run.field():
                run.key(BACKSPACE, "\x7f")
            took = reopen(run)
            if took is None:
                lost += 1
                missed += 1
                continue
            tabs.append(took)
            start = time.monotonic()
            run.key(SPACE, " ")
            end = None
            while time.monotonic() - start < GIVE_UP_S:
                if run.field() == REPLY:
                    end = time.monotonic()
                    break
                time.sleep(0.005)
            if end is None:
                missed += 1
                continue
            times.append(end - start)
            if end - start > WINDOW_S:
                missed += 1
        return times, missed, tabs, lost
    finally:
        case.doCleanups()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=10)
    p.add_argument("--captures", default="0,300,1200", help="recogniser (capture) delays in ms")
    args = p.parse_args()
    print(f"{'capture ms':>10} {'resolve ms':>10} {'n':>3} {'p50 ms':>8} {'p99 ms':>8} {'missed':>7} "
          f"{'tabs/reopen':>11} {'no reopen':>9}")
    for capture_ms in (int(c) for c in args.captures.split(",")):
        for resolve_ms in (0, 500):
            try:
                times, missed, tabs, lost = measure(capture_ms, resolve_ms, args.rounds)
            except TimeoutError as e:
                print(f"{capture_ms:>10} {resolve_ms:>10}  failed to set up: {e}", flush=True)
                continue
            p50 = percentile(times, 50) * 1000 if times else float("nan")
            p99 = percentile(times, 99) * 1000 if times else float("nan")
            per_reopen = sum(tabs) / len(tabs) if tabs else float("nan")
            print(f"{capture_ms:>10} {resolve_ms:>10} {args.rounds:>3} {p50:>8.0f} {p99:>8.0f} "
                  f"{missed / args.rounds:>7.0%} {per_reopen:>11.2f} {lost:>9}", flush=True)


if __name__ == "__main__":
    main()
