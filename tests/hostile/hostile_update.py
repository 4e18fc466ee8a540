"""An update server that lies, for tests of the launcher: it speaks the
framing of the update link (little-endian packets, an 8-byte header of id,
size and sequence number), and each connection gets a script of steps: bytes
to send, pauses between them (so that the launcher receives them apart), and
the end of the connection. What the launcher sent is recorded.

  server = HostileUpdateServer([reply(1, port=http.port), ("pause", 0.2), file_list([...])])
"""
import socket
import struct

from hostile_http import ThreadedServer

UPDATE_PORT = 3115
PKT_VERSION_CHECK = 95
PKT_FILE_LIST = 151
REPLY_SIZE = 84
FILE_LIST_SIZE = 428


def reply(file_count, version=346, host="127.0.0.1", port=80, size_field=REPLY_SIZE, sequence=0, extra=(0,) * 6):
    """A version-check reply; the file count is taken as a signed 32-bit value
    (2**31 becomes -2147483648 on the wire)."""
    count = struct.unpack("<i", struct.pack("<I", file_count & 0xFFFFFFFF))[0]
    return struct.pack("<HHIi40s6iii", PKT_VERSION_CHECK, size_field & 0xFFFF, sequence, version,
                       host.encode("latin-1")[:39], *extra, port, count)


def file_list(entries, size_field=FILE_LIST_SIZE, sequence=0):
    """One file-list packet of up to five (name, size) entries; the rest are
    empty. A name is bytes or text, cut to 79 bytes and a NUL."""
    entries = list(entries) + [("", 0)] * (5 - len(entries))
    assert len(entries) == 5
    names = b"".join((n if isinstance(n, bytes) else n.encode("latin-1"))[:79].ljust(80, b"\0") for n, _ in entries)
    sizes = struct.pack("<5i", *[s for _, s in entries])
    return struct.pack("<HHI", PKT_FILE_LIST, size_field & 0xFFFF, sequence) + names + sizes


def file_lists(entries, **fields):
    """The packets of a whole list, five entries each."""
    return [file_list(entries[i:i + 5], **fields) for i in range(0, len(entries), 5)] or [file_list([], **fields)]


class HostileUpdateServer(ThreadedServer):
    """Listens on 127.0.0.1 and the update port; every connection runs the
    script: bytes are sent as they are, ("pause", seconds) waits, ("close",)
    ends the connection. After the script the connection stays open until the
    launcher closes it or the server stops."""

    def __init__(self, script, port=UPDATE_PORT):
        self.script = list(script)
        self.requests = []  # the bytes each connection sent first
        super().__init__(port, backlog=8)

    def answer(self, connection):
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.settimeout(5)
        try:
            request = connection.recv(64)
        except socket.timeout:
            request = b""
        with self._lock:
            self.requests.append(request)
        connection.settimeout(None)
        for step in self.script:
            if self._stopping.is_set():
                return
            if isinstance(step, (bytes, bytearray)):
                connection.sendall(step)
            elif step[0] == "pause":
                self._wait(step[1])
            elif step[0] == "close":
                return
        # Held open; whatever the launcher sends is read and dropped.
        while not self._stopping.is_set():
            if not connection.recv(4096):
                return
