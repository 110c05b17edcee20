"""Line-JSON over Unix stream sockets: a threaded server for fake peers and a small client.

One JSON object per line, "\n" after each. The server accepts connections on a Unix socket file (mode
0600; its folder is created 0700 when missing) and runs each connection on its own thread, calling the
handler for every complete line:

    class Echo:
        def on_connect(self, conn): ...           # optional
        def on_message(self, conn, msg): conn.send({"re": msg.get("id")})
        def on_invalid(self, conn, line): ...     # optional: a line that is not JSON (bytes)
        def on_close(self, conn): ...             # optional

A plain function f(conn, msg) works as a handler too. A line longer than `max_line` bytes (newline not
counted) closes the connection; so does the end of the stream, with or without a final newline. Every
connect, request, invalid line, oversize line, partial last line and close is recorded when a Recorder
is given. stop() (or leaving the `with` block) closes the listener and every connection, joins the
threads within a deadline and removes the socket file.
"""

import json
import os
import socket
import threading
import time

DEFAULT_MAX_LINE = 1 << 20


def compact(obj):
    """Compact JSON text (no spaces; non-ASCII kept as it is)."""
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def encode_line(obj):
    """Compact JSON and a newline, as bytes (non-ASCII kept as UTF-8)."""
    return (compact(obj) + "\n").encode("utf-8")


class Connection:
    """One accepted connection. send() may be called from any thread."""

    def __init__(self, server, sock, conn_id):
        self.server = server
        self.sock = sock
        self.id = conn_id
        self.data = {}  # free for handlers: per-connection state
        self._send_lock = threading.Lock()
        self._closed = threading.Event()

    def send(self, obj):
        self.send_raw(encode_line(obj))

    def send_raw(self, data):
        """Sends bytes (or text, as UTF-8) exactly as given."""
        if isinstance(data, str):
            data = data.encode("utf-8")
        with self._send_lock:
            try:
                self.sock.sendall(data)
            except OSError:
                self.close()

    def close(self):
        """Closes the connection; the peer sees the end of the stream."""
        if self._closed.is_set():
            return
        self._closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    @property
    def closed(self):
        return self._closed.is_set()

    def wait(self, seconds):
        """Waits up to `seconds` or until the server stops; True when it stopped (for scripted delays)."""
        return self.server.stopping.wait(seconds)


class LineJsonServer:
    def __init__(self, path, handler, max_line=DEFAULT_MAX_LINE, recorder=None, name=None):
        self.path = path
        self.handler = handler
        self.max_line = max_line
        self.recorder = recorder
        self.name = name or os.path.basename(path)
        self.stopping = threading.Event()
        self._listener = None
        self._accept_thread = None
        self._lock = threading.Lock()
        self._conns = {}  # id -> (Connection, thread)
        self._next_id = 0

    # -- lifecycle -------------------------------------------------------------------------------

    def start(self):
        folder = os.path.dirname(self.path) or "."
        os.makedirs(folder, mode=0o700, exist_ok=True)
        if os.path.lexists(self.path):
            os.unlink(self.path)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(self.path)
        os.chmod(self.path, 0o600)
        sock.listen(64)
        self._listener = sock
        self._accept_thread = threading.Thread(target=self._accept_loop, name=f"{self.name}-accept", daemon=True)
        self._accept_thread.start()
        return self

    def stop(self, deadline=5.0):
        """Stops accepting, closes every connection and joins all threads (at most `deadline` seconds)."""
        if self.stopping.is_set():
            return
        self.stopping.set()
        end = time.monotonic() + deadline
        if self._listener:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self._accept_thread:
            self._accept_thread.join(max(0.0, end - time.monotonic()))
        if self._listener:
            self._listener.close()
        with self._lock:
            conns = list(self._conns.values())
        for conn, _ in conns:
            conn.close()
        for _, thread in conns:
            thread.join(max(0.0, end - time.monotonic()))
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def connections(self):
        """The connections still open."""
        with self._lock:
            return [c for c, _ in self._conns.values() if not c.closed]

    # -- internals -------------------------------------------------------------------------------

    def _record(self, event, conn, **fields):
        if self.recorder:
            self.recorder.record(socket=self.name, event=event, conn=conn.id, **fields)

    def _call(self, method, conn, *args):
        fn = getattr(self.handler, method, None)
        if fn is None and method == "on_message" and callable(self.handler):
            fn = self.handler
        if fn is not None:
            fn(conn, *args)

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._next_id += 1
                conn = Connection(self, sock, self._next_id)
                thread = threading.Thread(target=self._serve, args=(conn,), name=f"{self.name}-{conn.id}",
                                          daemon=True)
                self._conns[conn.id] = (conn, thread)
            thread.start()

    def _serve(self, conn):
        self._record("connect", conn)
        try:
            self._call("on_connect", conn)
            self._read_lines(conn)
        finally:
            conn.close()
            self._record("close", conn)
            self._call("on_close", conn)
            conn.sock.close()

    def _read_lines(self, conn):
        buf = b""
        while not conn.closed:
            try:
                chunk = conn.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                if buf:
                    self._record("partial", conn, line=buf.decode("utf-8", "replace"))
                return
            buf += chunk
            while not conn.closed:
                nl = buf.find(b"\n")
                if nl < 0:
                    break
                if nl > self.max_line:
                    self._record("oversize", conn, size=nl)
                    return
                line, buf = buf[:nl], buf[nl + 1:]
                self._dispatch(conn, line)
            if len(buf) > self.max_line:
                self._record("oversize", conn, size=len(buf))
                return

    def _dispatch(self, conn, line):
        text = line.decode("utf-8", "replace")
        try:
            msg = json.loads(line)
        except ValueError:
            self._record("invalid", conn, line=text)
            self._call("on_invalid", conn, line)
            return
        self._record("request", conn, line=text, request=msg)
        self._call("on_message", conn, msg)


class LineClient:
    """A blocking line-JSON client for tests; every read waits at most `timeout` seconds."""

    def __init__(self, path, timeout=10.0, max_line=DEFAULT_MAX_LINE):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except BaseException:
            self.sock.close()
            raise
        self.max_line = max_line
        self._buf = b""

    def send(self, obj):
        self.sock.sendall(encode_line(obj))

    def send_raw(self, data):
        self.sock.sendall(data.encode("utf-8") if isinstance(data, str) else data)

    def recv_line(self):
        """The next line as bytes without its newline; None at the end of the stream (a partial last line
        is returned as it is). Raises socket.timeout when nothing complete arrives in time."""
        while b"\n" not in self._buf:
            if len(self._buf) > self.max_line:
                raise ValueError(f"line longer than {self.max_line} bytes")
            chunk = self.sock.recv(65536)
            if not chunk:
                rest, self._buf = self._buf, b""
                return rest or None
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        return line

    def recv(self):
        """The next line parsed as JSON; None at the end of the stream."""
        line = self.recv_line()
        return None if line is None else json.loads(line)

    def request(self, obj):
        self.send(obj)
        return self.recv()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
