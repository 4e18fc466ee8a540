#!/usr/bin/env python3
"""on_terminal.py OUT COMMAND...: runs COMMAND with its standard output and
error on a terminal of its own (a pseudo-terminal), writes everything it
printed there into OUT, and exits with its status. For tests of what tools
show only on a terminal."""
import os
import pty
import sys

out, command = sys.argv[1], sys.argv[2:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(command[0], command)
data = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except OSError:  # the terminal closes when the program ends
        break
    if not chunk:
        break
    data += chunk
status = os.waitpid(pid, 0)[1]
with open(out, "wb") as f:
    f.write(data)
sys.exit(os.waitstatus_to_exitcode(status))
