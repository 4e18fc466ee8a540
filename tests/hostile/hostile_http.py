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
  /huge/N                 Content-Length N, bytes as fast as the client takes
                          them, until it closes the connection
  /ranges/N               N bytes with a strong ETag, honouring Range and
                          If-Range

A test's own behaviours can also cut the connection after some bytes of each
response (cut_after), serve a validator of its choosing (ETag, Last-Modified
and Date), and answer a path's requests in turn from a list of behaviours
(routes[path] = [first, second, ...], the last one for every later request).

The body of every behaviour is pattern(N): byte i is (i * 7 + 3) & 0xFF, or
a test's own bytes. Every request line is recorded (requests()), and every
connection with what became of it (connections(): when its headers went out,
how many body bytes, when the server saw it close). The server's send buffer
is held small, so that the bytes sent are close to the bytes the client's
side took; a connection the client closes or shuts down is seen at once,
while the server sends and while it waits."""
import os
import re
import select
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

    def __init__(self, kind, body=b"", listed=None, status=200, interval_ms=0, fast=0, start=0, headers=(),
                 cut_after=None, etag=None, last_modified=None, date=None):
        self.kind, self.body, self.status = kind, body, status
        self.listed = len(body) if listed is None else listed
        self.interval_ms, self.fast, self.start, self.headers = interval_ms, fast, start, list(headers)
        # ranges: the connection ends after this many body bytes of a response.
        self.cut_after = cut_after
        self.etag, self.last_modified, self.date = etag, last_modified, date

    def validators(self):
        lines = []
        if self.etag:
            lines.append(f"ETag: {self.etag}")
        if self.last_modified:
            lines.append(f"Last-Modified: {self.last_modified}")
        if self.date:
            lines.append(f"Date: {self.date}")
        return lines


class Connection:
    """One answered connection, as the server saw it (times from time.monotonic())."""

    def __init__(self, path):
        self.path, self.headers_at, self.body_bytes, self.closed_at, self.range = path, None, 0, None, None
        self.closed_by_server = False
        self.samples = []  # (time, body bytes sent by then), one every 64 KiB and more

    def sent_by(self, moment):
        """Body bytes sent up to that moment."""
        sent = 0
        for when, count in self.samples:
            if when > moment:
                break
            sent = count
        return sent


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
    if kind == "huge":
        return Behaviour(kind, listed=arg(0, 10 ** 10))
    if kind == "ranges":
        return Behaviour(kind, pattern(arg(0)), etag='"pattern-%d"' % arg(0))
    return None


class ClientGone(Exception):
    """The client closed or shut down its end."""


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
        self._headers = []
        self._records = []
        self._served = {}
        super().__init__(port)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def request_headers(self):
        """The header lines of each request, in order (lower-case names)."""
        with self._lock:
            return list(self._headers)

    def connections(self):
        with self._lock:
            return list(self._records)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()
            self._headers.clear()
            self._records.clear()
            self._served.clear()

    def _route(self, path):
        with self._lock:
            route = self.routes.get(path)
            if isinstance(route, list):
                turn = self._served.get(path, 0)
                self._served[path] = turn + 1
                return route[min(turn, len(route) - 1)] if route else None
            return route

    def wait_closed(self, connection, timeout):
        """Waits until the server has seen the connection close; its time, or None."""
        deadline = time.monotonic() + timeout
        while connection.closed_at is None and time.monotonic() < deadline:
            time.sleep(0.01)
        return connection.closed_at

    def answer(self, connection):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(4096)
            if not chunk:
                return
            data += chunk
            if len(data) > 65536:
                return
        head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        request_line = head[0]
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        parts = request_line.split(" ")
        path = parts[1] if len(parts) > 1 else "/"
        record = Connection(path)
        with self._lock:
            self._requests.append(request_line)
            self._headers.append(headers)
            self._records.append(record)
            if self.log_path:
                with open(self.log_path, "a", encoding="latin-1") as log:
                    log.write(request_line + "\n")
        # A small send buffer: what the server has sent is close to what the
        # client's side has taken.
        connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        behaviour = self._route(path) or behaviour_from_path(path)
        if behaviour is None:
            behaviour = Behaviour("status", b"no such path\n", status=404)
        try:
            self._act(connection, behaviour, record, headers)
        except ClientGone:
            pass
        except OSError:
            pass
        finally:
            if record.closed_at is None:
                # The server ended it.
                record.closed_at, record.closed_by_server = time.monotonic(), True
            if self.log_path:
                with open(self.log_path + ".closed", "a", encoding="latin-1") as log:
                    log.write(f"{path} {record.body_bytes} {record.closed_at - (record.headers_at or record.closed_at):.3f}\n")

    def _watch(self, connection, record, seconds):
        """Waits up to seconds for the client to close its end (or send
        anything); raises ClientGone when it does. False when the server is
        stopping."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return not self._stopping.is_set()
            try:
                readable, _, _ = select.select([connection], [], [], min(left, 0.05))
            except (OSError, ValueError):
                record.closed_at = time.monotonic()
                raise ClientGone()
            if self._stopping.is_set():
                return False
            if readable:
                try:
                    more = connection.recv(4096)
                except OSError:
                    more = b""
                if not more:
                    record.closed_at = time.monotonic()
                    raise ClientGone()

    def _send(self, connection, record, data):
        """Sends body bytes, noting them; ClientGone when the client has closed."""
        view = memoryview(data)
        while view:
            try:
                sent = connection.send(view[:65536])
            except OSError:
                record.closed_at = time.monotonic()
                raise ClientGone()
            record.body_bytes += sent
            if not record.samples or record.body_bytes - record.samples[-1][1] >= 65536:
                record.samples.append((time.monotonic(), record.body_bytes))
            view = view[sent:]

    def _head(self, connection, status, length, extra=(), record=None):
        reason = {200: "OK", 206: "Partial Content", 302: "Found", 404: "Not Found", 416: "Range Not Satisfiable",
                  503: "Service Unavailable"}.get(status, "Status")
        lines = [f"HTTP/1.0 {status} {reason}", "Server: hostile", "Connection: close"]
        if length is not None:
            lines.append(f"Content-Length: {length}")
        lines += list(extra)
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if record is not None:
            record.headers_at = time.monotonic()
            record.samples.append((record.headers_at, 0))

    def _ranges(self, connection, b, record, request):
        """The body with its validator; a Range honoured when If-Range names
        that validator (or there is no If-Range), as a real server does."""
        body, status, extra = b.body, 200, b.validators() + b.headers
        wanted = re.fullmatch(r"bytes=(\d+)-", request.get("range", ""))
        if_range = request.get("if-range")
        honour = wanted and (if_range is None or if_range in (b.etag, b.last_modified))
        if honour:
            first = int(wanted.group(1))
            if first >= len(b.body):
                self._head(connection, 416, 0, [f"Content-Range: bytes */{len(b.body)}"] + extra, record)
                return
            record.range = first
            status, body = 206, b.body[first:]
            extra = [f"Content-Range: bytes {first}-{len(b.body) - 1}/{len(b.body)}"] + extra
        self._head(connection, status, len(body), extra, record)
        if b.cut_after is not None and b.cut_after < len(body):
            self._send(connection, record, body[:b.cut_after])
            time.sleep(0.05)
            return
        self._send(connection, record, body)

    def _act(self, connection, b, record, request):
        kind = b.kind
        if kind == "silent":
            self._watch(connection, record, 3600)
            return
        if kind == "headers-then-silent":
            self._head(connection, 200, b.listed, b.headers, record)
            self._watch(connection, record, 3600)
            return
        if kind == "huge":
            self._head(connection, 200, b.listed, b.headers, record)
            block = pattern(65536)
            while not self._stopping.is_set():
                self._send(connection, record, block)
            return
        if kind == "ranges":
            self._ranges(connection, b, record, request)
            return
        if kind == "redirect":
            located = any(h.lower().startswith("location:") for h in b.headers)
            self._head(connection, 302, 0, ([] if located else ["Location: /redirect"]) + b.headers)
            return
        if kind == "redirect-away":
            self._head(connection, 302, 0, ["Location: http://127.0.0.1:9/elsewhere"] + b.headers)
            return
        if kind == "status":
            self._head(connection, b.status, len(b.body), b.headers, record)
            self._send(connection, record, b.body)
            return
        if kind == "partial":
            body = b.body[b.start:]
            self._head(connection, 206, len(body),
                       [f"Content-Range: bytes {b.start}-{len(b.body) - 1}/{len(b.body)}"] + b.headers, record)
            self._send(connection, record, body)
            return
        if kind == "no-length":
            self._head(connection, b.status, None, b.headers, record)
            self._send(connection, record, b.body)
            return
        self._head(connection, b.status, b.listed, b.validators() + b.headers, record)
        if kind == "trickle":
            for i in range(len(b.body)):
                if i and not self._watch(connection, record, b.interval_ms / 1000):
                    return
                self._send(connection, record, b.body[i:i + 1])
            return
        if kind == "fast-then-slow":
            self._send(connection, record, b.body[:b.fast])
            for i in range(b.fast, len(b.body)):
                if not self._watch(connection, record, b.interval_ms / 1000):
                    return
                self._send(connection, record, b.body[i:i + 1])
            return
        self._send(connection, record, b.body)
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
        for path in (log.name, log.name + ".closed"):
            if os.path.exists(path):
                os.unlink(path)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
