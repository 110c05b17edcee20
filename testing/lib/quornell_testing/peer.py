"""The life of a fake peer's process: it runs until SIGTERM, SIGINT or the end of its standard input.

    servers = start_my_servers()
    run_until_stopped("ready %d" % port)   # prints the line once set up, returns when asked to stop
    shut_my_servers_down()

A test (or the C++ test support) starts the fake, reads its ready line and later stops it by a signal or
by closing the fake's standard input, whichever it has at hand.
"""

import os
import signal
import threading


def stop_event():
    """An Event set on SIGTERM, SIGINT or the end of standard input. Call it on the main thread."""
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())

    def watch_stdin():
        # The raw descriptor, not sys.stdin: a daemon thread blocked inside the buffered reader makes the
        # interpreter abort at exit ("could not acquire lock for <stdin>").
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        stop.set()

    threading.Thread(target=watch_stdin, name="stdin-watch", daemon=True).start()
    return stop


def run_until_stopped(ready_line, interval=0.05):
    """Prints `ready_line` (flushed) and blocks until the process is asked to stop."""
    stop = stop_event()
    print(ready_line, flush=True)
    while not stop.wait(interval):
        pass
