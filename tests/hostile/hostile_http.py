#!/usr/bin/env python3
"""An HTTP server that lies, for tests of the launcher's downloads: each
request gets the behaviour its path names, or the one a test has set for that
path. Runs in a thread of the test (HostileHttp) or as a program around a
command (``hostile_http.py [--never-accept] -- command...``, which sees
QUIV_HOSTILE_HTTP_PORT, QUIV_HOSTILE_HTTP_LOG (a file with one request line
per request, as they come) and, with --never-accept, QUIV_NEVER_ACCEPT_PORT).

Behaviours by path, the first segment naming it (sizes in bytes, times in ms):

  /body/N                 200, Content-Length N, N bytes of the pattern
  /status/CODE            that status, a short body
  /redirect               302 to itself (or to a test's Location header), for ever
  /redirect-away          302 to another port of this host
  /silent                 the connection is taken and nothing is ever sent
  /headers-then-silent/N  status line and headers (Content-Length N), then nothing
  /trickle/N/MS           N bytes, one every MS
  /fast-then-slow/N/K/MS  N bytes: K at once, then one every MS
  /short/LISTED/SENT      Content-Length LISTED, SENT bytes, then the connection ends
  /long/LISTED/SENT       Content-Length LISTED, SENT bytes sent all the same
  /no-length/N            no Content-Length, N bytes, then the connection ends
  /reset/LISTED/SENT      Content-Length LISTED, SENT bytes, then a reset
  /partial/N/FROM         206 with Content-Range from FROM, whatever was asked

The body of every behaviour is pattern(N): byte i is (i * 7 + 3) & 0xFF, or
a test's own bytes. Every request line is recorded (requests())."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def close_now(sock):
    """Shuts a socket down, then closes it: a thread blocked on it wakes."""
    for step in (lambda: sock.shutdown(socket.SHUT_RDWR), sock.close):
        try:
            step()
        except OSError:
            pass


def pattern(size, start=0):
    return bytes(((i * 7 + 3) & 0xFF) for i in range(start, start + size))


class Behaviour:
    """What the server does for one path. kind is one of the behaviour names
    above; body is the bytes it serves (sizes are taken from it)."""

    def __init__(self, kind, body=b"", listed=None, status=200, interval_ms=0, fast=0, start=0, headers=()):
        self.kind, self.body, self.status = kind, body, status
        self.listed = len(body) if listed is None else listed
        self.interval_ms, self.fast, self.start, self.headers = interval_ms, fast, start, list(headers)


def behaviour_from_path(path):
    parts = [p for p in path.split("?", 1)[0].split("/") if p]
    if not parts:
        return None
    kind, args = parts[0], [int(a) for a in parts[1:] if a.lstrip("-").isdigit()]

    def arg(i, default=0):
        return args[i] if len(args) > i else default

    if kind == "body":
        return Behaviour("body", pattern(arg(0)))
    if kind == "status":
        return Behaviour("status", b"status body\n", status=arg(0, 500))
    if kind in ("redirect", "redirect-away", "silent"):
        return Behaviour(kind)
    if kind == "headers-then-silent":
        return Behaviour(kind, listed=arg(0))
    if kind == "trickle":
        return Behaviour(kind, pattern(arg(0)), interval_ms=arg(1, 10000))
    if kind == "fast-then-slow":
        return Behaviour(kind, pattern(arg(0)), fast=arg(1), interval_ms=arg(2, 10000))
    if kind in ("short", "long", "reset"):
        return Behaviour(kind, pattern(arg(1)), listed=arg(0))
    if kind == "no-length":
        return Behaviour(kind, pattern(arg(0)))
    if kind == "partial":
        return Behaviour(kind, pattern(arg(0)), start=arg(1))
    return None


class ThreadedServer:
    """A listener on 127.0.0.1 and the port given (0: a free one), one thread
    per connection running answer(connection); stop() ends them all."""

    def __init__(self, port=0, backlog=64):
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._connections = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def stop(self):
        self._stopping.set()
        # A thread blocked in accept keeps a closed listener alive; shutting
        # it down first wakes that thread and frees the port at once.
        close_now(self.listener)
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            close_now(connection)

    def answer(self, connection):
        raise NotImplementedError

    def _wait(self, seconds):
        """Sleeps; False when the server is stopping."""
        return not self._stopping.wait(seconds)

    def _serve(self):
        while not self._stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self._connections.append(connection)
            threading.Thread(target=self._handle, args=(connection,), daemon=True).start()

    def _handle(self, connection):
        try:
            self.answer(connection)
        except OSError:
            pass
        finally:
            with self._lock:
                if connection in self._connections:
                    self._connections.remove(connection)
            close_now(connection)


class HostileHttp(ThreadedServer):
    """The HTTP server. routes maps a path to the Behaviour it gets, ahead of
    the behaviours named by paths."""

    def __init__(self, port=0, log_path=None):
        self.routes = {}
        self.log_path = log_path
        self._requests = []
        super().__init__(port)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    def answer(self, connection):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(4096)
            if not chunk:
                return
            data += chunk
            if len(data) > 65536:
                return
        request_line = data.split(b"\r\n", 1)[0].decode("latin-1")
        with self._lock:
            self._requests.append(request_line)
            if self.log_path:
                with open(self.log_path, "a", encoding="latin-1") as log:
                    log.write(request_line + "\n")
        parts = request_line.split(" ")
        path = parts[1] if len(parts) > 1 else "/"
        behaviour = self.routes.get(path) or behaviour_from_path(path)
        if behaviour is None:
            behaviour = Behaviour("status", b"no such path\n", status=404)
        self._act(connection, behaviour)

    def _head(self, connection, status, length, extra=()):
        reason = {200: "OK", 206: "Partial Content", 302: "Found", 404: "Not Found"}.get(status, "Status")
        lines = [f"HTTP/1.0 {status} {reason}", "Server: hostile", "Connection: close"]
        if length is not None:
            lines.append(f"Content-Length: {length}")
        lines += list(extra)
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def _act(self, connection, b):
        kind = b.kind
        if kind == "silent":
            self._wait(3600)
            return
        if kind == "headers-then-silent":
            self._head(connection, 200, b.listed, b.headers)
            self._wait(3600)
            return
        if kind == "redirect":
            located = any(h.lower().startswith("location:") for h in b.headers)
            self._head(connection, 302, 0, ([] if located else ["Location: /redirect"]) + b.headers)
            return
        if kind == "redirect-away":
            self._head(connection, 302, 0, ["Location: http://127.0.0.1:9/elsewhere"] + b.headers)
            return
        if kind == "status":
            self._head(connection, b.status, len(b.body), b.headers)
            connection.sendall(b.body)
            return
        if kind == "partial":
            body = b.body[b.start:]
            self._head(connection, 206, len(body),
                       [f"Content-Range: bytes {b.start}-{len(b.body) - 1}/{len(b.body)}"] + b.headers)
            connection.sendall(body)
            return
        if kind == "no-length":
            self._head(connection, b.status, None, b.headers)
            connection.sendall(b.body)
            return
        self._head(connection, b.status, b.listed, b.headers)
        if kind == "trickle":
            for i in range(len(b.body)):
                if i and not self._wait(b.interval_ms / 1000):
                    return
                connection.sendall(b.body[i:i + 1])
            return
        if kind == "fast-then-slow":
            connection.sendall(b.body[:b.fast])
            for i in range(b.fast, len(b.body)):
                if not self._wait(b.interval_ms / 1000):
                    return
                connection.sendall(b.body[i:i + 1])
            return
        connection.sendall(b.body)
        if kind == "reset":
            # A reset instead of an orderly end: linger on, time 0, and a close
            # without a shutdown before it.
            time.sleep(0.2)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()


class NeverAccepts:
    """A port whose connects never complete: a listener with a backlog of 0
    whose one queue slot is taken, so that the kernel drops further SYNs."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(2):
            filler = socket.socket()
            filler.setblocking(False)
            try:
                filler.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(filler)
        time.sleep(0.1)

    def stop(self):
        for s in self.fillers + [self.listener]:
            s.close()


def main(argv):
    never = "--never-accept" in argv
    if "--" not in argv:
        print("usage: hostile_http.py [--never-accept] -- command...", file=sys.stderr)
        return 2
    command = argv[argv.index("--") + 1:]
    log = tempfile.NamedTemporaryFile(prefix="quiv-hostile-http-", suffix=".log", delete=False)
    log.close()
    server = HostileHttp(log_path=log.name)
    env = dict(os.environ, QUIV_HOSTILE_HTTP_PORT=str(server.port), QUIV_HOSTILE_HTTP_LOG=log.name)
    blocked = NeverAccepts() if never else None
    if blocked:
        env["QUIV_NEVER_ACCEPT_PORT"] = str(blocked.port)
    try:
        return subprocess.run(command, env=env).returncode
    finally:
        server.stop()
        if blocked:
            blocked.stop()
        os.unlink(log.name)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
