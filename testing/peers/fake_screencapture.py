#!/usr/bin/env python3
"""A stand-in for the system screenshot tool: `fake_screencapture.py -x -o -l <window> <file>`.

Appends its arguments as one JSON line to $FAKE_SCREENCAPTURE_ARGS (when set), then copies the PNG named
by $FAKE_SCREENCAPTURE_PNG to <file>. While the file named by $FAKE_SCREENCAPTURE_HANG exists it never
ends; without a PNG it writes nothing."""

import json
import os
import shutil
import sys
import time

args = sys.argv[1:]
log = os.environ.get("FAKE_SCREENCAPTURE_ARGS")
if log:
    with open(log, "a") as f:
        f.write(json.dumps(args) + "\n")
hang = os.environ.get("FAKE_SCREENCAPTURE_HANG")
if hang and os.path.exists(hang):
    while True:
        time.sleep(60)
png = os.environ.get("FAKE_SCREENCAPTURE_PNG")
if png and len(args) == 5:
    shutil.copyfile(png, args[4])
