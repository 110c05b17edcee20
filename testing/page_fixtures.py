#!/usr/bin/env python3
"""Writes the page fixtures of the data overview: what the real manager hands to the pages for the data
service's status reply at each sync stage (sync_stages.json), and the shapes of the records it writes.

Usage: page_fixtures.py --tool <quornell-overview-fixture> --out DIR [--answer-shapes <quornell-answer-shapes>]
                        [--bin <folder of the built programs>]

For each stage a data root with its stores is set up, fake_sync.py answers "status" there with the stage's
reply, and the tool prints the manager's Overview of that root into DIR/overview-<stage>.json. The shapes
go to DIR/shapes.json. The pages' tests load these (QUORNELL_PAGE_FIXTURES), so a page reads the records as
the manager writes them, and a key the manager never writes is caught. With --answer-shapes the shapes of the
settings app's reply-assistant answers go to DIR/answer-shapes.json; with --bin, what the real programs answer
the pages (page_answers.py) goes to DIR/answers.json, and what they answer once the host gave the assistant up
to DIR/answers-given-up.json."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STAGES = os.path.join(HERE, "sync_stages.json")
ROOT_FILES = ("stores/wechat/state/application.sqlite", "state/catalog.sqlite", "secrets/wechat/keys.json")


def set_up_root(root):
    for rel in ROOT_FILES:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "w").close()


def overview_at(tool, work, stage, reply):
    root = os.path.join(work, stage)
    set_up_root(root)
    scenario = os.path.join(work, stage + ".json")
    with open(scenario, "w", encoding="utf-8") as f:
        json.dump({"control": {"status": {"reply": reply}}}, f, ensure_ascii=False)
    fake = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_sync.py"), "--root", root, "--scenario", scenario],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if fake.stdout.readline().strip() != b"ready":
            raise RuntimeError("fake_sync did not start for " + stage)
        # The data service's command line lies beside quornell-mcp, as a set-up installation has them.
        env = dict(os.environ, QUORNELL_SYNC=os.path.join(work, "bin", "quornell-sync"))
        done = subprocess.run([tool, "overview", root], stdout=subprocess.PIPE, check=True, timeout=60, env=env)
    finally:
        fake.stdin.close()
        fake.wait(timeout=30)
        fake.stdout.close()
    overview = json.loads(done.stdout)
    if not overview.get("service", {}).get("running") or not overview.get("sources"):
        raise RuntimeError("the manager read no running source at %s: %s" % (stage, done.stdout.decode()))
    return overview


def unknown_keys(value, shape, at):
    """The keys of `value` that `shape` does not have ("path.key"): a shape that misses a key its producer
    wrote would pass a page reading a key no one writes."""
    kind = shape.get("kind")
    if isinstance(value, dict) and kind == "record":
        fields = shape.get("fields", {})
        return [k for key, v in value.items()
                for k in ([at + "." + key] if key not in fields else unknown_keys(v, fields[key], at + "." + key))]
    if isinstance(value, dict) and kind == "map":
        return [k for key, v in value.items() for k in unknown_keys(v, shape["item"], at + "." + key)]
    if isinstance(value, list) and kind == "list":
        return [k for n, v in enumerate(value) for k in unknown_keys(v, shape["item"], "%s.%d" % (at, n))]
    return []


def check_answers(path, shapes):
    with open(path, encoding="utf-8") as f:
        answers = json.load(f)
    missing = [k for method, value in answers.items()
               for k in ([method] if method not in shapes else unknown_keys(value, shapes[method], method))]
    if missing:
        raise RuntimeError("the settings app wrote keys its answer shapes lack: %s" % ", ".join(missing))


def write(path, value):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=1)
    os.replace(path + ".tmp", path)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tool", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--answer-shapes")
    p.add_argument("--bin")
    args = p.parse_args(argv)
    with open(STAGES, encoding="utf-8") as f:
        stages = json.load(f)["stages"]
    os.makedirs(args.out, exist_ok=True)
    shapes = subprocess.run([args.tool, "shapes"], stdout=subprocess.PIPE, check=True, timeout=60)
    write(os.path.join(args.out, "shapes.json"), json.loads(shapes.stdout))
    answer_shapes = None
    if args.answer_shapes:
        answers = subprocess.run([args.answer_shapes], stdout=subprocess.PIPE, check=True, timeout=60)
        answer_shapes = json.loads(answers.stdout)
        write(os.path.join(args.out, "answer-shapes.json"), answer_shapes)
    if args.bin:
        captured = os.path.join(args.out, "answers.json")
        given_up = os.path.join(args.out, "answers-given-up.json")
        for path in (captured, given_up):
            if os.path.exists(path):
                os.remove(path)  # a capture that fails leaves none, never an old one
        subprocess.run([sys.executable, os.path.join(HERE, "page_answers.py"), "--bin", args.bin,
                        "--out", captured, "--given-up", given_up], check=True, timeout=600)
        if answer_shapes is not None:
            check_answers(captured, answer_shapes)
            check_answers(given_up, answer_shapes)
    work = tempfile.mkdtemp(prefix="qfix-")
    try:
        os.makedirs(os.path.join(work, "bin"))
        for name in ("quornell-sync", "quornell-mcp"):
            with open(os.path.join(work, "bin", name), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(work, "bin", name), 0o755)
        for stage, reply in stages.items():
            write(os.path.join(args.out, "overview-%s.json" % stage), overview_at(args.tool, work, stage, reply))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    write(os.path.join(args.out, "stages.json"), sorted(stages))
    print("wrote %d overviews to %s" % (len(stages), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
