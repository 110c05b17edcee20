#!/usr/bin/env python3
"""Starts quornell-assistant under a private temporary HOME, against the fake peers of testing/.

Usage: run_demo.py --bin <folder of the built programs> [--keep-home] [--no-owner-stdin]

Prints where the assistant's log and sockets are, then runs until Ctrl-C (or until the assistant exits).
On Ctrl-C it closes the assistant's standard input and sends SIGTERM, waits up to 10 s, then kills it.
The temporary HOME is removed at the end unless --keep-home is given. When the assistant has not been
built yet, it says so and exits with status 0.
"""

import argparse
import os
import signal
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))

from quornell_testing import Program, TempHome  # noqa: E402

MCP_STUB = os.path.join(HERE, "peers", "dataplane_mcp_stub.py")
STOP_DEADLINE = 10.0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", required=True, help="folder holding quornell-assistant")
    p.add_argument("--keep-home", action="store_true", help="keep the temporary HOME after the run")
    p.add_argument("--no-owner-stdin", action="store_true", help="do not pass --owner-stdin")
    return p.parse_args(argv)


def show_paths(home, program):
    print(f"HOME      {home.path}")
    print(f"log       {os.path.join(home.logs, 'assistant.log')}")
    print(f"sockets   {home.run}/ (ime.sock, screen.sock, admin.sock)")
    print(f"stderr    {program.err_path}")
    print(f"pid       {program.pid}; press Ctrl-C to stop")
    sys.stdout.flush()


def run(args):
    binary = os.path.join(os.path.abspath(args.bin), "quornell-assistant")
    if not os.access(binary, os.X_OK):
        print(f"quornell-assistant is not built yet ({binary} does not exist); nothing to run.")
        return 0
    home = TempHome(prefix="quornell-demo-", keep=args.keep_home)
    argv = [binary, "--dataplane-mcp", MCP_STUB]
    if not args.no_owner_stdin:
        argv.append("--owner-stdin")
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    program = Program(argv, env=home.env(), cwd=home.path, owner_stdin=not args.no_owner_stdin,
                      output_dir=home.path, name="quornell-assistant")
    show_paths(home, program)
    try:
        while not stop.wait(0.2) and program.running():
            pass
        if program.running():
            print("\nstopping quornell-assistant ...")
        status = program.stop(deadline=STOP_DEADLINE)
        print(f"quornell-assistant exited with status {status}")
        tail = program.stderr().strip()
        if tail:
            print("its standard error ended with:\n" + "\n".join(tail.splitlines()[-10:]))
    finally:
        if program.running():
            program.stop(deadline=0)
        home.cleanup()
        if args.keep_home:
            print(f"kept {home.path}")
    return 0 if stop.is_set() else (status if status and status > 0 else 0)


def main(argv=None):
    return run(parse_args(sys.argv[1:] if argv is None else argv))


if __name__ == "__main__":
    sys.exit(main())
