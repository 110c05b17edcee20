"""Fails when a ctest test of the build folder has no time limit, so that no hang can hold a run for good.

Usage: check_test_timeouts.py <ctest> <build folder> <highest limit in seconds>
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile


def limits(ctest, build_dir):
    # ctest rewrites Testing/Temporary/LastTest.log of the folder it runs in, even when it only lists the
    # tests; the run this check is part of writes that file at the same time. So the list is read from a
    # copy of the test files (their includes name the build folder's own files by absolute path).
    with tempfile.TemporaryDirectory(prefix="test-limits-") as scratch:
        for folder, _, files in os.walk(build_dir):
            if "CTestTestfile.cmake" in files:
                copy = os.path.join(scratch, os.path.relpath(folder, build_dir))
                os.makedirs(copy, exist_ok=True)
                shutil.copy(os.path.join(folder, "CTestTestfile.cmake"), copy)
        shown = subprocess.run([ctest, "--show-only=json-v1"], cwd=scratch, capture_output=True, text=True,
                               check=True)
    for test in json.loads(shown.stdout)["tests"]:
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        yield test["name"], props.get("TIMEOUT")


def main():
    ctest, build_dir, highest = sys.argv[1], sys.argv[2], float(sys.argv[3])
    found = list(limits(ctest, build_dir))
    bad = [f"{name}: {'no time limit' if limit is None else f'limit {limit} s'}"
           for name, limit in found if limit is None or not 0 < float(limit) <= highest]
    for line in bad:
        print(line)
    print(f"{len(found)} tests, {len(bad)} without a time limit of at most {highest:g} s")
    return 1 if bad or not found else 0


if __name__ == "__main__":
    sys.exit(main())
